// Image update (key '1') and read-back (key '2') in whole in-process sessions
// against the simulated hub, on both buses: the dialogue, the frames, and
// what ends up in the hub's flash and in the read-back file.
#include "tests/support/expect.h"
#include "tests/support/session.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace shfw_test;

namespace {

// The sizes and offsets below count in this unit: `app_base` is 0x2000 = 8192 = 16 * 512, the
// first byte of block 16, and the 65536 bytes of `erased` are 128 blocks.
constexpr std::size_t block = 512;
constexpr std::size_t app_base = 0x2000;
const std::vector<std::uint8_t> erased(65536, 0xFF);

// This is the first line of input in each session and picks the bus; keys and their answers
// follow, one per line, and `q` ends the run.
std::string bus(bool spi) {
    return spi ? "1\n" : "0\n";
}

const char *bus_name(bool spi) {
    return spi ? "SPI" : "I2C";
}

// Block numbers of the write frames in a session's trace, read from the
// simulated flash's point of view: how many block writes went out.
std::size_t transfer_count(const Session &s) {
    // A session talks over one bus, so one of the two terms is zero. The sum counts transfers, not
    // exchanges: one exchange is a single transfer on I2C but two on SPI, a command and then a
    // reply.
    return calls(s.trace, "I2C_FastXfer") + calls(s.trace, "SPI_Transfer");
}

// The parameter is true for SPI and false for I2C. The parameterised tests run under the prefix
// `Buses/`, so the plain `TEST(Update, ...)` cases further down form a suite of their own and run
// once, on the bus they name in their input.
class Update : public testing::TestWithParam<bool> {};

TEST_P(Update, WritesFilesOfEverySizeFromBlockSixteenOn) {
    const bool spi = GetParam();
    // The sizes cover the edges: nothing to send, a lone byte, one byte past a block boundary, and
    // the largest image. 112 blocks from block 16 on reach block 127, the last of the 128 in the
    // flash.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{513}, 112 * block}) {
        const std::vector<std::uint8_t> image = pattern(size, static_cast<std::uint32_t>(size));
        const auto path = write_file("image.bin", image);
        const Session s = run_session("", bus(spi) + "1\n" + path.string() + "\nq\n");
        EXPECT_EQ(s.exit_code, 0);
        EXPECT_EQ(escaped(s.out),
                  escaped(startup_text + "Input file name: done!\r\n" + exiting_text))
            << size;
        // Rounds up to whole blocks: 0 bytes give 0 frames, 1 gives 1, 513 gives (513 + 511) / 512
        // = 2, and 112 * 512 gives exactly 112.
        const std::size_t frames = (size + block - 1) / block;
        EXPECT_EQ(s.flash, flashed(image, frames)) << size;
        // Matching on the length of 520 bytes, a block plus 8, leaves out transfers of other
        // sizes, such as the SPI replies. The result must hold one entry per transfer, because its
        // size is compared with the frame count.
        const std::vector<std::string> writes = expand_runs(trace_lines(
            s.trace, spi ? "SPI_Transfer(spi, {len 520" : "I2C_FastXfer(i2c, {tx 520, rx 8"));
        EXPECT_EQ(writes.size(), frames) << size;
    }
}

// The image is 57345 bytes, one more than the 112 blocks that fit. Key 7 after the refusal shows
// that the session goes on and the hub still answers. Since that key makes transfers of its own,
// the proof that no image data was sent is the untouched flash, not a transfer count.
TEST_P(Update, RefusesAFileOneByteTooLargeBeforeSendingAnything) {
    const bool spi = GetParam();
    const auto path = write_file("big.bin", pattern(112 * block + 1));
    const Session s = run_session("", bus(spi) + "1\n" + path.string() + "\n7\nq\n");
    EXPECT_EQ(escaped(s.out),
              escaped(startup_text + "Input file name:    Incompatible file size!\n" +
                      "res 0x53 0x48 0x55 0x42 \r\n" + exiting_text));
    EXPECT_EQ(s.flash, erased);
}

TEST_P(Update, AMissingFileOrATooLongNameCannotBeOpened) {
    const bool spi = GetParam();
    const std::string missing = (scratch_dir() / "missing.bin").string();
    Session s = run_session("", bus(spi) + "1\n" + missing + "\nq\n");
    EXPECT_EQ(escaped(s.out), escaped(startup_text + "Input file name: Unable to open file " +
                                      missing + " \n\r" + exiting_text));
    // A name of 256 characters is not taken, so nothing named after part of
    // it is opened, and none of its characters run as keys.
    s = run_session("", bus(spi) + "1\n" + std::string(256, '7') + "\nq\n");
    EXPECT_EQ(escaped(s.out),
              escaped(startup_text + "Input file name: Unable to open file  \n\r" + exiting_text));
    // Zero also means that startup and exit make no transfers, which the exact counts in the
    // read-back tests rely on.
    EXPECT_EQ(transfer_count(s), 0u);
}

// The hub is set to refuse block 18 with code 7. Blocks 16 and 17 go through first, so two frames
// end up in the flash and the other seven of the ten are never written. In the expected reply, the
// 0x0012 in the upper half of `resp[0]` is block 18 and `resp[1]` is the code.
TEST_P(Update, StopsAtTheFirstRefusalAndCountsIt) {
    const bool spi = GetParam();
    const std::vector<std::uint8_t> image = pattern(10 * block);
    const auto path = write_file("image.bin", image);
    const Session s = run_session("refuse = 18 7\n", bus(spi) + "1\n" + path.string() + "\nq\n");
    EXPECT_EQ(escaped(s.out),
              escaped(startup_text +
                      "Input file name: Error!! resp[0]:0x001200a6 resp[1]:0x00000007 3/\r\n" +
                      update_refused_text(18) + exiting_text));
    EXPECT_EQ(s.flash, flashed(image, 2));
}

TEST_P(Update, AnExchangeFailureStopsWithoutDone) {
    const bool spi = GetParam();
    const std::vector<std::uint8_t> image = pattern(10 * block);
    const auto path = write_file("image.bin", image);
    // The second frame's transfer fails: on SPI that is the second command
    // transfer, the third transfer in all.
    const std::string fault = spi ? "fail = 3 -6\n" : "fail = 2 -6\n";
    const Session s = run_session(fault, bus(spi) + "1\n" + path.string() + "\n7\nq\n");
    EXPECT_EQ(s.exit_code, 0) << "key 1 is not judged";
    // The transfer error takes the place of `done!`, and the `res` line from key 7 shows that this
    // error code leaves the program running and the bus usable.
    EXPECT_EQ(escaped(s.out), escaped(startup_text + "Input file name: " + bus_name(spi) +
                                      " transfer error:  no acknowledge from the slave\r\n" +
                                      "res 0x53 0x48 0x55 0x42 \r\n" + exiting_text));
    // The frame before the failure stays in the flash; nothing is rolled back, and the failed
    // frame is not sent again.
    EXPECT_EQ(s.flash, flashed(image, 1));
}

// The first transfer returns 0, which is no negative error code but still moved no data. It has to
// stop the update like an error would: no `done!`, and not one of the three blocks written.
TEST_P(Update, ATransferOfNothingIsAFailureToo) {
    const bool spi = GetParam();
    const std::vector<std::uint8_t> image = pattern(3 * block);
    const auto path = write_file("image.bin", image);
    const Session s = run_session("fail = 1 0\n", bus(spi) + "1\n" + path.string() + "\nq\n");
    EXPECT_EQ(s.out.find("done!"), std::string::npos);
    EXPECT_NE(s.out.find(std::string(bus_name(spi)) + " transfer error:  no data transferred\r\n"),
              std::string::npos);
    EXPECT_EQ(s.flash, erased);
}

INSTANTIATE_TEST_SUITE_P(Buses, Update, testing::Bool(),
                         [](const auto &tp) { return std::string(tp.param ? "spi" : "i2c"); });

// Runs on SPI alone, selected by the leading `1`. The message names block 17 as unanswered
// although the simulated hub has stored it, so the flash holds two frames, blocks 16 and 17, while
// 18 and 19 are never sent.
TEST(Update, AnSpiTimeoutStopsWithoutDoneAndSaysSo) {
    const std::vector<std::uint8_t> image = pattern(4 * block);
    const auto path = write_file("image.bin", image);
    // The loader stops raising its line from the second frame on (which it
    // still carries out).
    const Session s = run_session("irq_never_after = 3\n", "1\n1\n" + path.string() + "\nq\n");
    EXPECT_EQ(escaped(s.out), escaped(startup_text + "Input file name: " +
                                      "The hub did not answer block 17; update stopped, the image "
                                      "is not completely written\r\n" +
                                      exiting_text));
    EXPECT_EQ(s.flash, flashed(image, 2));
}

// Key `d` is given the number 100 before the update. The update must still start at block 16 and
// not carry on from that number, so the image begins at `app_base` and block 100 stays erased.
TEST(Update, ReadsBlocksWhateverTheLastCommandNumbered) {
    const auto path = write_file("image.bin", pattern(2 * block));
    const Session s = run_session("", "0\nd\n100\n1\n" + path.string() + "\nq\n");
    const std::vector<std::string> writes =
        expand_runs(trace_lines(s.trace, "I2C_FastXfer(i2c, {tx 520"));
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(s.flash[app_base], pattern(2 * block)[0]);
    EXPECT_EQ(s.flash[100 * block], 0xFF);
}

// ---- Read-back ---------------------------------------------------------------

class ReadBack : public testing::TestWithParam<bool> {};

// Cuts the 56 blocks (28672 bytes) that a read-back saves out of a full flash image. `first_block`
// may be at most 72, as 72 + 56 = 128 is the end of a 65536-byte flash; beyond that the iterators
// would run past the vector.
std::vector<std::uint8_t> app_area(const std::vector<std::uint8_t> &flash,
                                   std::size_t first_block) {
    return {flash.begin() + static_cast<long>(first_block * block),
            flash.begin() + static_cast<long>((first_block + 56) * block)};
}

TEST_P(ReadBack, SavesEitherApplicationAreaExactly) {
    const bool spi = GetParam();
    const std::vector<std::uint8_t> flash = pattern(65536, 5);
    write_file("flash.bin", flash);
    // Each answer is paired with the first block it must read: `1` covers blocks 16 to 71, `2`
    // covers blocks 44 to 99.
    for (const auto &[answer, first] : {std::pair{'1', 16}, std::pair{'2', 44}}) {
        const std::string out = (scratch_dir() / "out.bin").string();
        const Session s =
            run_session("flash = flash.bin\n", bus(spi) + "2\n" + answer + "\n" + out + "\nq\n");
        EXPECT_EQ(s.exit_code, 0);
        EXPECT_EQ(escaped(s.out),
                  escaped(startup_text + "Read App1 or App2? Press 1 - App1, 2 - App2\n" +
                          "Input target file name: done!\r\n" + "The firmware is writen to " + out +
                          " file\r\n" + exiting_text));
        EXPECT_EQ(read_file(out), app_area(flash, static_cast<std::size_t>(first))) << answer;
    }
}

// The second character of `21` must not be taken as the answer, even though 1 would be valid; the
// answer has to come on a line of its own. The refusal ends without a line break, so the `res`
// line of the following key 7 is expected right behind it.
TEST_P(ReadBack, AnAnswerOnTheKeysLineIsRefused) {
    const bool spi = GetParam();
    const Session s = run_session("", bus(spi) + "21\n7\nq\n");
    EXPECT_EQ(escaped(s.out),
              escaped(startup_text + "Read App1 or App2? Press 1 - App1, 2 - App2\n" +
                      "The entered app number is incorrect, must be 1 or 2" +
                      "res 0x53 0x48 0x55 0x42 \r\n" + exiting_text));
}

TEST_P(ReadBack, AWrongAnswerSendsNothing) {
    const bool spi = GetParam();
    const Session s = run_session("", bus(spi) + "2\n3\nq\n");
    // With the exit text directly after the refusal, the rejected `3` has not been run as a key
    // that prints something either.
    EXPECT_TRUE(
        s.out.ends_with("The entered app number is incorrect, must be 1 or 2" + exiting_text));
    EXPECT_EQ(transfer_count(s), 0u);
}

TEST_P(ReadBack, AnOutputThatCannotBeCreatedSendsNothingAndGoesOn) {
    const bool spi = GetParam();
    const std::string out = (scratch_dir() / "no-such-folder" / "out.bin").string();
    const Session s = run_session("", bus(spi) + "2\n1\n" + out + "\n7\nq\n");
    EXPECT_EQ(escaped(s.out),
              escaped(startup_text + "Read App1 or App2? Press 1 - App1, 2 - App2\n" +
                      "Input target file name: Unable to open file " + out + " \n\r" +
                      "res 0x53 0x48 0x55 0x42 \r\n" + exiting_text));
    // These transfers belong to key 7 alone: one exchange, which is two transfers on SPI and one
    // on I2C. The output file is thus opened before the first block is requested.
    EXPECT_EQ(transfer_count(s), spi ? 2u : 1u);
}

// Block 20 is the fifth of application one. The simulated hub spoils its checksum by inverting it:
// 0x63aa9641 is the bitwise complement of 0x9c5569be. A bad checksum is counted but does not stop
// the copy, and the exit code stays 0.
TEST_P(ReadBack, ACorruptedBlockIsCountedAndTheCopyNotCalledFaithful) {
    const bool spi = GetParam();
    const std::string out = (scratch_dir() / "out.bin").string();
    const Session s = run_session("corrupt = 20\n", bus(spi) + "2\n1\n" + out + "\nq\n");
    EXPECT_EQ(s.exit_code, 0);
    EXPECT_EQ(s.out.find("done!"), std::string::npos);
    EXPECT_NE(s.out.find("CRC error: Received:0x63aa9641 expected:0x9c5569be\r\n"
                         "1 of 56 blocks were not read correctly: " +
                         out + " is not a faithful copy\r\n" + exiting_text),
              std::string::npos)
        << escaped(s.out);
    // The bad block is still stored, so the blocks after it keep their offsets in the file.
    EXPECT_EQ(read_file(out).size(), 56 * block);
}

TEST_P(ReadBack, AFailedBlockNeverRepeatsThePreviousOne) {
    const bool spi = GetParam();
    const std::vector<std::uint8_t> flash = pattern(65536, 9);
    write_file("flash.bin", flash);
    const std::string out = (scratch_dir() / "out.bin").string();
    // The fifth block's exchange fails (block 20).
    const std::string fault = spi ? "fail = 10 -6\n" : "fail = 5 -6\n";
    const Session s =
        run_session("flash = flash.bin\n" + fault, bus(spi) + "2\n1\n" + out + "\nq\n");
    EXPECT_EQ(s.out.find("done!"), std::string::npos);
    EXPECT_NE(s.out.find("1 of 56 blocks were not read correctly"), std::string::npos);
    const std::vector<std::uint8_t> file = read_file(out);
    ASSERT_EQ(file.size(), 56 * block);
    std::vector<std::uint8_t> expected = app_area(flash, 16);
    // Blocks 16 to 19 fill the first 2048 bytes, and the failed block takes the next 512. It must
    // appear as zeros, not as a second copy of block 19, while the other 55 blocks match the
    // flash.
    std::fill_n(expected.begin() + 4 * block, block, 0); // the cleared reply area
    EXPECT_EQ(file, expected);
}

TEST_P(ReadBack, MinusOneOnTheLastBlockEndsTheProgramAfterTheFileIsClosed) {
    const bool spi = GetParam();
    const std::string out = (scratch_dir() / "out.bin").string();
    // The last of 56 blocks uses SPI transfers 111 and 112, so 111 is its command; on I2C it is
    // transfer 56.
    const std::string fault = spi ? "fail = 111 -1\n" : "fail = 56 -1\n";
    const Session s = run_session(fault, bus(spi) + "2\n2\n" + out + "\n7\nq\n");
    // Unlike -6 in the update test, -1 is fatal: the exit code is 1 and the key 7 waiting in the
    // input is not run. The count of bad blocks is still printed before the fatal text, and the
    // file has its full length.
    EXPECT_EQ(s.exit_code, 1);
    EXPECT_TRUE(s.out.ends_with(std::string(bus_name(spi)) +
                                " transfer error:  USB HID request failed\r\n" +
                                "CRC error: Received:0x00000000 expected:0xac727b17\r\n" +
                                "1 of 56 blocks were not read correctly: " + out +
                                " is not a faithful copy\r\n" + fatal_text))
        << escaped(s.out);
    EXPECT_EQ(read_file(out).size(), 56 * block);
}

// A file that cannot take the 56 blocks: the process may write files of at
// most 16 KiB (the output of the session stays below that), and a write
// beyond fails instead of raising SIGXFSZ.
TEST_P(ReadBack, AFailedWriteIsReportedInPlaceOfTheClosingLines) {
    const bool spi = GetParam();
    const std::string out = (scratch_dir() / "out.bin").string();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process, and the session runs inside the test
    // process. The signal is therefore ignored before the limit drops and restored only after the
    // limit is back.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. 16 KiB hold 32
    // blocks, fewer than the 56 to be saved.
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Session s = run_session("", bus(spi) + "2\n1\n" + out + "\nq\n");
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(escaped(s.out),
              escaped(startup_text + "Read App1 or App2? Press 1 - App1, 2 - App2\n" +
                      "Input target file name: Could not write file " + out + "\r\n" +
                      exiting_text));
    EXPECT_EQ(transfer_count(s), spi ? 112u : 56u) << "every block is still read";
}

INSTANTIATE_TEST_SUITE_P(Buses, ReadBack, testing::Bool(),
                         [](const auto &tp) { return std::string(tp.param ? "spi" : "i2c"); });

// Counterpart of the refused `21`: the same two characters on separate lines are accepted. No
// flash file is given, so the hub starts erased and the copy is 56 blocks of 0xFF.
TEST(ReadBack, AnAnswerOnItsOwnLineSelectsApplicationOne) {
    const std::string out = (scratch_dir() / "out.bin").string();
    const Session s = run_session("", "0\n2\n1\n" + out + "\nq\n");
    const std::vector<std::string> reads = expand_runs(trace_lines(s.trace, "I2C_FastXfer"));
    // The filter takes every I2C transfer, so the whole session consists of one transfer per block
    // and nothing else.
    ASSERT_EQ(reads.size(), 56u);
    EXPECT_NE(s.out.find("The firmware is writen to " + out + " file\r\n"), std::string::npos);
    EXPECT_EQ(read_file(out), std::vector<std::uint8_t>(56 * block, 0xFF));
}

} // namespace
