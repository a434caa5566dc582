#include "protocol/exchange.h"

#include <cstring>

namespace shfw {

namespace {

// Busy-polls the IRQ line, sampling first so that a line already low ends
// the wait at once; false when the wait timed out.
bool wait_for_irq(const Bus &bus, const WaitLimits &wait) {
    if (wait.millis != nullptr) {
        const std::int64_t start = wait.millis();
        while (bus_irq_asserted(bus) == 0) {
            if (wait.millis() - start > wait.limit_ms) {
                return false;
            }
        }
        return true;
    }
    const std::int64_t start = wait.seconds();
    while (bus_irq_asserted(bus) == 0) {
        const std::int64_t now = wait.seconds();
        if (now - start > irq_wait_limit_s) {
            return false;
        }
    }
    return true;
}

} // namespace

std::int32_t sh_exchange(Bus &bus, const WaitLimits &wait, const std::uint8_t *tx,
                         std::uint16_t tx_size, std::uint8_t *rx, std::uint16_t rx_size) {
    if (!bus.spi) {
        // The bridge writes and reads in one transaction; no IRQ wait.
        return bus_transfer(bus, tx, tx_size, rx, rx_size);
    }
    std::int32_t result = bus_transfer(bus, tx, tx_size, rx, rx_size);
    if (result != 0) {
        return result;
    }
    // What the hub clocked out while it took the command in is no reply:
    // clear it, so that the reply area holds only what the reply transfer
    // brings (and zeros are the filler clocked out with it).
    std::memset(rx, 0, rx_size);
    if (!wait_for_irq(bus, wait)) {
        return SH_ERR_TIMEOUT;
    }
    if (rx_size > 0) {
        result = bus_transfer(bus, rx, rx_size, rx, rx_size);
    }
    return result;
}

} // namespace shfw
