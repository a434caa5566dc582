#include "app/cli/cli.h"

#include "app/cli/commands.h"
#include "app/cli/options.h"
#include "app/cli/output.h"
#include "app/cli/run.h"
#include "app/cli/trace.h"
#include "app/core/bridges.h"
#include "app/core/operations.h"
#include "app/parallel/devices.h"
#include "app/parallel/display.h"
#include "app/parallel/runner.h"
#include "console/terminal.h"
#include "platform/files.h"
#include "platform/signals.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <tuple>

namespace shfw::cli {

using core::Exit;

namespace {

// The output of the command under way, for a bridge library that ends the
// program on its own (a configuration it cannot use): the result event is
// then still the last line.
Output *running_output = nullptr;
const char *running_command = nullptr;
bool exit_handler_registered = false;

void finish_on_exit() {
    if (running_output != nullptr && running_output->json() && !running_output->finished()) {
        core::UnitRecord record;
        record.command = running_command;
        (void)running_output->finish(Exit::usage,
                                     "the bridge library ended the program before the command "
                                     "was done (its reason is on standard error)",
                                     record);
    }
}

struct RunningOutput {
    RunningOutput(Output &output, Command command) {
        running_output = &output;
        running_command = command_name(command);
        if (!exit_handler_registered) {
            exit_handler_registered = std::atexit(finish_on_exit) == 0;
        }
    }
    ~RunningOutput() { running_output = nullptr; }
    RunningOutput(const RunningOutput &) = delete;
    RunningOutput &operator=(const RunningOutput &) = delete;
};

// Arguments that could not be read: the message and the usage on standard
// error, and with --json the error and result events.
// The text with each line shown as the terminal may see it: a refusal quotes
// what it was given (arguments, variables, a settings file's keys and values).
std::string shown_lines(std::string_view text) {
    std::string lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines += shown(text.substr(start, end - start));
        if (end < text.size()) {
            lines += '\n';
        }
        start = end + 1;
    }
    return lines;
}

// A trace or a report named like the image, the read's target, standard
// output or each other would destroy the file or mix into it.
std::string output_clash(const Options &options) {
    const std::array<std::pair<const std::string *, const char *>, 2> outputs{
        {{&options.trace, "--trace"}, {&options.report, "--report"}}};
    for (const auto &[name, option] : outputs) {
        if (name->empty()) {
            continue;
        }
        const std::string named = std::string(option) + " " + *name;
        if (platform_is_stdout(*name)) {
            return named + " is where standard output goes; name another file";
        }
        if (!options.image.empty() && platform_same_file(*name, options.image)) {
            return named + " is the image file, which it would overwrite; name another file";
        }
        if (options.command == Command::read && options.file != "-" && !options.file.empty() &&
            platform_same_file(*name, options.file)) {
            return named + " is the file read writes; name another file";
        }
    }
    if (!options.trace.empty() && !options.report.empty() &&
        platform_same_file(options.trace, options.report)) {
        return "--trace and --report name the same file " + options.trace + "; name two files";
    }
    return {};
}

int refuse_arguments(const Parsed &parsed) {
    put(stderr, shown_lines(parsed.error));
    if (!parsed.json) {
        return parsed.exit_code;
    }
    Output output(true, false);
    core::UnitRecord record;
    if (parsed.command) {
        record.command = command_name(*parsed.command);
    }
    std::string message = parsed.error;
    if (message.rfind("shfw: ", 0) == 0) {
        message.erase(0, 6);
    }
    message.resize(std::min(message.size(), message.find('\n')));
    output.event({{"event", "error"}, {"message", message}});
    return core::code(output.finish(Exit::usage, message, record));
}

// Opens the one bridge chosen, reports it, and with a command that talks to
// the hub asks the loader who-am-I: the opening steps of every command.
} // namespace

Exit open_bridge_of(Run &run, const core::BridgeEntry &bridge) {
    run.record.index = bridge.index;
    run.record.serial = bridge.serial;
    run.record.product = bridge.product;
    run.output.set_bridge(bridge.index, bridge.has_info ? std::optional<std::string>(bridge.serial)
                                                        : std::nullopt);
    if (const Exit opened = run.session.open(bridge, run.bus); opened != Exit::ok) {
        return run.fail(opened, run.session.message());
    }
    run.link.attach();
    const bool spi = run.bus.spi;
    const bool clock_set = run.session.sets_clock();
    run.record.bus = spi ? "spi" : "i2c";
    if (clock_set) {
        run.record.clock_hz = run.bus.clock_hz();
    }
    nlohmann::ordered_json event{
        {"event", "bridge"},
        {"model", bridge.model},
        {"manufacturer", bridge.has_info ? nlohmann::ordered_json(bridge.manufacturer) : nullptr},
        {"product", bridge.has_info ? nlohmann::ordered_json(bridge.product) : nullptr},
        {"version", run.session.version()},
        {"bus", spi ? "spi" : "i2c"},
        {"clock_hz", clock_set ? nlohmann::ordered_json(run.bus.clock_hz()) : nullptr},
        {"clock_set", clock_set}};
    run.output.event(event);
    const std::string clock = clock_set ? std::to_string(run.bus.clock_hz()) + " Hz"
                                        : "the adapter's clock (this bridge does not set it: the " +
                                              std::to_string(run.bus.clock_hz()) +
                                              " Hz asked for are not applied)";
    run.output.text(
        "Bridge #" + std::to_string(bridge.index) + ": " + bridge.model + " " +
        (bridge.has_info ? bridge.serial + " (" + bridge.manufacturer + ", " + bridge.product + ")"
                         : std::string("(no device information)")) +
        ", version " + run.session.version() + "; " + core::bus_label(spi) + " at " + clock);
    return Exit::ok;
}

Exit identify_hub(Run &run) {
    const core::Identity identity = core::identify(run.link, run.bus);
    if (!identity.ok()) {
        return run.fail(identity.exit, identity.message);
    }
    run.record.whoami = identity.whoami;
    run.record.loader_version = identity.loader_version;
    run.output.event({{"event", "hub"},
                      {"whoami", identity.whoami},
                      {"loader_version", identity.loader_version}});
    run.output.text("Hub loader: who-am-I " + identity.whoami + ", version " +
                    identity.loader_version);
    // The hub is checked before the first frame of the command.
    for (const auto &[name, found, wanted] :
         {std::tuple{"who-am-I", &identity.whoami, &run.options.expect_whoami},
          std::tuple{"loader version", &identity.loader_version,
                     &run.options.expect_loader_version}}) {
        if (*wanted && **wanted != *found) {
            return run.fail(Exit::wrong_target,
                            std::string("wrong target or image: the hub's ") + name + " is " +
                                *found + ", but " + **wanted + " is expected (--expect-" +
                                (std::string(name) == "who-am-I" ? "whoami" : "loader-version") +
                                "); nothing was written");
        }
    }
    return Exit::ok;
}

namespace {

// The opening steps of every command that takes a bridge: it is opened and
// reported, and with a command that talks to the hub the loader answers
// who-am-I and is checked.
Exit open_hub(Run &run, const core::BridgeEntry &bridge) {
    if (const Exit opened = open_bridge_of(run, bridge); run.output.finished()) {
        return opened;
    }
    if (!command_info(run.options.command).needs_hub) {
        return Exit::ok;
    }
    return identify_hub(run);
}

// A worker's options: the command as given, pinned to its bridge, with
// --json; the read-back's file named after the bridge.
Options worker_options(const Options &options, const core::BridgeEntry &bridge,
                       const std::vector<core::BridgeEntry> &chosen) {
    Options worker = options;
    worker.device.reset();
    worker.worker = core::pin(bridge);
    worker.worker_parent = platform_process_id();
    worker.json = true;
    worker.quiet = true;
    // The parent has read the settings file for every worker.
    worker.config.clear();
    if (options.command == Command::read) {
        worker.file = parallel::file_name_for_bridge(options.file, bridge, chosen);
    }
    if (!options.trace.empty()) {
        worker.trace = parallel::file_name_for_bridge(options.trace, bridge, chosen);
    }
    return worker;
}

std::string hub_name_of(const core::BridgeEntry &bridge) {
    return parallel::hub_name(bridge);
}

// The summary table on standard output; in colour, each hub's row and the
// closing count green for a success and red for a failure, and the lines
// that say why a hub failed red.
void show_summary(const std::vector<parallel::HubRun> &hubs, bool colour) {
    const std::string table = parallel::summary_table(hubs);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < table.size();) {
        const std::size_t end = table.find('\n', start);
        lines.push_back(shown(table.substr(start, end - start)));
        start = end == std::string::npos ? table.size() : end + 1;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool last = i + 1 == lines.size();
        const bool hub_row = i >= 1 && i <= hubs.size();
        if (colour && i > 0) {
            const bool success = hub_row ? hubs[i - 1].ok()
                                 : last  ? parallel::all_succeeded(hubs)
                                         : false;
            lines[i] = coloured(lines[i], success);
        }
        put(stdout, lines[i] + "\n");
    }
}

// Runs the command on every chosen bridge at once, then shows the summary
// and ends with the one result, which carries each hub's outcome.
Exit run_several(Run &run, const std::vector<core::BridgeEntry> &chosen) {
    const Options &options = run.options;
    std::vector<parallel::Worker> workers(chosen.size());
    std::transform(chosen.begin(), chosen.end(), workers.begin(), [&](const auto &bridge) {
        return parallel::Worker{bridge, to_arguments(worker_options(options, bridge, chosen))};
    });
    parallel::RunOptions settings;
    settings.json = options.json;
    settings.progress = !options.json && !options.quiet && platform_progress_terminal();
    const core::Sinks sinks = record_sinks(options);
    settings.sinks = &sinks;
    settings.blank = run.record;
    if (run.identity && run.serials) {
        settings.identity_of = [&run](core::UnitRecord &record) { identity_taken_by(run, record); };
    }
    const parallel::Ran ran = parallel::run_workers(workers, settings, stdout, stderr);
    // The workers kept their hubs' records; what the parent could not keep
    // is its own failure.
    run.output.set_no_report();
    std::vector<core::HubRow> rows(ran.hubs.size());
    std::transform(ran.hubs.begin(), ran.hubs.end(), rows.begin(),
                   [](const parallel::HubRun &hub) { return core::hub_row(hub.record); });
    if (!options.json) {
        show_summary(ran.hubs, !no_colour_asked() && platform_stdout_colour());
    }
    const auto succeeded = static_cast<std::size_t>(std::count_if(
        ran.hubs.begin(), ran.hubs.end(), [](const parallel::HubRun &hub) { return hub.ok(); }));
    std::string message =
        std::to_string(succeeded) + " of " + std::to_string(ran.hubs.size()) + " hubs succeeded";
    Exit exit = parallel::all_succeeded(ran.hubs) ? Exit::ok : Exit::some_failed;
    for (const std::string &error : ran.report_errors) {
        run.output.error(error);
        message += "; " + error;
        if (exit == Exit::ok) {
            exit = Exit::file;
        }
    }
    if (const int signal = platform_stop_signal(); signal != 0 && exit != Exit::ok) {
        exit = core::interrupted_by(signal);
        message = std::string("interrupted by ") + platform_signal_name(signal) + ": " + message;
        if (!options.json) {
            put(stderr, shown("shfw: " + message) + "\n");
        }
    }
    core::UnitRecord record = run.record;
    for (const parallel::HubRun &hub : ran.hubs) {
        record.retries += hub.record.retries;
    }
    record.hubs = rows;
    return run.output.finish(exit, message, record);
}

// On several bridges, each bridge's own files (its read-back, its trace)
// against the report and the trace: one clash refuses the whole run before
// anything is opened or created, instead of one worker alone.
std::string clash_of_several(const Options &options) {
    if (!options.device || !core::names_several(*options.device) || options.worker) {
        return {};
    }
    const core::Choice choice = core::choose_bridges(core::list_bridges(), options.device);
    if (choice.exit != Exit::ok || choice.bridges.size() < 2) {
        return {};
    }
    for (const core::BridgeEntry &bridge : choice.bridges) {
        if (const std::string clash = output_clash(worker_options(options, bridge, choice.bridges));
            !clash.empty()) {
            return hub_name_of(bridge) + ": " + clash;
        }
    }
    return {};
}

Exit execute(Run &run) {
    const Options &options = run.options;
    const CommandInfo &info = command_info(options.command);
    if (const std::string clash = info.several ? clash_of_several(options) : std::string();
        !clash.empty()) {
        run.output.set_no_report();
        return run.fail(Exit::usage, clash);
    }
    if (std::string error; !record_sinks(options).check(error)) {
        run.output.set_no_report();
        return run.fail(Exit::file, error);
    }
    if (!info.needs_bridge) {
        return info.run(run);
    }
    // The image is read and checked, or a dry run shown, before any bridge
    // is listed or opened.
    if (const Exit prepared = prepare(run); run.output.finished()) {
        return prepared;
    }
    const std::vector<core::BridgeEntry> attached = core::list_bridges();
    const core::Choice choice = options.worker ? core::find_pinned(attached, *options.worker)
                                               : core::choose_bridges(attached, options.device);
    if (choice.exit != Exit::ok) {
        if (options.worker) {
            // The parent knows which bridge this was.
            run.record.index = options.worker->index;
            run.record.serial = options.worker->serial.value_or("");
        }
        return run.fail(choice.exit, choice.message);
    }
    run.several = choice.bridges.size() > 1;
    if (run.several && !info.several) {
        std::string several;
        for (const CommandInfo *command : shown_commands()) {
            if (command->several) {
                several += (several.empty() ? "" : ", ") + std::string(command->name);
            }
        }
        return run.fail(Exit::usage, "--device " + options.device.value_or("") + ": " + info.name +
                                         " runs on one bridge at a time; " + several +
                                         " run on several");
    }
    if (run.several && options.command == Command::read && options.file == "-") {
        // Several hubs' areas cannot share one standard output.
        return run.fail(Exit::usage, "--device " + options.device.value_or("") +
                                         ": read - writes one hub's area to standard output; "
                                         "name a FILE to read several (each hub's goes to "
                                         "FILE-SERIAL)");
    }
    if (run.several) {
        return run_several(run, choice.bridges);
    }
    if (options.command == Command::read) {
        if (const Exit checked = check_read_target(run); run.output.finished()) {
            return checked;
        }
    }
    if (const Exit opened = open_hub(run, choice.bridges.front()); run.output.finished()) {
        return opened;
    }
    return info.run(run);
}

// `config` shows the report, the store and the trace in force
// (parsed.settings) and touches none of them: it programs nothing to record.
// `records` reads the store and keeps no record of its own.
void keep_no_record_of_its_own(Options &options) {
    if (options.command == Command::config) {
        options.report.clear();
        options.trace.clear();
        options.records.clear();
    }
    if (options.command == Command::records) {
        options.report.clear();
    }
}

} // namespace

// Where the settings beneath the command line came from, said before the
// command does anything: a line on standard error, a `settings` event with
// --json. A shfw.toml in the working folder that is not read is said too.
void announce_settings(Output &output, const Parsed &parsed, const Options &options) {
    if (options.worker || options.command == Command::config) {
        return; // a worker's parent said it; config shows every setting
    }
    const bool local_unread = parsed.settings_file.empty() && options.config.empty() &&
                              platform_path_kind("shfw.toml") != PathKind::missing;
    if (parsed.from_file.empty() && parsed.from_environment.empty() &&
        parsed.settings_file.empty() && !local_unread) {
        return;
    }
    const auto list = [](const std::vector<std::string> &names) {
        std::string text;
        for (const std::string &name : names) {
            text += (text.empty() ? "" : ", ") + name;
        }
        return text.empty() ? std::string("nothing") : text;
    };
    std::string line;
    if (!parsed.settings_file.empty()) {
        line = "settings from " + parsed.settings_file + " (SHA-256 " + parsed.settings_sha256 +
               (parsed.settings_locked ? ", locked" : "") + "): " + list(parsed.from_file);
    }
    if (!parsed.from_environment.empty()) {
        line += (line.empty() ? "settings " : "; ") + std::string("from the environment: ") +
                list(parsed.from_environment);
    }
    if (local_unread) {
        line += (line.empty() ? "" : "; ") +
                std::string("shfw.toml here is not read unless --config shfw.toml names it");
    }
    output.note(line);
    nlohmann::ordered_json event{
        {"event", "settings"},
        {"file", parsed.settings_file.empty() ? nlohmann::ordered_json()
                                              : nlohmann::ordered_json(options.settings_used)},
        {"sha256", parsed.settings_sha256.empty() ? nlohmann::ordered_json()
                                                  : nlohmann::ordered_json(parsed.settings_sha256)},
        {"locked", parsed.settings_locked},
        {"from_file", parsed.from_file},
        {"from_environment", parsed.from_environment},
        {"unread", local_unread ? nlohmann::ordered_json("shfw.toml") : nlohmann::ordered_json()}};
    output.event(event);
}

int cli_main(int argc, const char *const *argv) {
    const Parsed parsed = parse_arguments(argc, argv);
    if (!parsed.options) {
        if (!parsed.out.empty()) {
            put(stdout, parsed.out);
            return with_standard_output(parsed.exit_code);
        }
        return refuse_arguments(parsed);
    }
    Options options = *parsed.options;
    // One identifier a run, and the settings file read as a path that stays
    // true wherever the record is read, with its bytes' digest: a worker has
    // its parent's.
    if (options.run_id.empty()) {
        options.run_id = core::new_run_id();
    }
    if (options.settings_used.empty() && !parsed.settings_file.empty()) {
        std::error_code failed;
        const std::filesystem::path absolute =
            std::filesystem::absolute(parsed.settings_file, failed);
        options.settings_used =
            failed ? parsed.settings_file : absolute.lexically_normal().string();
        options.settings_used_sha256 = parsed.settings_sha256;
    }
    keep_no_record_of_its_own(options);
    platform_catch_stop_signals();
    if (options.worker_parent) {
        platform_stop_with_parent(*options.worker_parent);
    }
    // Verbose lines on standard error take the progress line's place.
    Output output(options.json, !options.quiet && !options.json && options.verbose == 0 &&
                                    platform_progress_terminal());
    output.set_verbose(options.verbose);
    if (options.command == Command::station_slot) {
        output.set_unit_wording();
    }
    if (!options.json && !no_colour_asked()) {
        output.set_colour(platform_stdout_colour(), platform_progress_terminal());
    }
    announce_settings(output, parsed, options);
    if (const std::string clash = output_clash(options); !clash.empty()) {
        core::UnitRecord record;
        record.command = command_name(options.command);
        output.error(clash);
        return core::code(output.finish(Exit::usage, clash, record));
    }
    CallLog calls;
    std::string trace_error;
    if (!calls.start(options.trace, options.verbose >= 2, trace_error, options.trace_append)) {
        core::UnitRecord record;
        record.command = command_name(options.command);
        output.error(trace_error);
        return core::code(output.finish(Exit::file, trace_error, record));
    }
    // A station's slot worker keeps records of the units it programs alone:
    // a bridge it could not take, or an image it could not read, is its
    // station's news (a slot busy or in error), not a unit's record.
    if (options.command != Command::station_slot) {
        output.keep_in(record_sinks(options));
    }
    if (!options.trace.empty()) {
        output.set_trace_check([&calls] { return calls.check(); });
    }
    if (options.command == Command::read && options.file == "-") {
        output.set_text_to_stderr();
    }
    const RunningOutput running(output, options.command);
    try {
        Run run(options, output);
        run.settings = parsed.settings;
        run.settings_file = parsed.settings_file;
        run.settings_locked = parsed.settings_locked;
        return with_standard_output(core::code(execute(run)));
    } catch (const std::exception &error) {
        core::UnitRecord record;
        record.command = command_name(options.command);
        const std::string message = std::string("internal error: ") + error.what();
        output.error(message);
        return core::code(output.finish(Exit::failed, message, record));
    }
}

} // namespace shfw::cli
