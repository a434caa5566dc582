// The console routines: wide-string printing, number and file-name reading
// with scanf's conventions.
#include "bridge/vortan.h"
#include "console/console_io.h"
#include "tests/support/console_fixture.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <string>

using shfw_test::ConsoleFixture;

TEST(PrintWstr, OneByteAUnitAndQuestionMarkAboveFFAndForControlCharacters) {
    ConsoleFixture console;
    // Latin-1 letters pass; ESC, other C0, DEL and C1 (0x80..0x9F) do not.
    const VORTAN_WCHAR text[] = {u'A', u'b',   0x20AC, 0x00E9, 0x0080, u'z',   0x1B,  u'[', u'2',
                                 u'J', 0x0007, 0x007F, 0x009B, 0x009F, 0x00A0, u'\t', u'~', 0};
    shfw::print_wstr(text);
    shfw::print_wstr(nullptr);
    EXPECT_EQ(console.output(), std::string("Ab?\xE9?z?[2J????\xA0?~"));
}

TEST(PrintDeviceText, ControlBytesBecomeQuestionMarks) {
    ConsoleFixture console;
    shfw::print_device_text("1.0\x1b]0;x\x07\r\n\x7f\x85\x9f\xa0\xe9 ok");
    shfw::print_device_text(nullptr);
    EXPECT_EQ(console.output(), std::string("1.0?]0;x??????\xA0\xE9 ok"));
}

struct NumberCase {
    const char *typed;
    int result;         // read_number's return
    std::int32_t value; // target afterwards (starts as 42)
    const char *left;   // what stays unread
};

// Names the case in test listings.
void PrintTo(const NumberCase &c, std::ostream *os) {
    *os << shfw_test::escaped(c.typed);
}

class ReadNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(ReadNumber, StoresAndLeavesTheRestUnread) {
    const NumberCase &c = GetParam();
    ConsoleFixture console(c.typed);
    std::int32_t target = 42;
    EXPECT_EQ(shfw::read_number(&target), c.result);
    EXPECT_EQ(target, c.value);
    EXPECT_EQ(console.rest(), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadNumber,
    testing::Values(NumberCase{"  -3\n", 1, -3, "\n"}, NumberCase{"x7\n", 0, 42, "x7\n"},
                    NumberCase{"\n\n 12b\n", 1, 12, "b\n"}, NumberCase{"+8", 1, 8, ""},
                    NumberCase{"-x\n", 0, 42, "-x\n"}, NumberCase{"- 5\n", 0, 42, "- 5\n"},
                    NumberCase{"", EOF, 42, ""}, NumberCase{" \n\t", EOF, 42, ""},
                    NumberCase{"65536\n", 1, 65536, "\n"},
                    NumberCase{"99999999999\n", 1, INT32_MAX, "\n"},
                    NumberCase{"-99999999999\n", 1, INT32_MIN, "\n"},
                    NumberCase{"-2147483648 ", 1, INT32_MIN, " "}, NumberCase{"007", 1, 7, ""},
                    NumberCase{"\xFF"
                               "5",
                               0, 42,
                               "\xFF"
                               "5"}));

TEST(ReadNumber, ASignAtEndOfInputStaysUnread) {
    ConsoleFixture console("-");
    std::int32_t target = 1;
    EXPECT_EQ(shfw::read_number(&target), 0);
    EXPECT_EQ(target, 1);
    EXPECT_EQ(console.rest(), "-");
}

// A number entry is the number alone on its line; the line is read to its
// end, line break and all, whatever it holds.
class ReadNumberLine : public testing::TestWithParam<NumberCase> {};

TEST_P(ReadNumberLine, TakesTheWholeLine) {
    const NumberCase &c = GetParam();
    ConsoleFixture console(c.typed);
    std::int32_t target = 42;
    EXPECT_EQ(shfw::read_number_line(&target), c.result);
    EXPECT_EQ(target, c.value);
    EXPECT_EQ(console.rest(), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadNumberLine,
    testing::Values(NumberCase{"200\nq", 1, 200, "q"}, NumberCase{"\n \t-3 \t\r\nq", 1, -3, "q"},
                    NumberCase{"7", 1, 7, ""}, NumberCase{"7  ", 1, 7, ""},
                    NumberCase{"200abc\nq", 0, 42, "q"}, NumberCase{"0x1000\nq", 0, 42, "q"},
                    NumberCase{"17e20\nq", 0, 42, "q"}, NumberCase{"12 b\nq", 0, 42, "q"},
                    NumberCase{"x7\nq", 0, 42, "q"}, NumberCase{"-\nq", 0, 42, "q"},
                    // A lone carriage return is no line end: the line goes on.
                    NumberCase{"5\r6\nq", 0, 42, "q"}, NumberCase{"5\r\r\nq", 0, 42, "q"},
                    NumberCase{"99999999999\nq", 1, INT32_MAX, "q"},
                    NumberCase{"  \n", EOF, 42, ""}, NumberCase{"", EOF, 42, ""}));

TEST(ConLineEnd, TakesLfAndCrLfButNotALoneCr) {
    ConsoleFixture console("\nq\r\nq\rq");
    EXPECT_TRUE(shfw::con_line_end(shfw::con_getc()));
    EXPECT_FALSE(shfw::con_line_end(shfw::con_getc())); // q
    EXPECT_TRUE(shfw::con_line_end(shfw::con_getc()));
    EXPECT_FALSE(shfw::con_line_end(shfw::con_getc())); // q
    EXPECT_FALSE(shfw::con_line_end(shfw::con_getc()));
    EXPECT_EQ(console.rest(), "q") << "the character after a lone CR stays unread";
}

struct NameCase {
    std::string typed;
    int result;
    std::string name;
    std::string left;
};

// Names the case in test listings.
void PrintTo(const NameCase &c, std::ostream *os) {
    *os << shfw_test::escaped(c.typed.substr(0, 40));
}

class ReadFileName : public testing::TestWithParam<NameCase> {};

TEST_P(ReadFileName, TakesOneToken) {
    const NameCase &c = GetParam();
    ConsoleFixture console(c.typed);
    EXPECT_EQ(shfw::read_file_name(), c.result);
    EXPECT_EQ(std::string(shfw::file_name), c.name);
    EXPECT_EQ(console.rest(), c.left);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadFileName,
                         testing::Values(NameCase{"image.bin\n", 1, "image.bin", "\n"},
                                         NameCase{"\n  two words\n", 1, "two", " words\n"},
                                         NameCase{"last", 1, "last", ""}, NameCase{"", EOF, "", ""},
                                         NameCase{"  \n", EOF, "", ""},
                                         NameCase{std::string(255, 'a') + "\n", 1,
                                                  std::string(255, 'a'), "\n"},
                                         // Too long: consumed up to the white space, not accepted.
                                         NameCase{std::string(256, 'b') + " 7\n", 0, "", " 7\n"},
                                         NameCase{std::string(4000, 'c') + "\nq", 0, "", "\nq"}));

TEST(ReadFileName, ATooLongNameEmptiesAnEarlierOne) {
    ConsoleFixture console("first " + std::string(300, 'x'));
    ASSERT_EQ(shfw::read_file_name(), 1);
    ASSERT_STREQ(shfw::file_name, "first");
    EXPECT_EQ(shfw::read_file_name(), 0);
    EXPECT_STREQ(shfw::file_name, "");
}

TEST(ConDiscardLine, DropsUpToAndWithTheLineBreak) {
    ConsoleFixture console("abc\nq");
    shfw::con_discard_line();
    EXPECT_EQ(console.rest(), "q");
}
