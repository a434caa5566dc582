// The command exchange: send one command to the hub's loader over an open
// bus and obtain its reply.
#pragma once

#include "bridge/bus.h"
#include "platform/clock.h"

#include <cstdint>

namespace shfw {

// Result of an IRQ wait that timed out.
inline constexpr std::int32_t SH_ERR_TIMEOUT = -3;
// Result of an exchange on SPI with no hub there at all (see WaitLimits).
inline constexpr std::int32_t SH_ERR_ABSENT = -4;

// The wait fails once the seconds clock has moved on by more than this since
// the wait began (between just over 1 and 2 seconds of real time).
inline constexpr std::int64_t irq_wait_limit_s = 1;

using SecondsClock = std::int64_t (*)();
using MillisClock = std::int64_t (*)();

// How long an exchange on SPI waits for the hub's IRQ line. The seconds
// rule: the calendar clock in whole seconds (tests give a clock of their
// own, so that a timeout costs no real time). A shorter wait, for a front
// end that asks whether a hub is there at all (a loader that is present
// answers at once): with a millisecond clock given, the wait fails once that
// clock has moved on by more than limit_ms, and the seconds clock plays no
// part.
//
// A hub that is there clocks zeros out while it takes a command in; with
// nothing on the bus MISO reads high. With absent_ms of 0 or more, a command
// that brought only 0xFF bytes back gets that long (on the millisecond
// clock, platform_milliseconds unless `millis` is given) for the IRQ line,
// and then ends as SH_ERR_ABSENT: a unit taken off is told from a slow one
// at once instead of after the seconds rule. With absent_ms of 0 such a
// command ends so without a sample of the line (a probe of an empty slot).
struct WaitLimits {
    SecondsClock seconds = platform_seconds;
    MillisClock millis = nullptr;
    std::int64_t limit_ms = 0;
    std::int64_t absent_ms = -1;
};

// Sends tx_size bytes of tx and reads rx_size reply bytes into rx. On I2C one
// combined transfer; on SPI the command transfer (which clocks tx_size bytes
// into rx, so rx must hold at least that many), after which the first
// rx_size bytes of rx are cleared, a wait for the hub's IRQ line, and (when
// rx_size > 0) the reply transfer, which clocks those zeros out while the
// reply comes in. 0 on success, SH_ERR_TIMEOUT, SH_ERR_ABSENT (only with
// WaitLimits::absent_ms), or the failing transfer's
// status; rx holds a reply only on success. The exchange prints nothing of
// its own: a failed transfer has gone to the bus's reporter, a timeout
// nowhere.
std::int32_t sh_exchange(Bus &bus, const WaitLimits &wait, const std::uint8_t *tx,
                         std::uint16_t tx_size, std::uint8_t *rx, std::uint16_t rx_size);

} // namespace shfw
