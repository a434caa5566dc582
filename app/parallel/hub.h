// What the parent of a parallel run knows of one hub: taken from the JSON
// event lines its worker prints, one line at a time.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace shfw::parallel {

struct Hub {
    std::string serial;             // the bridge's serial, as chosen
    std::string state = "starting"; // starting, open, write, verify, read, ok, failed
    std::string phase;              // of the last progress event
    std::int64_t done = 0;          // blocks done of `total` in that phase
    std::int64_t total = 0;
    std::int64_t retries = 0;
    std::string last_error; // message of the last error event
    bool finished = false;  // the result event arrived
    nlohmann::json result;  // that event, as it came
};

// Takes one line of the worker's standard output (without its line end) and
// returns what to pass on with --json: the line as it came when it is an
// object carrying "serial", the object with the hub's serial added when it
// carries none, and nothing (empty) for a line that is not a JSON object,
// which is dropped. Malformed or unexpected fields never throw; they only
// leave the hub as it was.
std::string take_event(Hub &hub, std::string_view line);

// The worker has ended with `exit_code` (-1 when it did not exit normally,
// for example killed) after `seconds`. A worker that printed no result gets
// one made up here, failed, saying how it ended.
void finish_hub(Hub &hub, int exit_code, double seconds, std::string_view stderr_tail);

// The fields of the hub's result event, read with their types checked.
bool hub_ok(const Hub &hub);
int hub_exit(const Hub &hub);
std::string hub_message(const Hub &hub);
std::int64_t hub_blocks(const Hub &hub); // written, else verified, else read
double hub_seconds(const Hub &hub);
std::int64_t hub_retries(const Hub &hub);

} // namespace shfw::parallel
