// The image-file library: each format read from files the tests write from
// bytes and addresses, placement by address and base, every kind of bad file
// with its one message, the block plan, and the SHA-256 of the file.
#include "image/image_file.h"
#include "tests/support/files.h"
#include "tests/support/image_writers.h"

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

ImageLoad parse(const std::vector<std::uint8_t> &content,
                std::optional<ImageFormat> format = std::nullopt, std::uint64_t base = 0) {
    return shfw::parse_image(content, "img", format, base);
}

// The flash an image should leave: erased, with each segment's bytes at its
// address less base.
std::vector<std::uint8_t> flash_of(const std::vector<Segment> &segments, std::uint64_t base = 0) {
    std::vector<std::uint8_t> flash(shfw::FLASH_LIMIT, 0xFF);
    for (const Segment &s : segments) {
        std::copy(s.bytes.begin(), s.bytes.end(),
                  flash.begin() + static_cast<std::ptrdiff_t>(s.address - base));
    }
    return flash;
}

std::size_t present_count(const HubImage &image) {
    return static_cast<std::size_t>(std::count(image.present.begin(), image.present.end(), true));
}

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
    std::FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[200] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(load.image.sha256, std::string(line).substr(0, 64));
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
