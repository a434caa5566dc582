// Runs whole shfw sessions in-process against the simulated bridge: a
// scenario, a typed input, and what came out (output, exit code, the
// simulator's trace and flash).
#pragma once

#include "tests/support/files.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shfw_test {

struct Session {
    int exit_code = -1;
    std::string out;                 // standard output, byte for byte
    std::string trace;               // the simulator's trace of the run
    std::vector<std::uint8_t> flash; // the hub's flash after the run
    int clock_reads = 0;             // readings of the seconds clock
};

// Sets the simulator up from scenario (fails the test if it is refused),
// runs shfw with `typed` as its input and returns what came out. The seconds
// clock the IRQ wait reads moves on by one second at each reading, so that a
// wait for a line that never goes low times out at once instead of after two
// real seconds.
Session run_session(std::string_view scenario, std::string_view typed);

} // namespace shfw_test
