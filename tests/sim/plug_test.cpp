// The plug file: bridges plugged and unplugged and units swapped while the
// program runs, as the file says at each count, open and transfer.
#include "sim/flash_file.h"
#include "sim/plug.h"
#include "sim/scenario.h"
#include "sim_test_support.h"

#include <cstdlib>

namespace {

using simtest::Bus;
using simtest::Bytes;

const Bytes whoami_reply{0x53, 0x48, 0x55, 0x42};

TEST(SimPlug, ReadsAttachedBridgesAndTheirUnits) {
    vortan_sim::Plugged p;
    ASSERT_EQ(vortan_sim::parse_plug("# the fixture\n"
                                     "\n"
                                     "3 unit-3.bin   # on the right\n"
                                     "  1\n"
                                     "0 /abs/a unit.bin\n",
                                     "/base", "plug.txt", 4, p),
              "");
    ASSERT_EQ(p.size(), 3U);
    EXPECT_FALSE(p.at(1));
    ASSERT_TRUE(p.at(3));
    EXPECT_EQ(p.at(3)->flash, std::filesystem::path("/base/unit-3.bin"));
    EXPECT_EQ(p.at(3)->where, "plug.txt:3");
    EXPECT_EQ(p.at(0)->flash, std::filesystem::path("/abs/a unit.bin"));
    // In index order, whatever the order of the lines.
    EXPECT_EQ(p.begin()->first, 0U);
    EXPECT_EQ(p.rbegin()->first, 3U);
}

TEST(SimPlug, RefusesWhatNamesNoBridgeOfTheScenario) {
    struct Case {
        const char *text;
        const char *fault;
    };
    const Case cases[] = {
        {"x\n", "plug.txt:1: bad bridge index 'x' (expected INDEX or INDEX FLASHFILE)"},
        {"\n-1\n", "plug.txt:2: bad bridge index '-1' (expected INDEX or INDEX FLASHFILE)"},
        {"0x1", "plug.txt:1: bad bridge index '0x1' (expected INDEX or INDEX FLASHFILE)"},
        {"4 u.bin", "plug.txt:1: bridge 4 is not one of the scenario's 4"},
        {"99999999999", "plug.txt:1: bad bridge index '99999999999' (expected INDEX or INDEX "
                        "FLASHFILE)"},
        {"2\n2 u.bin\n", "plug.txt:2: bridge 2 is listed twice"},
    };
    for (const Case &c : cases) {
        vortan_sim::Plugged p;
        EXPECT_EQ(vortan_sim::parse_plug(c.text, "/base", "plug.txt", 4, p), c.fault) << c.text;
    }
}

class Plug : public simtest::SimTest {
protected:
    // Replaces the plug file in one step, as the tools that drive it do.
    void plug(const std::string &text) {
        simtest::write_text(dir() / "plug.new", text);
        std::filesystem::rename(dir() / "plug.new", dir() / "plug.txt");
    }

    std::int32_t count() { return QELVORTAN_GetNumPorts(0x1209, 0x0001); }

    std::u16string serial(std::uint32_t position) {
        BridgeDeviceInfo info{};
        EXPECT_EQ(QELVORTAN_GetDeviceInfo(position, &info), VORTAN_OK);
        return info.serial_number != nullptr ? simtest::wide(info.serial_number) : u"";
    }

    // Installs the scenario, counts and opens the bridge at `position` with
    // both ports.
    void open_at(const std::string &scenario, std::uint32_t position) {
        ASSERT_EQ(vortan_sim::reset(scenario, dir()), "");
        ASSERT_GT(count(), static_cast<std::int32_t>(position));
        dev_ = QELVORTAN_Open(position);
        ASSERT_NE(dev_, nullptr);
        const I2cPortConfig i2c_config{100000, 0};
        i2c_ = I2C_Open(dev_, &i2c_config, 0);
        const SpiPortConfig spi_config{1000000, 0};
        spi_ = SPI_Open(dev_, &spi_config, 0);
        ASSERT_NE(i2c_, nullptr);
        ASSERT_NE(spi_, nullptr);
    }
};

const std::string four = "dravex = 4\nplug = plug.txt\n";

class PlugOnBus : public Plug, public testing::WithParamInterface<Bus> {};

TEST_F(Plug, ACountListsTheAttachedBridgesInIndexOrderEachWithItsSerial) {
    ASSERT_EQ(vortan_sim::reset(four, dir()), "");
    EXPECT_EQ(count(), 0) << "a missing plug file lists no bridge";
    plug("3 u3.bin\n1\n");
    ASSERT_EQ(count(), 2);
    EXPECT_EQ(serial(0), u"SIM00002");
    EXPECT_EQ(serial(1), u"SIM00004");
    BridgeDeviceInfo info{};
    ASSERT_EQ(QELVORTAN_GetDeviceInfo(1, &info), VORTAN_OK);
    EXPECT_EQ(std::string(info.path).rfind("sim:dravex:3@", 0), 0U) << info.path;
    EXPECT_EQ(QELVORTAN_GetDeviceInfo(2, &info), VORTAN_ERR_IO);
    // Read again at the next count.
    plug("0\n1\n2\n3\n");
    EXPECT_EQ(count(), 4);
    EXPECT_EQ(serial(0), u"SIM00001");
    EXPECT_EQ(QELVORTAN_GetNumPorts(0x1209, 0x0002), 0) << "no Tolmer in the scenario";
}

TEST_P(PlugOnBus, ABridgeWithoutAUnitAnswersAsAnAbsentHub) {
    plug("2\n");
    open_at(four + "irq = low\n", 0);
    if (GetParam() == Bus::i2c) {
        EXPECT_EQ(send(Bus::i2c, {0xA0}), VORTAN_ERR_NACK);
        EXPECT_EQ(error_text(dev_), u"no acknowledge from the slave");
    } else {
        Bytes in;
        EXPECT_EQ(send(Bus::spi, {0xA0}, &in), 1);
        EXPECT_EQ(in, Bytes{0xFF});
        EXPECT_EQ(read(Bus::spi, 4), Bytes(4, 0xFF));
    }
    EXPECT_FALSE(irq_low()) << "no hub, nothing pulls the line (not even with irq = low)";
}

TEST_P(PlugOnBus, AUnitPlacedRemovedAndPlacedAgainKeepsItsFlash) {
    const Bus bus = GetParam();
    plug("0\n");
    open_at(four, 0);
    EXPECT_FALSE(std::filesystem::exists(dir() / "a.bin"));

    // Placed: the next transfer finds it, its file made erased.
    plug("0 a.bin\n");
    EXPECT_EQ(exchange(bus, {0xA0}, 4), whoami_reply);
    EXPECT_EQ(simtest::read_file(dir() / "a.bin"), Bytes(0x10000, 0xFF));
    const Bytes page = simtest::pattern(64, 9);
    EXPECT_EQ(exchange(bus, simtest::data_frame(0xAA, 300, page), 8),
              simtest::write_reply(0xAA, 300, 0));
    const Bytes stored = simtest::read_file(dir() / "a.bin");
    EXPECT_EQ(Bytes(stored.begin() + 300 * 64, stored.begin() + 301 * 64), page);

    // Removed: nothing answers; another unit: its own, erased flash.
    plug("0\n");
    EXPECT_EQ(read(bus, 4, nullptr), Bytes(4, bus == Bus::i2c ? 0xEE : 0xFF));
    plug("0 b.bin\n");
    EXPECT_EQ(exchange(bus, simtest::header(0xAB, 300), 72)[4], 0xFF);

    // The first unit again, with what it was given.
    plug("0 a.bin\n");
    const Bytes back = exchange(bus, simtest::header(0xAB, 300), 72);
    EXPECT_EQ(Bytes(back.begin() + 4, back.begin() + 68), page);
}

TEST_P(PlugOnBus, AUnitPlacedPowersUpInItsLoader) {
    const Bus bus = GetParam();
    plug("1 a.bin\n");
    open_at(four, 0);
    EXPECT_EQ(send(bus, {0xA3}), 1); // BOOT: the application runs, the loader is silent
    EXPECT_EQ(send(bus, {0xA0}), bus == Bus::i2c ? VORTAN_ERR_NACK : 1);
    EXPECT_NE(read(bus, 4), whoami_reply);
    plug("1 b.bin\n");
    EXPECT_EQ(exchange(bus, {0xA0}, 4), whoami_reply);
}

TEST_P(PlugOnBus, ABridgeUnpluggedWhileOpenFailsUntilClosedAndLetsItsUnitGo) {
    const Bus bus = GetParam();
    plug("0 a.bin\n1 b.bin\n");
    open_at(four, 1);
    EXPECT_EQ(exchange(bus, {0xA0}, 4), whoami_reply);
    plug("0 a.bin\n");
    EXPECT_EQ(send(bus, {0xA0}), VORTAN_ERR_IO);
    EXPECT_EQ(error_text(dev_), u"USB HID request failed");
    std::uint32_t value = 0;
    EXPECT_EQ(GPIO_ReadPort(dev_, 0, &value), VORTAN_ERR_IO);
    EXPECT_EQ(GPIO_SetPin(dev_, 0, 3), VORTAN_ERR_IO);
    // Its unit's file is free for another user at once.
    vortan_sim::FlashFile other;
    Bytes image(0x10000);
    EXPECT_EQ(other.open(dir() / "b.bin", image), "");
    other.close();
    // Plugged in again it stays gone for this handle: a device comes back
    // under a new one.
    plug("0 a.bin\n1 b.bin\n");
    EXPECT_EQ(send(bus, {0xA0}), VORTAN_ERR_IO);
    EXPECT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);
    ASSERT_EQ(count(), 2);
    dev_ = QELVORTAN_Open(1);
    EXPECT_NE(dev_, nullptr);
}

TEST_F(Plug, AnOpenOfABridgeUnpluggedSinceTheCountFails) {
    ASSERT_EQ(vortan_sim::reset(four, dir()), "");
    plug("0\n2\n");
    ASSERT_EQ(count(), 2);
    plug("0\n");
    EXPECT_EQ(QELVORTAN_Open(1), nullptr);
    EXPECT_EQ(simtest::wide(QELVORTAN_Error(nullptr)), u"the device is unplugged");
}

TEST_F(Plug, FaultsAimedAtABridgeFollowItsIndex) {
    plug("1 a.bin\n3 c.bin\n");
    open_at(four + "refuse@3 = 20 7\n", 1); // position 1: bridge 3
    EXPECT_EQ(exchange(Bus::i2c, simtest::data_frame(0xA6, 20, Bytes(512, 1)), 8),
              simtest::write_reply(0xA6, 20, 7));
}

INSTANTIATE_TEST_SUITE_P(Buses, PlugOnBus, testing::Values(Bus::i2c, Bus::spi),
                         simtest::bus_param_name);

TEST(SimPlugScenario, FlashAndPlugDoNotGoTogether) {
    vortan_sim::Scenario s;
    EXPECT_EQ(vortan_sim::parse_scenario("plug = p.txt\nflash = f.bin\n", "/b", "s.txt", s),
              "s.txt:2: 'flash' and 'plug' cannot go together: with 'plug' each unit's flash file "
              "is named in the plug file");
}

class PlugAtExit : public Plug {
protected:
    void SetUp() override {
        Plug::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

[[noreturn]] void count_with_a_bad_plug_file(const std::filesystem::path &dir) {
    if (vortan_sim::reset(four, dir) != "") {
        std::exit(10);
    }
    QELVORTAN_GetNumPorts(0x1209, 0x0001);
    std::exit(0);
}

TEST_F(PlugAtExit, ABadPlugFileEndsTheProcessWithItsLine) {
    simtest::write_text(dir() / "plug.txt", "0\n7 u.bin\n");
    EXPECT_EXIT(count_with_a_bad_plug_file(dir()), ::testing::ExitedWithCode(2),
                "vortan-sim: .*plug.txt:2: bridge 7 is not one of the scenario's 4\n");
}

} // namespace
