// Several bridges, each with a hub of its own: own flash and flash file, own
// fault numbering and faults aimed at it; a flash file taken only when its
// bridge is opened; and a hub that acknowledges a block it stored wrongly.
#include "sim_test_support.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using simtest::Bus;
using simtest::Bytes;
using simtest::data_frame;
using simtest::header;
using simtest::pattern;
using simtest::write_reply;

Bytes block_of(const Bytes &flash, std::size_t block) {
    const auto first = flash.begin() + static_cast<std::ptrdiff_t>(block * 512);
    return {first, first + 512};
}

class Bridges : public simtest::SimTest {
protected:
    // Installs the scenario and counts the Dravex bridges.
    void install(std::string_view scenario, std::int32_t count) {
        ASSERT_EQ(vortan_sim::reset(scenario, dir()), "");
        ASSERT_EQ(QELVORTAN_GetNumPorts(0x1209, 0x0001), count);
    }

    // Opens bridge `index` with both ports.
    void open(std::uint32_t index) {
        dev_ = QELVORTAN_Open(index);
        ASSERT_NE(dev_, nullptr) << "bridge " << index;
        const I2cPortConfig i2c_config{100000, 0};
        i2c_ = I2C_Open(dev_, &i2c_config, 0);
        const SpiPortConfig spi_config{1000000, 0};
        spi_ = SPI_Open(dev_, &spi_config, 0);
    }

    void close() { ASSERT_EQ(QELVORTAN_Close(dev_), VORTAN_OK); }

    // Writes block `block` and returns its reply.
    Bytes write_block(Bus bus, std::uint16_t block, const Bytes &data) {
        return exchange(bus, data_frame(0xA6, block, data), 8);
    }

    // The data of block `block` as a block read returns it.
    Bytes read_block(Bus bus, std::uint16_t block) {
        const Bytes frame = exchange(bus, header(0xA7, block), 520);
        return {frame.begin() + 4, frame.begin() + 516};
    }
};

TEST_F(Bridges, EachBridgeHasAHubAndAFlashFileOfItsOwn) {
    install("dravex = 3\nflash = hub-%d.bin\n", 3);
    for (std::uint32_t index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(std::filesystem::exists(dir() / ("hub-" + std::to_string(index) + ".bin")))
            << "a flash file was taken before its bridge was opened";
        open(index);
        const auto seed = static_cast<std::uint8_t>(10 * index + 1);
        EXPECT_EQ(write_block(index == 1 ? Bus::spi : Bus::i2c, 16, pattern(512, seed)),
                  write_reply(0xA6, 16, 0));
        close();
    }
    for (std::uint32_t index = 0; index < 3; ++index) {
        const Bytes flash = simtest::read_file(dir() / ("hub-" + std::to_string(index) + ".bin"));
        ASSERT_EQ(flash.size(), 65536U);
        EXPECT_EQ(block_of(flash, 16), pattern(512, static_cast<std::uint8_t>(10 * index + 1)));
        EXPECT_EQ(vortan_sim::flash_image(index), flash);
    }
    // Opened again, a bridge reads its own file back.
    open(1);
    EXPECT_EQ(read_block(Bus::i2c, 16), pattern(512, 11));
}

TEST_F(Bridges, WithoutAFileEachHubKeepsItsFlashInMemory) {
    install("dravex = 2\n", 2);
    open(1);
    EXPECT_EQ(write_block(Bus::i2c, 20, pattern(512, 5)), write_reply(0xA6, 20, 0));
    close();
    open(0);
    EXPECT_EQ(read_block(Bus::i2c, 20), Bytes(512, 0xFF)) << "bridge 0 saw bridge 1's flash";
    close();
    open(1);
    EXPECT_EQ(read_block(Bus::i2c, 20), pattern(512, 5));
    EXPECT_EQ(vortan_sim::flash_image(), vortan_sim::flash_image(1));
}

TEST_F(Bridges, SerialNumbersAndFilesFollowTheIndex) {
    install("dravex = 3\nserial = FIX-%d\ntrace = trace-%d.txt\nstats = stats-%d.txt\n", 3);
    BridgeDeviceInfo info{};
    ASSERT_EQ(QELVORTAN_GetDeviceInfo(2, &info), VORTAN_OK);
    EXPECT_EQ(simtest::wide(info.serial_number), u"FIX-2");
    ASSERT_EQ(QELVORTAN_GetDeviceInfo(0, &info), VORTAN_OK);
    EXPECT_EQ(simtest::wide(info.serial_number), u"FIX-0");
    // Nothing is written before a bridge is opened: the trace waits.
    EXPECT_TRUE(std::filesystem::is_empty(dir()));
    open(2);
    close();
    const std::string trace = simtest::read_text(dir() / "trace-2.txt");
    EXPECT_EQ(trace.rfind("QELVORTAN_GetNumPorts(0x1209, 0x0001) = 3\n"
                          "QELVORTAN_GetDeviceInfo(2) = 0\n"
                          "QELVORTAN_GetDeviceInfo(0) = 0\n"
                          "QELVORTAN_Open(2) = dev\n",
                          0),
              0U)
        << trace;
    EXPECT_TRUE(std::filesystem::exists(dir() / "stats-2.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir() / "trace-0.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir() / "stats-0.txt"));
}

TEST_F(Bridges, FaultsAimedAtOneBridgeAndNumberedByItsOwnTransfers) {
    install("dravex = 2\nfail = 2 -32\nfail@1 = 3 -110\nrefuse@1 = 30 4\ncorrupt@0 = 31\n"
            "miswrite@1 = 32\n",
            2);
    for (std::uint32_t index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        open(index);
        // Transfers are counted per bridge, from 1: the second one fails on
        // both, the third only on bridge 1.
        EXPECT_EQ(send(Bus::i2c, {0xA0}), 1);
        EXPECT_EQ(send(Bus::i2c, {0xA0}), -32);
        EXPECT_EQ(send(Bus::i2c, {0xA0}), index == 1 ? -110 : 1);
        EXPECT_EQ(write_block(Bus::i2c, 30, pattern(512, 1)),
                  write_reply(0xA6, 30, index == 1 ? 4U : 0U));
        EXPECT_EQ(write_block(Bus::i2c, 31, pattern(512, 2)), write_reply(0xA6, 31, 0));
        const Bytes frame = exchange(Bus::i2c, header(0xA7, 31), 520);
        const bool crc_right =
            simtest::le32(frame, 516) == vortan_sim::crc32(std::span(frame).first(516));
        EXPECT_EQ(crc_right, index == 1);
        EXPECT_EQ(write_block(Bus::i2c, 32, pattern(512, 3)), write_reply(0xA6, 32, 0));
        EXPECT_EQ(read_block(Bus::i2c, 32) == pattern(512, 3), index == 0);
        close();
    }
}

TEST_F(Bridges, IrqKeysAimedAtOneBridge) {
    install("dravex = 2\nirq@1 = never\n", 2);
    open(0);
    EXPECT_EQ(send(Bus::spi, {0xA0}), 1);
    EXPECT_TRUE(irq_low());
    close();
    open(1);
    EXPECT_EQ(send(Bus::spi, {0xA0}), 1);
    EXPECT_FALSE(irq_low());
}

// ---- A block acknowledged but stored wrongly ------------------------------------

class Miswrite : public simtest::SimBusTest {};

TEST_P(Miswrite, TheBlockIsAcceptedButItsFirstByteIsInverted) {
    start("miswrite = 40\nmiswrite = 41\nrefuse = 41 4\nflash = hub.bin\n");
    const Bytes data = pattern(512, 9);
    for (const std::uint16_t block : {std::uint16_t{39}, std::uint16_t{40}, std::uint16_t{41}}) {
        SCOPED_TRACE(block);
        EXPECT_EQ(exchange(bus(), data_frame(0xA6, block, data), 8),
                  write_reply(0xA6, block, block == 41 ? 4U : 0U));
    }
    const Bytes flash = vortan_sim::flash_image();
    Bytes wrong = data;
    wrong[0] = static_cast<std::uint8_t>(~wrong[0]);
    EXPECT_EQ(block_of(flash, 39), data);
    EXPECT_EQ(block_of(flash, 40), wrong);
    EXPECT_EQ(block_of(flash, 41), Bytes(512, 0xFF)) << "a refused block was stored";
    // The read-back shows what was stored, with a CRC that checks: only a
    // comparison with the image finds it.
    const Bytes frame = exchange(bus(), header(0xA7, 40), 520);
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 516), wrong);
    EXPECT_EQ(simtest::le32(frame, 516), vortan_sim::crc32(std::span(frame).first(516)));
    EXPECT_EQ(simtest::read_file(dir() / "hub.bin"), flash);
    // Pages of the block are written as sent.
    EXPECT_EQ(exchange(bus(), data_frame(0xAA, 40 * 8, pattern(64, 1)), 8),
              write_reply(0xAA, 40 * 8, 0));
    EXPECT_EQ(block_of(vortan_sim::flash_image(), 40)[0], pattern(64, 1)[0]);
}

INSTANTIATE_TEST_SUITE_P(Buses, Miswrite, ::testing::Values(Bus::i2c, Bus::spi),
                         simtest::bus_param_name);

// ---- Two users of one flash file ------------------------------------------------

class BridgesDeath : public Bridges {
protected:
    void SetUp() override {
        Bridges::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// A second process with the same scenario that opens bridge `index`; its exit
// code, 0 when the open succeeded.
int open_elsewhere(const std::filesystem::path &dir, std::string_view scenario,
                   std::uint32_t index) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Standard error closed: the refusal's line is checked by the death
        // tests below.
        (void)std::freopen("/dev/null", "w", stderr);
        if (vortan_sim::reset(scenario, dir, "bench.txt") != "") {
            std::_Exit(10);
        }
        QELVORTAN_GetNumPorts(0x1209, 0x0001);
        std::_Exit(QELVORTAN_Open(index) != nullptr ? 0 : 11);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Bridges, AFlashFileIsHeldWhileItsBridgeIsOpen) {
    const std::string scenario = "dravex = 2\nflash = hub-%d.bin\n";
    install(scenario, 2);
    EXPECT_EQ(open_elsewhere(dir(), scenario, 0), 0) << "held before the open";
    open(0);
    EXPECT_EQ(open_elsewhere(dir(), scenario, 0), 2) << "the same bridge opened twice";
    EXPECT_EQ(open_elsewhere(dir(), scenario, 1), 0) << "another bridge was blocked";
    close();
    EXPECT_EQ(open_elsewhere(dir(), scenario, 0), 0) << "still held after the close";
}

void open_bridge(const std::filesystem::path &dir, std::uint32_t index) {
    if (vortan_sim::reset("dravex = 2\nflash = hub-%d.bin\n", dir, "bench.txt") != "") {
        std::exit(10);
    }
    QELVORTAN_GetNumPorts(0x1209, 0x0001);
    QELVORTAN_Open(index);
    std::exit(0);
}

TEST_F(BridgesDeath, TheSecondUserOfAFlashFileEndsWithItsLine) {
    // Forked, not run again from the start: the child must meet the lock
    // this process holds (a rerun's set-up would make the folder anew).
    GTEST_FLAG_SET(death_test_style, "fast");
    install("dravex = 2\nflash = hub-%d.bin\n", 2);
    open(1);
    const std::string expected = "^vortan-sim: bench.txt:2: flash file '" +
                                 (dir() / "hub-1.bin").string() +
                                 "' is in use by another simulator\n$";
    EXPECT_EXIT(open_bridge(dir(), 1), ::testing::ExitedWithCode(2), expected);
}

TEST_F(BridgesDeath, ANonRegularFlashFileEndsWithItsLine) {
    ASSERT_EQ(::mkfifo((dir() / "hub-0.bin").c_str(), 0600), 0);
    const std::string expected = "^vortan-sim: bench.txt:2: flash file '" +
                                 (dir() / "hub-0.bin").string() + "' is not a regular file\n$";
    EXPECT_EXIT(open_bridge(dir(), 0), ::testing::ExitedWithCode(2), expected);
}

TEST_F(Bridges, ALockLeftByAKilledProcessDoesNotBlock) {
    const std::string scenario = "dravex = 1\nflash = hub.bin\n";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (vortan_sim::reset(scenario, dir()) == "" &&
            QELVORTAN_GetNumPorts(0x1209, 0x0001) == 1 && QELVORTAN_Open(0) != nullptr) {
            (void)::write(ready[1], "y", 1);
        }
        ::pause();
        std::_Exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(open_elsewhere(dir(), scenario, 0), 2);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(open_elsewhere(dir(), scenario, 0), 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

} // namespace
