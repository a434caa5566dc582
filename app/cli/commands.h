// The command line's commands as one table: each command's name, whether it
// needs a bridge and a hub that answers its loader, whether it runs on
// several bridges at once, the function that carries it out once the
// opening steps (bridge, lock, bus, who-am-I) are done, the groups of
// options it takes, and what its help and the shell completions show of
// it: a line of summary, its own arguments, an example and the exit
// statuses it can give.
#pragma once

#include "app/core/exit.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shfw::cli {

enum class Command {
    list,
    info,
    write,
    verify,
    read,
    erase,
    dump,
    reset,
    boot,
    irq,
    help,
    completion,
    config,
    station,
    records,
    station_slot // a station's worker on one bridge: hidden
};

class Run;
using Runner = core::Exit (*)(Run &run);

// The groups of options (each option belongs to one, app/cli/options.cpp):
// those of every command, and those a command takes when its row names them.
enum class OptionGroup : unsigned {
    every,          // every command: the bus, the bridge, the output, the settings
    file_format,    // the image's or the read's file: --format, --base
    write_only,     // write's own: --no-verify, --dry-run
    hub_expected,   // what the hub must be: --expect-whoami, --expect-loader-version
    image_sha256,   // what the image must be: --expect-sha256
    writing,        // how a write goes: --erase, --diff, --keep-unwritten, --after
    station,        // the station's: --units, --slot-name, --stop-after-failures, --no-report
    slot_worker,    // a station's worker's own: its slot, its count of units, the image's copy
    station_name,   // the station's name: --station (the station, its workers, records)
    records_filter, // which records: --serial, --image-sha256, --slot, --result, --since, ...
    records_output, // how records shows them: --by, --csv
    dashboard,      // the dashboard's address: --http (the station, records serve)
    identity, // each unit its own: --serial-at, --serial-format, ..., --unit-data, --unit-field
    scanning, // the station's scanned labels: --scan, --scan-from
};

// The groups a command takes besides `every`, a bit per group.
using OptionGroups = unsigned;
constexpr OptionGroups group_bit(OptionGroup group) {
    return 1U << static_cast<unsigned>(group);
}
template <typename... Groups>
constexpr OptionGroups groups_of(Groups... groups) {
    return (group_bit(groups) | ...);
}

// One of a command's own arguments: its name ("IMAGE", "AREA"), the words
// it may be when it is one of a few ("app1|app2", shown in its place and
// offered by the completions; empty otherwise), one line of help, whether
// the completions offer file names for it, whether a settings file may give
// it (under its name in lower case: `image`), and whether it may be left
// out.
struct Argument {
    const char *name = nullptr; // null: no argument
    const char *words = "";
    const char *help = "";
    bool file = false;
    bool in_settings_file = false;
    bool optional = false; // erase's number (with page and sector only), help's command
};

// The exit statuses a command can give, a bit per status (bit 31: stopped
// by a signal, 128+N).
using ExitSet = unsigned;
constexpr ExitSet exit_bit(core::Exit exit) {
    return 1U << static_cast<unsigned>(core::code(exit));
}
template <typename... Exits>
constexpr ExitSet exits_of(Exits... exits) {
    return (exit_bit(exits) | ...);
}
inline constexpr ExitSet exit_signal_bit = 1U << 31;

struct CommandInfo {
    Command id;
    const char *name;
    bool needs_bridge;   // opens a bridge (list does not)
    bool needs_hub;      // asks the loader who-am-I first (irq does not: GPIO only)
    bool several;        // runs on every bridge of a --device list or `all`
    Runner run;          // null: answered once the arguments are read (help, completion)
    const char *summary; // one line: what it does
    std::array<Argument, 2> arguments;
    const char *example; // one command line
    ExitSet exits;
    OptionGroups options = 0; // the groups of options it takes besides every command's
    bool hidden = false;      // a command of the program's own (a worker's), not in help
};

// Whether the command takes the options of `group`.
bool takes_options(const CommandInfo &info, OptionGroup group);

const CommandInfo &command_info(Command command);
// The command's name as it is typed ("write", "irq", ...).
const char *command_name(Command command);
std::optional<Command> find_command(std::string_view name);
// The command's own arguments that it has (arguments[0..count)).
std::size_t argument_count(const CommandInfo &info);

// The commands a user is shown (help, completions, suggestions), in the
// order the help lists them: all but the hidden ones.
std::vector<const CommandInfo *> shown_commands();
// Their names, in the table's order.
std::vector<std::string> shown_command_names();
// Every command of the table, the hidden ones too.
std::span<const CommandInfo> command_rows();

} // namespace shfw::cli
