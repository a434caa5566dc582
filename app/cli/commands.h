// The command line's commands as one table: each command's name, whether it
// needs a bridge and a hub that answers its loader, whether it runs on
// several bridges at once, the function that carries it out once the
// opening steps (bridge, lock, bus, who-am-I) are done, and what its help
// and the shell completions show of it: a line of summary, its own
// arguments, an example and the exit statuses it can give.
#pragma once

#include "app/core/exit.h"

#include <array>
#include <optional>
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
    station_slot // a station's worker on one bridge: hidden
};

class Run;
using Runner = core::Exit (*)(Run &run);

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
    bool hidden = false; // a command of the program's own (a worker's), not in help
};

const CommandInfo &command_info(Command command);
// The command's name as it is typed ("write", "irq", ...).
const char *command_name(Command command);
std::optional<Command> find_command(std::string_view name);
// The command's own arguments that it has (arguments[0..count)).
std::size_t argument_count(const CommandInfo &info);

// Every command, in the order the help lists them.
// The commands a user is shown (help, completions, suggestions): all but
// the hidden ones.
std::vector<const CommandInfo *> shown_commands();
// Their names, in the table's order.
std::vector<std::string> shown_command_names();
const CommandInfo *commands_begin();
const CommandInfo *commands_end();

} // namespace shfw::cli
