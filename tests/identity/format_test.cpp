// The formats of a unit's values: what each writes for a number or a list's
// value, what it refuses, and what it reads back from a unit's flash.
#include "app/identity/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace shfw::identity;

namespace {

// A bad format is recorded as a failure and an empty Format is returned, so the test goes on and
// can report its other cases.
Format format_of(const std::string &text) {
    std::string error;
    const auto format = parse_format(text, error);
    EXPECT_TRUE(format) << text << ": " << error;
    return format.value_or(Format{});
}

// The two expected results differ in use: bytes is what goes into the flash, text is what a record
// shows.
struct NumberCase {
    const char *format;
    std::uint64_t n;
    std::vector<std::uint8_t> bytes;
    const char *text;
};

TEST(Formats, WriteANumberAsTheyName) {
    // The bytes of 0x01020304 all differ, so a wrong byte order shows. In the text formats a
    // doubled brace stands for one literal brace: "{{{n:02}}}" is "{{", the number, then "}}",
    // which gives "{05}" for 5.
    const std::vector<NumberCase> cases{
        {"u32le", 0x01020304, {4, 3, 2, 1}, "16909060"},
        {"u32be", 0x01020304, {1, 2, 3, 4}, "16909060"},
        {"u64le", 0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}, "72623859790382856"},
        {"u64be", 1, {0, 0, 0, 0, 0, 0, 0, 1}, "1"},
        {"ascii:6", 42, {'0', '0', '0', '0', '4', '2'}, "000042"},
        {"ascii:2", 99, {'9', '9'}, "99"},
        {"text:SH-{n:04}", 7, {'S', 'H', '-', '0', '0', '0', '7'}, "SH-0007"},
        {"text:{{{n:02}}}", 5, {'{', '0', '5', '}'}, "{05}"},
        {"text:{n:03}-B", 12, {'0', '1', '2', '-', 'B'}, "012-B"},
    };
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(c.format);
        const Format format = format_of(c.format);
        // The size is known from the format alone, before there is a number, and must match what
        // encoding then yields.
        EXPECT_EQ(format.size, c.bytes.size());
        std::string error;
        const auto encoded = encode_number(format, c.n, error);
        ASSERT_TRUE(encoded) << error;
        EXPECT_EQ(encoded->bytes, c.bytes);
        EXPECT_EQ(encoded->text, c.text);
        // What a unit holds reads back as the record shows it.
        EXPECT_EQ(decode(format, encoded->bytes), std::string(c.text));
    }
}

TEST(Formats, RefuseANumberThatDoesNotFit) {
    // The first three numbers are each one past the largest that fits: 2 to the 32nd for four
    // bytes, 1000 for three digits, 100 for two. The hex format takes no number, so even 1 is
    // refused.
    for (const auto &[text, n] : std::vector<std::pair<const char *, std::uint64_t>>{
             {"u32le", 0x100000000}, {"ascii:3", 1000}, {"text:A{n:02}", 100}, {"hex:4", 1}}) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(encode_number(format_of(text), n, error));
        EXPECT_FALSE(error.empty());
    }
    // Twenty digits could write more than 64 bits can hold, so the limit is the largest 64-bit
    // value. Nineteen nines still fit, so there the digits set the limit.
    EXPECT_EQ(format_of("ascii:20").largest(), 18446744073709551615U);
    EXPECT_EQ(format_of("ascii:19").largest(), 9999999999999999999U);
    // The fixed X takes up a byte but adds nothing to the range; the three digits alone give 999.
    EXPECT_EQ(format_of("text:X{n:03}").largest(), 999U);
}

TEST(Formats, NamesAreCheckedAndTheFaultSaid) {
    // A width is plain decimal, so "hex:0x4" is refused. In "{n:020}{n:0}" the second number's
    // missing width is reported, not that it is the second. The fixed characters and the digits
    // share the limit of 64: the long text has 58 and 8, so 66.
    const std::vector<std::pair<const char *, const char *>> cases{
        {"u16le", "none of u32le"},
        {"ascii", "WIDTH of 1 to 20"},
        {"ascii:0", "WIDTH of 1 to 20"},
        {"ascii:21", "WIDTH of 1 to 20"},
        {"ascii:-1", "WIDTH of 1 to 20"},
        {"hex:65", "1 to 64 BYTES"},
        {"hex:0x4", "1 to 64 BYTES"},
        {"text:SH-", "holds no number"},
        {"text:{n}", "{n:0W}"},
        {"text:{n:6}", "{n:0W}"},
        {"text:{n:00}", "1 to 20"},
        {"text:{n:03}{n:02}", "the number twice"},
        {"text:a}b{n:02}", "closes nothing"},
        {"text:{n:02", "{n:0W}"},
        {"text:\xC3\xA9{n:02}", "printable ASCII"},
        {"text:{n:020}{n:0}", "1 to 20"},
        {"text:0123456789012345678901234567890123456789012345678901234567{n:08}", "more than 64"},
        {"", "none of"},
    };
    for (const auto &[text, fault] : cases) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(parse_format(text, error));
        EXPECT_NE(error.find(fault), std::string::npos) << error;
    }
}

// The text is the normal form of the value, which may differ from how the list wrote it.
struct ValueCase {
    const char *format;
    const char *value;
    const char *text; // null: refused
};

TEST(Formats, TakeAListsValuesOrSayWhyNot) {
    // Hex may have colons, dashes or no separator, but not a mixture, and comes out in lower case.
    // A text format takes either its whole form or the bare number: "42" and "SH-0042" both give
    // SH-0042, while "SH-42" lacks its zeros and is refused.
    const std::vector<ValueCase> cases{
        {"hex:6", "00:1A:2b:3C:4d:5E", "001a2b3c4d5e"},
        {"hex:6", "00-1a-2b-3c-4d-5e", "001a2b3c4d5e"},
        {"hex:6", "001a2b3c4d5e", "001a2b3c4d5e"},
        {"hex:6", "00:1a:2b:3c:4d", nullptr},       // a byte short
        {"hex:6", "00:1a:2b:3c:4d:5e:6f", nullptr}, // a byte over
        {"hex:6", "00:1a-2b:3c:4d:5e", nullptr},    // mixed separators
        {"hex:6", "001a2b3c4d5", nullptr},          // half a byte
        {"hex:2", "0g00", nullptr},
        {"hex:2", "", nullptr},
        {"u32le", "4294967295", "4294967295"},
        {"u32le", "0x10", "16"},
        {"u32le", "4294967296", nullptr},
        {"u32le", "-1", nullptr},
        {"u32le", "1.5", nullptr},
        {"ascii:5", "42", "00042"},
        {"ascii:5", "123456", nullptr},
        {"ascii:5", "4a", nullptr},
        {"text:SH-{n:04}", "SH-0042", "SH-0042"},
        {"text:SH-{n:04}", "42", "SH-0042"},
        {"text:SH-{n:04}", "SH-42", nullptr},
        {"text:SH-{n:04}", "XX-0042", nullptr},
        {"text:SH-{n:04}", "12345", nullptr},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.value);
        std::string error;
        const auto encoded = encode_value(format_of(c.format), c.value, error);
        if (c.text == nullptr) {
            EXPECT_FALSE(encoded);
            EXPECT_FALSE(error.empty());
            // A refused value has nothing to look into, so the checks below, which read the
            // result, must be skipped.
            continue;
        }
        ASSERT_TRUE(encoded) << error;
        EXPECT_EQ(encoded->text, c.text);
        EXPECT_EQ(encoded->bytes.size(), format_of(c.format).size);
    }
}

TEST(Formats, ReadBackOnlyWhatIsAValueOfTheirs) {
    // Decoding gives nothing, instead of a partial value, when the bytes are not what the format
    // would write: here a letter among the digits, below a wrong fixed character, then three bytes
    // for a number of four.
    EXPECT_EQ(decode(format_of("ascii:3"), std::vector<std::uint8_t>{'1', 'x', '3'}), std::nullopt);
    EXPECT_EQ(decode(format_of("text:A{n:02}"), std::vector<std::uint8_t>{'B', '0', '1'}),
              std::nullopt);
    EXPECT_EQ(decode(format_of("u32le"), std::vector<std::uint8_t>{1, 2, 3}), std::nullopt);
    EXPECT_EQ(decode(format_of("hex:2"), std::vector<std::uint8_t>{0xAB, 0x01}), "ab01");
    EXPECT_TRUE(erased(std::vector<std::uint8_t>{0xFF, 0xFF}));
    // One cleared bit is enough for a place to count as written, since 0xFE differs from 0xFF in a
    // single bit.
    EXPECT_FALSE(erased(std::vector<std::uint8_t>{0xFF, 0xFE}));
}

} // namespace
