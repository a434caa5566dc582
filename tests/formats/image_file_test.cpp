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
#include <filesystem>
#include <optional>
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

// The format a file whose name says none is read as: from the first line
// that is not blank, after a byte-order mark, in either case; text whose
// first line only begins like a record is read as that format (its first bad
// record then says what is wrong); anything else is a raw binary.
TEST(ImageFormats, DetectedFromTheFirstLineThatIsNotBlank) {
    const struct {
        std::vector<std::uint8_t> content;
        ImageFormat format;
    } cases[] = {
        {to_bytes(":00000001FF\n"), ImageFormat::hex},
        {to_bytes("\n\r\n:00000001FF\n"), ImageFormat::hex},
        {to_bytes("  \t:00000001ff\r\n"), ImageFormat::hex},
        {to_bytes("\xEF\xBB\xBF:00000001FF\n"), ImageFormat::hex},
        {to_bytes("\xEF\xBB\xBF\n\n:00000001FF"), ImageFormat::hex},
        {to_bytes("S00600007368667700\n"), ImageFormat::srec},
        {to_bytes("S9030000FC\n"), ImageFormat::srec},
        {to_bytes("s1062000010203d3\ns9030000fc\n"), ImageFormat::srec},
        {to_bytes("\n  s9030000fc"), ImageFormat::srec},
        {{0x7F, 'E', 'L', 'F', 1, 1, 1}, ImageFormat::elf},
        {{0x7F, 'E', 'L'}, ImageFormat::bin},
        {to_bytes("\n\x7F"
                  "ELF"),
         ImageFormat::bin},
        {to_bytes("SX"), ImageFormat::bin},
        {to_bytes("S"), ImageFormat::bin},
        {to_bytes("S1"), ImageFormat::srec},
        {to_bytes(":"), ImageFormat::hex},
        {{}, ImageFormat::bin},
        {to_bytes("\n \n"), ImageFormat::bin},
        {{0x00, ':', 0x01}, ImageFormat::bin},
        // A binary whose first byte is ':' (the low byte of its stack pointer).
        {{':', 0x10, 0x00, 0x20, 0x41, 0x21, 0x00, 0x00}, ImageFormat::bin},
        {to_bytes(":1000000G\n"), ImageFormat::hex},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(shfw::parse_image(c.content, "image", std::nullopt, 0).image.format, c.format)
            << escaped(std::string(c.content.begin(), c.content.end()));
    }
}

TEST(ImageFormats, TheExtensionsOfEachFormatInEitherCase) {
    const struct {
        const char *name;
        std::optional<ImageFormat> format;
    } cases[] = {
        {"a.hex", ImageFormat::hex},
        {"a.ihex", ImageFormat::hex},
        {"dir/a.IHX", ImageFormat::hex},
        {"a.srec", ImageFormat::srec},
        {"a.s19", ImageFormat::srec},
        {"a.S28", ImageFormat::srec},
        {"a.s37", ImageFormat::srec},
        {"a.mot", ImageFormat::srec},
        {"a.elf", ImageFormat::elf},
        {"C:\\fw\\a.AXF", ImageFormat::elf},
        {"a.bin", ImageFormat::bin},
        {"a.b.Bin", ImageFormat::bin},
        {"a", std::nullopt},
        {"a.img", std::nullopt},
        {".hex", std::nullopt},
        {"hex.d/a", std::nullopt},
        {"a.hex.txt", std::nullopt},
        {"a.", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(shfw::image_format_of_name(c.name), c.format) << c.name;
    }
}

namespace {

const std::vector<std::uint8_t> hex_file = to_bytes(":0120000055"
                                                    "8A\n:00000001FF\n");
const std::vector<std::uint8_t> srec_file = to_bytes("S104200055"
                                                     "86\nS9030000FC\n");
const std::vector<std::uint8_t> elf_file = to_elf32({{0x2000, {0x55}}});
const std::vector<std::uint8_t> binary_file = {0x00, 0x20, 0x00, 0x20, 0x55, 0x21, 0x00, 0x00};

} // namespace

// The format a file is read as, from its name and its content together; a
// name and a content that say different formats are refused naming both,
// unless a format is given. The message is "<name>: <what>"; for a file
// read as a format, its first words are enough.
TEST(ImageFormats, TheNameAndTheContentTogether) {
    const std::string refused = "give --format to say which it is";
    const struct {
        const char *name;
        std::vector<std::uint8_t> content;
        std::optional<ImageFormat> given;
        std::optional<ImageFormat> read_as; // nullopt: refused with `error`
        std::string error;
    } cases[] = {
        {"a.hex", hex_file, {}, ImageFormat::hex, ""},
        {"a.ihx",
         to_bytes("\n" + std::string(hex_file.begin(), hex_file.end())),
         {},
         ImageFormat::hex,
         ""},
        {"a.s19", srec_file, {}, ImageFormat::srec, ""},
        {"a.axf", elf_file, {}, ImageFormat::elf, ""},
        {"a.bin", binary_file, {}, ImageFormat::bin, ""},
        {"a.img", hex_file, {}, ImageFormat::hex, ""},
        {"a", elf_file, {}, ImageFormat::elf, ""},
        // A raw binary that starts with ':' is one, whatever its name.
        {"a", {':', 0x00, 0x20, 0x41}, {}, ImageFormat::bin, ""},
        {"a.bin", {':', 0x00, 0x20, 0x41}, {}, ImageFormat::bin, ""},
        {"a.hex",
         {':', 0x00, 0x20, 0x41},
         {},
         std::nullopt,
         "a.hex: its name (.hex) says Intel HEX but its content is a raw binary (not text); " +
             refused},
        {"a.hex",
         elf_file,
         {},
         std::nullopt,
         "a.hex: its name (.hex) says Intel HEX but its content is ELF; " + refused},
        {"a.elf",
         hex_file,
         {},
         std::nullopt,
         "a.elf: its name (.elf) says ELF but its content is Intel HEX; " + refused},
        {"a.bin",
         srec_file,
         {},
         std::nullopt,
         "a.bin: its name (.bin) says raw binary but its content is S-record; " + refused},
        {"a.SREC",
         hex_file,
         {},
         std::nullopt,
         "a.SREC: its name (.SREC) says S-record but its content is Intel HEX; " + refused},
        {"a.hex",
         binary_file,
         {},
         std::nullopt,
         "a.hex: its name (.hex) says Intel HEX but its content is a raw binary (not text); " +
             refused},
        {"a.elf",
         to_bytes("firmware\n"),
         {},
         std::nullopt,
         "a.elf: its name (.elf) says ELF but its content is text; " + refused},
        {"a.mot",
         to_bytes(":10G\n"),
         {},
         std::nullopt,
         "a.mot: its name (.mot) says S-record but its content is text that begins like an "
         "Intel HEX record; " +
             refused},
        // The format given decides.
        {"a.elf", hex_file, ImageFormat::hex, ImageFormat::hex, ""},
        {"a.hex", hex_file, ImageFormat::bin, ImageFormat::bin, ""},
        // A damaged file of the format its name says gets its first bad
        // record's message, as does damaged text that starts like a record.
        {"a.hex",
         to_bytes(":0120000055"
                  "8B\n:00000001FF\n"),
         {},
         std::nullopt,
         "a.hex: line 1: checksum mismatch"},
        {"a.hex",
         to_bytes("020000040800F2\n"),
         {},
         std::nullopt,
         "a.hex: line 1: malformed record: it does not start with ':'"},
        {"a.srec",
         to_bytes("S1 0420 0055 86\n"),
         {},
         std::nullopt,
         "a.srec: line 1: malformed record: byte 0x20 at column 3"},
        {"a",
         to_bytes(":10200000GG\n"),
         {},
         std::nullopt,
         "a: line 1: malformed record: 'G' at column 10 is not a hex digit"},
        {"a.hex",
         {},
         {},
         std::nullopt,
         "a.hex: line 1: the file ends without an end-of-file record"},
        {"a.elf", {}, {}, std::nullopt, "a.elf: offset 0x0: truncated ELF header"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + (" " + escaped(std::string(c.content.begin(), c.content.end()))));
        const ImageLoad load = shfw::parse_image(c.content, c.name, c.given, 0);
        if (c.read_as) {
            ASSERT_TRUE(load.ok) << load.error;
            EXPECT_EQ(load.image.format, *c.read_as);
        } else {
            EXPECT_FALSE(load.ok);
            EXPECT_EQ(load.error.substr(0, c.error.size()), c.error) << load.error;
        }
    }
}

// Text would be sent as its characters: refused as a raw binary unless the
// format is given as bin. Here a HEX file whose first line is damaged, a
// text file of other UTF-8 characters, and blank lines.
TEST(ImageFormats, TextIsNoRawBinaryUnlessTheFormatSaysSo) {
    const std::vector<std::uint8_t> texts[] = {
        to_bytes("020000040800F2\n:00000001FF\n"),
        to_bytes("\xEF\xBB\xBFNotes: \xC3\xA9t\xC3\xA9 \xE2\x82\xAC\r\n\tsecond line\n"),
        to_bytes("\n\n \n"),
        to_bytes("abc"),
    };
    for (const auto &text : texts) {
        for (const char *name : {"img", "img.bin"}) {
            SCOPED_TRACE(std::string(name) + " " + escaped(std::string(text.begin(), text.end())));
            const ImageLoad refused = shfw::parse_image(text, name, std::nullopt, 0);
            EXPECT_FALSE(refused.ok);
            EXPECT_EQ(refused.error, std::string(name) +
                                         ": the file is text, not a raw binary: it is not sent "
                                         "as its characters unless --format bin says so");
            const ImageLoad sent = shfw::parse_image(text, name, ImageFormat::bin, 0);
            ASSERT_TRUE(sent.ok) << sent.error;
            EXPECT_EQ(sent.image.bytes, flash_of({{app, text}}));
        }
    }
    // A byte that no text has, a broken UTF-8 sequence: binaries.
    for (const auto &binary : {std::vector<std::uint8_t>{'a', 'b', 0x00, '\n'},
                               std::vector<std::uint8_t>{'a', 0xC3, 'b', '\n'},
                               std::vector<std::uint8_t>{'a', 'b', 0xE2, 0x82}}) {
        const ImageLoad load = parse(binary);
        EXPECT_TRUE(load.ok) << load.error;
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
         "0x2000-0xffff; its addresses 0x8002000-0x800200f would all fit with --base 0x8000000 "
         "(hub bytes 0x2000-0x200f)",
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
         "0x8000000, allowed 0x8002000-0x800ffff (hub bytes 0x2000-0xffff); its addresses "
         "0x2000-0x200f would all fit without --base (hub bytes 0x2000-0x200f)",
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

// A file refused for its addresses names the --base that would place them
// all, when a 64 KiB boundary does; not for a slip past the area's edge,
// addresses spread wider than the area, or a file refused for more than its
// addresses.
TEST(Placement, TheBaseThatWouldPlaceEveryAddressIsNamed) {
    const std::string at_2000 = srec_record('3', 0x08002000, 4, {1, 2, 3});
    const std::string s7 = srec_record('7', 0, 4, {});
    const struct {
        const char *name;
        std::vector<std::uint8_t> file;
        std::uint64_t base;
        std::string hint; // after the message of the first record outside the area
    } cases[] = {
        {"linked for flash at 0x08000000, two applications' worth",
         lines({at_2000, srec_record('3', 0x0800FFF0, 4, pattern(16, 2)), s7}), 0,
         "; its addresses 0x8002000-0x800ffff would all fit with --base 0x8000000 (hub bytes "
         "0x2000-0xffff)"},
        {"linked at 0x00402000 with the wrong base",
         lines({srec_record('3', 0x00402000, 4, {1}), s7}), 0x08000000,
         "; its addresses 0x402000-0x402000 would all fit with --base 0x400000 (hub bytes "
         "0x2000-0x2000)"},
        {"wider than the application area",
         lines({at_2000, srec_record('3', 0x08010000, 4, {4}), s7}), 0, ""},
        {"in the loader's blocks at any 64 KiB boundary",
         lines({srec_record('3', 0x08001000, 4, {4}), s7}), 0, ""},
        {"just past the end of the flash", lines({srec_record('3', 0xFFFF, 4, {4, 5}), s7}), 0, ""},
        {"a bad record after the addresses", lines({at_2000, "S3XX", s7}), 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ImageLoad load = parse(c.file, std::nullopt, c.base);
        ASSERT_FALSE(load.ok);
        const std::size_t end = load.error.find(';');
        EXPECT_EQ(end == std::string::npos ? "" : load.error.substr(end), c.hint) << load.error;
        EXPECT_NE(load.error.find("data outside the application area"), std::string::npos)
            << load.error;
    }
    // The base named places the file.
    const ImageLoad placed = parse(cases[0].file, std::nullopt, 0x08000000);
    ASSERT_TRUE(placed.ok) << placed.error;
    EXPECT_EQ(placed.image.data_bytes, 19u);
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

namespace {

// A file of `size` bytes that starts with `head` and holds zeros after it,
// sparse (it takes no room on disk).
std::string sparse_file(const std::string &name, const std::vector<std::uint8_t> &head,
                        std::uintmax_t size) {
    const auto path = write_file(name, head);
    std::filesystem::resize_file(path, size);
    return path.string();
}

} // namespace

// A file larger than its format may be is refused before it is read: a raw
// binary beyond the application area, any other beyond 16 MiB. The format
// is the one given, or the one its first bytes show.
TEST(ImageFiles, LargerThanItsFormatMayBeRefusedBeforeReading) {
    const std::uintmax_t four_gib = std::uintmax_t{1} << 32;
    const std::string raw_4gib =
        ": offset 0xe000: data outside the application area: the file's 4294967296 bytes would "
        "fill hub bytes 0x2000-0x100001fff, allowed 0x2000-0xffff (57344 bytes at most)";
    const std::string over_cap = ": the file has 4294967296 bytes, more than the 16777216 "
                                 "(16 MiB) that an image file may have";
    const std::string hex_head = ":0120000055"
                                 "8A\n";
    const struct {
        const char *name;
        std::vector<std::uint8_t> head;
        std::uintmax_t size;
        std::optional<ImageFormat> given;
        std::string error; // after the path
    } cases[] = {
        {"zeros", {}, four_gib, std::nullopt, raw_4gib},
        {"zeros.bin", {}, four_gib, std::nullopt, raw_4gib},
        {"zeros.hex", {}, four_gib, std::nullopt, over_cap},
        {"image.hex", to_bytes(hex_head), four_gib, std::nullopt, over_cap},
        {"image.elf", to_elf32({{0x2000, {1}}}), four_gib, std::nullopt, over_cap},
        {"image.hex", to_bytes(hex_head), four_gib, ImageFormat::bin, raw_4gib},
        {"image.hex", to_bytes(hex_head), shfw::image_file_max_size + 1, std::nullopt,
         ": the file has 16777217 bytes, more than the 16777216 (16 MiB) that an image file may "
         "have"},
        {"big.bin",
         {},
         0xE001,
         std::nullopt,
         ": offset 0xe000: data outside the application area: the file's 57345 bytes would "
         "fill hub bytes 0x2000-0x10000, allowed 0x2000-0xffff (57344 bytes at most)"},
        {"big", pattern(100, 1), 100000, std::nullopt,
         ": offset 0xe000: data outside the application area: the file's 100000 bytes would "
         "fill hub bytes 0x2000-0x1a69f, allowed 0x2000-0xffff (57344 bytes at most)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.size) + " bytes");
        const std::string path = sparse_file(c.name, c.head, c.size);
        const ImageLoad load = shfw::load_image_file(path, c.given, 0);
        EXPECT_FALSE(load.ok);
        EXPECT_EQ(load.error, path + c.error);
    }
}

// A text file of 16 MiB exactly is read whole (here records and blank
// lines); the application area's worth of raw binary too.
TEST(ImageFiles, TheLargestFileOfEachKindIsRead) {
    std::string text = to_ihex({{0x2000, pattern(0xE000, 3)}});
    text.insert(0, shfw::image_file_max_size - text.size(), '\n');
    const auto hex_path = write_file("largest.hex", to_bytes(text));
    ASSERT_EQ(std::filesystem::file_size(hex_path), shfw::image_file_max_size);
    const ImageLoad hex = shfw::load_image_file(hex_path.string(), std::nullopt, 0);
    ASSERT_TRUE(hex.ok) << hex.error;
    EXPECT_EQ(hex.image.bytes, flash_of({{app, pattern(0xE000, 3)}}));

    const auto bin_path = write_file("largest.bin", pattern(0xE000, 4));
    const ImageLoad bin = shfw::load_image_file(bin_path.string(), std::nullopt, 0);
    ASSERT_TRUE(bin.ok) << bin.error;
    EXPECT_EQ(bin.image.data_bytes, 0xE000u);
}

// ---- Verify --------------------------------------------------------------------

// Only the bytes an image gives are compared with the flash read back, and
// the first that differs is named by its hub address.
TEST(Verify, OnlyTheBytesTheImageGivesAreCompared) {
    // The menu's update pads the last block with zeros: the flash past the
    // file's 20,000 bytes is no part of the image.
    const std::vector<std::uint8_t> firmware = pattern(20000, 9);
    const ImageLoad raw = parse(firmware);
    ASSERT_TRUE(raw.ok) << raw.error;
    const std::vector<std::uint8_t> after_update = flashed(firmware, 40);
    ASSERT_EQ(after_update[0x2000 + 20000], 0x00);
    for (const std::uint16_t block : raw.image.blocks()) {
        EXPECT_EQ(shfw::first_difference(
                      raw.image, block,
                      {after_update.data() + block * shfw::block_size, shfw::block_size}),
                  std::nullopt)
            << block;
    }

    // Four bytes at 0x2100, in a block whose other bytes the flash holds
    // anything in.
    const ImageLoad four =
        parse(lines({ihex_record(0, 0x2100, {1, 2, 3, 4}), ihex_record(1, 0, {})}));
    ASSERT_TRUE(four.ok) << four.error;
    std::vector<std::uint8_t> block16 = pattern(shfw::block_size, 10);
    const std::uint8_t given[] = {1, 2, 3, 4};
    std::copy(std::begin(given), std::end(given), block16.begin() + 0x100);
    EXPECT_EQ(shfw::first_difference(four.image, 16, block16), std::nullopt);
    block16[0xFF] ^= 1;
    block16[0x104] ^= 1;
    EXPECT_EQ(shfw::first_difference(four.image, 16, block16), std::nullopt);
    block16[0x103] ^= 1;
    block16[0x102] ^= 1;
    EXPECT_EQ(shfw::first_difference(four.image, 16, block16), 0x2102u);
    // A block read short counts the bytes it lacks as differing.
    EXPECT_EQ(shfw::first_difference(four.image, 16, {block16.data(), 0x101}), 0x2101u);
    // Blocks the image gives nothing in, and one past the flash.
    EXPECT_EQ(shfw::first_difference(four.image, 17, block16), std::nullopt);
    EXPECT_EQ(shfw::first_difference(four.image, 128, block16), std::nullopt);
}
