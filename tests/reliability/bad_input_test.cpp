// Bad input from the user: end of input at every prompt, stray bytes, very
// long lines, and files that are not what they should be. Each has one clear
// outcome and loses nothing.
#include "tests/support/expect.h"
#include "tests/support/session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace shfw_test;

namespace {

const std::string refused = "Invalid number: enter 0 to 65535; nothing was sent\r\n";
const std::string app_question = "Read App1 or App2? Press 1 - App1, 2 - App2\n";

struct EndCase {
    const char *name;
    std::string typed;   // after the bus answer; input ends here
    std::string printed; // between the menu and "Exiting"
    std::size_t transfers;
};

void PrintTo(const EndCase &c, std::ostream *os) {
    *os << c.name;
}

class EndOfInput : public testing::TestWithParam<EndCase> {};

TEST_P(EndOfInput, AtEveryPromptEndsTheProgramCleanly) {
    const EndCase &c = GetParam();
    std::vector<std::uint8_t> flash = pattern(65536, 2);
    write_file("flash.bin", flash);
    const Session s = run_session("flash = flash.bin\n", "0\n" + c.typed);
    EXPECT_EQ(s.exit_code, 0);
    EXPECT_EQ(escaped(s.out), escaped(startup_text + c.printed + exiting_text));
    EXPECT_EQ(calls(s.trace, "I2C_FastXfer"), c.transfers);
    EXPECT_EQ(calls(s.trace, "QELVORTAN_Close"), 1u);
    EXPECT_EQ(s.flash, flash) << "nothing was changed";
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, EndOfInput,
    testing::Values(EndCase{"erase_page", "3", "Erase page number: " + refused, 0},
                    EndCase{"erase_sector", "6\n", "Erase sector number: " + refused, 0},
                    EndCase{"write_page", "5\n  ", "Page number: " + refused, 0},
                    EndCase{"write_block", "e", "Block number: " + refused, 0},
                    EndCase{"image_file", "1\n", "Input file name: Unable to open file  \n\r", 0},
                    EndCase{"app_question", "2\n",
                            app_question + "The entered app number is incorrect, must be 1 or 2",
                            0},
                    EndCase{"app_question_right_after_the_key", "2",
                            app_question + "The entered app number is incorrect, must be 1 or 2",
                            0},
                    EndCase{"target_file", "2\n1\n",
                            app_question + "Input target file name: Unable to open file  \n\r", 0}),
    [](const auto &tp) { return std::string(tp.param.name); });

// The reads keep scanf's outcome: the previous page (0 at first), block 0.
TEST(EndOfInputReads, ReadPageAndBlockSendOneHarmlessRead) {
    for (const char *typed : {"4", "d\n"}) {
        const Session s = run_session("", std::string("0\n") + typed);
        EXPECT_EQ(s.exit_code, 0) << typed;
        EXPECT_EQ(calls(s.trace, "I2C_FastXfer"), 1u) << typed;
        EXPECT_TRUE(s.out.ends_with(" \r\n" + exiting_text)) << typed;
    }
}

TEST(LongLines, AreIgnoredRefusedOrConsumedWithoutRunningKeys) {
    // A line of 100 000 letters without an action at the menu.
    Session s = run_session("", "0\n" + std::string(100000, 'x') + "\nq\n");
    EXPECT_EQ(s.out, startup_text + exiting_text);
    // A number of 10 000 digits: beyond any range, refused, the line dropped.
    s = run_session("", "0\n3\n" + std::string(10000, '7') + "\nq\n");
    EXPECT_EQ(s.out, startup_text + "Erase page number: " + refused + exiting_text);
    EXPECT_EQ(calls(s.trace, "I2C_FastXfer"), 0u);
    // A file name of 100 000 characters made of keys: consumed, not opened.
    s = run_session("", "0\n1\n" + std::string(100000, '3') + "\nq\n");
    EXPECT_EQ(s.out, startup_text + "Input file name: Unable to open file  \n\r" + exiting_text);
    EXPECT_EQ(calls(s.trace, "I2C_FastXfer"), 0u);
}

TEST(StrayBytes, AreKeysWithoutActions) {
    std::string junk;
    for (int c = 0x80; c <= 0xFF; ++c) {
        junk.push_back(static_cast<char>(c));
    }
    junk += std::string("\0\x01\x1b[A\t\r", 7);
    const Session s = run_session("", "0\n" + junk + "\n7\nq\n");
    EXPECT_EQ(escaped(s.out),
              escaped(startup_text + "res 0x53 0x48 0x55 0x42 \r\n" + exiting_text));
}

TEST(ImageFile, ThatIsNotARegularFileCountsAsOneThatCannotBeOpened) {
    const std::filesystem::path dir = scratch_dir() / "folder";
    std::filesystem::create_directory(dir);
    const std::filesystem::path fifo = scratch_dir() / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &name : {dir.string(), fifo.string(), std::string("/dev/zero")}) {
        // A named pipe with no writer is not waited on.
        const Session s = run_session("", "0\n1\n" + name + "\nq\n");
        EXPECT_EQ(escaped(s.out), escaped(startup_text + "Input file name: Unable to open file " +
                                          name + " \n\r" + exiting_text));
        EXPECT_EQ(calls(s.trace, "I2C_FastXfer"), 0u) << name;
    }
}

// Only a regular file is written: a folder, a missing folder, a named pipe
// (which would hold the open up until a reader came) and devices are refused
// alike, at once, and nothing is sent.
TEST(ReadBackTarget, ThatIsNoRegularFileOrCannotBeCreatedSaysSoAndSendsNothing) {
    const std::filesystem::path dir = scratch_dir() / "folder";
    std::filesystem::create_directory(dir);
    const std::filesystem::path fifo = scratch_dir() / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (scratch_dir() / "none" / "x.bin").string();
    for (const std::string &name : {dir.string(), missing, fifo.string(), std::string("/dev/full"),
                                    std::string("/dev/null")}) {
        const Session s = run_session("", "0\n2\n1\n" + name + "\nq\n");
        EXPECT_EQ(escaped(s.out), escaped(startup_text + app_question + "Input target file name: " +
                                          "Unable to open file " + name + " \n\r" + exiting_text));
        EXPECT_EQ(calls(s.trace, "I2C_FastXfer"), 0u) << name;
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo)) << "the pipe is left as it was";
}

TEST(ReadBackTarget, AnExistingFileIsReplacedEvenWhenTheReadBackFailsPartWay) {
    const auto target = write_file("old.bin", pattern(1000, 8));
    const Session s = run_session("fail = 3 -6\n", "0\n2\n1\n" + target.string() + "\nq\n");
    EXPECT_NE(s.out.find("1 of 56 blocks were not read correctly: " + target.string() +
                         " is not a faithful copy\r\n"),
              std::string::npos);
    std::vector<std::uint8_t> expected(56 * 512, 0xFF);
    std::fill_n(expected.begin() + 2 * 512, 512, 0); // the block that did not arrive
    EXPECT_EQ(read_file(target), expected);
}

} // namespace
