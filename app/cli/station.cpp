// station: every bridge of the fixture that the device setting names is a
// slot, each unit placed on one programmed once (expectations, write with
// verify, the command after it), recorded, and waited for to be taken off;
// and station-slot, the worker that does it on one bridge.
#include "app/cli/run.h"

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
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace shfw::cli {

using core::Exit;

namespace {

// A loader that is there answers who-am-I at once: a probe waits this long
// for the IRQ line on SPI, far less than an exchange's seconds.
constexpr std::int64_t probe_wait_ms = 50;
// How long a slot's job waits for the IRQ line: a loader of this class
// programs a block in some 20 ms and erases a sector in under 100 ms, and an
// operator takes longer than this to swap a unit (see HubLink::end_on_absence).
constexpr std::int64_t station_irq_wait_ms = 250;
// How often an empty slot is probed, and a finished unit probed for its
// removal.
constexpr auto probe_interval = std::chrono::milliseconds(50);
// Contacts bounce: a unit counts as placed when it has answered this many
// times in a row, and as taken off when it has stopped answering as often.
constexpr int answers_to_place = 2;
constexpr int silences_to_remove = 2;
// How long a slot's worker waits for the station's answer at a time before
// it looks for a stop again.
constexpr int grant_wait_ms = 100;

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
        std::string bytes(limit + 1, '\0');
        const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), in);
        const bool read = std::ferror(in) == 0;
        (void)std::fclose(in);
        if (!read) {
            error = image + ": cannot read " + what;
            return false;
        }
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

} // namespace

Exit station_slot(Run &run) {
    run.link.end_on_absence(probe_wait_ms, station_irq_wait_ms);
    std::size_t slot_unit = run.options.slot_units;
    ParentInput input;
    bool gone = false;
    // A unit its slot has recorded already is never programmed again: it
    // must be taken off first.
    bool ready = true;
    if (run.options.unit_recorded) {
        ready = probe_until(run, false, silences_to_remove, gone);
        if (ready) {
            run.output.event(core::removed_event(slot_unit));
        }
    }
    // A stop that came as the unit was found placed takes no unit.
    while (ready && probe_until(run, true, answers_to_place, gone) && platform_stop_signal() == 0) {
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
        if (!run.link.take_absence() && !probe_until(run, false, silences_to_remove, gone)) {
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
    settings.about = {{"run", run.record.run},
                      {"station", run.record.station.empty()
                                      ? nlohmann::ordered_json()
                                      : nlohmann::ordered_json(run.record.station)},
                      {"image", options.image},
                      {"sha256", run.record.sha256},
                      {"settings_file", options.settings_used.empty()
                                            ? nlohmann::ordered_json()
                                            : nlohmann::ordered_json(options.settings_used)}};
    Sink sink(run.output);
    const parallel::StationEnd end = parallel::run_station(settings, sink);
    // The units' records were kept as they ended.
    run.output.set_no_report();
    return station_end(run, end);
}

} // namespace shfw::cli
