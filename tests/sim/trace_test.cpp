// The call trace: its exact lines, folded runs, and the file it is written to.
#include "sim_test_support.h"

namespace {

using simtest::Bus;
using simtest::Bytes;

class SimTrace : public simtest::SimTest {};

TEST_F(SimTrace, WritesOneExactLinePerCall) {
    ASSERT_EQ(vortan_sim::reset("trace = trace.txt\n", dir()), "");
    QELVORTAN_GetNumPorts(0x1209, 0x0001);
    BridgeDeviceInfo info{};
    QELVORTAN_GetDeviceInfo(0, &info);
    VORTAN_HANDLE dev = QELVORTAN_Open(0);
    QELVORTAN_GetVersion(dev);
    const I2cPortConfig i2c_config{100000, 0};
    VORTAN_HANDLE i2c = I2C_Open(dev, &i2c_config, 0);
    const SpiPortConfig spi_config{1000000, 0xF0F07};
    VORTAN_HANDLE spi = SPI_Open(dev, &spi_config, 0);
    const Bytes command = simtest::header(0xA7, 16);
    Bytes rx(520);
    I2cXferParam i2c_x{4, 520, 0, 0x18, command.data(), rx.data()};
    I2C_FastXfer(i2c, &i2c_x);
    Bytes tx(520, 0x00);
    SpiXferParam spi_x{520, 0, 0x14, tx.data(), rx.data()};
    SPI_Transfer(spi, &spi_x);
    I2C_Reset(i2c);
    SPI_Reset(spi);
    QELVORTAN_Error(dev);
    GPIO_ConfigIOPin(dev, 0, 6, 0x10);
    GPIO_SetPortOutDir(dev, 0, 6);
    GPIO_SetPortInDir(dev, 0, 6);
    GPIO_SetPin(dev, 0, 6);
    GPIO_SetPortOutDir(dev, 0, 20);
    GPIO_ClearPin(dev, 0, 20);
    std::uint32_t value = 0;
    GPIO_ReadPort(dev, 0, &value);
    QELVORTAN_Close(dev);

    const std::string expected = "QELVORTAN_GetNumPorts(0x1209, 0x0001) = 1\n"
                                 "QELVORTAN_GetDeviceInfo(0) = 0\n"
                                 "QELVORTAN_Open(0) = dev\n"
                                 "QELVORTAN_GetVersion(dev)\n"
                                 "I2C_Open(dev, {100000, 0x0}, 0) = i2c\n"
                                 "SPI_Open(dev, {1000000, 0xf0f07}, 0) = spi\n"
                                 "I2C_FastXfer(i2c, {tx 4, rx 520, opt 0, addr 0x18}) = 524\n"
                                 "SPI_Transfer(spi, {len 520, opt 0, dev 0x14}) = 520\n"
                                 "I2C_Reset(i2c)\n"
                                 "SPI_Reset(spi)\n"
                                 "QELVORTAN_Error(dev)\n"
                                 "GPIO_ConfigIOPin(dev, 0, 6, 0x10)\n"
                                 "GPIO_SetPortOutDir(dev, 0, 6)\n"
                                 "GPIO_SetPortInDir(dev, 0, 6)\n"
                                 "GPIO_SetPin(dev, 0, 6)\n"
                                 "GPIO_SetPortOutDir(dev, 0, 20)\n"
                                 "GPIO_ClearPin(dev, 0, 20)\n"
                                 "GPIO_ReadPort(dev, 0) = 0x40\n"
                                 "QELVORTAN_Close(dev)\n";
    EXPECT_EQ(vortan_sim::trace_text(), expected);
    EXPECT_EQ(simtest::read_text(dir() / "trace.txt"), expected);
}

TEST_F(SimTrace, NamesFailuresAndBadHandles) {
    start();
    VORTAN_HANDLE old_dev = dev_;
    VORTAN_HANDLE old_i2c = i2c_;
    ASSERT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);
    ASSERT_EQ(vortan_sim::reset(""), "");
    int not_a_handle = 0;
    VORTAN_HANDLE stray = reinterpret_cast<VORTAN_HANDLE>(&not_a_handle);
    std::uint32_t value = 0;
    const std::uint8_t byte = 0xA0;
    I2cXferParam x{1, 0, 3, 0x118, &byte, nullptr};
    std::uint8_t spi_rx = 0;
    SpiXferParam s{1, 2, 0xE5, &byte, &spi_rx};

    EXPECT_EQ(QELVORTAN_GetNumPorts(0x0403, 0xABCDE), 0);
    EXPECT_EQ(QELVORTAN_Open(0), nullptr);
    EXPECT_EQ(I2C_FastXfer(old_i2c, &x), VORTAN_ERR_HANDLE);
    EXPECT_EQ(I2C_FastXfer(old_i2c, nullptr), VORTAN_ERR_HANDLE);
    EXPECT_EQ(SPI_Transfer(stray, &s), VORTAN_ERR_HANDLE);
    EXPECT_EQ(GPIO_ReadPort(old_dev, 0, &value), VORTAN_ERR_HANDLE);
    EXPECT_EQ(GPIO_ReadPort(nullptr, 7, &value), VORTAN_ERR_HANDLE);
    EXPECT_EQ(I2C_Open(old_dev, nullptr, 2), nullptr);
    EXPECT_EQ(SPI_Open(stray, nullptr, 0), nullptr);
    EXPECT_EQ(QELVORTAN_Close(old_dev), VORTAN_ERR_HANDLE);
    EXPECT_EQ(GPIO_ConfigIOPin(old_i2c, 1, 40, 0x20100), VORTAN_ERR_HANDLE);
    EXPECT_EQ(QELVORTAN_GetDeviceInfo(5, nullptr), VORTAN_ERR_INVALID);

    EXPECT_EQ(vortan_sim::trace_text(), "QELVORTAN_GetNumPorts(0x0403, 0xabcde) = 0\n"
                                        "QELVORTAN_Open(0) = null\n"
                                        "I2C_FastXfer(i2c, {tx 1, rx 0, opt 3, addr 0x118}) = -9\n"
                                        "I2C_FastXfer(i2c, null) = -9\n"
                                        "SPI_Transfer(invalid, {len 1, opt 2, dev 0xe5}) = -9\n"
                                        "GPIO_ReadPort(dev, 0) = -9\n"
                                        "GPIO_ReadPort(null, 7) = -9\n"
                                        "I2C_Open(dev, {null}, 2) = null\n"
                                        "SPI_Open(invalid, {null}, 0) = null\n"
                                        "QELVORTAN_Close(dev)\n"
                                        "GPIO_ConfigIOPin(i2c, 1, 40, 0x20100)\n"
                                        "QELVORTAN_GetDeviceInfo(5) = -22\n");
}

TEST_F(SimTrace, FoldsRunsOfIdenticalLines) {
    start();
    ASSERT_EQ(vortan_sim::reset("trace = t.txt\n", dir()), "");
    QELVORTAN_GetNumPorts(0x1209, 0x0001);
    dev_ = QELVORTAN_Open(0);
    for (int i = 0; i < 5; ++i) {
        port();
    }
    GPIO_SetPin(dev_, 0, 6);
    port();
    GPIO_SetPin(dev_, 0, 6);
    GPIO_SetPin(dev_, 0, 6);
    const std::string folded = "QELVORTAN_GetNumPorts(0x1209, 0x0001) = 1\n"
                               "QELVORTAN_Open(0) = dev\n"
                               "GPIO_ReadPort(dev, 0) = 0x40 *5\n"
                               "GPIO_SetPin(dev, 0, 6)\n"
                               "GPIO_ReadPort(dev, 0) = 0x40\n";
    // The run still open is in memory but not yet in the file.
    EXPECT_EQ(vortan_sim::trace_text(), folded + "GPIO_SetPin(dev, 0, 6) *2\n");
    EXPECT_EQ(simtest::read_text(dir() / "t.txt"), folded);
    QELVORTAN_Close(dev_);
    const std::string closed = folded + "GPIO_SetPin(dev, 0, 6) *2\n" + "QELVORTAN_Close(dev)\n";
    EXPECT_EQ(simtest::read_text(dir() / "t.txt"), closed);
    EXPECT_EQ(vortan_sim::trace_text(), closed);
    // Close ended the run: the same line again starts a new one (and a Close
    // that fails flushes nothing).
    EXPECT_EQ(QELVORTAN_Close(dev_), VORTAN_ERR_HANDLE);
    EXPECT_EQ(vortan_sim::trace_text(), closed + "QELVORTAN_Close(dev)\n");
    EXPECT_EQ(simtest::read_text(dir() / "t.txt"), closed);
}

TEST_F(SimTrace, AppendsToTheFileAndStartsAfreshInMemoryAtReset) {
    simtest::write_text(dir() / "t.txt", "earlier run\n");
    ASSERT_EQ(vortan_sim::reset("trace = t.txt\n", dir()), "");
    QELVORTAN_GetNumPorts(0x1209, 0x0002);
    QELVORTAN_GetNumPorts(0x1209, 0x0002);
    // Replacing the simulator ends its run: the pending line goes out.
    ASSERT_EQ(vortan_sim::reset("trace = t.txt\n", dir()), "");
    EXPECT_EQ(vortan_sim::trace_text(), "");
    QELVORTAN_GetNumPorts(0x1209, 0x0001);
    ASSERT_EQ(vortan_sim::reset("", dir()), "");
    EXPECT_EQ(simtest::read_text(dir() / "t.txt"), "earlier run\n"
                                                   "QELVORTAN_GetNumPorts(0x1209, 0x0002) = 0 *2\n"
                                                   "QELVORTAN_GetNumPorts(0x1209, 0x0001) = 1\n");
}

TEST_F(SimTrace, IsKeptInMemoryWithoutAFile) {
    start();
    EXPECT_EQ(vortan_sim::trace_text(), "QELVORTAN_GetNumPorts(0x1209, 0x0001) = 1\n"
                                        "QELVORTAN_Open(0) = dev\n"
                                        "I2C_Open(dev, {100000, 0x0}, 0) = i2c\n"
                                        "SPI_Open(dev, {1000000, 0x0}, 0) = spi\n");
}

} // namespace
