// The image-file library: each format read from files the tests write from
// bytes and addresses, placement by address and base, every kind of bad file
// with its one message, the block plan, and the SHA-256 of the file.
#include "image/image_file.h"
#include "tests/formats/formats_test.h"
#include "tests/support/files.h"
#include "tests/support/image_writers.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace shfw_test;
using shfw::HubImage;
using shfw::ImageFormat;
using shfw::ImageLoad;

namespace {

constexpr std::uint32_t app = 0x2000;

} // namespace

// ---- Names and detection ---------------------------------------------------

TEST(ImageFormats, NamesRoundTripAndOnlyTheFourWordsAreFormats) {
    for (const ImageFormat f :
         {ImageFormat::bin, ImageFormat::hex, ImageFormat::srec, ImageFormat::elf}) {
        EXPECT_EQ(shfw::parse_image_format(shfw::image_format_name(f)), f);
    }
    for (const char *other : {"", "BIN", "ihex", "s19", "elf64", "hex "}) {
        EXPECT_FALSE(shfw::parse_image_format(other).has_value()) << other;
    }
}

TEST(ImageFormats, DetectedFromTheFirstBytes) {
    const struct {
        std::vector<std::uint8_t> content;
        ImageFormat format;
    } cases[] = {
        {to_bytes(":00000001FF\n"), ImageFormat::hex},
        {to_bytes("S00600007368667700\n"), ImageFormat::srec},
        {to_bytes("S9030000FC\n"), ImageFormat::srec},
        {{0x7F, 'E', 'L', 'F', 1, 1, 1}, ImageFormat::elf},
        {{0x7F, 'E', 'L'}, ImageFormat::bin},
        {to_bytes("SX"), ImageFormat::bin},
        {to_bytes("S"), ImageFormat::bin},
        {{}, ImageFormat::bin},
        {{0x00, ':', 0x01}, ImageFormat::bin},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(shfw::detect_image_format(c.content), c.format)
            << escaped(std::string(c.content.begin(), c.content.end()));
    }
}

// ---- Raw binary --------------------------------------------------------------

TEST(RawBinary, PlacedAtTheApplicationStartWhateverTheBase) {
    const std::vector<std::uint8_t> content = pattern(1000, 3);
    for (const std::uint64_t base : {std::uint64_t{0}, std::uint64_t{0x08000000}}) {
        const ImageLoad load = parse(content, std::nullopt, base);
        ASSERT_TRUE(load.ok) << load.error;
        EXPECT_EQ(load.image.format, ImageFormat::bin);
        EXPECT_EQ(load.image.bytes, flash_of({{app, content}}));
        EXPECT_EQ(load.image.data_bytes, 1000u);
        EXPECT_EQ(present_count(load.image), 1000u);
        EXPECT_EQ(load.image.blocks(), (std::vector<std::uint16_t>{16, 17}));
    }
}

TEST(RawBinary, FillsTheApplicationAreaAtMostAndIsNeverEmpty) {
    const ImageLoad full = parse(pattern(0xE000, 4));
    ASSERT_TRUE(full.ok) << full.error;
    EXPECT_EQ(full.image.blocks().size(), 112u);

    EXPECT_EQ(parse(pattern(0xE001, 4)).error,
              "img: offset 0xe000: data outside the application area: the file's 57345 bytes "
              "would fill hub bytes 0x2000-0x10000, allowed 0x2000-0xffff (57344 bytes at most)");
    EXPECT_EQ(parse({}).error, "img: offset 0x0: the image is empty");
    // Forced: a binary that starts like a text image is still a binary.
    const ImageLoad forced = parse(to_bytes(":00000001FF\n"), ImageFormat::bin);
    ASSERT_TRUE(forced.ok) << forced.error;
    EXPECT_EQ(forced.image.data_bytes, 12u);
}

// ---- Every format ------------------------------------------------------------

namespace {

// One image written in a format: the writer gives the file from segments
// whose addresses are in the image's address space.
struct Writer {
    const char *name;
    ImageFormat format;
    std::vector<std::uint8_t> (*write)(const std::vector<Segment> &);
};

std::vector<std::uint8_t> ihex16(const std::vector<Segment> &s) {
    return to_bytes(to_ihex(s));
}
std::vector<std::uint8_t> ihex_long(const std::vector<Segment> &s) {
    return to_bytes(to_ihex(s, 255));
}
std::vector<std::uint8_t> srec16(const std::vector<Segment> &s) {
    return to_bytes(to_srec(s, 16));
}
std::vector<std::uint8_t> srec24(const std::vector<Segment> &s) {
    return to_bytes(to_srec(s, 24));
}
std::vector<std::uint8_t> srec32(const std::vector<Segment> &s) {
    return to_bytes(to_srec(s, 32, 32));
}

const Writer writers[] = {
    {"ihex", ImageFormat::hex, ihex16},     {"ihex-255", ImageFormat::hex, ihex_long},
    {"srec-S1", ImageFormat::srec, srec16}, {"srec-S2", ImageFormat::srec, srec24},
    {"srec-S3", ImageFormat::srec, srec32}, {"elf32", ImageFormat::elf, to_elf32},
    {"elf64", ImageFormat::elf, to_elf64},
};

// Images with addresses that fit in 16 bits (every writer can give them).
const struct {
    const char *name;
    std::vector<Segment> segments;
    std::vector<std::uint16_t> blocks;
} images[] = {
    {"one byte at the application start", {{0x2000, {0x5A}}}, {16}},
    {"the last byte of flash", {{0xFFFF, {0xA5}}}, {127}},
    {"the whole application area",
     {{0x2000, pattern(0xE000, 7)}},
     [] {
         std::vector<std::uint16_t> all;
         for (std::uint16_t b = 16; b < 128; ++b) {
             all.push_back(b);
         }
         return all;
     }()},
    {"a gap between two segments",
     {{0x2010, pattern(100, 8)}, {0x3000, pattern(1200, 9)}},
     {16, 24, 25, 26}},
    {"segments out of address order, one across a block edge",
     {{0x8000, pattern(40, 10)}, {0x21F0, pattern(32, 11)}},
     {16, 17, 64}},
};

} // namespace

// Each format's reader, detected and forced, gives the flash the image's
// segments describe, whatever the record length or address width.
TEST(AllFormats, EachImageGivesItsFlash) {
    for (const Writer &w : writers) {
        for (const auto &image : images) {
            SCOPED_TRACE(std::string(w.name) + ": " + image.name);
            const std::vector<std::uint8_t> content = w.write(image.segments);
            for (const std::optional<ImageFormat> format :
                 {std::optional<ImageFormat>{}, std::optional(w.format)}) {
                const ImageLoad load = parse(content, format);
                ASSERT_TRUE(load.ok) << load.error;
                EXPECT_EQ(load.image.format, w.format);
                expect_placed(load, image.segments);
                EXPECT_EQ(load.image.blocks(), image.blocks);
                EXPECT_EQ(load.image.sha256, shfw::sha256_hex(content));
            }
        }
    }
}

// The same image as a raw binary and in the three formats with addresses
// leaves the same flash, the same bytes given and the same blocks.
TEST(AllFormats, TheSameImageInFourFormatsIsOneHubImage) {
    const std::vector<std::uint8_t> firmware = pattern(3000, 12);
    const ImageLoad raw = parse(firmware);
    ASSERT_TRUE(raw.ok) << raw.error;
    const std::vector<Segment> at_base = {{0x08002000, firmware}};
    const std::vector<std::vector<std::uint8_t>> files = {to_bytes(to_ihex(at_base)),
                                                          to_bytes(to_srec(at_base, 32)),
                                                          to_elf32(at_base), to_elf64(at_base)};
    for (const auto &file : files) {
        const ImageLoad load = parse(file, std::nullopt, 0x08000000);
        ASSERT_TRUE(load.ok) << load.error;
        EXPECT_NE(load.image.format, ImageFormat::bin);
        EXPECT_EQ(load.image.bytes, raw.image.bytes);
        EXPECT_EQ(load.image.present, raw.image.present);
        EXPECT_EQ(load.image.data_bytes, raw.image.data_bytes);
        EXPECT_EQ(shfw::block_ranges(load.image).size(), 1u);
        EXPECT_EQ(load.image.blocks(), raw.image.blocks());
    }
}

// ---- Placement -----------------------------------------------------------------

// Addresses less the base are hub bytes; every byte must land in
// 0x2000..0xFFFF, and the message names what was found and what is allowed.
// The writers put the run in one record or segment, except that Intel HEX
// splits it at a 64 KiB edge, behind an extended linear address record.
TEST(Placement, ByAddressLessTheBaseWithinTheApplicationArea) {
    const struct {
        std::uint64_t base;
        std::uint64_t address;
        std::size_t size;
        std::string error;     // after "<where>: "; empty when the image fits
        std::string hex_where; // the Intel HEX line at fault
        std::string hex_error; // when it differs from error
    } cases[] = {
        {0, 0x2000, 16, "", "", ""},
        {0, 0xFFF0, 16, "", "", ""},
        {0x08000000, 0x08002000, 16, "", "", ""},
        {0x08000000, 0x0800FFF0, 16, "", "", ""},
        {0x1000, 0x3000, 16, "", "", ""}, // hub byte 0x2000
        {0, 0x1FF8, 16,
         "data outside the application area: addresses 0x1ff8-0x2007, allowed 0x2000-0xffff",
         "line 1", ""},
        {0, 0xFFF8, 16,
         "data outside the application area: addresses 0xfff8-0x10007, allowed 0x2000-0xffff",
         "line 3",
         "data outside the application area: addresses 0x10000-0x10007, allowed 0x2000-0xffff"},
        {0, 0x08002000, 16,
         "data outside the application area: addresses 0x8002000-0x800200f, allowed "
         "0x2000-0xffff",
         "line 2", ""},
        {0x08000000, 0x08000100, 16,
         "data outside the application area: addresses 0x8000100-0x800010f (hub bytes "
         "0x100-0x10f), allowed 0x8002000-0x800ffff (hub bytes 0x2000-0xffff)",
         "line 2", ""},
        {0x08000000, 0x08010000, 4,
         "data outside the application area: addresses 0x8010000-0x8010003 (hub bytes "
         "0x10000-0x10003), allowed 0x8002000-0x800ffff (hub bytes 0x2000-0xffff)",
         "line 2", ""},
        {0x08000000, 0x2000, 16,
         "data outside the application area: addresses 0x2000-0x200f lie below the base "
         "0x8000000, allowed 0x8002000-0x800ffff (hub bytes 0x2000-0xffff)",
         "line 1", ""},
    };
    for (const auto &c : cases) {
        const std::vector<Segment> segments = {{c.address, pattern(c.size, 13)}};
        const std::string hex_error = c.hex_error.empty() ? c.error : c.hex_error;
        const struct {
            const char *name;
            std::vector<std::uint8_t> file;
            std::string error;
        } files[] = {
            {"ihex", to_bytes(to_ihex(segments)), c.hex_where + ": " + hex_error},
            {"srec", to_bytes(to_srec(segments, 32)), "line 2: " + c.error},
            // In ELF the place is the segment's first file byte, and the
            // segment is named by its program header's index.
            {"elf32", to_elf32(segments), "offset 0x54: segment 0: " + c.error},
            {"elf64", to_elf64(segments), "offset 0x78: segment 0: " + c.error},
        };
        for (const auto &f : files) {
            SCOPED_TRACE(std::string(f.name) + " at " + std::to_string(c.address) + " base " +
                         std::to_string(c.base));
            const ImageLoad load = parse(f.file, std::nullopt, c.base);
            if (c.error.empty()) {
                ASSERT_TRUE(load.ok) << load.error;
                EXPECT_EQ(load.image.bytes, flash_of(segments, c.base));
            } else {
                EXPECT_FALSE(load.ok);
                EXPECT_EQ(load.error, "img: " + f.error);
            }
        }
    }
}

// With a base, a conflict names the hub byte as well as the address.
TEST(Placement, AConflictWithABaseNamesTheHubByte) {
    const std::vector<std::uint8_t> file =
        lines({srec_record('3', 0x08002000, 4, {1, 2, 3}), srec_record('3', 0x08002002, 4, {4}),
               srec_record('7', 0, 4, {})});
    EXPECT_EQ(parse(file, std::nullopt, 0x08000000).error,
              "img: line 2: address 0x8002002 (hub byte 0x2002) is given 0x04 here but 0x03 by "
              "line 1");
}

// ---- Block plan --------------------------------------------------------------

TEST(BlockPlan, RunsOfBlocksWithTheirHubBytesAndDataCounts) {
    HubImage image;
    const auto give = [&](std::size_t first, std::size_t n) {
        for (std::size_t i = first; i < first + n; ++i) {
            image.present[i] = true;
        }
    };
    give(0x2000, 1);   // block 16
    give(0x21FF, 2);   // blocks 16 and 17
    give(0x2600, 512); // block 19 whole
    give(0xFFFF, 1);   // block 127
    EXPECT_EQ(image.blocks(), (std::vector<std::uint16_t>{16, 17, 19, 127}));
    const std::vector<shfw::BlockRange> ranges = shfw::block_ranges(image);
    ASSERT_EQ(ranges.size(), 3u);
    const struct {
        std::uint16_t first, last;
        std::uint32_t begin, end;
        std::size_t data;
    } expected[] = {
        {16, 17, 0x2000, 0x2400, 3}, {19, 19, 0x2600, 0x2800, 512}, {127, 127, 0xFE00, 0x10000, 1}};
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ(ranges[i].first, expected[i].first) << i;
        EXPECT_EQ(ranges[i].last, expected[i].last) << i;
        EXPECT_EQ(ranges[i].begin, expected[i].begin) << i;
        EXPECT_EQ(ranges[i].end, expected[i].end) << i;
        EXPECT_EQ(ranges[i].data_bytes, expected[i].data) << i;
    }
    EXPECT_TRUE(shfw::block_ranges(HubImage{}).empty());
}

// ---- SHA-256 -----------------------------------------------------------------

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(shfw::sha256_hex({}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(shfw::sha256_hex(to_bytes("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(
        shfw::sha256_hex(to_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(shfw::sha256_hex(std::vector<std::uint8_t>(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The digest a loaded image reports is sha256sum's of the file as given.
TEST(Sha256, OfTheFileAsSha256sumPrintsIt) {
    const auto path = write_file("image.bin", pattern(5000, 5));
    const ImageLoad load = shfw::load_image_file(path.string(), std::nullopt, 0);
    ASSERT_TRUE(load.ok) << load.error;
    const std::string command = "sha256sum '" + path.string() + "'";
    const shfw_test::ShellRun run = shfw_test::run_shell(command);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(load.image.sha256, run.out.substr(0, 64));
    EXPECT_EQ(load.image.sha256.size(), 64u);
}

// ---- Files -------------------------------------------------------------------

TEST(ImageFiles, ReadWholeOrRefusedWithTheReason) {
    const std::vector<std::uint8_t> content = pattern(70000, 6);
    const auto path = write_file("big.bin", {content.begin(), content.begin() + 0xE000});
    const ImageLoad load = shfw::load_image_file(path.string(), std::nullopt, 0);
    ASSERT_TRUE(load.ok) << load.error;
    EXPECT_EQ(load.image.data_bytes, 0xE000u);
    EXPECT_EQ(load.image.sha256, shfw::sha256_hex({content.data(), 0xE000}));

    const std::string missing = (scratch_dir() / "missing.hex").string();
    EXPECT_EQ(shfw::load_image_file(missing, std::nullopt, 0).error,
              missing + ": cannot open: No such file or directory");
    const std::string folder = scratch_dir().string();
    EXPECT_EQ(shfw::load_image_file(folder, std::nullopt, 0).error,
              folder + ": not a regular file");
    // The file's name as given is the label of its messages.
    const auto empty = write_file("empty.bin", {});
    EXPECT_EQ(shfw::load_image_file(empty.string(), std::nullopt, 0).error,
              empty.string() + ": offset 0x0: the image is empty");
}
