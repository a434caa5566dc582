// The loader's command table (protocol/commands.h) against everything that
// must know each of its commands: the command line's label, the simulated
// hub's loader, and the lying hub's model of a sound loader. A command added
// to the table without its place in one of them fails here.
#include "app/core/link.h"
#include "bridge/settings.h"
#include "fuzz/lying_hub_model.h"
#include "platform/clock.h"
#include "protocol/commands.h"
#include "sim/vortan_sim.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace shfw {

// A row names itself in the test listings.
void PrintTo(const LoaderCommand &command, std::ostream *os) {
    *os << command.name;
}

} // namespace shfw

namespace {

// A number the command may name: the first unit of the application area,
// which the loader writes, erases and reads.
std::uint16_t number_for(const shfw::LoaderCommand &command) {
    return command.unit == 0 ? 0 : static_cast<std::uint16_t>(shfw::APP_BASE_OFFSET / command.unit);
}

// Whether `reply` is the answer the row says its command gets to `number`.
bool answers(const shfw::LoaderCommand &command, std::uint16_t number, const std::uint8_t *reply) {
    const auto size = command.reply_size;
    switch (command.answer) {
    case shfw::Answer::none:
        return true;
    case shfw::Answer::bytes:
        return std::any_of(reply, reply + size, [](std::uint8_t b) { return b != 0; });
    case shfw::Answer::write_reply:
        return shfw::write_reply_matches(reply, command.code, number) &&
               shfw::get_le32(reply + shfw::write_reply_result_offset) == 0;
    case shfw::Answer::data_frame: {
        std::uint32_t received = 0;
        std::uint32_t computed = 0;
        return shfw::check_data_frame(reply, command.unit, &received, &computed) &&
               reply[1] == command.code &&
               static_cast<std::size_t>(reply[2] | reply[3] << 8) == command.unit;
    }
    }
    return false;
}

class LoaderTable : public testing::TestWithParam<shfw::LoaderCommand> {};

TEST_P(LoaderTable, TheCommandLineLabelsEachCommandByItsName) {
    const shfw::LoaderCommand &command = GetParam();
    EXPECT_EQ(shfw::core::command_label(command.code), command.name);
    const std::string name = command.name;
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_"), std::string::npos) << name;
}

// Sent to the simulated hub on SPI as the table lays it out: the loader takes
// it for a command of its own (an unknown code is ignored, and its IRQ line
// never goes low) and answers it as the row says.
TEST_P(LoaderTable, TheSimulatedHubAnswersEachCommand) {
    const shfw::LoaderCommand &command = GetParam();
    ASSERT_EQ(vortan_sim::reset("", shfw_test::scratch_dir()), "");
    ASSERT_EQ(QELVORTAN_GetNumPorts(shfw::bridge_vendor_id, shfw::dravex_product_id), 1);
    shfw::Bus bus;
    bus.device = QELVORTAN_Open(0);
    ASSERT_NE(bus.device, nullptr);
    bus.spi = true;
    bus.spi_port = SPI_Open(bus.device, &shfw::cfgSpiParam, 0);
    ASSERT_NE(bus.spi_port, nullptr);
    shfw::WaitLimits wait;
    wait.millis = shfw::platform_milliseconds;
    wait.limit_ms = 1000;

    const std::uint16_t number = number_for(command);
    std::vector<std::uint8_t> frame = shfw_test::pattern(shfw::frame_size(shfw::block_size), 7);
    std::vector<std::uint8_t> reply(shfw::frame_size(shfw::block_size), 0);
    EXPECT_EQ(shfw::sh_command(bus, wait, command, number, frame.data(), reply.data()), 0)
        << "the hub's IRQ line never went low: the loader ignored the command";
    EXPECT_TRUE(answers(command, number, reply.data()));
    EXPECT_EQ(QELVORTAN_Close(bus.device), VORTAN_OK);
}

// The lying hub's sound loader knows each command and answers it as the
// program takes an answer.
TEST_P(LoaderTable, TheLyingHubsModelAnswersEachCommand) {
    const shfw::LoaderCommand &command = GetParam();
    EXPECT_TRUE(lying_hub::is_command_code(command.code));
    const std::uint16_t number = number_for(command);
    std::vector<std::uint8_t> frame = shfw_test::pattern(shfw::frame_size(shfw::block_size), 7);
    const shfw::Outgoing out = shfw::outgoing(command, number, frame.data());
    const std::vector<std::uint8_t> reply = lying_hub::sound_reply(out.data(), out.size, 0);
    ASSERT_EQ(reply.size(), command.reply_size);
    EXPECT_TRUE(answers(command, number, reply.data()));
}

INSTANTIATE_TEST_SUITE_P(Commands, LoaderTable, testing::ValuesIn(shfw::loader_commands),
                         [](const auto &tp) { return std::string(tp.param.name); });

// A byte that starts no command of the table is no command to anyone: the
// label shows its code, the lying hub takes it for filler.
TEST(LoaderTableCodes, ACodeOutsideTheTableIsNoCommand) {
    std::set<std::uint8_t> codes;
    for (const shfw::LoaderCommand &command : shfw::loader_commands) {
        codes.insert(command.code);
    }
    for (unsigned value = 0; value < 256; ++value) {
        const auto code = static_cast<std::uint8_t>(value);
        if (codes.count(code) != 0) {
            continue;
        }
        EXPECT_EQ(shfw::core::command_label(code).substr(0, 2), "0x") << value;
        EXPECT_FALSE(lying_hub::is_command_code(code)) << value;
    }
}

} // namespace
