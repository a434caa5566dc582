// The unattended station: every attached bridge is a slot, each with a
// worker process of its own (shfw station-slot, pinned to its bridge) that
// probes for a unit, programs each unit placed on it once and waits for it
// to be taken off. This process follows the slots as their workers report
// them, gives a slot to a bridge plugged in and takes it from one pulled
// out, numbers the units, writes each unit's report line as its job ends,
// and shows the board. A stop signal is passed on to every worker, which
// finishes its frame and reports; a unit cut short is recorded as
// interrupted. A batch that is complete, or a report that can no longer be
// written, closes the station instead: the slots without a job are stopped,
// and the jobs running finish and are recorded.
#pragma once

#include "app/core/bridges.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace shfw::parallel {

// Where the station tells what happens: an event (--json), a line of text
// (no terminal), or the whole board to draw again in place (a terminal).
class StationSink {
public:
    virtual ~StationSink() = default;
    virtual void event(const nlohmann::ordered_json &event) = 0;
    virtual void line(const std::string &text) = 0;
    virtual void board(const std::string &text) = 0;
    // A failure of the station's own (a report line it could not write),
    // told as it happens.
    virtual void error(const std::string &message) = 0;
};

enum class StationView { json, lines, board };

struct StationOptions {
    StationView view = StationView::lines;
    bool colour = false; // PASS and FAIL in colour on the board
    std::string report;  // a line per unit; empty for none
    // Once this many units have ended no more are taken; the jobs running
    // then finish (and count too).
    std::optional<std::size_t> units;
    // A slot's name by serial ("SERIAL" or "SERIAL@INDEX").
    std::map<std::string, std::string> names;
    // A worker's arguments for a bridge.
    std::function<std::vector<std::string>(const core::BridgeEntry &)> worker_args;
    std::string executable;    // the worker program; empty: this program
    int rescan_ms = 500;       // how often the bridges are listed again
    int stop_grace_ms = 10000; // after a stop, how long the workers may take
};

// What the station did: each unit's record as its report line has it
// (its result event with slot, unit and slot_unit), and the report lines
// this process could not write.
struct StationEnd {
    std::vector<nlohmann::json> units;
    std::vector<std::string> report_errors;
    double seconds = 0;
};

// Runs the station until a stop signal, or until it closes (options.units
// units have ended, or a report line could not be written) and the jobs
// running then have ended.
StationEnd run_station(const StationOptions &options, StationSink &sink);

// A slot's name: the one given for its serial (SERIAL@INDEX first), else
// "SERIAL #INDEX" ("#INDEX" without a serial).
std::string slot_name(const core::BridgeEntry &bridge,
                      const std::map<std::string, std::string> &names);

} // namespace shfw::parallel
