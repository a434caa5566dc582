// What the station's tests share: the fixture an operator rewrites (the
// simulator's plug file), the station's JSON events and report read back,
// and what a unit's flash holds.
#pragma once

#include "tests/support/process.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace shfw_test {

// The fixture now: a line a bridge, "INDEX" or "INDEX FLASHFILE", replaced
// in one step as an operator's tool would.
void plug(const std::vector<std::string> &lines);

// A scenario of `bridges` Dravex bridges on the plug file, and more lines.
std::string station_scenario(int bridges, const std::string &more = {});

// Every line of the station's standard output so far, as JSON.
std::vector<nlohmann::json> events_of(const Started &running);

using EventTest = std::function<bool(const nlohmann::json &)>;

std::size_t count(const std::vector<nlohmann::json> &events, const std::string &name,
                  const EventTest &also = {});

// Waits until the station's events hold `n` of `name` (at most 30 s).
bool wait_for(const Started &running, const std::string &name, std::size_t n = 1,
              const EventTest &also = {});

// The lines of report.jsonl in the scratch folder.
std::vector<nlohmann::json> report();

// Whether the unit's whole flash holds the image's first `bytes` bytes from
// the application's start.
bool holds_first(const std::string &unit, const std::vector<std::uint8_t> &image,
                 std::size_t bytes);
bool holds(const std::string &unit, const std::vector<std::uint8_t> &image);

bool is_ok(const nlohmann::json &event);

// Checks every event but the last against the station's schema, and the
// last against the result's; the checker's output when one does not fit
// (empty when all do).
std::string events_off_schema(const std::vector<nlohmann::json> &events);

// The station's worker processes (its children, found through /proc) for
// bridge `index`.
std::vector<int> workers_of(int station, int index);

} // namespace shfw_test
