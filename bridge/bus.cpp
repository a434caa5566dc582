#include "bridge/bus.h"

#include "bridge/calls.h"

#include <cstddef>

namespace shfw {

// The record layouts the library expects (checked for the 32-bit layout of
// the Windows DLL, and for field order everywhere).
static_assert(sizeof(I2cPortConfig) == 8 && sizeof(SpiPortConfig) == 8);
static_assert(offsetof(I2cXferParam, rx_size) == 2 && offsetof(I2cXferParam, options) == 4 &&
              offsetof(I2cXferParam, slave_addr) == 6 && offsetof(I2cXferParam, tx_buf) == 8);
static_assert(offsetof(SpiXferParam, options) == 2 && offsetof(SpiXferParam, device) == 3 &&
              offsetof(SpiXferParam, tx_buf) == sizeof(void *));
static_assert(sizeof(void *) != 4 ||
              (sizeof(BridgeDeviceInfo) == 36 && offsetof(BridgeDeviceInfo, serial_number) == 4 &&
               offsetof(BridgeDeviceInfo, manufacturer) == 8 &&
               offsetof(BridgeDeviceInfo, product) == 12));

namespace {

// Turns the library's result of a transfer, the number of bytes it moved,
// into its status: 0 when it moved all `expected` bytes; otherwise one
// report to the bus's reporter (with the text asked of error_handle), a
// reset of the port on a bus error, and the library's failure result, or
// SH_ERR_NO_TRANSFER for a transfer that moved fewer bytes than asked (0
// included): its reply, or part of its command, never arrived.
std::int32_t transfer_status(const Bus &bus, std::int32_t result, std::int32_t expected,
                             const char *bus_name, VORTAN_HANDLE error_handle,
                             std::int32_t (*reset)(VORTAN_HANDLE), VORTAN_HANDLE port) {
    if (result >= expected) {
        return 0;
    }
    if (bus.report_error != nullptr) {
        bus.report_error(bus.report_context, bus_name, bridge_error(error_handle), result);
    }
    if (result == VORTAN_ERR_BUS) {
        reset(port);
    }
    return result >= 0 ? SH_ERR_NO_TRANSFER : result;
}

} // namespace

void bus_cs_assert(const Bus &bus) {
    bridge_gpio_out_dir(bus.device, gpio_port, spi_cs_pin);
    bridge_gpio_clear(bus.device, gpio_port, spi_cs_pin);
}

std::int32_t bus_transfer(Bus &bus, const std::uint8_t *tx, std::uint16_t tx_size, std::uint8_t *rx,
                          std::uint16_t rx_size) {
    if (bus.spi) {
        if (bus.cs_every_transfer || !bus.cs_prepared) {
            bus_cs_assert(bus);
            bus.cs_prepared = true;
        }
        SpiXferParam xfer{tx_size, 0, spi_cs_device, tx, rx};
        // The SPI port handle is asked for the error text.
        return transfer_status(bus, bridge_spi_transfer(bus.spi_port, &xfer), tx_size, "SPI",
                               bus.spi_port, bridge_spi_reset, bus.spi_port);
    }
    I2cXferParam xfer{tx_size, rx_size, 0, hub_i2c_address, tx, rx};
    // The device handle is asked for the error text.
    return transfer_status(bus, bridge_i2c_xfer(bus.i2c_port, &xfer),
                           std::int32_t{tx_size} + rx_size, "I2C", bus.device, bridge_i2c_reset,
                           bus.i2c_port);
}

int bus_irq_asserted(const Bus &bus) {
    std::uint32_t value = 0;
    bridge_gpio_read(bus.device, gpio_port, &value);
    return (value & irq_mask) == 0 ? 1 : 0;
}

void bus_irq_drive_low(VORTAN_HANDLE device) {
    bridge_gpio_config(device, gpio_port, irq_pin, irq_mode_drive_low);
    bridge_gpio_out_dir(device, gpio_port, irq_pin);
    bridge_gpio_clear(device, gpio_port, irq_pin);
}

void bus_irq_release(VORTAN_HANDLE device) {
    bridge_gpio_config(device, gpio_port, irq_pin, irq_mode_drive_high);
    bridge_gpio_out_dir(device, gpio_port, irq_pin);
    bridge_gpio_set(device, gpio_port, irq_pin);
    bridge_gpio_config(device, gpio_port, irq_pin, irq_mode_input);
    bridge_gpio_in_dir(device, gpio_port, irq_pin);
}

} // namespace shfw
