// An image written in one run is read back in the next, across both buses,
// through the real program and the simulated hub's flash file.
#include "tests/support/expect.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

using namespace shfw_test;

namespace {

TEST(RoundTrip, UpdateQuitStartAgainOnTheOtherBusAndReadBack) {
    const std::vector<std::uint8_t> image = pattern(20000, 77);
    const auto image_path = write_file("image.bin", image);
    const std::string scenario = "flash = flash.bin\n";

    const ProgramRun update = run_program(scenario, "0\n1\n" + image_path.string() + "\nq\n");
    ASSERT_EQ(update.exit_code, 0) << update.err;
    EXPECT_EQ(escaped(update.out),
              escaped(startup_text + "Input file name: done!\r\n" + exiting_text));

    const std::string out = (scratch_dir() / "readfw.bin").string();
    const ProgramRun read = run_program(scenario, "1\n2\n1\n" + out + "\nq\n");
    ASSERT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(escaped(read.out),
              escaped(startup_text + "Read App1 or App2? Press 1 - App1, 2 - App2\n" +
                      "Input target file name: done!\r\n" + "The firmware is writen to " + out +
                      " file\r\n" + exiting_text));

    // The image, zeros to the end of its last block, erased flash after it.
    std::vector<std::uint8_t> expected(56 * 512, 0xFF);
    std::fill_n(expected.begin(), 40 * 512, 0);
    std::copy(image.begin(), image.end(), expected.begin());
    EXPECT_EQ(read_file(out), expected);
    EXPECT_EQ(read_file(scratch_dir() / "flash.bin").size(), 65536u);
}

} // namespace
