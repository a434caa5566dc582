// The real program against input and faults that used to end with the wrong
// data in flash or a success on screen: line endings and text after an
// entry, replies that never arrived, a hub that does not answer, and a named
// pipe as the read-back target. Each case checks the flash file and the
// output.
#include "tests/support/expect.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace shfw_test;

namespace {

constexpr std::size_t block = 512;
constexpr std::size_t app_base = 0x2000;
const std::string flash_scenario = "flash = flash.bin\n";
const std::string app_question = "Read App1 or App2? Press 1 - App1, 2 - App2\n";
const std::string refused_app = "The entered app number is incorrect, must be 1 or 2";

class MenuFaults : public testing::TestWithParam<bool> {
protected:
    bool spi() const { return GetParam(); }
    std::string bus() const { return spi() ? "1\n" : "0\n"; }
    std::string bus_name() const { return spi() ? "SPI" : "I2C"; }

    // A flash file of a known pattern, returned as written.
    std::vector<std::uint8_t> patterned_flash() const {
        std::vector<std::uint8_t> flash = pattern(65536, 61);
        write_file("flash.bin", flash);
        return flash;
    }
    std::vector<std::uint8_t> flash_now() const { return read_file(scratch_dir() / "flash.bin"); }
};

// ---- Line endings and refused answers -----------------------------------------

TEST_P(MenuFaults, ACrLfReadBackReadsApplicationOneAndFlashesNothing) {
    const std::vector<std::uint8_t> flash = patterned_flash();
    const std::string out = (scratch_dir() / "readfw.bin").string();
    const std::string typed = spi() ? "1\r\n" : "0\r\n";
    const ProgramRun run = run_program(flash_scenario, typed + "2\r\n1\r\n" + out + "\r\nq\r\n");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(escaped(run.out),
              escaped(startup_text + app_question + "Input target file name: done!\r\n" +
                      "The firmware is writen to " + out + " file\r\n" + exiting_text));
    EXPECT_EQ(read_file(out),
              std::vector<std::uint8_t>(flash.begin() + 16 * block, flash.begin() + 72 * block));
    EXPECT_EQ(flash_now(), flash);
}

TEST_P(MenuFaults, ARefusedAnswerDropsItsLineInsteadOfRunningItAsKeys) {
    const std::vector<std::uint8_t> flash = patterned_flash();
    const auto image = write_file("image.bin", pattern(2 * block, 62));
    // A leading blank, and a lone CR before the answer's line end: refused,
    // and the 1 and the file name after it never start an update.
    for (const std::string answer : {" 1 ", "\r1 "}) {
        SCOPED_TRACE(escaped(answer));
        const ProgramRun run =
            run_program(flash_scenario, bus() + "2\n" + answer + image.string() + "\nq\n");
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(escaped(run.out),
                  escaped(startup_text + app_question + refused_app + exiting_text));
        EXPECT_EQ(flash_now(), flash);
    }
}

// ---- Text after a number or a file name ---------------------------------------

TEST_P(MenuFaults, TextAfterAnEntryNeverRunsAsKeys) {
    const std::string refused = "Invalid number: enter 0 to 65535; nothing was sent\r\n";
    const auto image = write_file("image.bin", pattern(block, 63));
    struct Case {
        std::string typed;
        std::string printed;
    };
    // 200abc would erase page 200 and boot; 0x1000 erase page 0 and start an
    // update from "000"; "new <image> b" fail to open new and then run the
    // image's path and the b as keys. Nothing at all is sent now.
    for (const Case &c : {Case{"3\n200abc\n", "Erase page number: " + refused},
                          Case{"3\n0x1000\n", "Erase page number: " + refused},
                          Case{"1\nnew " + image.string() + " b\n",
                               "Input file name: Unable to open file new \n\r"}}) {
        SCOPED_TRACE(escaped(c.typed));
        const std::vector<std::uint8_t> flash = patterned_flash();
        const ProgramRun run =
            run_program(flash_scenario + "trace = trace.txt\n", bus() + c.typed + "q\n");
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(escaped(run.out), escaped(startup_text + c.printed + exiting_text));
        EXPECT_EQ(flash_now(), flash);
        const std::vector<std::uint8_t> trace = read_file(scratch_dir() / "trace.txt");
        const std::string text(trace.begin(), trace.end());
        EXPECT_EQ(count_of(text, "I2C_FastXfer") + count_of(text, "SPI_Transfer"), 0u) << text;
        std::filesystem::remove(scratch_dir() / "trace.txt");
    }
    // Key d with 17e20: block 0 is read, and the e never writes block 20.
    const std::vector<std::uint8_t> flash = patterned_flash();
    const ProgramRun run = run_program(flash_scenario, bus() + "d\n17e20\nq\n");
    EXPECT_EQ(count_of(run.out, "Block number: "), 1u);
    EXPECT_NE(run.out.find("Block number: Resp: 0x200a755 \r\n"), std::string::npos);
    EXPECT_EQ(flash_now(), flash);
}

// ---- Replies that never arrived -------------------------------------------------

TEST_P(MenuFaults, AnUpdateStopsAtABlockWhoseReplyNeverArrived) {
    const std::vector<std::uint8_t> image = pattern(4 * block, 64);
    const auto path = write_file("image.bin", image);
    // The second frame's exchange: on I2C its one transfer (520 + 8 bytes),
    // on SPI its reply transfer (8 bytes), after the hub took the frame.
    const std::size_t at = spi() ? 4 : 2;
    const std::size_t size = spi() ? 8 : 528;
    const std::size_t written = spi() ? 2 : 1;
    struct Case {
        std::size_t code;
        std::string printed;
    };
    for (const Case &c :
         {Case{size, update_no_valid_reply_text(17)},                    // every byte, none moved
          Case{size - 1, bus_name() + " transfer error:  no error\r\n"}, // fewer bytes
          Case{3, bus_name() + " transfer error:  no error\r\n"}}) {
        SCOPED_TRACE(c.code);
        write_file("flash.bin", std::vector<std::uint8_t>(65536, 0xFF));
        const ProgramRun run = run_program(flash_scenario + "fail = " + std::to_string(at) + " " +
                                               std::to_string(c.code) + "\n",
                                           bus() + "1\n" + path.string() + "\nq\n");
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(escaped(run.out),
                  escaped(startup_text + "Input file name: " + c.printed + exiting_text));
        EXPECT_EQ(flash_now(), flashed(image, written));
    }
}

TEST(MenuFaultsI2c, AnUpdateToAHubThatPreparesNoReplyStopsAtTheFirstBlock) {
    const std::vector<std::uint8_t> image = pattern(3 * block, 65);
    const auto path = write_file("image.bin", image);
    const ProgramRun run =
        run_program(flash_scenario + "irq = never\n", "0\n1\n" + path.string() + "\nq\n");
    EXPECT_EQ(escaped(run.out), escaped(startup_text + "Input file name: " +
                                        update_no_valid_reply_text(16) + exiting_text));
    EXPECT_EQ(read_file(scratch_dir() / "flash.bin"), flashed(image, 1))
        << "the hub took the first frame, but never said so";
}

// ---- A hub that does not answer (SPI: each timeout takes 1 to 2 s) --------------

TEST(MenuFaultsSpi, AHubThatDoesNotAnswerIsSaidAndNoReplyIsPrinted) {
    std::vector<std::uint8_t> flash = pattern(65536, 66);
    write_file("flash.bin", flash);
    const std::vector<std::uint8_t> image = pattern(2 * block, 67);
    const auto path = write_file("image.bin", image);
    // The erase and the first frame are carried out, but the line never
    // goes low: no stale reply, no silence.
    const ProgramRun run =
        run_program(flash_scenario + "irq = never\n", "1\n3\n200\n1\n" + path.string() + "\nq\n");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(escaped(run.out),
              escaped(startup_text + "Erase page number: " + no_answer_text +
                      "Input file name: " + update_no_answer_text(16) + exiting_text));
    std::fill_n(flash.begin() + 200 * 64, 64, 0xFF);
    std::copy(image.begin(), image.begin() + block, flash.begin() + app_base);
    EXPECT_EQ(read_file(scratch_dir() / "flash.bin"), flash);
}

TEST(MenuFaultsSpi, AReadBackSaysHowManyBlocksTheHubDidNotAnswer) {
    const std::vector<std::uint8_t> flash = pattern(65536, 68);
    write_file("flash.bin", flash);
    const std::string out = (scratch_dir() / "readfw.bin").string();
    // The line stops going low at the last block's command (transfer 111).
    const ProgramRun run =
        run_program(flash_scenario + "irq_never_after = 111\n", "1\n2\n1\n" + out + "\nq\n");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.find("done!"), std::string::npos);
    EXPECT_TRUE(run.out.ends_with("\r\n1 of 56 blocks were not read correctly: " + out +
                                  " is not a faithful copy\r\n" + read_back_no_answer_text(1) +
                                  exiting_text))
        << escaped(run.out);
    const std::vector<std::uint8_t> file = read_file(out);
    ASSERT_EQ(file.size(), 56 * block);
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 55 * block, flash.begin() + 16 * block));
}

// ---- A named pipe as the read-back target ---------------------------------------

TEST_P(MenuFaults, ANamedPipeAsTheReadBackTargetIsRefusedAtOnce) {
    const std::vector<std::uint8_t> flash = patterned_flash();
    const std::filesystem::path fifo = scratch_dir() / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const ProgramRun run = run_program(flash_scenario + "trace = trace.txt\n",
                                       bus() + "2\n1\n" + fifo.string() + "\n7\nq\n", 20);
    ASSERT_FALSE(run.timed_out) << "the open waited for a reader";
    EXPECT_EQ(escaped(run.out),
              escaped(startup_text + app_question + "Input target file name: Unable to open file " +
                      fifo.string() + " \n\r" + "res 0x53 0x48 0x55 0x42 \r\n" + exiting_text));
    const std::vector<std::uint8_t> trace = read_file(scratch_dir() / "trace.txt");
    const std::string text(trace.begin(), trace.end());
    EXPECT_EQ(count_of(text, "{tx 4, rx 520") + count_of(text, "{len 520,"), 0u) << "no block read";
}

INSTANTIATE_TEST_SUITE_P(Buses, MenuFaults, testing::Bool(),
                         [](const auto &tp) { return std::string(tp.param ? "spi" : "i2c"); });

} // namespace
