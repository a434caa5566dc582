// The unattended station: every bridge its device setting names is a slot,
// each with a worker process of its own (the supervisor's: shfw
// station-slot, pinned to its bridge) that probes for a unit, asks this
// process for the unit's number when one is placed, programs it once,
// keeps its record, reports it, and waits for it to be taken off. This
// process numbers the units, follows the slots as their workers report
// them, gives a slot to a bridge plugged in and keeps a slot across its
// workers (its name, its count of units, whether its unit is recorded),
// keeps the record of a unit whose worker ended without one, and shows the
// board. A stop signal is passed on to every worker, which finishes its
// frame and records its unit as interrupted. A batch that is complete, a
// record that cannot be kept, a run of failed units, or a pool of serials
// used up closes the station: no unit is granted any more, the slots
// without a job stop, and the jobs running finish and are recorded. With a
// scanner, each unit takes the code scanned off its label, and a unit
// placed without one waits for it.
#pragma once

#include "app/core/bridges.h"
#include "app/core/record.h"
#include "app/core/sinks.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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
    // A failure of the station's own (a record that could not be kept),
    // told as it happens.
    virtual void error(const std::string &message) = 0;
    // The columns the board may use (0: no limit).
    virtual unsigned columns() const { return 0; }
};

enum class StationView { json, lines, board };

// What watches the station besides its own output (a dashboard): every event
// the station makes, as JSON, whatever its view. Called on the station's
// loop, so it must never block: it hands the event on and returns.
class StationTap {
public:
    virtual ~StationTap() = default;
    virtual void event(const nlohmann::ordered_json &event) = 0;
};

// What the station is asked from outside its loop (a dashboard's controls),
// read at every tick: paused, no unit placed is granted (it waits, and is
// granted once resumed); end the batch, the station closes as for a batch
// complete.
struct StationControl {
    std::atomic<bool> paused{false};
    std::atomic<bool> end_batch{false};

    // A line for the station's output from outside its loop (a control a
    // dashboard refused or obeyed): said at the station's next tick, as a
    // `notice` event with --json. Holds a lock only to put the line in.
    void tell(std::string line);
    std::vector<std::string> take_told();

private:
    std::mutex mutex_;
    std::vector<std::string> told_;
};

// What a slot's worker is started with besides the station's settings.
struct SlotStart {
    core::BridgeEntry bridge;
    std::string name;           // the slot's, in its records
    std::string trace;          // its trace file (empty: none)
    bool trace_again = false;   // a worker of this slot wrote it before: appended to
    std::size_t slot_units = 0; // units placed on it so far
    bool unit_recorded = false; // its unit is recorded and may still be on it
};

struct StationOptions {
    StationView view = StationView::lines;
    bool colour = false; // PASS and FAIL in colour on the board
    // Once this many units have ended no more are taken; the jobs running
    // then finish (and count too).
    std::optional<std::size_t> units;
    // After this many units in a row have failed (on any slots) the station
    // closes, as for a batch complete; 0: never.
    std::size_t stop_after_failures = 0;
    // Which bridges are slots: as --device names them (none: every one).
    std::optional<std::string> device;
    // A slot's name by serial ("SERIAL" or "SERIAL@INDEX").
    std::map<std::string, std::string> names;
    std::string trace; // the trace the slots' files are named after (empty: none)
    // A worker's arguments for a slot.
    std::function<std::vector<std::string>(const SlotStart &)> worker_args;
    // Where the record of a unit whose worker ended without keeping its own
    // is kept (each worker keeps its own), and the record such a unit gets.
    const core::Sinks *sinks = nullptr;
    core::UnitRecord blank;
    // The next unit's number; none, with the reason, when it cannot be
    // given (the station then closes as for a record that cannot be kept).
    // Unset: 1, 2, 3, ... from the station's start.
    std::function<std::optional<std::size_t>(std::string &error)> number_unit;
    // What the station's first event says of it besides its slots: the run,
    // the station's name, the image and its SHA-256, the settings file.
    nlohmann::ordered_json about = nlohmann::ordered_json::object();
    StationTap *tap = nullptr;
    StationControl *control = nullptr;
    // The codes scanned off the units' labels (station --scan): the lines
    // read since it was asked last, never waited for; and whether its input
    // has ended. Unset: the units take no code. A unit placed without a code
    // waits for one.
    std::function<std::vector<std::string>()> scanned;
    std::function<bool()> scan_ended;
    // How many serials the pool has left (at most `most`), asked before a
    // unit is granted: no more than the units granted that have not yet
    // taken theirs closes the station (its list is used up, or its counter
    // at its format's end); none, with the reason, as for a number that
    // cannot be given. Unset: the units take no serial.
    std::function<std::optional<std::uint64_t>(std::uint64_t most, std::string &error)>
        serials_left;
    // Fills in the unit's own fields (its serial, its list's fields) of the
    // record of a unit whose worker ended before it said which serial it
    // took, from what hands the serials out.
    std::function<void(core::UnitRecord &record)> identity_of;
    std::string executable;    // the worker program; empty: this program
    int rescan_ms = 500;       // how often the bridges are listed again
    int stop_grace_ms = 10000; // after a stop, how long the workers may take
};

// Why the station stopped taking units, when it did of itself (or was told
// to end its batch).
enum class Closed { no, batch, unrecorded, failures, ended, exhausted };

// What the station did: each unit's record, the records it could not keep,
// why it closed, and the last failures' reasons.
struct StationEnd {
    std::vector<core::UnitRecord> units;
    std::vector<std::string> report_errors;
    Closed closed = Closed::no;
    std::vector<std::string> last_failures;
    double seconds = 0;
};

// Runs the station until a stop signal, or until it closes and the jobs
// running then have ended.
StationEnd run_station(const StationOptions &options, StationSink &sink);

// A slot's name: the one given for its serial (SERIAL@INDEX first), else
// "SERIAL #INDEX" ("#INDEX" without a serial).
std::string slot_name(const core::BridgeEntry &bridge,
                      const std::map<std::string, std::string> &names);

// Whether the device setting (as --device takes it: `all`, or a list of
// serials and indexes; none: every bridge) names this bridge.
bool device_names(const std::optional<std::string> &device, const core::BridgeEntry &bridge);

} // namespace shfw::parallel
