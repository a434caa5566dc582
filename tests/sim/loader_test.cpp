// The hub's loader as seen through the bridge: each command on each bus.
#include "sim_test_support.h"

#include <algorithm>

namespace {

using simtest::Bus;
using simtest::Bytes;
using simtest::data_frame;
using simtest::header;
using simtest::le32;
using simtest::pattern;
using simtest::write_reply;

class Loader : public simtest::SimBusTest {};

TEST_P(Loader, AnswersTheIdentityCommands) {
    start("whoami = 0x11 0x22 0x33 0x44\n"
          "loader_version = 1 2 3 4 5 0xff\n");
    struct Case {
        std::uint8_t code;
        Bytes reply;
    };
    const Case cases[] = {
        {0xA0, {0x11, 0x22, 0x33, 0x44}},
        {0xA1, {1, 2, 3, 4, 5, 0xFF}},
        {0xA2, {1, 2, 3, 4, 5, 0xFF}},
    };
    for (const Case &c : cases) {
        // Reading past the reply's end gives zeros.
        Bytes expected = c.reply;
        expected.resize(c.reply.size() + 3, 0x00);
        EXPECT_EQ(exchange(bus(), {c.code}, expected.size()), expected)
            << "command 0x" << std::hex << int{c.code};
    }
}

TEST_P(Loader, DefaultIdentityReplies) {
    start();
    EXPECT_EQ(exchange(bus(), {0xA0}, 4), (Bytes{0x53, 0x48, 0x55, 0x42}));
    EXPECT_EQ(exchange(bus(), {0xA1}, 6), (Bytes{0x01, 0x00, 0x02, 0x00, 0x00, 0x00}));
}

TEST_P(Loader, ResetKeepsTheHubInItsLoader) {
    start();
    exchange(bus(), {0xA2}, 6);
    EXPECT_EQ(exchange(bus(), {0xA0}, 4), (Bytes{0x53, 0x48, 0x55, 0x42}));
}

TEST_P(Loader, WrittenBlocksAndPagesReadBackInValidFrames) {
    start();
    struct Case {
        std::uint8_t write, read;
        std::uint16_t number;
        std::size_t size;
    };
    const Case cases[] = {
        {0xA6, 0xA7, 16, 512},  // first block after the loader
        {0xA6, 0xA7, 127, 512}, // last block
        {0xAA, 0xAB, 128, 64},  // first page after the loader
        {0xAA, 0xAB, 1023, 64}, // last page
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("unit " + std::to_string(c.number));
        const Bytes data = pattern(c.size, static_cast<std::uint8_t>(c.number));
        EXPECT_EQ(exchange(bus(), data_frame(c.write, c.number, data), 8),
                  write_reply(c.write, c.number, 0));

        const Bytes frame = exchange(bus(), header(c.read, c.number), 4 + c.size + 4);
        ASSERT_EQ(frame.size(), 4 + c.size + 4);
        EXPECT_EQ(frame[0], 0x55);
        EXPECT_EQ(frame[1], c.read);
        EXPECT_EQ(frame[2] | frame[3] << 8, static_cast<int>(c.size));
        EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 4 + static_cast<long>(c.size)), data);
        EXPECT_EQ(le32(frame, 4 + c.size), vortan_sim::crc32(std::span(frame.data(), 4 + c.size)));

        const Bytes flash = vortan_sim::flash_image();
        EXPECT_TRUE(std::equal(data.begin(), data.end(),
                               flash.begin() + static_cast<long>(c.number * c.size)));
    }
}

TEST_P(Loader, AWriteNeedsNoEraseFirst) {
    start();
    exchange(bus(), data_frame(0xAA, 200, Bytes(64, 0x00)), 8);
    const Bytes data = pattern(64, 0x5A);
    EXPECT_EQ(exchange(bus(), data_frame(0xAA, 200, data), 8), write_reply(0xAA, 200, 0));
    const Bytes flash = vortan_sim::flash_image();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 200 * 64));
}

TEST_P(Loader, ErasesExactlyTheSectorOrPage) {
    start();
    // Fill blocks 16..31 (sectors 2 and 3).
    for (std::uint16_t block = 16; block < 32; ++block) {
        exchange(bus(), data_frame(0xA6, block, Bytes(512, 0x00)), 8);
    }
    EXPECT_EQ(exchange(bus(), header(0xA8, 2), 8), write_reply(0xA8, 2, 0));
    EXPECT_EQ(exchange(bus(), header(0xA9, 200), 8), write_reply(0xA9, 200, 0));
    const Bytes flash = vortan_sim::flash_image();
    for (std::size_t at = 0x2000; at < 0x4000; ++at) {
        const bool erased = at < 0x3000 || (at >= 200 * 64 && at < 201 * 64);
        ASSERT_EQ(flash[at], erased ? 0xFF : 0x00) << "byte " << at;
    }
}

TEST_P(Loader, ChecksTheCrcThenTheAddressThenTheRefusal) {
    start("refuse = 20 0x7\n"
          "refuse = 15 9\n");
    const auto bad_crc = [](Bytes frame) {
        frame.back() ^= 0x01;
        return frame;
    };
    const Bytes block = pattern(512, 1);
    const Bytes page = pattern(64, 2);
    struct Case {
        const char *what;
        Bytes command;
        std::uint32_t result;
    };
    const Case cases[] = {
        {"block, bad CRC", bad_crc(data_frame(0xA6, 16, block)), 1},
        {"protected block, bad CRC", bad_crc(data_frame(0xA6, 3, block)), 1},
        {"refused block, bad CRC", bad_crc(data_frame(0xA6, 20, block)), 1},
        {"protected block", data_frame(0xA6, 15, block), 2},
        {"block 0", data_frame(0xA6, 0, block), 2},
        {"block past the flash", data_frame(0xA6, 128, block), 2},
        {"refused block", data_frame(0xA6, 20, block), 7},
        {"page, bad CRC", bad_crc(data_frame(0xAA, 300, page)), 1},
        {"protected page", data_frame(0xAA, 127, page), 2},
        {"page past the flash", data_frame(0xAA, 1024, page), 2},
        {"protected sector", header(0xA8, 1), 2},
        {"sector past the flash", header(0xA8, 16), 2},
        {"protected page erase", header(0xA9, 127), 2},
        {"page erase past the flash", header(0xA9, 0xFFFF), 2},
    };
    const Bytes before = vortan_sim::flash_image();
    for (const Case &c : cases) {
        const std::uint16_t number = static_cast<std::uint16_t>(c.command[2] | c.command[3] << 8);
        EXPECT_EQ(exchange(bus(), c.command, 8), write_reply(c.command[0], number, c.result))
            << c.what;
    }
    EXPECT_EQ(vortan_sim::flash_image(), before) << "a rejected command changed the flash";

    // Refusals apply to block writes only: a page inside block 20 is written.
    EXPECT_EQ(exchange(bus(), data_frame(0xAA, 20 * 8, page), 8), write_reply(0xAA, 160, 0));
}

TEST_P(Loader, ReadsOutsideTheFlashAnswerAnEmptyFrame) {
    start();
    struct Case {
        std::uint8_t code;
        std::uint16_t number;
        std::size_t size;
    };
    for (const Case &c : {Case{0xA7, 128, 512}, Case{0xA7, 0xFFFF, 512}, Case{0xAB, 1024, 64}}) {
        Bytes expected = {0x55, c.code, 0x00, 0x00};
        expected.resize(4 + c.size, 0x00);
        simtest::put32(expected, vortan_sim::crc32(expected));
        EXPECT_EQ(exchange(bus(), header(c.code, c.number), expected.size()), expected)
            << "unit " << c.number;
    }
}

TEST_P(Loader, TheProtectedAreaCanBeRead) {
    start();
    const Bytes frame = exchange(bus(), header(0xA7, 0), 520);
    EXPECT_EQ(frame[2] | frame[3] << 8, 512);
    EXPECT_TRUE(std::all_of(frame.begin() + 4, frame.begin() + 516,
                            [](std::uint8_t b) { return b == 0xFF; }));
}

TEST_P(Loader, CorruptBlocksCarryTheInvertedCrc) {
    start("corrupt = 40\n");
    const Bytes frame = exchange(bus(), header(0xA7, 40), 520);
    EXPECT_EQ(le32(frame, 516), ~vortan_sim::crc32(std::span(frame.data(), 516)));
    const Bytes clean = exchange(bus(), header(0xA7, 41), 520);
    EXPECT_EQ(le32(clean, 516), vortan_sim::crc32(std::span(clean.data(), 516)));
    // Only block reads are affected.
    const Bytes page = exchange(bus(), header(0xAB, 40 * 8), 72);
    EXPECT_EQ(le32(page, 68), vortan_sim::crc32(std::span(page.data(), 68)));
}

Bytes truncated(Bytes frame, std::size_t size) {
    frame.resize(size);
    return frame;
}

TEST_P(Loader, IgnoresUnknownAndShortCommands) {
    start();
    const Bytes cases[] = {
        {0xA4},
        {0xA5, 0x00, 0x10, 0x00},
        {0xAC},
        {0x9F},
        {0xA7, 0x00, 0x10},                                  // header one byte short
        {0xA8},                                              // no number
        truncated(data_frame(0xA6, 16, Bytes(512, 0)), 519), // frame one byte short
        truncated(data_frame(0xAA, 200, Bytes(64, 0)), 71),
    };
    const Bytes before = vortan_sim::flash_image();
    for (const Bytes &command : cases) {
        SCOPED_TRACE("command 0x" + std::to_string(command[0]) + ", " +
                     std::to_string(command.size()) + " bytes");
        // A reply waiting from an earlier command is dropped by the new one on
        // I2C (every write is a command); on SPI only a known code starts a
        // command, an unknown first byte reads the reply out instead.
        EXPECT_EQ(send(bus(), {0xA0}), 1);
        const bool known = command[0] >= 0xA6 || command[0] == 0xA0 || command[0] == 0xA1 ||
                           command[0] == 0xA2 || command[0] == 0xA3;
        if (bus() == Bus::spi && !known) {
            continue;
        }
        EXPECT_EQ(send(bus(), command), static_cast<std::int32_t>(command.size()));
        EXPECT_FALSE(irq_low()) << "an ignored command raised the IRQ";
        EXPECT_EQ(read(bus(), 8), Bytes(8, 0x00));
    }
    EXPECT_EQ(vortan_sim::flash_image(), before);
}

TEST_P(Loader, IgnoresBytesBeyondTheLayout) {
    start();
    EXPECT_EQ(exchange(bus(), {0xA0, 0x01, 0x02, 0x03, 0x04}, 4), (Bytes{0x53, 0x48, 0x55, 0x42}));
    Bytes command = data_frame(0xAA, 300, pattern(64, 9));
    command.resize(100, 0xAB);
    EXPECT_EQ(exchange(bus(), command, 8), write_reply(0xAA, 300, 0));
    Bytes read_page = header(0xAB, 300);
    read_page.push_back(0x77);
    const Bytes frame = exchange(bus(), read_page, 72);
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 68), pattern(64, 9));
}

TEST_P(Loader, AReadConsumesTheReply) {
    start();
    EXPECT_EQ(send(bus(), {0xA0}), 1);
    EXPECT_EQ(read(bus(), 2), (Bytes{0x53, 0x48}));
    EXPECT_EQ(read(bus(), 4), Bytes(4, 0x00)) << "the rest of a partly read reply stayed";
}

TEST_P(Loader, ANewCommandDropsTheReplyStillPending) {
    start();
    EXPECT_EQ(send(bus(), {0xA0}), 1);
    EXPECT_EQ(exchange(bus(), {0xA1}, 6), (Bytes{0x01, 0x00, 0x02, 0x00, 0x00, 0x00}));
}

TEST_P(Loader, BootLeavesTheLoaderUntilTheDeviceIsOpenedAgain) {
    start();
    EXPECT_EQ(send(bus(), {0xA3}), 1);
    EXPECT_TRUE(irq_low()) << "BOOT still pulls the line low once";

    // The application answers no loader command, on either bus.
    Bytes whoami = {0xA0};
    I2cXferParam i2c{1, 4, 0, 0x18, whoami.data(), whoami.data()};
    EXPECT_EQ(I2C_FastXfer(i2c_, &i2c), VORTAN_ERR_NACK);
    EXPECT_EQ(simtest::wide(QELVORTAN_Error(dev_)), u"no acknowledge from the slave");
    Bytes rx;
    EXPECT_EQ(send(Bus::spi, {0xA0}, &rx), 1);
    EXPECT_EQ(rx, Bytes{0xFF});
    EXPECT_EQ(read(Bus::spi, 4), Bytes(4, 0xFF));
    EXPECT_FALSE(irq_low());

    ASSERT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);
    start();
    EXPECT_EQ(exchange(bus(), {0xA0}, 4), (Bytes{0x53, 0x48, 0x55, 0x42}));
}

INSTANTIATE_TEST_SUITE_P(BothBuses, Loader, ::testing::Values(Bus::i2c, Bus::spi),
                         simtest::bus_param_name);

// ---- What is particular to each bus -------------------------------------------

class Buses : public simtest::SimTest {};

TEST_F(Buses, AnI2cTransactionCanWriteTheCommandAndReadTheReply) {
    start();
    const Bytes command = header(0xA7, 16);
    Bytes rx(520, 0xEE);
    I2cXferParam x{4, 520, 0, 0x18, command.data(), rx.data()};
    EXPECT_EQ(I2C_FastXfer(i2c_, &x), 524);
    EXPECT_EQ(rx[0], 0x55);
    EXPECT_EQ(rx[1], 0xA7);
    EXPECT_EQ(le32(rx, 516), vortan_sim::crc32(std::span(rx.data(), 516)));
}

TEST_F(Buses, OnlyAddress0x18Answers) {
    start();
    Bytes rx(4, 0xEE);
    const Bytes command = {0xA0};
    for (std::uint16_t address :
         std::initializer_list<std::uint16_t>{0x00, 0x17, 0x19, 0x98, 0x118}) {
        I2cXferParam x{1, 4, 0, address, command.data(), rx.data()};
        EXPECT_EQ(I2C_FastXfer(i2c_, &x), VORTAN_ERR_NACK) << "address " << address;
        EXPECT_EQ(rx, Bytes(4, 0xEE)) << "a NACKed read wrote the buffer";
    }
    EXPECT_FALSE(irq_low()) << "a command reached the hub at a wrong address";
}

TEST_F(Buses, AnSpiCommandClocksBackZerosAndFillerClocksOutTheReply) {
    start();
    Bytes rx;
    EXPECT_EQ(send(Bus::spi, {0xA0, 0x55, 0x66}, &rx), 3);
    EXPECT_EQ(rx, Bytes(3, 0x00));
    // A first byte that is no command code makes the transfer filler, whatever
    // follows it.
    const Bytes filler = {0x00, 0xA1, 0xA0, 0x00, 0x00, 0x00};
    rx.assign(6, 0xEE);
    SpiXferParam x{6, 0, 0x14, filler.data(), rx.data()};
    EXPECT_EQ(SPI_Transfer(spi_, &x), 6);
    EXPECT_EQ(rx, (Bytes{0x53, 0x48, 0x55, 0x42, 0x00, 0x00}));
    EXPECT_EQ(read(Bus::spi, 4), Bytes(4, 0x00)) << "filler with no reply pending";
}

TEST_F(Buses, AnSpiTransferMayUseOneBufferBothWays) {
    start();
    Bytes buffer = header(0xAB, 128);
    SpiXferParam x{4, 0, 0x14, buffer.data(), buffer.data()};
    EXPECT_EQ(SPI_Transfer(spi_, &x), 4);
    EXPECT_EQ(buffer, Bytes(4, 0x00));
    const Bytes frame = read(Bus::spi, 72);
    EXPECT_EQ(frame[1], 0xAB) << "the command was overwritten before the hub took it in";
}

TEST_F(Buses, OtherChipSelectLinesReachNothing) {
    start();
    EXPECT_EQ(send(Bus::spi, {0xA0}), 1);
    EXPECT_TRUE(irq_low());
    // Port 0 pin 21, port 1 pin 20, port 0 pin 0: nobody drives MISO.
    for (std::uint8_t device : std::initializer_list<std::uint8_t>{0x15, 0x34, 0x00}) {
        const Bytes tx = {0xA1, 0x00, 0x00, 0x00};
        Bytes rx(4, 0xEE);
        SpiXferParam x{4, 0, device, tx.data(), rx.data()};
        EXPECT_EQ(SPI_Transfer(spi_, &x), 4);
        EXPECT_EQ(rx, Bytes(4, 0xFF)) << "chip select " << int{device};
    }
    EXPECT_TRUE(irq_low()) << "a transfer to another line released the IRQ";
    EXPECT_EQ(read(Bus::spi, 4), (Bytes{0x53, 0x48, 0x55, 0x42})) << "the reply was disturbed";
}

TEST_F(Buses, ThePinTwentyLatchPlaysNoPartInSelectingTheHub) {
    start();
    ASSERT_EQ(GPIO_SetPortOutDir(dev_, 0, 20), VORTAN_OK);
    ASSERT_EQ(GPIO_SetPin(dev_, 0, 20), VORTAN_OK);
    EXPECT_EQ(exchange(Bus::spi, {0xA0}, 4), (Bytes{0x53, 0x48, 0x55, 0x42}));
}

TEST_F(Buses, TheHubAnswersOnlyOnTheBusItIsWiredTo) {
    start("hub_bus = i2c\n");
    EXPECT_EQ(exchange(Bus::i2c, {0xA0}, 4), (Bytes{0x53, 0x48, 0x55, 0x42}));
    Bytes rx;
    EXPECT_EQ(send(Bus::spi, {0xA0}, &rx), 1);
    EXPECT_EQ(rx, Bytes{0xFF});
    EXPECT_EQ(read(Bus::spi, 4), Bytes(4, 0xFF));

    ASSERT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);
    start("hub_bus = spi\n");
    EXPECT_EQ(exchange(Bus::spi, {0xA0}, 4), (Bytes{0x53, 0x48, 0x55, 0x42}));
    EXPECT_EQ(send(Bus::i2c, {0xA0}), VORTAN_ERR_NACK);
}

TEST_F(Buses, BothBusesReachTheSameHub) {
    start();
    EXPECT_EQ(send(Bus::spi, data_frame(0xAA, 500, pattern(64, 3))), 72);
    EXPECT_EQ(read(Bus::i2c, 8), write_reply(0xAA, 500, 0));
    const Bytes frame = exchange(Bus::i2c, header(0xAB, 500), 72);
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 68), pattern(64, 3));
}

} // namespace
