// The command line's arguments: what `shfw [OPTIONS] COMMAND [ARGS]` asks
// for, read from left to right and checked before anything touches a
// bridge. Every option is one row of a table that reads it, writes it back
// (to_arguments), and says what its help, the shell completions and the
// settings file show of it, so the arguments a worker of a parallel run is
// given are the parsed options themselves, and an option added to the table
// is in every one of those without another list kept by hand.
#pragma once

#include "app/cli/commands.h"
#include "app/core/bridges.h"
#include "bridge/settings.h"
#include "image/image_file.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shfw::cli {

// What a write sends after it has succeeded (and verified).
enum class After { none, boot, reset };
const char *after_name(After after);

struct Options {
    Command command = Command::list;
    bool spi = false;
    std::uint32_t i2c_clock_hz = cfgI2cParam.clock_hz;
    std::uint32_t spi_clock_hz = cfgSpiParam.speed_hz;
    std::optional<std::string> device; // --device as typed
    unsigned retries = 2;
    bool json = false;
    bool quiet = false;
    std::string report;  // --report: the file a JSON line per hub is appended to
    std::string records; // --records: the record store every unit's record also goes to
    // --label KEY=VALUE: the pairs in the order given, each key once.
    std::vector<std::pair<std::string, std::string>> labels;
    std::string config; // --config: the settings file named on the command line
    // Who runs it (--operator), in every record.
    std::string operator_name;
    // The run's identifier, the settings file read and its SHA-256: given to
    // a worker by its parent, which read the file; made or read here
    // otherwise.
    std::string run_id;
    std::string settings_used;
    std::string settings_used_sha256;
    unsigned verbose = 0; // -v: frames and replies on standard error; -vv: also the bridge calls
    std::string trace;    // --trace: the file every bridge call is written to

    // A worker of a parallel run: the bridge its parent chose, and the
    // parent's process, whose end stops the worker.
    std::optional<core::Pinned> worker;
    std::optional<std::int64_t> worker_parent;

    // What the hub and the image must be before anything is written: the
    // loader's who-am-I and version, the image file's SHA-256 (lower-case
    // hex).
    std::optional<std::string> expect_whoami;
    std::optional<std::string> expect_loader_version;
    std::optional<std::string> expect_sha256;

    // write, verify; --format and --base also for read's file
    std::string image;
    bool no_verify = false;
    bool dry_run = false;
    std::optional<ImageFormat> format;
    std::uint64_t base = 0;
    // write: erase the whole application area first, write only the blocks
    // that differ, keep the bytes a block's image leaves out, the loader
    // command sent after a successful write.
    bool erase_first = false;
    bool diff = false;
    bool keep_unwritten = false;
    After after = After::none;

    // station: stop after this many units have ended; the slots' names by
    // serial (SERIAL or SERIAL@INDEX).
    std::optional<std::size_t> units;
    std::vector<std::pair<std::string, std::string>> slot_names;
    // station: close after this many failed units in a row (0: never);
    // program without keeping records (refused otherwise).
    std::size_t stop_after_failures = 5;
    bool no_report = false;
    // station: the dashboard's address ([ADDR:]PORT, as given) and the file
    // of the secret its controls carry.
    std::optional<std::string> http;
    std::string http_token;
    // station: the name its units are numbered and recorded under (empty:
    // the host's); records: only that station's.
    std::string station_name;
    // records: which records (--serial, --image-sha256, --slot, --result,
    // --since, --until as given, --limit), what a summary groups by, CSV.
    std::optional<std::string> query_serial;
    std::optional<std::string> query_unit_serial;
    std::optional<std::string> query_sha256;
    std::optional<std::string> query_slot;
    std::optional<std::string> query_result;
    std::optional<std::string> query_since;
    std::optional<std::string> query_until;
    std::optional<std::size_t> query_limit;
    std::string summary_by = "station";
    bool csv = false;
    // A station's worker: its slot's name, the units placed on the slot
    // before it, whether the slot's unit is recorded already (it waits for
    // the unit to be taken off first), whether its trace is appended to (a
    // worker of the slot wrote it before), and the station's copy of the
    // image with its digest (the bytes every unit is programmed from).
    std::string slot;
    std::size_t slot_units = 0;
    bool unit_recorded = false;
    bool trace_append = false;
    std::string image_from;
    std::optional<std::string> image_sha256;
    // ... and the station's copy of the unit-data list.
    std::string unit_data_from;

    // write, station: each unit's own serial: where it goes (none: no
    // serial is written), its format, the counter's start and step, the
    // pool it is taken from (empty: the image's file name), whether it may
    // cover the image's bytes, whether a unit that holds one keeps it; the
    // unit-data list, and where each of its fields goes (FIELD and
    // "ADDRESS,FORMAT", as --unit-field gives it).
    std::optional<std::uint32_t> serial_at;
    std::string serial_format = "u32le";
    std::uint64_t serial_start = 1;
    std::uint64_t serial_step = 1;
    std::string serial_pool;
    bool serial_overwrite = false;
    bool keep_serial = false;
    std::string unit_data;
    std::vector<std::pair<std::string, std::string>> unit_fields;
    // station: each unit takes a code scanned off its label, read from
    // standard input or from scan_from (a FIFO or a file).
    bool scan = false;
    std::string scan_from;

    // read: the target file (its area is `what`)
    std::string file;

    // read, erase, dump, irq: the word after the command (an area: "app1",
    // "app2", "all", a range; "page", "sector", "block"; "low", "release",
    // "sample") and the number, where one is.
    std::string what;
    std::uint32_t number = 0;

    bool operator==(const Options &) const = default;
};

// The commands an option belongs to, a bit per command: those whose row in
// the command table names the option's group (commands.h), or every command.
using Scope = unsigned;
constexpr Scope scope_bit(Command command) {
    return 1U << static_cast<unsigned>(command);
}
inline constexpr Scope every_command = ~0U;

bool in_scope(Scope scope, Command command);
// "write and verify", "write", "every command".
std::string scope_text(Scope scope);

enum class OptionKind {
    flag,  // no value (`--flag=...` is refused): on once given
    count, // no value, given again counts again (-v, -vv)
    value, // one value, given once
    pairs, // KEY=VALUE, given again adds a pair (the same key again replaces its value)
};

// Where an option may be set besides the command line.
enum OptionSource : unsigned {
    command_line_only = 0,
    settings_file = 1U, // under its key (file_key)
    environment = 2U,   // as SHFW_ and its key in capitals (environment_name)
};

// One option: its names ("-b,--bus", or a long name alone), the name of its value as
// help shows it (a list of the words it may be, "i2c|spi", which the
// completions offer; FILE, which completes file names; empty for a flag),
// one line of help, its default as help and `shfw config` show it (empty:
// none to show), its kind, whether it is hidden (a worker's own), where
// else it may be set, its group (the commands whose rows name the group take
// it), how its value is read
// into the options (what is wrong with the value, or empty; the caller
// names the option) and how the options give it back (nothing when it has
// its default).
struct OptionRow {
    const char *names;
    const char *value_name;
    const char *help;
    const char *default_text;
    OptionKind kind;
    bool hidden;
    unsigned sources;
    OptionGroup group;
    std::string (*read)(Options &options, const std::string &value);
    std::vector<std::string> (*write)(const Options &options);
};

// Every option, in the order help lists them.
std::span<const OptionRow> option_rows();

// The commands that take the option: every command for a row of the group
// `every`, else those whose row in the command table names its group.
Scope option_scope(const OptionRow &row);

// "--bus" of "-b,--bus".
std::string long_name(const OptionRow &row);
// "-b" of "-b,--bus"; empty when it has no short name.
std::string short_name(const OptionRow &row);
// The key of a settings file: "bus", "i2c_clock", and "labels" for --label
// (a table of the pairs).
std::string file_key(const OptionRow &row);
// "SHFW_BUS" for a row the environment may set; empty otherwise.
std::string environment_name(const OptionRow &row);
// The words a value may be ("i2c", "spi"), when its value name lists them.
std::vector<std::string> value_words(const char *value_name);

// Where settings come from besides the command line: the environment's
// variables, and the settings files looked for when --config names none
// (the first that exists is read).
struct Surroundings {
    std::function<std::optional<std::string>(const std::string &name)> variable;
    std::vector<std::string> settings_files;
};

// The process's: its environment, and shfw/config.toml in the user's
// configuration folder (a shfw.toml in the working folder is read only when
// --config names it).
Surroundings process_surroundings();

// One setting in force and where it came from ("command line",
// "environment SHFW_BUS", "shfw.toml line 3", "default"), for `shfw
// config`.
struct Setting {
    std::string key;
    std::string value;
    std::string from;
};

// What reading the arguments came to: options to run, or an exit status
// (2, or 0 for help and version) with the text to print: `out` for
// standard output (help, version), `error` for a bad argument. `json` says
// whether the run is a JSON one (--json among the options, not after `--`
// nor as another option's value, or `json = true` in the settings file read,
// whatever else is wrong there), so that a refusal can still end with the
// result event, and `command` the command named, when one was.
// `settings` are those in force, `settings_file` the file read (or empty).
struct Parsed {
    std::optional<Options> options;
    int exit_code = 0;
    std::string out;
    std::string error;
    bool json = false;
    std::optional<Command> command;
    std::vector<Setting> settings;
    std::string settings_file;
    std::string settings_sha256;  // of the settings file's bytes
    bool settings_locked = false; // the settings file says `locked = true`
    // Where the settings beneath the command line came from: the keys the
    // settings file set, and the environment variables that set one.
    std::vector<std::string> from_file;
    std::vector<std::string> from_environment;
};

// The options of the command line, over those of the environment, over
// those of the settings file, over the defaults. A worker of a parallel run,
// `help` and `completion` take the command line alone.
Parsed parse_arguments(int argc, const char *const *argv); // the process's surroundings
Parsed parse_arguments(const std::vector<std::string> &args, const Surroundings &around = {});

// The arguments (the program's name not among them) that parse back into
// `options`: the command, every option that differs from its default, and
// the command's own arguments after `--`.
std::vector<std::string> to_arguments(const Options &options);

} // namespace shfw::cli
