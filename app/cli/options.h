// The command line's arguments: what `shfw [OPTIONS] COMMAND [ARGS]` asks
// for, read with CLI11 and checked before anything touches a bridge. Every
// option is one row of a table that both reads it and writes it back
// (to_arguments), so the arguments a worker of a parallel run is given are
// the parsed options themselves, never a second list kept by hand.
#pragma once

#include "app/cli/commands.h"
#include "app/station/bridges.h"
#include "bridge/settings.h"
#include "image/image_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shfw::cli {

struct Options {
    Command command = Command::list;
    bool spi = false;
    std::uint32_t i2c_clock_hz = cfgI2cParam.clock_hz;
    std::uint32_t spi_clock_hz = cfgSpiParam.speed_hz;
    std::optional<std::string> device; // --device as typed
    unsigned retries = 2;
    bool json = false;
    bool quiet = false;
    std::string report; // --report: the file a JSON line per hub is appended to

    // A worker of a parallel run: the bridge its parent chose, and the
    // parent's process, whose end stops the worker.
    std::optional<station::Pinned> worker;
    std::optional<std::int64_t> worker_parent;

    // write, verify
    std::string image;
    bool no_verify = false;
    bool dry_run = false;
    std::optional<ImageFormat> format;
    std::uint64_t base = 0;

    // read
    int app = 1;
    std::string file;

    // erase, dump, irq: the word after the command ("page", "sector",
    // "block", "low", "release", "sample") and the number, where one is.
    std::string what;
    std::uint32_t number = 0;

    bool operator==(const Options &) const = default;
};

// What reading the arguments came to: options to run, or an exit status
// (2, or 0 for help and version) with the text to print: `out` for
// standard output (help, version), `error` for a bad argument. `json` says
// whether --json stood among the arguments, so that a refusal can still end
// with the result event, and `command` the command named, when one was.
struct Parsed {
    std::optional<Options> options;
    int exit_code = 0;
    std::string out;
    std::string error;
    bool json = false;
    std::optional<Command> command;
};

Parsed parse_arguments(int argc, const char *const *argv);
Parsed parse_arguments(const std::vector<std::string> &args);

// The arguments (the program's name not among them) that parse back into
// `options`: the command, every option that differs from its default, and
// the command's own arguments after `--`.
std::vector<std::string> to_arguments(const Options &options);

// The long names of every option the table holds ("--bus", ...), in its
// order.
std::vector<std::string> option_names();

// A number as the command line takes it: decimal, or hexadecimal after 0x;
// nullopt when the text is not one or exceeds max.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max);

// The text of `shfw --help`.
std::string help_text();

} // namespace shfw::cli
