// The menu's bus: the one bus object the menu owns, opened at start-up and
// closed when the menu ends, and the names and procedures the menu has
// always been described with, each over that object: the bridge `device`,
// its ports and the bus choice, the transfer and the exchange, the IRQ line
// and the seconds clock its IRQ wait reads.
#pragma once

#include "bridge/bus.h"
#include "protocol/exchange.h"

#include <cstdint>

namespace shfw {

// The bus the menu runs on.
extern Bus menu_bus;

// Its parts under their names: set once at start-up, read by every transfer.
extern VORTAN_HANDLE &device;   // the open bridge
extern VORTAN_HANDLE &i2c_port; // its I2C port, when I2C was chosen
extern VORTAN_HANDLE &spi_port; // its SPI port, when SPI was chosen
extern bool &bus_is_spi;        // the selected bus: false for I2C

// The calendar clock in whole seconds, read by the IRQ wait of sh_send_cmd.
// Tests point it at a clock of their own so that a timeout costs no real
// time; a run of the menu leaves it as it finds it.
extern SecondsClock sh_clock;

// Forgets the handles and selects I2C, as at the start of a run; a failed
// transfer prints the menu's line (print_transfer_error), and the chip select
// is prepared before every SPI transfer.
void menu_bus_reset();

// One transfer on the selected bus (bus_transfer over the menu's bus).
std::int32_t sh_xfer(const std::uint8_t *tx, std::uint16_t tx_size, std::uint8_t *rx,
                     std::uint16_t rx_size);

// One command's exchange on the selected bus, its IRQ wait on sh_clock by the
// seconds rule (sh_exchange over the menu's bus).
std::int32_t sh_send_cmd(const std::uint8_t *tx, std::uint16_t tx_size, std::uint8_t *rx,
                         std::uint16_t rx_size);

// Drives the SPI chip-select line active (low).
void sh_cs_assert();

// 1 when the IRQ line reads low, 0 when high.
int sh_irq_asserted();

// Makes the IRQ pin of `dev` an output driven low.
void sh_irq_drive_low(VORTAN_HANDLE dev);

// Drives the IRQ pin of `dev` high, then turns it into an input.
void sh_irq_release(VORTAN_HANDLE dev);

} // namespace shfw
