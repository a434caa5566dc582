// station: every bridge of the fixture a slot, each unit placed on one
// programmed once (expectations, write with verify, the command after it),
// recorded, and waited for to be taken off; and station-slot, the worker
// that does it on one bridge.
#include "app/cli/run.h"

#include "app/core/operations.h"
#include "app/parallel/devices.h"
#include "app/parallel/station.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/signals.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

namespace shfw::cli {

using core::Exit;

namespace {

// A loader that is there answers who-am-I at once: a probe waits this long
// for the IRQ line on SPI, far less than an exchange's seconds.
constexpr std::int64_t probe_wait_ms = 50;
// How often an empty slot is probed, and a finished unit probed for its
// removal.
constexpr auto probe_interval = std::chrono::milliseconds(50);
// Contacts bounce: a unit counts as placed when it has answered this many
// times in a row, and as taken off when it has stopped answering as often.
constexpr int answers_to_place = 2;
constexpr int silences_to_remove = 2;

// What a slot's worker needs to write its unit's record itself should the
// station die (killed outright): the report and the slots' names, as a
// JSON object in this variable of the workers' environment. The station
// writes every line while it lives.
constexpr const char *record_variable = "SHFW_STATION_SLOT_RECORD";

// Probes until `want` answers (placed) or silences (taken off) in a row;
// false when the bridge went away or a stop came first.
bool probe_until(Run &run, bool placed, int want, bool &gone) {
    int seen = 0;
    for (;;) {
        if (platform_stop_signal() != 0) {
            return false;
        }
        const core::Presence presence = core::probe_hub(run.link, probe_wait_ms);
        if (presence == core::Presence::bridge_gone) {
            gone = true;
            return false;
        }
        seen = (presence == core::Presence::answers) == placed ? seen + 1 : 0;
        if (seen >= want) {
            return true;
        }
        std::this_thread::sleep_for(probe_interval);
    }
}

// A worker whose station has died writes its unit's record itself, as the
// station would have (with the slot and its count of units; the station's
// own number of the unit died with it).
void record_if_orphaned(Run &run, const std::size_t &slot_unit) {
    const char *given = std::getenv(record_variable);
    if (given == nullptr || !run.options.worker || !run.options.worker_parent) {
        return;
    }
    const nlohmann::json settings = nlohmann::json::parse(given, nullptr, false);
    if (!settings.is_object() || !settings.value("report", nlohmann::json()).is_string()) {
        return;
    }
    const std::string report = settings.at("report").get<std::string>();
    std::map<std::string, std::string> names;
    if (const auto found = settings.find("names"); found != settings.end() && found->is_object()) {
        for (const auto &[serial, name] : found->items()) {
            if (name.is_string()) {
                names[serial] = name.get<std::string>();
            }
        }
    }
    core::BridgeEntry bridge;
    bridge.index = run.options.worker->index;
    bridge.has_info = run.options.worker->serial.has_value();
    bridge.serial = run.options.worker->serial.value_or("");
    const std::string slot = parallel::slot_name(bridge, names);
    const std::int64_t parent = *run.options.worker_parent;
    run.output.set_report_choice(
        [report, slot, parent, &slot_unit](nlohmann::ordered_json &result) -> std::string {
            if (!platform_parent_gone(parent)) {
                return {};
            }
            result["slot"] = slot;
            result["unit"] = nullptr;
            result["slot_unit"] = slot_unit;
            return std::string(report);
        });
}

// One unit's job: the loader asked and checked, then the write with its
// verify and the command after it; its result is printed as it ends.
void program_unit(Run &run, std::size_t slot_unit) {
    run.next_unit();
    run.output.event({{"event", "placed"}, {"slot_unit", slot_unit}});
    if (identify_hub(run) == Exit::ok && !run.output.finished()) {
        (void)write_or_verify(run);
    }
}

// What the station shows and records, through the command line's output.
class Sink : public parallel::StationSink {
public:
    explicit Sink(Output &output) : output_(output) {}
    void event(const nlohmann::ordered_json &event) override { output_.event(event); }
    void line(const std::string &text) override { output_.text(text); }
    void error(const std::string &message) override {
        output_.error(message);
        lines_ = 0; // the board is drawn anew below the message
    }
    void board(const std::string &text) override {
        // The cursor goes back over the board drawn before.
        std::string drawn;
        if (lines_ > 0) {
            drawn = "\x1b[" + std::to_string(lines_) + "A";
        }
        std::size_t lines = 0;
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            drawn += "\r\x1b[2K" + text.substr(start, end - start) + "\n";
            start = end == std::string::npos ? text.size() : end + 1;
            ++lines;
        }
        // Rows of slots gone are no longer drawn: clear what is below.
        drawn += "\x1b[J";
        lines_ = lines;
        put(stdout, drawn);
    }

private:
    Output &output_;
    std::size_t lines_ = 0;
};

// A slot's worker: the station's options, pinned to its bridge, with --json,
// its trace named after its bridge (among those attached now) as a
// many-hub worker's is, so that slots never write one trace.
Options slot_options(const Options &options, const core::BridgeEntry &bridge) {
    Options worker = options;
    if (!options.trace.empty()) {
        worker.trace = parallel::file_name_for_bridge(options.trace, bridge, core::list_bridges());
    }
    worker.command = Command::station_slot;
    worker.device.reset();
    worker.worker = core::pin(bridge);
    worker.worker_parent = platform_process_id();
    worker.json = true;
    worker.quiet = true;
    worker.report.clear(); // the station writes each unit's line (record_variable)
    worker.units.reset();
    worker.slot_names.clear();
    return worker;
}

} // namespace

Exit station_slot(Run &run) {
    std::size_t slot_unit = 0;
    record_if_orphaned(run, slot_unit);
    bool gone = false;
    // A stop that came as the unit was found placed takes no unit.
    while (probe_until(run, true, answers_to_place, gone) && platform_stop_signal() == 0) {
        program_unit(run, ++slot_unit);
        if (!probe_until(run, false, silences_to_remove, gone)) {
            break;
        }
        run.output.event({{"event", "removed"}, {"slot_unit", slot_unit}});
    }
    if (gone) {
        run.output.event({{"event", "gone"}});
    }
    return Exit::ok;
}

Exit station_command(Run &run) {
    const Options &options = run.options;
    if (const Exit prepared = prepare(run); run.output.finished()) {
        return prepared;
    }
    parallel::StationOptions settings;
    settings.view = options.json                 ? parallel::StationView::json
                    : platform_stdout_terminal() ? parallel::StationView::board
                                                 : parallel::StationView::lines;
    settings.colour = settings.view == parallel::StationView::board && !no_colour_asked();
    settings.report = options.report;
    settings.units = options.units;
    for (const auto &[serial, name] : options.slot_names) {
        settings.names[serial] = name;
    }
    settings.worker_args = [&](const core::BridgeEntry &bridge) {
        return to_arguments(slot_options(options, bridge));
    };
    if (!options.report.empty()) {
        nlohmann::json record{{"report", options.report}, {"names", nlohmann::json::object()}};
        for (const auto &[serial, name] : options.slot_names) {
            record["names"][serial] = name;
        }
        platform_set_variable(record_variable, record.dump());
    }
    Sink sink(run.output);
    const parallel::StationEnd end = parallel::run_station(settings, sink);
    // The units wrote their report lines as they ended.
    run.output.set_no_report();
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    std::size_t passed = 0;
    for (const nlohmann::json &unit : end.units) {
        rows.push_back(core::hub_row(unit));
        passed += unit.value("ok", false) ? 1U : 0U;
    }
    std::string message = "the station stopped after " +
                          core::plural(end.units.size(), "unit", "units") + ": " +
                          std::to_string(passed) + " passed, " +
                          std::to_string(end.units.size() - passed) + " did not";
    // Each report line that could not be written was told as it happened,
    // and its unit failed for it.
    Exit exit = Exit::ok;
    std::vector<std::string> told;
    for (const std::string &error : end.report_errors) {
        if (std::find(told.begin(), told.end(), error) == told.end()) {
            message += "; " + error;
            told.push_back(error);
        }
        exit = Exit::file;
    }
    run.outcome.command = "station";
    if (!options.json) {
        run.output.text(message);
    }
    return run.output.finish(exit, message, run.outcome, rows);
}

} // namespace shfw::cli
