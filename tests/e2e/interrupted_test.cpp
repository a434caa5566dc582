// The real program interrupted in the middle of an update: killed outright,
// or with its image file shrinking or disappearing under it. The simulated
// hub is slowed down (every USB request takes 5 ms) so that the test can act
// while frames are going out.
#include "tests/support/expect.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace shfw_test;

namespace {

constexpr std::size_t block = 512;
constexpr std::size_t app_base = 0x2000;
const std::string slow_hub = "flash = flash.bin\nrequest_us = 5000\n";

// How many blocks from the application start hold the image, if the flash is
// exactly that: the image's first blocks, erased flash after them. -1 for any
// other content.
long accepted_blocks(const std::vector<std::uint8_t> &flash,
                     const std::vector<std::uint8_t> &image) {
    if (flash.size() != 65536) {
        return -1;
    }
    std::size_t blocks = 0;
    while (blocks < image.size() / block &&
           std::equal(image.begin() + static_cast<long>(blocks * block),
                      image.begin() + static_cast<long>((blocks + 1) * block),
                      flash.begin() + static_cast<long>(app_base + blocks * block))) {
        ++blocks;
    }
    const bool rest_erased =
        std::all_of(flash.begin() + static_cast<long>(app_base + blocks * block), flash.end(),
                    [](std::uint8_t b) { return b == 0xFF; });
    const bool loader_erased =
        std::all_of(flash.begin(), flash.begin() + static_cast<long>(app_base),
                    [](std::uint8_t b) { return b == 0xFF; });
    return rest_erased && loader_erased ? static_cast<long>(blocks) : -1;
}

// Waits until the flash file shows at least `blocks` accepted blocks.
bool wait_for_blocks(const std::vector<std::uint8_t> &image, long blocks) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (accepted_blocks(read_file(scratch_dir() / "flash.bin"), image) >= blocks) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(Interrupted, AKilledUpdateLeavesExactlyTheFramesAcceptedSoFar) {
    const std::vector<std::uint8_t> image = pattern(112 * block, 61);
    const auto path = write_file("image.bin", image);
    for (const long kill_after : {3L, 40L, 90L}) {
        std::filesystem::remove(scratch_dir() / "flash.bin");
        const Started started = start_program(slow_hub, "0\n1\n" + path.string() + "\nq\n");
        ASSERT_TRUE(wait_for_blocks(image, kill_after));
        kill_program(started);
        const long blocks = accepted_blocks(read_file(scratch_dir() / "flash.bin"), image);
        EXPECT_GE(blocks, kill_after);
        EXPECT_LE(blocks, 112);
    }
}

TEST(Interrupted, AnImageThatShrinksWhileItIsSentStopsTheUpdate) {
    const std::vector<std::uint8_t> image = pattern(112 * block, 62);
    const auto path = write_file("image.bin", image);
    const Started started = start_program(slow_hub, "0\n1\n" + path.string() + "\nq\n");
    ASSERT_TRUE(wait_for_blocks(image, 2));
    std::filesystem::resize_file(path, 0);
    const ProgramRun run = finish_program(started);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(escaped(run.out), escaped(startup_text + "Input file name: Could not read file " +
                                        path.string() + "; update stopped\r\n" + exiting_text));
    const long blocks = accepted_blocks(read_file(scratch_dir() / "flash.bin"), image);
    EXPECT_GE(blocks, 2);
    EXPECT_LT(blocks, 112) << "no zeros were flashed for the missing bytes, and it stopped";
}

TEST(Interrupted, AnImageRemovedWhileItIsSentIsStillSentWhole) {
    // The open file keeps its content: the update goes on to the end.
    const std::vector<std::uint8_t> image = pattern(112 * block, 63);
    const auto path = write_file("image.bin", image);
    const Started started = start_program(slow_hub, "0\n1\n" + path.string() + "\nq\n");
    ASSERT_TRUE(wait_for_blocks(image, 2));
    std::filesystem::remove(path);
    const ProgramRun run = finish_program(started);
    EXPECT_EQ(escaped(run.out),
              escaped(startup_text + "Input file name: done!\r\n" + exiting_text));
    EXPECT_EQ(accepted_blocks(read_file(scratch_dir() / "flash.bin"), image), 112);
}

} // namespace
