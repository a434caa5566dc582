// Whole sessions of the real program on both buses: single commands, an
// update with a refusal, a read-back of a corrupted block, and a library
// failure that ends the program. The same cases run on every platform the
// program is built for.
#include "tests/support/expect.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

using namespace shfw_test;

namespace {

class Sessions : public testing::TestWithParam<bool> {
protected:
    std::string bus() const { return GetParam() ? "1\n" : "0\n"; }
    std::string bus_name() const { return GetParam() ? "SPI" : "I2C"; }
};

TEST_P(Sessions, SingleCommands) {
    const ProgramRun run = run_program("flash = flash.bin\n", bus() + "7\n8\n9\nb\n7\nq\n");
    EXPECT_EQ(run.exit_code, 0);
    // After the boot command the hub runs its application and no longer
    // answers: on SPI the IRQ wait times out after one to two real seconds;
    // on I2C nothing acknowledges. Either way no reply is printed.
    const std::string gone =
        GetParam() ? "The hub did not answer; check its power, wiring and IRQ line\r\n"
                   : "I2C transfer error:  " + i2c_nack_text + "\r\n";
    EXPECT_EQ(escaped(run.out), escaped(startup_text + "res 0x53 0x48 0x55 0x42 \r\n" +
                                        "res 0x1 0x0 0x2 0x0 0x0 0x0 \r\n" +
                                        "res 0x1 0x0 0x2 0x0 0x0 0x0 \r\n" + gone + exiting_text));
}

TEST_P(Sessions, EraseWriteAndReadAPage) {
    const ProgramRun run =
        run_program("flash = flash.bin\n", bus() + "3\n200\n5\n200\n4\n200\nq\n");
    EXPECT_EQ(run.exit_code, 0);
    std::string zeros;
    for (int line = 0; line < 4; ++line) {
        zeros += "\r\n0x00000000 0x00000000 0x00000000 0x00000000 ";
    }
    EXPECT_EQ(escaped(run.out),
              escaped(startup_text + "Erase page number: Resp: 0xc800a9 0x00000000\r\n" +
                      "Page number: Resp: 0xc800aa 0x00000000\r\n" +
                      "Page number: Resp: 0x40ab55 \r\n" + zeros + "\r\nCRC32: 0xac32fc37 \r\n" +
                      exiting_text));
}

TEST_P(Sessions, UpdateStopsAtARefusal) {
    const auto image = write_file("image.bin", pattern(5 * 512, 3));
    const ProgramRun run = run_program("refuse = 17 9\n", bus() + "1\n" + image.string() + "\nq\n");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(escaped(run.out),
              escaped(startup_text +
                      "Input file name: Error!! resp[0]:0x001100a6 resp[1]:0x00000009 2/\r\n" +
                      update_refused_text(17) + exiting_text));
}

TEST_P(Sessions, ReadBackWithACorruptedBlock) {
    const std::string out = (scratch_dir() / "readfw.bin").string();
    const ProgramRun run = run_program("corrupt = 50\n", bus() + "2\n2\n" + out + "\nq\n");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(
        escaped(run.out),
        escaped(startup_text + "Read App1 or App2? Press 1 - App1, 2 - App2\n" +
                "Input target file name: CRC error: Received:0x63aa9641 expected:0x9c5569be\r\n" +
                "1 of 56 blocks were not read correctly: " + out + " is not a faithful copy\r\n" +
                exiting_text));
    EXPECT_EQ(read_file(out), std::vector<std::uint8_t>(56 * 512, 0xFF));
}

TEST_P(Sessions, ALibraryFailureOfAJudgedKeyEndsTheProgram) {
    const ProgramRun run =
        run_program("fail = 1 -1\nerror_text = cable pulled\n", bus() + "8\n7\nq\n");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(escaped(run.out), escaped(startup_text + bus_name() +
                                        " transfer error:  cable pulled\r\n" + fatal_text));
}

INSTANTIATE_TEST_SUITE_P(Buses, Sessions, testing::Bool(),
                         [](const auto &tp) { return std::string(tp.param ? "spi" : "i2c"); });

} // namespace
