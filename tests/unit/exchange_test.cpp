// The command exchange and the bus transfer under it: the IRQ wait with its
// timeout, and every kind of library failure on both buses.
#include "app/menu/bus.h"
#include "app/menu/commands.h"
#include "bridge/settings.h"
#include "platform/clock.h"
#include "protocol/exchange.h"
#include "protocol/frames.h"
#include "sim/vortan_sim.h"
#include "tests/support/console_fixture.h"
#include "tests/support/expect.h"
#include "tests/support/files.h"
#include "tests/support/session.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace shfw_test;

namespace {

// A seconds clock that returns the given readings in turn, then the last one.
std::vector<std::int64_t> readings;
std::size_t next_reading = 0;

std::int64_t scripted_clock() {
    const std::int64_t value =
        readings[next_reading < readings.size() ? next_reading : readings.size() - 1];
    ++next_reading;
    return value;
}

// An open bridge on one bus, driven directly through sh_send_cmd.
class Link : public testing::Test {
protected:
    void open(const std::string &scenario, bool spi, std::vector<std::int64_t> clock = {0}) {
        ASSERT_EQ(vortan_sim::reset(scenario), "");
        readings = std::move(clock);
        next_reading = 0;
        shfw::sh_clock = scripted_clock;
        ASSERT_EQ(QELVORTAN_GetNumPorts(shfw::bridge_vendor_id, shfw::dravex_product_id), 1);
        shfw::device = QELVORTAN_Open(0);
        ASSERT_NE(shfw::device, nullptr);
        shfw::bus_is_spi = spi;
        // No menu start-up runs here to install the menu's error line.
        shfw::menu_bus.report_error = shfw::print_transfer_error;
        if (spi) {
            shfw::spi_port = SPI_Open(shfw::device, &shfw::cfgSpiParam, 0);
        } else {
            shfw::i2c_port = I2C_Open(shfw::device, &shfw::cfgI2cParam, 0);
        }
    }

    void TearDown() override {
        QELVORTAN_Close(shfw::device);
        shfw::menu_bus_reset();
        shfw::sh_clock = shfw::platform_seconds;
    }

    std::int32_t whoami() {
        const std::uint8_t code = shfw::SH_CMD_WHOAMI;
        return shfw::sh_send_cmd(&code, 1, rx.data(), 4);
    }

    ConsoleFixture console;
    std::array<std::uint8_t, 8> rx{};
};

TEST_F(Link, ALineAlreadyLowEndsTheWaitWithoutReadingTheClockAgain) {
    open("irq = low\n", true);
    EXPECT_EQ(whoami(), 0);
    EXPECT_EQ(next_reading, 1u);
    EXPECT_EQ(rx[0], 0x53);
}

TEST_F(Link, ALineThatNeverGoesLowTimesOutOnceTheClockHasMovedByTwo) {
    open("irq = never\n", true, {100, 100, 100, 101, 101, 102, 103});
    EXPECT_EQ(whoami(), shfw::SH_ERR_TIMEOUT);
    EXPECT_EQ(next_reading, 6u) << "start, then 100 100 101 101 102";
    EXPECT_EQ(console.output(), "");
    // No reply transfer after the timeout.
    EXPECT_EQ(calls(vortan_sim::trace_text(), "SPI_Transfer"), 1u);
}

TEST_F(Link, AFailedReplyTransferReturnsItsResultNotTimeout) {
    open("fail = 2 -6\n", true);
    EXPECT_EQ(whoami(), -6);
    EXPECT_EQ(console.output(), "SPI transfer error:  no acknowledge from the slave\r\n");
}

TEST_F(Link, BootOnSpiWaitsForTheLineButReadsNoReply) {
    open("", true);
    const std::uint8_t code = shfw::SH_CMD_BOOT;
    EXPECT_EQ(shfw::sh_send_cmd(&code, 1, rx.data(), 0), 0);
    EXPECT_EQ(calls(vortan_sim::trace_text(), "SPI_Transfer"), 1u);
    EXPECT_EQ(calls(vortan_sim::trace_text(), "GPIO_ReadPort"), 1u);
}

struct FailureCase {
    const char *name;
    std::int32_t code;   // what the library returns
    std::int32_t status; // what the exchange returns
    const char *text;    // the library's error text
    bool reset;          // the port is reset
};

// Names the case in test listings.
void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.name;
}

class Failures : public Link, public testing::WithParamInterface<std::tuple<FailureCase, bool>> {};

TEST_P(Failures, PrintOneErrorLineAndResetOnlyOnBusError) {
    const auto &[c, spi] = GetParam();
    open("fail = 1 " + std::to_string(c.code) + "\n", spi);
    EXPECT_EQ(whoami(), c.status);
    EXPECT_EQ(console.output(),
              std::string(spi ? "SPI" : "I2C") + " transfer error:  " + c.text + "\r\n");
    const std::string trace = vortan_sim::trace_text();
    // The error text is asked of the device handle on I2C, of the port on SPI.
    EXPECT_EQ(trace_lines(trace, spi ? "QELVORTAN_Error(spi)" : "QELVORTAN_Error(dev)").size(), 1u);
    EXPECT_EQ(trace_lines(trace, spi ? "SPI_Reset(spi)" : "I2C_Reset(i2c)").size(),
              c.reset ? 1u : 0u);
    EXPECT_EQ(calls(trace, "I2C_Reset") + calls(trace, "SPI_Reset"), c.reset ? 1u : 0u);
    // A failed command transfer ends the exchange before any wait.
    EXPECT_EQ(calls(trace, "GPIO_ReadPort"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, Failures,
    testing::Combine(testing::Values(FailureCase{"bus", -32, -32, "bus error", true},
                                     FailureCase{"hid", -1, -1, "USB HID request failed", false},
                                     FailureCase{"nack", -6, -6, "no acknowledge from the slave",
                                                 false},
                                     FailureCase{"other", -1000, -1000, "error -1000", false},
                                     // The library's own rule: 0 is a failure too.
                                     FailureCase{"zero", 0, shfw::SH_ERR_NO_TRANSFER,
                                                 "no data transferred", false}),
                     testing::Bool()),
    [](const auto &tp) {
        return std::string(std::get<0>(tp.param).name) + (std::get<1>(tp.param) ? "_spi" : "_i2c");
    });

// The library reports the bytes it moved: fewer than asked is a failure, with
// the error line (the library's text, here still the one set at open).
struct CountCase {
    const char *name;
    bool spi;
    const char *fault;
    std::int32_t status;
};

void PrintTo(const CountCase &c, std::ostream *os) {
    *os << c.name;
}

class ByteCounts : public Link, public testing::WithParamInterface<CountCase> {};

TEST_P(ByteCounts, FewerBytesThanAskedIsAFailure) {
    const CountCase &c = GetParam();
    open(c.fault, c.spi);
    EXPECT_EQ(whoami(), c.status);
    EXPECT_EQ(console.output(), c.status == 0 ? std::string()
                                              : std::string(c.spi ? "SPI" : "I2C") +
                                                    " transfer error:  no error\r\n");
    EXPECT_EQ(calls(vortan_sim::trace_text(), c.spi ? "SPI_Reset" : "I2C_Reset"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ByteCounts,
    testing::Values(CountCase{"i2c_4_of_5", false, "fail = 1 4\n", shfw::SH_ERR_NO_TRANSFER},
                    CountCase{"i2c_1_of_5", false, "fail = 1 1\n", shfw::SH_ERR_NO_TRANSFER},
                    CountCase{"spi_reply_3_of_4", true, "fail = 2 3\n", shfw::SH_ERR_NO_TRANSFER},
                    CountCase{"i2c_all", false, "fail = 1 5\n", 0},
                    CountCase{"spi_reply_all", true, "fail = 2 4\n", 0},
                    CountCase{"i2c_more", false, "fail = 1 600\n", 0}),
    [](const auto &tp) { return std::string(tp.param.name); });

// On SPI what the hub clocks during the command is cleared before the reply
// transfer, so a reply transfer that brings nothing leaves zeros, not the
// command's echo.
TEST_F(Link, OnSpiTheReplyAreaHoldsOnlyWhatTheReplyTransferBrought) {
    open("fail = 2 4\n", true); // the reply transfer reports 4 bytes, moves none
    rx.fill(0xEE);
    EXPECT_EQ(whoami(), 0);
    EXPECT_EQ(rx[0], 0) << "cleared after the command transfer";
    EXPECT_EQ(rx[3], 0);
    EXPECT_EQ(rx[4], 0xEE) << "only the reply's bytes are cleared";
}

// A command that nothing on SPI took in (an empty slot: MISO reads 0xFF)
// ends as absent: after absent_ms of the IRQ line, or, with 0, without a
// sample of the line at all. Nothing is read after it.
TEST(Absence, AnEmptySlotEndsTheCommandAfterItsAbsentWait) {
    struct AbsentCase {
        std::int64_t absent_ms;
        bool samples_line;
    };
    for (const AbsentCase c : {AbsentCase{0, false}, AbsentCase{3, true}}) {
        SCOPED_TRACE(c.absent_ms);
        write_text(scratch_dir() / "plug.txt", "0\n");
        ASSERT_EQ(vortan_sim::reset("plug = plug.txt\n", scratch_dir()), "");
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
        wait.absent_ms = c.absent_ms;
        const std::array<std::uint8_t, 1> tx{shfw::SH_CMD_WHOAMI};
        std::array<std::uint8_t, 8> rx{};
        EXPECT_EQ(shfw::sh_exchange(bus, wait, tx.data(), 1, rx.data(), 4), shfw::SH_ERR_ABSENT);
        const std::string trace = vortan_sim::trace_text();
        EXPECT_EQ(calls(trace, "GPIO_ReadPort") > 0, c.samples_line) << trace;
        EXPECT_EQ(calls(trace, "SPI_Transfer"), 1U) << "no reply transfer";
        EXPECT_EQ(QELVORTAN_Close(bus.device), VORTAN_OK);
    }
}

// ---- How the menu loop judges failures --------------------------------------

TEST(Judging, MinusOneFromAJudgedKeyEndsTheProgram) {
    const Session s = run_session("fail = 1 -1\n", "0\n8\n7\nq\n");
    EXPECT_EQ(s.exit_code, 1);
    // No reply is printed after a failed exchange.
    EXPECT_EQ(
        escaped(s.out),
        escaped(startup_text + "I2C transfer error:  USB HID request failed\r\n" + fatal_text));
    EXPECT_EQ(calls(s.trace, "QELVORTAN_Close"), 1u);
    EXPECT_EQ(calls(s.trace, "I2C_FastXfer"), 1u) << "key 7 never ran";
}

TEST(Judging, MinusOneFromAnUnjudgedKeyDoesNot) {
    const Session s = run_session("fail = 1 -1\n", "1\n7\n7\nq\n");
    EXPECT_EQ(s.exit_code, 0);
    EXPECT_EQ(escaped(s.out),
              escaped(startup_text + "SPI transfer error:  USB HID request failed\r\n" +
                      "res 0x53 0x48 0x55 0x42 \r\n" + exiting_text));
}

TEST(Judging, OtherFailuresOfJudgedKeysGoOn) {
    for (const char *code : {"-32", "0", "-6", "3"}) {
        const Session s = run_session(std::string("fail = 1 ") + code + "\n", "0\n8\n7\nq\n");
        EXPECT_EQ(s.exit_code, 0) << code;
        EXPECT_TRUE(s.out.ends_with("\r\nres 0x53 0x48 0x55 0x42 \r\n" + exiting_text)) << code;
        EXPECT_EQ(s.out.find("res 0x0"), std::string::npos) << code;
    }
}

TEST(Judging, ATimeoutOfAJudgedKeyGoesOnAndSaysTheHubDidNotAnswer) {
    const Session s = run_session("irq = never\n", "1\n9\nq\n");
    EXPECT_EQ(s.exit_code, 0);
    EXPECT_EQ(escaped(s.out),
              escaped(startup_text +
                      "The hub did not answer; check its power, wiring and IRQ line\r\n" +
                      exiting_text));
}

} // namespace
