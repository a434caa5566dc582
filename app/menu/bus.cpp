#include "app/menu/bus.h"

#include "app/menu/commands.h"

namespace shfw {

Bus menu_bus;
VORTAN_HANDLE &device = menu_bus.device;
VORTAN_HANDLE &i2c_port = menu_bus.i2c_port;
VORTAN_HANDLE &spi_port = menu_bus.spi_port;
bool &bus_is_spi = menu_bus.spi;
SecondsClock sh_clock = platform_seconds;

void menu_bus_reset() {
    menu_bus = Bus{};
    menu_bus.report_error = print_transfer_error;
}

std::int32_t sh_xfer(const std::uint8_t *tx, std::uint16_t tx_size, std::uint8_t *rx,
                     std::uint16_t rx_size) {
    return bus_transfer(menu_bus, tx, tx_size, rx, rx_size);
}

std::int32_t sh_send_cmd(const std::uint8_t *tx, std::uint16_t tx_size, std::uint8_t *rx,
                         std::uint16_t rx_size) {
    WaitLimits wait;
    wait.seconds = sh_clock;
    return sh_exchange(menu_bus, wait, tx, tx_size, rx, rx_size);
}

void sh_cs_assert() {
    bus_cs_assert(menu_bus);
}

int sh_irq_asserted() {
    return bus_irq_asserted(menu_bus);
}

void sh_irq_drive_low(VORTAN_HANDLE dev) {
    bus_irq_drive_low(dev);
}

void sh_irq_release(VORTAN_HANDLE dev) {
    bus_irq_release(dev);
}

} // namespace shfw
