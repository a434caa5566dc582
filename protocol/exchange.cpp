#include "protocol/exchange.h"

#include "bridge/bus.h"
#include "platform/clock.h"

#include <cstring>

namespace shfw {

SecondsClock sh_clock = platform_seconds;
IrqWaitLimit sh_short_wait;

namespace {

// Busy-polls the IRQ line, sampling first so that a line already low ends
// the wait at once; false when the wait timed out.
bool wait_for_irq() {
    if (sh_short_wait.clock != nullptr) {
        const std::int64_t start = sh_short_wait.clock();
        while (sh_irq_asserted() == 0) {
            if (sh_short_wait.clock() - start > sh_short_wait.limit_ms) {
                return false;
            }
        }
        return true;
    }
    const std::int64_t start = sh_clock();
    while (sh_irq_asserted() == 0) {
        const std::int64_t now = sh_clock();
        if (now - start > irq_wait_limit_s) {
            return false;
        }
    }
    return true;
}

} // namespace

std::int32_t sh_send_cmd(const std::uint8_t *tx, std::uint16_t tx_size, std::uint8_t *rx,
                         std::uint16_t rx_size) {
    if (!bus_is_spi) {
        // The bridge writes and reads in one transaction; no IRQ wait.
        return sh_xfer(tx, tx_size, rx, rx_size);
    }
    std::int32_t result = sh_xfer(tx, tx_size, rx, rx_size);
    if (result != 0) {
        return result;
    }
    // What the hub clocked out while it took the command in is no reply:
    // clear it, so that the reply area holds only what the reply transfer
    // brings (and zeros are the filler clocked out with it).
    std::memset(rx, 0, rx_size);
    if (!wait_for_irq()) {
        return SH_ERR_TIMEOUT;
    }
    if (rx_size > 0) {
        result = sh_xfer(rx, rx_size, rx, rx_size);
    }
    return result;
}

} // namespace shfw
