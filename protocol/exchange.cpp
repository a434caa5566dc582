#include "protocol/exchange.h"

#include <algorithm>
#include <cstring>

namespace shfw {

namespace {

// Busy-polls the IRQ line until it reads low (true) or `clock` has moved on
// by more than `limit` since the wait began (false). The line is sampled
// first, so that a line already low ends the wait at once; the clock is read
// once as the wait begins and once after each sample.
bool poll_irq(const Bus &bus, std::int64_t (*clock)(), std::int64_t limit) {
    const std::int64_t start = clock();
    while (bus_irq_asserted(bus) == 0) {
        const std::int64_t now = clock();
        if (now - start > limit) {
            return false;
        }
    }
    return true;
}

bool wait_for_irq(const Bus &bus, const WaitLimits &wait) {
    return wait.millis != nullptr ? poll_irq(bus, wait.millis, wait.limit_ms)
                                  : poll_irq(bus, wait.seconds, irq_wait_limit_s);
}

// Whether the command's transfer brought back only 0xFF bytes: nothing drove
// MISO, so no hub took it in.
bool nothing_answered(const std::uint8_t *rx, std::uint16_t size) {
    return size > 0 && std::all_of(rx, rx + size, [](std::uint8_t b) { return b == 0xFF; });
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
    const bool absent = wait.absent_ms >= 0 && nothing_answered(rx, tx_size);
    // What the hub clocked out while it took the command in is no reply:
    // clear it, so that the reply area holds only what the reply transfer
    // brings (and zeros are the filler clocked out with it).
    std::memset(rx, 0, rx_size);
    if (absent) {
        // 0: no wait at all, not even a sample of the line.
        if (wait.absent_ms == 0 ||
            !poll_irq(bus, wait.millis != nullptr ? wait.millis : platform_milliseconds,
                      wait.absent_ms)) {
            return SH_ERR_ABSENT;
        }
    } else if (!wait_for_irq(bus, wait)) {
        return SH_ERR_TIMEOUT;
    }
    if (rx_size > 0) {
        result = bus_transfer(bus, rx, rx_size, rx, rx_size);
    }
    return result;
}

} // namespace shfw
