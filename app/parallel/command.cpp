/*
 * Settles the report path and the choice of bridges before a command runs, and hands the work to
 * one worker per bridge when several are chosen. settle first proves that the report can be
 * opened, then returns early unless the device text names several bridges. Otherwise it matches
 * the text against the attached bridges: a single match is written back into options for the
 * caller to run alone, several become argument lists for run_workers. Every refusal comes before
 * the first worker starts, so a refused run leaves nothing half done.
 */
#include "app/parallel/command.h"

#include "app/cli/bridges.h"
#include "app/parallel/devices.h"
#include "app/parallel/json_line.h"
#include "app/parallel/report.h"
#include "app/parallel/runner.h"
#include "console/platform.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace shfw::parallel {

namespace {

// The statuses of a refusal: 2 for a malformed list or an unsuitable command, 3 when the list
// matches no attached bridge, 5 when the report cannot be opened.
constexpr int exit_arguments = 2;
constexpr int exit_bridge = 3;
constexpr int exit_file = 5;

// A command added here also needs a case in worker_args if it takes operands, since the switch
// there adds nothing for commands it does not name, as with info.
bool runs_in_parallel(cli::Command command) {
    return command == cli::Command::write || command == cli::Command::verify ||
           command == cli::Command::read || command == cli::Command::info;
}

// A failure before anything started: the error event and result with
// --json, the message on standard error without.
int refuse(const cli::Options &options, int exit_code, const std::string &message) {
    if (options.json) {
        const nlohmann::json error{{"event", "error"}, {"message", message}};
        // The result follows the error so that a reader waiting for a result event gets one
        // although no worker ran; it carries the same status the process is given.
        const nlohmann::json result{{"event", "result"},
                                    {"ok", false},
                                    {"exit", exit_code},
                                    {"command", cli::command_name(options.command)},
                                    {"message", message}};
        for (const nlohmann::json &line : {error, result}) {
            (void)std::puts(json_line(line).c_str());
        }
        (void)std::fflush(stdout);
    } else {
        (void)std::fprintf(stderr, "shfw: %s\n", message.c_str());
    }
    return exit_code;
}

// The worker's arguments: the command as given, on the one bridge, with
// --json; the read-back's file named after the bridge.
std::vector<std::string> worker_args(const cli::Options &options, const Bridge &bridge) {
    // The options common to the commands come before the command name, its own operands after it.
    // The serial shares one argument with --device=, and a bridge without a serial is named by its
    // index, as in --device=2.
    std::vector<std::string> args{
        "--bus",
        options.spi ? "spi" : "i2c",
        "--i2c-clock",
        std::to_string(options.i2c_clock_hz),
        "--spi-clock",
        std::to_string(options.spi_clock_hz),
        "--retries",
        std::to_string(options.retries),
        "--device=" + (bridge.serial.empty() ? std::to_string(bridge.index) : bridge.serial),
        "--json",
        cli::command_name(options.command)};
    switch (options.command) {
    case cli::Command::write:
    case cli::Command::verify:
        args.push_back(options.image);
        // Passed on only when one was given; without it the worker gets no --format and the choice
        // is left to it.
        if (options.format) {
            args.insert(args.end(), {"--format", image_format_name(*options.format)});
        }
        args.insert(args.end(), {"--base", std::to_string(options.base)});
        if (options.no_verify) {
            args.emplace_back("--no-verify");
        }
        if (options.dry_run) {
            args.emplace_back("--dry-run");
        }
        break;
    case cli::Command::read:
        args.emplace_back(options.app == 2 ? "app2" : "app1");
        args.push_back(file_name_for_bridge(options.file, bridge.serial));
        break;
    default:
        break;
    }
    return args;
}

} // namespace

std::optional<int> settle(cli::Options &options) {
    // Tried ahead of the early return below, so that a run on one bridge also learns of a bad
    // report path before it starts and not after a long write.
    if (!options.report.empty()) {
        // Created when missing, never truncated: the run's lines are appended.
        std::FILE *report = std::fopen(options.report.c_str(), "ab");
        if (report == nullptr) {
            return refuse(options, exit_file,
                          "cannot open the report " + options.report +
                              " for appending: check that its folder exists and can be written");
        }
        (void)std::fclose(report);
    }
    // An empty result tells the caller to run the command itself.
    if (!options.device.given || !names_several(options.device.text)) {
        return std::nullopt;
    }
    const std::vector<cli::BridgeEntry> entries = cli::list_bridges();
    // Sized beforehand because std::transform writes through the iterator and does not grow the
    // vector; the same holds for workers below.
    std::vector<Bridge> attached(entries.size());
    std::transform(entries.begin(), entries.end(), attached.begin(),
                   [](const cli::BridgeEntry &entry) {
                       return Bridge{static_cast<int>(entry.index), entry.serial};
                   });
    std::vector<Bridge> chosen;
    std::string error;
    switch (choose_bridges(options.device.text, attached, chosen, error)) {
    case Choice::bad_list:
        return refuse(options, exit_arguments, error);
    case Choice::no_match:
        return refuse(options, exit_bridge, error + " (`shfw list` shows them)");
    case Choice::chosen:
        break;
    }
    // A list can come down to one bridge, as `all` does with a single one attached. The device is
    // then rewritten as if that bridge had been named directly.
    if (chosen.size() == 1) {
        options.device =
            cli::parse_device(chosen.front().serial.empty() ? std::to_string(chosen.front().index)
                                                            : chosen.front().serial);
        return std::nullopt;
    }
    // Checked only after the return for a single bridge, so `all` with one bridge attached still
    // works for a command that cannot run on several.
    if (!runs_in_parallel(options.command)) {
        return refuse(options, exit_arguments,
                      std::string("--device ") + options.device.text + ": " +
                          cli::command_name(options.command) +
                          " runs on one bridge at a time; only write, verify, read and info run "
                          "on several");
    }
    std::vector<Worker> workers(chosen.size());
    std::transform(chosen.begin(), chosen.end(), workers.begin(), [&](const Bridge &bridge) {
        return Worker{bridge.serial.empty() ? "#" + std::to_string(bridge.index) : bridge.serial,
                      worker_args(options, bridge)};
    });
    RunOptions run;
    run.command = cli::command_name(options.command);
    run.json = options.json;
    // Redrawn lines suit only a person at a terminal, so --json, quiet or the lack of a terminal
    // each turn them off.
    run.progress = !options.json && !options.quiet && platform_progress_terminal();
    run.report = options.report;
    return run_workers(workers, run, stdout, stderr);
}

} // namespace shfw::parallel
