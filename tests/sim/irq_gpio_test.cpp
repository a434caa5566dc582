// The IRQ line and the GPIO port model.
#include "sim_test_support.h"

namespace {

using simtest::Bus;
using simtest::Bytes;
using simtest::data_frame;
using simtest::header;

class Irq : public simtest::SimBusTest {};

TEST_P(Irq, IsAssertedAfterACommandAndReleasedByTheNextTransfer) {
    start();
    EXPECT_FALSE(irq_low()) << "asserted at open";
    EXPECT_EQ(send(bus(), {0xA0}), 1);
    EXPECT_TRUE(irq_low());
    EXPECT_TRUE(irq_low()) << "reading the port released the line";
    read(bus(), 4);
    EXPECT_FALSE(irq_low());

    // Write commands too, and a command straight after another one.
    EXPECT_EQ(send(bus(), data_frame(0xAA, 300, Bytes(64, 1))), 72);
    EXPECT_TRUE(irq_low());
    EXPECT_EQ(send(bus(), header(0xA9, 300)), 4);
    EXPECT_TRUE(irq_low());
}

TEST_P(Irq, NeverModeCarriesCommandsOutWithoutRepliesOrIrq) {
    start("irq = never\n");
    EXPECT_EQ(send(bus(), data_frame(0xAA, 300, Bytes(64, 0x12))), 72);
    EXPECT_FALSE(irq_low());
    EXPECT_EQ(read(bus(), 8), Bytes(8, 0x00));
    EXPECT_EQ(vortan_sim::flash_image()[300 * 64], 0x12) << "the write was not carried out";
    EXPECT_EQ(send(bus(), {0xA0}), 1);
    EXPECT_EQ(read(bus(), 4), Bytes(4, 0x00));
}

TEST_P(Irq, LowModeHoldsTheLineAndStillReplies) {
    start("irq = low\n");
    EXPECT_TRUE(irq_low()) << "before any command";
    EXPECT_EQ(exchange(bus(), {0xA0}, 4), (Bytes{0x53, 0x48, 0x55, 0x42}));
    EXPECT_TRUE(irq_low()) << "after the reply was read";
}

TEST_P(Irq, NeverAfterSwitchesFromTheNamedTransferOn) {
    // Transfers 1 and 2 behave normally, 3 onwards as with irq = never.
    start("irq_never_after = 3\n");
    EXPECT_EQ(send(bus(), {0xA0}), 1); // transfer 1
    EXPECT_TRUE(irq_low());
    EXPECT_EQ(read(bus(), 4), (Bytes{0x53, 0x48, 0x55, 0x42})); // 2
    EXPECT_EQ(send(bus(), {0xA0}), 1);                          // 3
    EXPECT_FALSE(irq_low());
    EXPECT_EQ(read(bus(), 4), Bytes(4, 0x00)); // 4
}

INSTANTIATE_TEST_SUITE_P(BothBuses, Irq, ::testing::Values(Bus::i2c, Bus::spi),
                         simtest::bus_param_name);

class Gpio : public simtest::SimTest {};

TEST_F(Gpio, PinSixIsAWiredAndOfTheHubAndTheBridge) {
    start();
    ASSERT_EQ(GPIO_SetPortOutDir(dev_, 0, 6), VORTAN_OK);
    EXPECT_FALSE(irq_low()) << "an output latched high (the state at open)";
    ASSERT_EQ(GPIO_ClearPin(dev_, 0, 6), VORTAN_OK);
    EXPECT_TRUE(irq_low()) << "the bridge drives the line low";
    ASSERT_EQ(GPIO_SetPin(dev_, 0, 6), VORTAN_OK);
    EXPECT_FALSE(irq_low());
    EXPECT_EQ(send(Bus::i2c, {0xA0}), 1);
    EXPECT_TRUE(irq_low()) << "an output latched high cannot hold the line up";
    ASSERT_EQ(GPIO_SetPortInDir(dev_, 0, 6), VORTAN_OK);
    ASSERT_EQ(GPIO_ClearPin(dev_, 0, 6), VORTAN_OK);
    read(Bus::i2c, 4);
    EXPECT_FALSE(irq_low()) << "a latch low on an input pin drove the line";
}

TEST_F(Gpio, PortLevelsFollowDirectionLatchAndPullUp) {
    struct LineStep {
        const char *what;
        std::int32_t (*call)(VORTAN_HANDLE);
        std::uint32_t expected;
    };
    const LineStep steps[] = {
        {"at open", nullptr, 0x40},
        {"pin 20 driven low",
         [](VORTAN_HANDLE d) { return GPIO_SetPortOutDir(d, 0, 20) | GPIO_ClearPin(d, 0, 20); },
         0x40},
        {"pin 20 driven high", [](VORTAN_HANDLE d) { return GPIO_SetPin(d, 0, 20); }, 0x100040},
        {"pin 3 pull-up", [](VORTAN_HANDLE d) { return GPIO_ConfigIOPin(d, 0, 3, 0x100); },
         0x100048},
        {"pin 3 unknown mode bits kept, pull-up off",
         [](VORTAN_HANDLE d) { return GPIO_ConfigIOPin(d, 0, 3, 0x8020); }, 0x100040},
        {"pin 31 pull-up and unknown bits",
         [](VORTAN_HANDLE d) { return GPIO_ConfigIOPin(d, 0, 31, 0x4110); }, 0x80100040},
        {"pin 31 an output latched high",
         [](VORTAN_HANDLE d) { return GPIO_SetPortOutDir(d, 0, 31); }, 0x80100040},
        {"pin 31 an output latched low", [](VORTAN_HANDLE d) { return GPIO_ClearPin(d, 0, 31); },
         0x100040},
        {"pin 0 an output latched high",
         [](VORTAN_HANDLE d) { return GPIO_SetPortOutDir(d, 0, 0); }, 0x100041},
        {"pin 20 an input again", [](VORTAN_HANDLE d) { return GPIO_SetPortInDir(d, 0, 20); },
         0x000041},
    };
    start();
    for (const LineStep &step : steps) {
        if (step.call != nullptr) {
            ASSERT_EQ(step.call(dev_), VORTAN_OK) << step.what;
        }
        EXPECT_EQ(port(), step.expected) << step.what;
    }
}

TEST_F(Gpio, OpeningResetsEveryPin) {
    start();
    ASSERT_EQ(GPIO_ConfigIOPin(dev_, 0, 5, 0x100), VORTAN_OK);
    ASSERT_EQ(GPIO_SetPortOutDir(dev_, 0, 6), VORTAN_OK);
    ASSERT_EQ(GPIO_ClearPin(dev_, 0, 6), VORTAN_OK);
    ASSERT_EQ(GPIO_SetPortOutDir(dev_, 0, 7), VORTAN_OK);
    EXPECT_EQ(port(), 0xA0U);
    ASSERT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);
    ASSERT_EQ(QELVORTAN_GetNumPorts(0x1209, 0x0001), 1);
    dev_ = QELVORTAN_Open(0);
    ASSERT_NE(dev_, nullptr);
    EXPECT_EQ(port(), 0x40U);
    // Latches are high again: making pin 7 an output shows it.
    ASSERT_EQ(GPIO_SetPortOutDir(dev_, 0, 7), VORTAN_OK);
    EXPECT_EQ(port(), 0xC0U);
}

TEST_F(Gpio, RejectsOtherPortsAndPins) {
    start();
    struct Case {
        std::uint32_t port, pin;
    };
    for (const Case c : {Case{1, 6}, Case{0, 32}, Case{0xFFFFFFFF, 0}, Case{0, 0xFFFFFFFF}}) {
        SCOPED_TRACE("port " + std::to_string(c.port) + " pin " + std::to_string(c.pin));
        EXPECT_EQ(GPIO_ConfigIOPin(dev_, c.port, c.pin, 0x10), VORTAN_ERR_INVALID);
        EXPECT_EQ(GPIO_SetPortOutDir(dev_, c.port, c.pin), VORTAN_ERR_INVALID);
        EXPECT_EQ(GPIO_SetPortInDir(dev_, c.port, c.pin), VORTAN_ERR_INVALID);
        EXPECT_EQ(GPIO_SetPin(dev_, c.port, c.pin), VORTAN_ERR_INVALID);
        EXPECT_EQ(GPIO_ClearPin(dev_, c.port, c.pin), VORTAN_ERR_INVALID);
        EXPECT_EQ(error_text(dev_), u"invalid argument");
    }
    std::uint32_t value = 0x1234;
    EXPECT_EQ(GPIO_ReadPort(dev_, 1, &value), VORTAN_ERR_INVALID);
    EXPECT_EQ(value, 0x1234U) << "a failed read wrote the value";
    EXPECT_EQ(GPIO_ReadPort(dev_, 0, nullptr), VORTAN_ERR_INVALID);
    EXPECT_EQ(port(), 0x40U) << "a rejected call changed a pin";
}

TEST_F(Gpio, TransfersElsewhereLeaveTheIrqAsserted) {
    start();
    EXPECT_EQ(send(Bus::i2c, {0xA0}), 1);
    const Bytes tx = {0x00};
    Bytes rx(1);
    I2cXferParam other{1, 0, 0, 0x50, tx.data(), nullptr};
    EXPECT_EQ(I2C_FastXfer(i2c_, &other), VORTAN_ERR_NACK);
    SpiXferParam spi{1, 0, 0x13, tx.data(), rx.data()};
    EXPECT_EQ(SPI_Transfer(spi_, &spi), 1);
    EXPECT_TRUE(irq_low());
}

} // namespace
