// Injected transfer failures and line noise, counted over both buses.
#include "sim_test_support.h"

#include <array>
#include <functional>

namespace {

using simtest::Bus;
using simtest::Bytes;

class Faults : public simtest::SimTest {};

TEST_F(Faults, FailCountsEveryTransferCallOnBothBuses) {
    start("fail = 2 -32\n"
          "fail = 4 0\n"
          "fail = 5 0xFFFFFF92\n" // -110
          "fail = 7 -1\n");
    using Rx = std::array<std::uint8_t, 4>;
    Rx rx{0xEE, 0xEE, 0xEE, 0xEE};
    const Rx untouched = rx;
    const std::uint8_t whoami = 0xA0;
    const auto i2c_write = [&] {
        I2cXferParam x{1, 0, 0, 0x18, &whoami, nullptr};
        return I2C_FastXfer(i2c_, &x);
    };
    const auto i2c_read = [&] {
        I2cXferParam x{0, 4, 0, 0x18, nullptr, rx.data()};
        return I2C_FastXfer(i2c_, &x);
    };
    const auto spi_read = [&] {
        const Rx filler{};
        SpiXferParam x{4, 0, 0x14, filler.data(), rx.data()};
        return SPI_Transfer(spi_, &x);
    };
    struct TransferStep {
        const char *what;
        std::function<std::int32_t()> run;
        std::int32_t result;
        Rx rx_after;
    };
    const TransferStep steps[] = {
        {"1: I2C write of WHOAMI", i2c_write, 1, untouched},
        {"2: SPI read, injected", spi_read, VORTAN_ERR_BUS, untouched},
        {"3: a call that fails anyway", [] { return SPI_Transfer(nullptr, nullptr); },
         VORTAN_ERR_HANDLE, untouched},
        {"4: I2C read, injected 0", i2c_read, 0, untouched},
        {"5: SPI read, injected as hex", spi_read, VORTAN_ERR_TIMEOUT, untouched},
        // The reply survived 2, 4 and 5, which never reached the hub.
        {"6: SPI read", spi_read, 4, {0x53, 0x48, 0x55, 0x42}},
        {"7: I2C read, injected", i2c_read, VORTAN_ERR_IO, {0x53, 0x48, 0x55, 0x42}},
        {"8: I2C read", i2c_read, 4, {0, 0, 0, 0}},
    };
    for (const TransferStep &step : steps) {
        EXPECT_EQ(step.run(), step.result) << step.what;
        EXPECT_EQ(rx, step.rx_after) << step.what;
    }
}

TEST_F(Faults, AnInjectedFailureKeepsTheCommandFromTheHub) {
    start("fail = 1 -32\n");
    const Bytes frame = simtest::data_frame(0xAA, 300, simtest::pattern(64, 1));
    const Bytes before = vortan_sim::flash_image();
    EXPECT_EQ(send(Bus::spi, frame), VORTAN_ERR_BUS);
    EXPECT_FALSE(irq_low());
    EXPECT_EQ(vortan_sim::flash_image(), before);
    EXPECT_EQ(error_text(dev_), u"bus error");
    // The retry goes through.
    EXPECT_EQ(send(Bus::spi, frame), 72);
    EXPECT_TRUE(irq_low());
}

TEST_F(Faults, InjectedFailuresLeaveTheReadBuffer) {
    start("fail = 1 -6\nfail = 2 -6\n");
    Bytes rx(4, 0xEE);
    const std::uint8_t whoami = 0xA0;
    I2cXferParam i2c{1, 4, 0, 0x18, &whoami, rx.data()};
    EXPECT_EQ(I2C_FastXfer(i2c_, &i2c), VORTAN_ERR_NACK);
    const Bytes filler(4, 0);
    SpiXferParam spi{4, 0, 0x14, filler.data(), rx.data()};
    EXPECT_EQ(SPI_Transfer(spi_, &spi), VORTAN_ERR_NACK);
    EXPECT_EQ(rx, Bytes(4, 0xEE));
}

TEST_F(Faults, CorruptAtInvertsEveryByteTheHubSendsInThatTransfer) {
    start("corrupt_at = 2\n"
          "corrupt_at = 4\n"
          "corrupt_at = 6\n");
    EXPECT_EQ(send(Bus::i2c, {0xA0}), 1);                                      // 1
    EXPECT_EQ(read(Bus::i2c, 6), (Bytes{0xAC, 0xB7, 0xAA, 0xBD, 0xFF, 0xFF})); // 2
    Bytes rx;
    EXPECT_EQ(send(Bus::spi, {0xA1}, &rx), 1); // 3
    EXPECT_EQ(rx, Bytes{0x00});
    EXPECT_EQ(send(Bus::spi, {0xA0, 0x00}, &rx), 2); // 4: the zeros clocked during a command
    EXPECT_EQ(rx, (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(read(Bus::spi, 4), (Bytes{0x53, 0x48, 0x55, 0x42})); // 5
    EXPECT_EQ(send(Bus::i2c, {0xA0}), 1);                          // 6: nothing sent back
    EXPECT_EQ(read(Bus::i2c, 4), (Bytes{0x53, 0x48, 0x55, 0x42})); // 7
}

TEST_F(Faults, CorruptAtLeavesTheSilenceOfAnAbsentHub) {
    start("corrupt_at = 1\n");
    const Bytes tx(2, 0x00);
    Bytes rx(2, 0xEE);
    SpiXferParam x{2, 0, 0x15, tx.data(), rx.data()};
    EXPECT_EQ(SPI_Transfer(spi_, &x), 2);
    EXPECT_EQ(rx, Bytes(2, 0xFF)) << "nobody answered, so nothing was corrupted";
}

} // namespace
