// Image files read a piece at a time: the same image, digest and message
// whichever way the content is cut (bytes in memory handed out in small
// pieces, a file longer than 64 KiB read as it is parsed), and the lines of
// a text file kept only as far as a reader looks.
#include "image/image_file.h"
#include "image/image_parse.h"
#include "tests/support/files.h"
#include "tests/support/image_writers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace shfw_test;
using shfw::ImageFormat;
using shfw::ImageLoad;
using shfw::image_detail::MemoryContent;
using shfw::image_detail::TextLine;
using shfw::image_detail::TextLines;

namespace {

void expect_same(const ImageLoad &got, const ImageLoad &whole) {
    EXPECT_EQ(got.ok, whole.ok);
    EXPECT_EQ(got.error, whole.error);
    EXPECT_EQ(got.image.format, whole.image.format);
    EXPECT_EQ(got.image.sha256, whole.image.sha256);
    EXPECT_EQ(got.image.data_bytes, whole.image.data_bytes);
    EXPECT_TRUE(got.image.bytes == whole.image.bytes);
    EXPECT_TRUE(got.image.present == whole.image.present);
}

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

struct Case {
    const char *what;
    const char *name;
    std::vector<std::uint8_t> content;
};

// Files whose lines, records and tables fall across the pieces a reader
// gets: good ones of each format and damaged ones whose message needs a
// look far into a line or the file.
std::vector<Case> cut_cases() {
    const std::string hex = to_ihex({{0x2000, pattern(3000, 1)}}, 32);
    const std::string srec = to_srec({{0x2000, pattern(3000, 2)}}, 16, 32);
    const std::string bom = "\xEF\xBB\xBF";
    std::string crlf;
    for (const char c : hex) {
        crlf += c == '\n' ? std::string("  \r\n") : std::string(1, c);
    }
    std::vector<std::uint8_t> elf =
        to_elf32({{0x2000, pattern(2000, 3)}}, {{".text", 1, 2, 0x2000, 0, 0, 1500, {}},
                                                {".data", 1, 2, 0x2600, 0, 1500, 500, {}}});
    std::vector<std::uint8_t> text_then_binary = to_bytes(":not hex\n" + std::string(300, 'a'));
    text_then_binary.push_back(0x00);
    return {
        {"HEX", "a.hex", to_bytes(hex)},
        {"HEX after a byte-order mark, blanks and CR LF", "a.hex", to_bytes(bom + "\t " + crlf)},
        {"S-record", "a.srec", to_bytes(srec)},
        {"ELF with sections", "a.elf", elf},
        {"HEX outside the area (a base would place it)", "a.hex",
         to_bytes(to_ihex({{0x08002000, pattern(600, 4)}}))},
        {"HEX with a long line of hex digits", "a.hex",
         to_bytes(":" + std::string(999, 'A') + "\n" + hex)},
        {"HEX with a line that goes bad late", "a.hex",
         to_bytes(ihex_record(0, 0x2000, {1}) + "\n:10" + std::string(400, '0') + "x" +
                  std::string(500, ' ') + "\n")},
        {"HEX with a long blank line and trailing blanks", "a.hex",
         to_bytes(std::string(700, ' ') + "\n" + ihex_record(0, 0x2000, {1, 2}) +
                  std::string(600, ' ') + "\r\n" + ihex_record(1, 0, {}) + "\n")},
        {"a first line like a record, then a binary byte", "a.hex", text_then_binary},
        {"a first line like a record, all text", "a.bin",
         to_bytes(":not hex\n" + repeated("b", 500))},
        {"text, no image", "notes", to_bytes(repeated("some words\n", 100))},
        {"a raw binary", "raw", pattern(5000, 5)},
        {"a text file of one long line", "one", to_bytes(repeated("z", 2000))},
        {"blank lines only", "a.hex", to_bytes(repeated(" \n", 300))},
    };
}

} // namespace

TEST(ContentInPieces, GivesWhatTheWholeContentGives) {
    for (const Case &c : cut_cases()) {
        const ImageLoad whole = shfw::parse_image(c.content, c.name, std::nullopt, 0);
        for (const std::size_t piece : {4u, 5u, 7u, 61u, 512u}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            MemoryContent content(c.content, piece);
            expect_same(shfw::image_detail::read_image(content, c.name, std::nullopt, 0), whole);
        }
    }
}

// Longer than 64 KiB, a file is read as it is parsed: the same result as its
// bytes read whole, for each way through the reader (the digest as it goes,
// a second pass for a --base hint or to tell text from binary, ELF read at
// offsets).
TEST(ContentInPieces, ALongFileReadAsItIsParsedGivesWhatItsBytesGive) {
    const std::string hex = to_ihex({{0x2000, pattern(40000, 6)}}, 32);
    std::string bad_last = hex;
    bad_last.insert(bad_last.size() - 12, "\n:0100000000FE\n");
    std::vector<std::uint8_t> elf = to_elf64({{0x2000, pattern(0xE000, 7)}});
    const std::vector<std::uint8_t> tail = pattern(30000, 8);
    elf.insert(elf.end(), tail.begin(), tail.end());
    std::vector<std::uint8_t> late_binary = to_bytes(":no\n" + repeated("text line\n", 8000));
    late_binary.push_back(0xFF);
    const std::vector<Case> cases = {
        {"HEX", "long.hex", to_bytes(hex + repeated("\n", 70000))},
        {"HEX with a bad record at its end", "long.hex", to_bytes(bad_last)},
        {"HEX outside the area", "long.hex",
         to_bytes(to_ihex({{0x08002000, pattern(40000, 9)}}, 32))},
        {"S-record", "long.srec", to_bytes(to_srec({{0x2000, pattern(40000, 10)}}, 16, 32))},
        {"ELF", "long.elf", elf},
        {"text that turns binary after 64 KiB", "long.hex", late_binary},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.content.size(), std::size_t{65536});
        const std::string path = write_file(c.name, c.content).string();
        expect_same(shfw::load_image_file(path, std::nullopt, 0),
                    shfw::parse_image(c.content, path, std::nullopt, 0));
    }
}

// A line that runs past a piece is kept only up to its first character
// (after the first) that is not a hex digit, where every reader stops; its
// blanks are dropped as on any line.
TEST(ContentInPieces, ALineAcrossPiecesIsKeptAsFarAsAReaderLooks) {
    const struct {
        std::string line;
        std::string text;
        std::size_t column;
    } cases[] = {
        {"  :10AB  GH" + std::string(100000, 'x'), ":10AB ", 3},
        {"\t:10ABCDEF" + std::string(5000, ' ') + "\r", ":10ABCDEF", 2},
        {"S1" + std::string(3000, '0') + "Z" + std::string(3000, '1'),
         "S1" + std::string(3000, '0') + "Z", 1},
        {std::string(9000, ' '), "", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<std::uint8_t> bytes = to_bytes(c.line + "\nnext\n");
        MemoryContent content(bytes, 64);
        TextLines lines(content);
        TextLine line;
        ASSERT_TRUE(lines.next(line));
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(line.column, c.column);
        ASSERT_TRUE(lines.next(line));
        EXPECT_EQ(line.text, "next");
        EXPECT_EQ(line.number, 2u);
        EXPECT_FALSE(lines.next(line));
    }
}

// A file is read no further than one byte past what its format may have, so
// that one that has grown since its size was taken is refused whole; its
// size is known once a pass (or finish) has read to its end.
TEST(ContentInPieces, AFileIsReadNoFurtherThanItsLimit) {
    const std::vector<std::uint8_t> bytes = pattern(200000, 11);
    const auto path = write_file("grown.bin", bytes);
    for (const std::uint64_t limit : {std::uint64_t{150000}, std::uint64_t{200000}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        std::FILE *file = std::fopen(path.string().c_str(), "rb");
        ASSERT_NE(file, nullptr);
        shfw::image_detail::FileContent content(file, limit);
        EXPECT_FALSE(content.size().has_value());
        content.finish();
        const std::uint64_t read = std::min<std::uint64_t>(bytes.size(), limit + 1);
        EXPECT_EQ(content.size(), read);
        EXPECT_EQ(content.over_limit(), bytes.size() > limit);
        // Read again in order, and at an offset in between: the same bytes.
        content.rewind();
        std::vector<std::uint8_t> again;
        std::vector<std::uint8_t> at(16);
        for (auto piece = content.next(); !piece.empty(); piece = content.next()) {
            again.insert(again.end(), piece.begin(), piece.end());
            ASSERT_TRUE(content.read_at(100, at));
        }
        EXPECT_TRUE(std::equal(again.begin(), again.end(), bytes.begin()));
        EXPECT_EQ(again.size(), read);
        EXPECT_TRUE(std::equal(at.begin(), at.end(), bytes.begin() + 100));
        EXPECT_FALSE(content.failed());
        static_cast<void>(std::fclose(file));
    }
}
