// Fuzzes the simulated hub through the C operations: arbitrary byte frames go
// to it as commands on either bus, mixed with reads of its replies and looks
// at the IRQ line. Whatever arrives, the calls must return what the bridge
// promises and the loader's own area of the flash must stay untouched.
//
// Input: a sequence of records, each an operation byte, a 16-bit little-endian
// length and (for writes) that many bytes.
//   op & 3 == 0: I2C write of the bytes        1: I2C read of `length` bytes
//   op & 3 == 2: SPI transfer of the bytes     3: SPI filler read of `length`
//   op & 4:      also read the GPIO port afterwards
#include "bridge/vortan.h"
#include "sim/hub.h"
#include "sim/vortan_sim.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    vortan_sim::pace_real_time(false);
    // Two blocks that the hub stores wrongly, so that path is fuzzed too.
    check(vortan_sim::reset("miswrite = 20\nmiswrite = 1\n").empty());
    check(QELVORTAN_GetNumPorts(0x1209, 0x0001) == 1);
    VORTAN_HANDLE dev = QELVORTAN_Open(0);
    const I2cPortConfig i2c_config{400000, 0};
    const SpiPortConfig spi_config{4000000, 0};
    VORTAN_HANDLE i2c = I2C_Open(dev, &i2c_config, 0);
    VORTAN_HANDLE spi = SPI_Open(dev, &spi_config, 0);
    check(dev != nullptr && i2c != nullptr && spi != nullptr);

    bool booted = false;
    std::size_t at = 0;
    std::vector<std::uint8_t> rx;
    while (at + 3 <= size) {
        const std::uint8_t op = data[at];
        std::size_t length = static_cast<std::size_t>(data[at + 1] | data[at + 2] << 8);
        at += 3;
        length = std::min<std::size_t>(length, 1024);
        const bool write = (op & 1U) == 0;
        if (write) {
            length = std::min(length, size - at);
        }
        if (length == 0) {
            continue;
        }
        const std::uint8_t *bytes = data + at;
        if (write) {
            at += length;
        }
        rx.assign(length, 0xEE);
        const std::vector<std::uint8_t> filler(length, 0x00);
        switch (op & 3U) {
        case 0: {
            I2cXferParam x{static_cast<std::uint16_t>(length), 0, 0, 0x18, bytes, nullptr};
            const std::int32_t r = I2C_FastXfer(i2c, &x);
            check(r == static_cast<std::int32_t>(length) || (booted && r == VORTAN_ERR_NACK));
            booted = booted || (r > 0 && bytes[0] == vortan_sim::cmd_boot);
            break;
        }
        case 1: {
            I2cXferParam x{0, static_cast<std::uint16_t>(length), 0, 0x18, nullptr, rx.data()};
            const std::int32_t r = I2C_FastXfer(i2c, &x);
            check(r == static_cast<std::int32_t>(length) || (booted && r == VORTAN_ERR_NACK));
            break;
        }
        case 2: {
            SpiXferParam x{static_cast<std::uint16_t>(length), 0, 0x14, bytes, rx.data()};
            check(SPI_Transfer(spi, &x) == static_cast<std::int32_t>(length));
            if (vortan_sim::is_command_code(bytes[0]) && !booted) {
                check(std::all_of(rx.begin(), rx.end(), [](std::uint8_t b) { return b == 0; }));
            }
            booted = booted || bytes[0] == vortan_sim::cmd_boot;
            break;
        }
        default: {
            SpiXferParam x{static_cast<std::uint16_t>(length), 0, 0x14, filler.data(), rx.data()};
            check(SPI_Transfer(spi, &x) == static_cast<std::int32_t>(length));
            if (booted) {
                check(std::all_of(rx.begin(), rx.end(), [](std::uint8_t b) { return b == 0xFF; }));
            }
            break;
        }
        }
        if ((op & 4U) != 0) {
            std::uint32_t value = 0;
            check(GPIO_ReadPort(dev, 0, &value) == VORTAN_OK);
        }
    }
    const std::vector<std::uint8_t> flash = vortan_sim::flash_image();
    check(flash.size() == vortan_sim::flash_size);
    check(std::all_of(flash.begin(), flash.begin() + vortan_sim::loader_size,
                      [](std::uint8_t b) { return b == 0xFF; }));
    check(QELVORTAN_Close(dev) == VORTAN_OK);
    return 0;
}
