// The command exchange: send one command to the hub's loader and obtain its
// reply, over whichever bus was selected at start-up.
#pragma once

#include <cstdint>

namespace shfw {

// Result of an IRQ wait that timed out.
inline constexpr std::int32_t SH_ERR_TIMEOUT = -3;

// The wait fails once the seconds clock has moved on by more than this since
// the wait began (between just over 1 and 2 seconds of real time).
inline constexpr std::int64_t irq_wait_limit_s = 1;

// The calendar clock in whole seconds, read by the IRQ wait. Tests point it
// at a clock of their own so that a timeout costs no real time.
using SecondsClock = std::int64_t (*)();
extern SecondsClock sh_clock;

// A shorter wait than the seconds rule, for a front end that asks whether a
// hub is there at all (a loader that is present answers at once): with a
// clock set, the wait fails once that clock, in milliseconds, has moved on
// by more than limit_ms. No clock (the default): the seconds rule.
using MillisClock = std::int64_t (*)();
struct IrqWaitLimit {
    MillisClock clock = nullptr;
    std::int64_t limit_ms = 0;
};
extern IrqWaitLimit sh_short_wait;

// Sends tx_size bytes of tx and reads rx_size reply bytes into rx. On I2C one
// combined transfer; on SPI the command transfer (which clocks tx_size bytes
// into rx, so rx must hold at least that many), after which the first
// rx_size bytes of rx are cleared, a wait for the hub's IRQ line, and (when
// rx_size > 0) the reply transfer, which clocks those zeros out while the
// reply comes in. 0 on success, SH_ERR_TIMEOUT, or the failing transfer's
// status; rx holds a reply only on success. The exchange prints nothing of
// its own: a failed transfer has printed its error line, a timeout nothing.
std::int32_t sh_send_cmd(const std::uint8_t *tx, std::uint16_t tx_size, std::uint8_t *rx,
                         std::uint16_t rx_size);

} // namespace shfw
