// In-process control of the simulated bridge, for tests and fuzzers linked
// against the static library (vortan_sim_static). None of this is part of the
// C boundary in bridge/vortan.h, and the shared library exports none of it.
#ifndef SHFW_SIM_VORTAN_SIM_H
#define SHFW_SIM_VORTAN_SIM_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vortan_sim {

// Replaces the process-wide simulator with one set up from scenario text (the
// format of a VORTAN_SIM file; relative paths against base_dir). The one it
// replaces is finished as at process exit (its trace run flushed, its stats
// file written) and every handle it gave out becomes invalid. Returns "" on
// success, otherwise the fault as the stderr line would give it, without the
// "vortan-sim: " prefix (e.g. "scenario:3: unknown key 'flsh'"); the
// simulator is then left as it was.
std::string reset(std::string_view scenario_text, const std::filesystem::path &base_dir = {},
                  std::string_view label = "scenario");

// The hub's 64 KiB of flash as they stand now: the hub of the bridge in use
// (the one open, else the one opened last, else bridge 0), or of the bridge
// of `index` (erased flash for a bridge never opened).
std::vector<std::uint8_t> flash_image();
std::vector<std::uint8_t> flash_image(std::uint32_t index);

// The trace since the last reset, as the trace file holds it plus the run
// still pending (which the file gets at the next different line, at Close or
// at exit).
std::string trace_text();

// What the run has cost so far: the stats file's values. Times are modeled
// (not measured) and kept in nanoseconds; the file shows them in microseconds.
// The modeled clock is the sum of its parts: total_ns = usb_ns + bus_ns +
// program_ns.
struct Stats {
    std::uint64_t transfers = 0;    // I2C_FastXfer and SPI_Transfer calls that reached the bridge
    std::uint64_t resets = 0;       // I2C_Reset and SPI_Reset
    std::uint64_t gpio_calls = 0;   // GPIO calls other than GPIO_ReadPort
    std::uint64_t port_reads = 0;   // GPIO_ReadPort
    std::uint64_t usb_requests = 0; // all of the above
    // The HID reports those requests took to the bridge and back (counted
    // in either request model).
    std::uint64_t usb_reports_out = 0;
    std::uint64_t usb_reports_in = 0;
    std::uint64_t usb_ns = 0; // the USB requests: their reports, or request_us each
    std::uint64_t bus_ns = 0; // bytes on the buses
    std::uint64_t program_ns =
        0;                      // waiting for the hub to program (I2C clock stretching, idle calls)
    std::uint64_t total_ns = 0; // the modeled clock
    // The hub's programming and erasing in all, also where it overlapped
    // other calls (on SPI the IRQ polls go on meanwhile).
    std::uint64_t hub_program_ns = 0;
    // With shared_tt: the time the USB reports waited for a frame of the
    // transaction translator with room, part of usb_ns.
    std::uint64_t tt_wait_ns = 0;
    // Measured, not modeled: the real time the caller spent between calls
    // while they were paced (0 with the timing model off or pacing stopped).
    std::uint64_t caller_ns = 0;
};
Stats stats();

// Whether calls wait for the real clock to catch up with the modeled one
// (on by default). Tests and fuzzers that only look at the modeled values
// may turn it off so that large modeled times cost no real time.
void pace_real_time(bool on);

// Replaces the real clock that calls are paced against, for tests of the
// pacing: read gives the time in nanoseconds from any fixed origin, and wait
// is called instead of waiting whenever a call has to wait until a deadline
// on that clock. Null for both restores the monotonic clock.
using ClockRead = std::uint64_t (*)();
using ClockWait = void (*)(std::uint64_t deadline_ns);
void use_clock(ClockRead read, ClockWait wait);

} // namespace vortan_sim

#endif
