// Two hubs driven from one process: two sessions, each owning the bus of its
// bridge, and a link over each. Nothing of one reaches the other: the frames
// written to both in turn land each in its own hub's flash, and a transfer
// that fails on one bridge is retried and told on that link alone.
#include "app/core/link.h"
#include "app/core/session.h"
#include "protocol/frames.h"
#include "sim/vortan_sim.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using shfw_test::pattern;
using shfw_test::scratch_dir;

// The retries a link told, with their reasons.
class Retries : public shfw::core::Observer {
public:
    void retry(const char * /*phase*/, std::optional<std::size_t> /*block*/, unsigned /*attempt*/,
               unsigned /*of*/, const std::string &reason) override {
        reasons.push_back(reason);
    }
    void progress(const char *, std::size_t, std::size_t, std::size_t) override {}
    void progress_done() override {}

    std::vector<std::string> reasons;
};

constexpr std::uint16_t first_block = shfw::app_first_block;
constexpr std::uint16_t blocks = 6;

TEST(TwoHubs, WritesToBothBridgesInTurnLandEachInItsOwnFlash) {
    // The 3rd transfer of bridge 1 fails with a bus error.
    ASSERT_EQ(vortan_sim::reset("dravex = 2\nfail@1 = 3 -32\n", scratch_dir()), "");
    (void)setenv("XDG_RUNTIME_DIR", scratch_dir().c_str(), 1);
    const std::vector<shfw::core::BridgeEntry> bridges = shfw::core::list_bridges();
    ASSERT_EQ(bridges.size(), 2U);

    // Bridge 0 on I2C, bridge 1 on SPI: each session's bus has its own kind.
    shfw::core::Session sessions[2];
    ASSERT_EQ(sessions[0].open(bridges[0], {false, 100000, 1000000}), shfw::core::Exit::ok)
        << sessions[0].message();
    ASSERT_EQ(sessions[1].open(bridges[1], {true, 100000, 1000000}), shfw::core::Exit::ok)
        << sessions[1].message();
    EXPECT_NE(sessions[0].bus().device, sessions[1].bus().device);
    Retries told[2];
    shfw::core::HubLink link0(sessions[0].bus(), told[0], 2);
    shfw::core::HubLink link1(sessions[1].bus(), told[1], 2);
    link0.attach();
    link1.attach();
    shfw::core::HubLink *links[2] = {&link0, &link1};

    const std::vector<std::uint8_t> images[2] = {pattern(blocks * shfw::block_size, 10),
                                                 pattern(blocks * shfw::block_size, 20)};
    for (std::uint16_t i = 0; i < blocks; ++i) {
        for (int hub = 0; hub < 2; ++hub) {
            const shfw::core::Reply written =
                links[hub]->write_block(static_cast<std::uint16_t>(first_block + i),
                                        images[hub].data() + i * shfw::block_size, "write");
            ASSERT_EQ(written.status, shfw::core::Status::ok)
                << "hub " << hub << " block " << i << ": " << written.message;
        }
    }

    // The failed transfer was bridge 1's, retried on its link with its own
    // error text; link 0 saw none.
    EXPECT_TRUE(told[0].reasons.empty());
    ASSERT_EQ(told[1].reasons.size(), 1U);
    EXPECT_EQ(told[1].reasons[0], "SPI transfer failed: bus error (-32)");

    for (int hub = 0; hub < 2; ++hub) {
        SCOPED_TRACE("hub " + std::to_string(hub));
        // Read back over its own link...
        for (std::uint16_t i = 0; i < blocks; ++i) {
            std::vector<std::uint8_t> data(shfw::block_size);
            std::uint32_t crc = 0;
            const shfw::core::Reply read = links[hub]->read(
                shfw::loader_command(shfw::SH_CMD_READ_BLOCK),
                static_cast<std::uint16_t>(first_block + i), data.data(), &crc, "verify");
            ASSERT_EQ(read.status, shfw::core::Status::ok) << read.message;
            EXPECT_TRUE(
                std::equal(data.begin(), data.end(), images[hub].begin() + i * shfw::block_size))
                << "block " << i;
        }
        // ...and as the simulated hub holds it: its own image, nothing of the
        // other's, erased around it.
        const std::vector<std::uint8_t> flash = vortan_sim::flash_image(static_cast<unsigned>(hub));
        const auto at = flash.begin() + shfw::APP_BASE_OFFSET;
        EXPECT_TRUE(std::equal(images[hub].begin(), images[hub].end(), at));
        EXPECT_TRUE(std::all_of(flash.begin(), at, [](std::uint8_t b) { return b == 0xFF; }));
        EXPECT_TRUE(std::all_of(at + static_cast<long>(images[hub].size()), flash.end(),
                                [](std::uint8_t b) { return b == 0xFF; }));
    }
    sessions[0].close();
    sessions[1].close();
}

} // namespace
