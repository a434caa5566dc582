// station: every bridge of the fixture that the device setting names is a
// slot, each unit placed on one programmed once (expectations, write with
// verify, the command after it), recorded, and waited for to be taken off;
// and station-slot, the worker that does it on one bridge.
#include "app/cli/run.h"
#include "app/cli/web.h"

#include "app/core/events.h"
#include "app/core/operations.h"
#include "app/parallel/devices.h"
#include "app/parallel/station.h"
#include "console/terminal.h"
#include "platform/files.h"
#include "platform/lines.h"
#include "platform/process.h"
#include "platform/signals.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace shfw::cli {

using core::Exit;

namespace {

// A loader that is there answers who-am-I at once: a probe waits this long
// for the IRQ line on SPI once a hub has taken the command in, far less than
// an exchange's seconds (an empty slot, whose MISO reads high, is told at
// once: see core::probe_hub).
constexpr std::int64_t probe_wait_ms = 50;
// How long a job's command that nothing on SPI took in waits for the IRQ
// line before the unit counts as taken off (see HubLink::end_on_absence).
constexpr std::int64_t absent_wait_ms = 50;
// How long a slot's job waits for the IRQ line: a loader of this class
// programs a block in some 20 ms and erases a sector in under 100 ms, and an
// operator takes longer than this to swap a unit (see HubLink::end_on_absence).
constexpr std::int64_t station_irq_wait_ms = 250;
// The time from the end of one probe of a slot to the start of the next: a
// unit placed is found within this and a probe of its placing.
constexpr auto probe_interval = std::chrono::milliseconds(5);
// Contacts bounce: a unit counts as placed once it has answered without a
// break for this long, and as taken off once it has been silent as long as
// the second. A matter of time, whatever the probe interval: a contact
// shorter than settle_placed is never a unit placed.
constexpr auto settle_placed = std::chrono::milliseconds(40);
constexpr auto settle_removed = std::chrono::milliseconds(50);
// How long a slot's worker waits for the station's answer at a time before
// it looks for a stop again.
constexpr int grant_wait_ms = 100;

// Probes until the slot has answered (placed) or been silent (taken off)
// without a break for `settle`: from the end of the first probe that found
// it so to the start of the last, so that neither probe's own time, nor a
// wait of this process's between its clock and the bus, lengthens what was
// seen. False when the bridge went away or a stop came first.
bool probe_until(Run &run, bool placed, std::chrono::milliseconds settle, bool &gone) {
    using std::chrono::steady_clock;
    // When the probes began to find the slot so (`settling`); a plain
    // time and a flag rather than an optional, which g++ -O3 takes for
    // maybe unset.
    steady_clock::time_point since{};
    bool settling = false;
    for (;;) {
        if (platform_stop_signal() != 0) {
            return false;
        }
        const steady_clock::time_point at = steady_clock::now();
        const core::Presence presence = core::probe_hub(run.link, probe_wait_ms);
        if (presence == core::Presence::bridge_gone) {
            gone = true;
            return false;
        }
        const steady_clock::time_point done = steady_clock::now();
        steady_clock::time_point next = done + probe_interval;
        if ((presence == core::Presence::answers) == placed) {
            if (settling && at - since >= settle) {
                return true;
            }
            if (!settling) {
                since = done;
                settling = true;
            }
            // The probe that settles it starts as soon as it can: one between
            // that would still be under way then (a probe takes about as long
            // as this one did) is left out.
            const steady_clock::time_point due = since + settle;
            if (next + (done - at) > due) {
                next = due;
            }
        } else {
            settling = false;
        }
        std::this_thread::sleep_until(next);
    }
}

// The station's number of the unit found placed as the slot's
// `slot_unit`-th, or none when the station takes no more units, stops or
// goes away first.
std::optional<core::UnitGrant> wait_for_grant(ParentInput &input, std::size_t slot_unit) {
    while (platform_stop_signal() == 0) {
        if (const auto line = input.line(grant_wait_ms)) {
            if (auto grant = core::decode_grant(*line); grant && grant->slot_unit == slot_unit) {
                return grant;
            }
            continue;
        }
        if (input.ended()) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// One unit's job: the loader asked and checked, then the write with its
// verify and the command after it; its record is kept, then its result
// printed, as it ends.
void program_unit(Run &run, const core::UnitGrant &grant) {
    run.next_unit();
    run.record.slot = run.options.slot;
    run.record.unit = grant.unit;
    run.record.slot_unit = grant.slot_unit;
    run.record.unit_code = grant.code;
    if (identify_hub(run) == Exit::ok && !run.output.finished()) {
        (void)write_or_verify(run);
    }
}

// The image file as the station read it, in a folder of its own: every
// slot's worker programs its units from these bytes, whatever happens to
// the file the station was given.
class ImageCopy {
public:
    ImageCopy() = default;
    ~ImageCopy() {
        if (!folder_.empty()) {
            platform_remove_folder(folder_);
        }
    }
    ImageCopy(const ImageCopy &) = delete;
    ImageCopy &operator=(const ImageCopy &) = delete;

    // Copies `image` (at most `limit` bytes; `what` it is, for messages:
    // "the image file"); false with the reason.
    bool take(const std::string &image, std::size_t limit, std::string &error,
              const std::string &what = "the image file") {
        std::FILE *in = platform_open_regular(image.c_str());
        if (in == nullptr) {
            error = image + ": cannot read " + what + " (it is missing, or not a regular file)";
            return false;
        }
        // Read a piece at a time: a buffer of the largest size, zeroed up
        // front, cost the station's start some milliseconds.
        std::string bytes;
        std::array<char, 65536> piece{};
        std::size_t read_now = 0;
        do {
            read_now = std::fread(piece.data(), 1, piece.size(), in);
            bytes.append(piece.data(), read_now);
        } while (read_now == piece.size() && bytes.size() <= limit);
        const bool read = std::ferror(in) == 0;
        (void)std::fclose(in);
        if (!read) {
            error = image + ": cannot read " + what;
            return false;
        }
        const std::size_t got = bytes.size();
        if (got > limit) {
            error = image + ": " + what + " is larger than " +
                    std::to_string(limit / (std::size_t{1024} * 1024)) + " MiB";
            return false;
        }
        if (!platform_make_private_folder(folder_, error)) {
            return false;
        }
        path_ = (std::filesystem::path(folder_) / std::filesystem::path(image).filename()).string();
        std::FILE *out = platform_create_regular(path_.c_str());
        const bool written = out != nullptr && std::fwrite(bytes.data(), 1, got, out) == got;
        if (out == nullptr || std::fclose(out) != 0 || !written) {
            error = "cannot copy the image file " + image + " into " + folder_;
            return false;
        }
        return true;
    }

    const std::string &path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
};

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
    unsigned columns() const override { return platform_stdout_columns(); }
    void board(const std::string &text) override {
        // The cursor goes back over the rows drawn before (each cut to the
        // terminal's width, so that a row is one line of the screen).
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
// its slot's name, count of units and trace, and the station's copies of the
// image and the unit-data list.
Options slot_options(const Options &options, const parallel::SlotStart &slot,
                     const std::string &image_copy, const std::string &sha256,
                     const std::string &list_copy) {
    Options worker = options;
    worker.command = Command::station_slot;
    worker.device.reset();
    worker.worker = core::pin(slot.bridge);
    worker.worker_parent = platform_process_id();
    worker.json = true;
    worker.quiet = true;
    worker.config.clear(); // the station has read the settings file for every worker
    worker.units.reset();
    worker.slot_names.clear();
    worker.stop_after_failures = Options{}.stop_after_failures;
    worker.no_report = false;
    worker.http.reset(); // the station's own dashboard
    worker.http_token.clear();
    worker.trace = slot.trace;
    worker.trace_append = slot.trace_again;
    worker.slot = slot.name;
    worker.slot_units = slot.slot_units;
    worker.unit_recorded = slot.unit_recorded;
    worker.image_from = image_copy;
    worker.image_sha256 = sha256;
    worker.unit_data_from = list_copy;
    // The station reads the scanner; a worker is given each unit's code.
    worker.scan = false;
    worker.scan_from.clear();
    return worker;
}

// The record a unit gets whose worker ended without one: a write's, as the
// workers make theirs.
core::UnitRecord unit_blank(const Run &run) {
    core::UnitRecord blank = run.record;
    const Options &options = run.options;
    blank.command = "write";
    blank.erase = options.erase_first;
    blank.diff = options.diff;
    blank.keep_unwritten = options.keep_unwritten;
    blank.after = after_name(options.after);
    return blank;
}

// The station's last words: how many units, and why it stopped when it did
// of itself.
Exit station_end(Run &run, const parallel::StationEnd &end) {
    core::UnitRecord record = run.record;
    record.hubs.emplace();
    std::size_t passed = 0;
    for (const core::UnitRecord &unit : end.units) {
        record.hubs->push_back(core::hub_row(unit));
        passed += unit.ok() ? 1U : 0U;
    }
    std::string message = "the station stopped after " +
                          core::plural(end.units.size(), "unit", "units") + ": " +
                          std::to_string(passed) + " passed, " +
                          std::to_string(end.units.size() - passed) + " did not";
    Exit exit = Exit::ok;
    // Each record that could not be kept was told at once, and its unit
    // failed for it.
    std::vector<std::string> told;
    for (const std::string &error : end.report_errors) {
        if (std::find(told.begin(), told.end(), error) == told.end()) {
            message += "; " + error;
            told.push_back(error);
        }
        exit = Exit::file;
    }
    if (exit == Exit::ok && end.closed == parallel::Closed::failures) {
        exit = Exit::line_stopped;
        message += "; " + std::to_string(run.options.stop_after_failures) +
                   " units in a row failed (--stop-after-failures), the last: ";
        for (std::size_t i = 0; i < end.last_failures.size(); ++i) {
            message += (i > 0 ? "; " : "") + end.last_failures[i];
        }
    }
    if (end.closed == parallel::Closed::exhausted) {
        message +=
            "; it closed: the pool " + run.identity->serial.pool + " has no serial left (" +
            (run.identity->list
                 ? "every unit of the list " + run.identity->list->file + " has had its serial"
                 : "its next number does not fit " + run.identity->serial.place->format.name) +
            ")";
    }
    if (const int signal = platform_stop_signal(); signal != 0 && exit == Exit::ok) {
        exit = core::interrupted_by(signal);
    }
    record.command = "station";
    if (!run.options.json) {
        run.output.text(message);
    }
    return run.output.finish(exit, message, record);
}

// What the dashboard gets of the station: every event, and the units'
// records for its search when it has no record store (the station's own
// units, kept in memory).
class DashboardTap : public parallel::StationTap {
public:
    DashboardTap(web::WebServer &server, web::UnitLog *log) : server_(server), log_(log) {}
    void event(const nlohmann::ordered_json &event) override {
        server_.event(event);
        if (log_ != nullptr && event.value("event", "") == "unit") {
            nlohmann::ordered_json record = event;
            record.erase("event");
            log_->add(std::move(record));
        }
    }

private:
    web::WebServer &server_;
    web::UnitLog *log_;
};

// The dashboard the station serves with --http (none without it); the
// run's exit when it cannot be started.
std::optional<Exit> dashboard(Run &run, parallel::StationControl &control, web::UnitLog &log,
                              std::unique_ptr<web::WebServer> &server) {
    const Options &options = run.options;
    if (!options.http) {
        if (!options.http_token.empty()) {
            return run.fail(Exit::usage,
                            "--http-token guards the dashboard's controls: give --http too");
        }
        return std::nullopt;
    }
    web::WebOptions web;
    std::string error;
    (void)parse_http_address(*options.http, web.host, web.port, error);
    web.token_file = options.http_token;
    web.control = &control;
    // The records come from the record store when the station keeps them
    // there (its earlier runs' too), else from its own units of this run.
    if (const auto url = records::parse_store_url(options.records, error);
        !options.records.empty() && url) {
        web.search = store_search(*url, run.record.station);
    } else {
        web.search = [&log](const web::RecordQuery &query) { return log.search(query); };
    }
    error.clear();
    web.notice = [&control](const std::string &line) { control.tell(line); };
    server = start_dashboard(web, error);
    if (!server) {
        return run.fail(Exit::usage, error);
    }
    return std::nullopt;
}

} // namespace

Exit station_slot(Run &run) {
    run.output.keep_in(record_sinks(run.options));
    run.link.end_on_absence(absent_wait_ms, station_irq_wait_ms);
    std::size_t slot_unit = run.options.slot_units;
    ParentInput input;
    bool gone = false;
    // A unit its slot has recorded already is never programmed again: it
    // must be taken off first.
    bool ready = true;
    if (run.options.unit_recorded) {
        ready = probe_until(run, false, settle_removed, gone);
        if (ready) {
            run.output.event(core::removed_event(slot_unit));
        }
    }
    // A stop that came as the unit was found placed takes no unit.
    while (ready && probe_until(run, true, settle_placed, gone) && platform_stop_signal() == 0) {
        run.output.event(core::placed_event(++slot_unit));
        const auto grant = wait_for_grant(input, slot_unit);
        if (!grant) {
            break;
        }
        (void)run.link.take_absence();
        program_unit(run, *grant);
        // A unit that stopped answering in its job was taken off: the job
        // ended at once (no retry went to the next unit placed), and the
        // slot is empty now.
        if (!run.link.take_absence() && !probe_until(run, false, settle_removed, gone)) {
            break;
        }
        run.output.event(core::removed_event(slot_unit));
    }
    if (gone) {
        run.output.event(core::gone_event());
    }
    return Exit::ok;
}

namespace {

// The station's settings of its options: how it shows itself, when it
// stops, its bridges and their slots' names.
parallel::StationOptions station_settings(const Options &options) {
    parallel::StationOptions settings;
    settings.view = options.json                 ? parallel::StationView::json
                    : platform_stdout_terminal() ? parallel::StationView::board
                                                 : parallel::StationView::lines;
    settings.colour = settings.view == parallel::StationView::board && !no_colour_asked();
    settings.units = options.units;
    settings.stop_after_failures = options.stop_after_failures;
    settings.device = options.device;
    for (const auto &[serial, name] : options.slot_names) {
        settings.names[serial] = name;
    }
    settings.trace = options.trace;
    return settings;
}

// With serials: the pool asked before each unit is granted, and the serial
// of a unit whose worker ended before it said which it took.
void give_serials(Run &run, parallel::StationOptions &settings) {
    if (!run.identity || !run.serials) {
        return;
    }
    settings.serials_left = [&run](std::uint64_t most, std::string &error) {
        return run.serials->left(pool_of(run), most, error);
    };
    settings.identity_of = [&run](core::UnitRecord &record) { identity_taken_by(run, record); };
}

// What the station's first event says of it: its run, its name, the image
// and the settings file.
nlohmann::ordered_json station_about(const Run &run) {
    const auto text_or_null = [](const std::string &text) {
        return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
    };
    return {{"run", run.record.run},
            {"station", text_or_null(run.record.station)},
            {"image", run.options.image},
            {"sha256", run.record.sha256},
            {"settings_file", text_or_null(run.options.settings_used)}};
}

} // namespace

Exit station_command(Run &run) {
    const Options &options = run.options;
    if (!record_sinks(options).any_keeping() && !options.no_report) {
        return run.fail(Exit::usage,
                        "station: the units' records would go nowhere: name a report with "
                        "--report FILE (or `report` in the settings file) or a record store with "
                        "--records URL, or give --no-report to program units without records");
    }
    if (options.device) {
        // The bridges a device setting names, by the rules of a many-hub run.
        const core::Choice choice = core::choose_bridges(core::list_bridges(), options.device);
        if (choice.exit != Exit::ok) {
            return run.fail(choice.exit, choice.message);
        }
    }
    ImageCopy image;
    if (std::string error; !image.take(options.image, image_file_max_size, error)) {
        run.record.image = options.image;
        return run.fail(Exit::file, error);
    }
    run.image_file = image.path();
    // The unit-data list too: every worker reads the rows the station read.
    ImageCopy list;
    if (std::string error;
        !options.unit_data.empty() &&
        !list.take(options.unit_data, identity::max_list_file_bytes, error, "the unit-data list")) {
        run.record.image = options.image;
        return run.fail(Exit::file, error);
    }
    run.list_file = list.path();
    if (const Exit prepared = prepare(run); run.output.finished()) {
        return prepared;
    }
    LineFeed scanner;
    const bool scanning = options.scan || !options.scan_from.empty();
    if (std::string error;
        scanning && !scanner.open(options.scan_from.empty() ? "-" : options.scan_from, error)) {
        return run.fail(Exit::file, "--scan-from " + error);
    }
    parallel::StationOptions settings = station_settings(options);
    const std::string sha256 = run.record.sha256;
    settings.worker_args = [&](const parallel::SlotStart &slot) {
        return to_arguments(slot_options(options, slot, image.path(), sha256, list.path()));
    };
    if (scanning) {
        settings.scanned = [&scanner] { return scanner.lines(); };
        settings.scan_ended = [&scanner] { return scanner.ended(); };
    }
    give_serials(run, settings);
    const core::Sinks sinks = record_sinks(options);
    settings.sinks = &sinks;
    settings.blank = unit_blank(run);
    settings.number_unit = unit_numbers(options, run.record.station);
    settings.about = station_about(run);
    parallel::StationControl control;
    web::UnitLog log;
    std::unique_ptr<web::WebServer> server;
    if (const std::optional<Exit> failed = dashboard(run, control, log, server)) {
        return *failed;
    }
    std::optional<DashboardTap> tap;
    if (server) {
        tap.emplace(*server, options.records.empty() ? &log : nullptr);
        settings.tap = &*tap;
        settings.control = &control;
        settings.about["dashboard"] = server->url();
        if (!options.json) {
            run.output.text("station: the dashboard is at " + server->url() +
                            (options.http_token.empty() ? " (read-only)" : ""));
        }
    }
    Sink sink(run.output);
    const parallel::StationEnd end = parallel::run_station(settings, sink);
    // The units' records were kept as they ended.
    run.output.set_no_report();
    return station_end(run, end);
}

} // namespace shfw::cli
