// station: every bridge of the fixture a slot, each unit placed on one
// programmed once (expectations, write with verify, the command after it),
// recorded, and waited for to be taken off; and station-slot, the worker
// that does it on one bridge.
#include "app/cli/run.h"

#include "app/parallel/station.h"
#include "app/station/operations.h"
#include "console/files.h"
#include "console/platform.h"
#include "console/signals.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace shfw::cli {

using station::Exit;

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

// Probes until `want` answers (placed) or silences (taken off) in a row;
// false when the bridge went away or a stop came first.
bool probe_until(Run &run, bool placed, int want, bool &gone) {
    int seen = 0;
    for (;;) {
        if (platform_stop_signal() != 0) {
            return false;
        }
        const station::Presence presence = station::probe_hub(run.link, probe_wait_ms);
        if (presence == station::Presence::bridge_gone) {
            gone = true;
            return false;
        }
        seen = (presence == station::Presence::answers) == placed ? seen + 1 : 0;
        if (seen >= want) {
            return true;
        }
        std::this_thread::sleep_for(probe_interval);
    }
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

// A slot's worker: the station's options, pinned to its bridge, with --json.
Options slot_options(const Options &options, const station::BridgeEntry &bridge) {
    Options worker = options;
    worker.command = Command::station_slot;
    worker.device.reset();
    worker.worker = station::pin(bridge);
    worker.worker_parent = platform_process_id();
    worker.json = true;
    worker.quiet = true;
    worker.report.clear(); // the station writes each unit's line
    worker.units.reset();
    worker.slot_names.clear();
    return worker;
}

} // namespace

Exit station_slot(Run &run) {
    std::size_t slot_unit = 0;
    bool gone = false;
    while (probe_until(run, true, answers_to_place, gone)) {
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
    settings.worker_args = [&](const station::BridgeEntry &bridge) {
        return to_arguments(slot_options(options, bridge));
    };
    Sink sink(run.output);
    const parallel::StationEnd end = parallel::run_station(settings, sink);
    // The units wrote their report lines as they ended.
    run.output.set_no_report();
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    std::size_t passed = 0;
    for (const nlohmann::json &unit : end.units) {
        rows.push_back(station::hub_row(unit));
        passed += unit.value("ok", false) ? 1U : 0U;
    }
    std::string message = "the station stopped after " +
                          station::plural(end.units.size(), "unit", "units") + ": " +
                          std::to_string(passed) + " passed, " +
                          std::to_string(end.units.size() - passed) + " did not";
    Exit exit = Exit::ok;
    for (const std::string &error : end.report_errors) {
        run.output.error(error);
        message += "; " + error;
        exit = Exit::file;
    }
    run.outcome.command = "station";
    if (!options.json) {
        run.output.text(message);
    }
    return run.output.finish(exit, message, run.outcome, rows);
}

} // namespace shfw::cli
