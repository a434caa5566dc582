// What the parent of a parallel run knows of one hub: its bridge as the
// parent chose it, and what the JSON event lines its worker prints say,
// taken one line at a time.
#pragma once

#include "app/core/bridges.h"
#include "app/core/record.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace shfw::parallel {

struct Hub {
    core::BridgeEntry bridge;       // as the parent listed and chose it
    std::string state = "starting"; // starting, open, write, verify, read, ok, failed
    std::string phase;              // of the last progress event
    std::int64_t done = 0;          // blocks done of `total` in that phase
    std::int64_t total = 0;
    // The blocks last seen done in each phase ("write", "verify", ...), so
    // that a worker ended in its verify still counts the blocks it wrote.
    core::BlocksSeen done_in;
    std::int64_t retries = 0;
    std::string last_error; // message of the last error event
    bool finished = false;  // the result event arrived (or was made up here)
    bool reported = false;  // the worker itself wrote its report line
    nlohmann::json result;  // that event, as it came
};

// "#1 SIM00002", the name a hub goes by in the parent's lines.
std::string hub_name(const Hub &hub);

// Takes one line of the worker's standard output (without its line end) and
// returns what to pass on with --json: the line as it came when it is an
// object that names its bridge, the object with the hub's index and serial
// added when it does not, and nothing (empty) for a line that is not a JSON
// object, which is dropped. Malformed or unexpected fields never throw;
// they only leave the hub as it was.
std::string take_event(Hub &hub, std::string_view line);

// The worker has ended: exited with `exit_code`, or ended by a signal
// (exit_code -1, `signal` its number, 0 when not told) after `seconds`. A
// worker that printed no result gets one made up here, failed, saying how
// it ended, with the bridge's index, serial and product filled in.
void finish_hub(Hub &hub, int exit_code, int signal, double seconds, std::string_view stderr_tail);

// The fields of the hub's result event, read with their types checked.
bool hub_ok(const Hub &hub);
int hub_exit(const Hub &hub);
std::string hub_message(const Hub &hub);
std::int64_t hub_blocks(const Hub &hub); // written, else verified, else read; -1: none
double hub_seconds(const Hub &hub);
std::int64_t hub_retries(const Hub &hub);

} // namespace shfw::parallel
