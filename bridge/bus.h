// Bus transfer and IRQ line: the program's only user of the bridge library's
// transfer, reset and GPIO operations. One transfer call hides the bus choice
// from the loader protocol above it.
#pragma once

#include "bridge/vortan.h"

#include <cstdint>

namespace shfw {

// Fixed wiring of the sensor hub to the bridge.
inline constexpr std::uint16_t hub_i2c_address = 0x18; // slave-address field of I2C transfers
inline constexpr std::uint32_t bus_port_number = 0;    // bridge port of either bus
inline constexpr std::uint32_t gpio_port = 0;          // the bridge's GPIO port
inline constexpr std::uint32_t spi_cs_pin = 20;        // SPI chip select
inline constexpr std::uint32_t irq_pin = 6;            // hub IRQ line, asserted when low
inline constexpr std::uint32_t irq_mask = 1u << irq_pin;
// Chip select as the SPI record names it: bits 7..5 port, bits 4..0 pin.
inline constexpr std::uint8_t spi_cs_device =
    static_cast<std::uint8_t>((gpio_port << 5) | spi_cs_pin);
static_assert(spi_cs_device == 0x14);

// GPIO mode words passed to the library for the IRQ pin; their bits are the
// library's, the names say what the program uses each one for.
inline constexpr std::uint32_t irq_mode_drive_low = 0x10;
inline constexpr std::uint32_t irq_mode_drive_high = 0x20;
inline constexpr std::uint32_t irq_mode_input = 0x120;

// Result of a transfer that the library reported with fewer bytes moved than
// it was asked to move (0 included): a failure of the program's own, neither
// 0 nor -1 (so it does not end the program the way a library result of -1
// does).
inline constexpr std::int32_t SH_ERR_NO_TRANSFER = -2;

// How a failed transfer is reported: the context the reporter was installed
// with, the bus's name ("I2C" or "SPI"), the library's error text (may be
// null) and its result (a byte count, 0 or more, for a transfer that moved
// fewer bytes than asked). The bus prints nothing of its own: without a
// reporter a failure is not reported at all, and each front end installs the
// reporter that says it its own way.
using TransferErrorReporter = void (*)(void *context, const char *bus_name,
                                       const VORTAN_WCHAR *text, std::int32_t result);

// One open bus to one hub: the bridge's device handle, the port of the bus
// chosen, the chip select's preparation and the reporter of a failed
// transfer. Whoever opens the bridge fills it in and owns it (the menu its
// own, a command line session one per bridge); the transfers and the IRQ
// line below work on it alone, so two open bridges are two of these and
// share nothing.
struct Bus {
    VORTAN_HANDLE device = nullptr;   // the open bridge
    VORTAN_HANDLE i2c_port = nullptr; // its I2C port, when I2C was chosen
    VORTAN_HANDLE spi_port = nullptr; // its SPI port, when SPI was chosen
    bool spi = false;                 // the selected bus: false for I2C
    // Whether the SPI chip select is prepared before every transfer (true,
    // the menu's wire sequence) or only before the first since the bus was
    // opened (one less pair of bridge requests a transfer; the line is never
    // raised in between). cs_prepared says whether that first one happened.
    bool cs_every_transfer = true;
    bool cs_prepared = false;
    TransferErrorReporter report_error = nullptr; // null: failures are not reported
    void *report_context = nullptr;               // passed to report_error
};

// One transfer on the bus: tx_size bytes out of tx; on I2C rx_size bytes
// read back into rx in the same transaction, on SPI tx_size bytes clocked
// into rx (rx_size plays no part). 0 on success, that is when the library
// reports every byte moved (tx_size + rx_size on I2C, tx_size on SPI);
// otherwise the library's failure result, or SH_ERR_NO_TRANSFER when it
// reported fewer bytes. A failure is passed to the bus's reporter; a result
// of VORTAN_ERR_BUS also resets the bus port.
std::int32_t bus_transfer(Bus &bus, const std::uint8_t *tx, std::uint16_t tx_size, std::uint8_t *rx,
                          std::uint16_t rx_size);

// Drives the SPI chip-select line active (low) before a transfer.
void bus_cs_assert(const Bus &bus);

// 1 when the IRQ line reads low, 0 when high.
int bus_irq_asserted(const Bus &bus);

// Makes the IRQ pin of the bridge `device` an output driven low.
void bus_irq_drive_low(VORTAN_HANDLE device);

// Drives the IRQ pin high, then turns it into an input.
void bus_irq_release(VORTAN_HANDLE device);

} // namespace shfw
