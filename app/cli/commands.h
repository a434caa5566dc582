// The command line's commands as one table: each command's name, whether it
// needs a bridge and a hub that answers its loader, whether it runs on
// several bridges at once, and the function that carries it out once the
// opening steps (bridge, lock, bus, who-am-I) are done.
#pragma once

#include "app/station/exit.h"

#include <optional>
#include <string_view>

namespace shfw::cli {

enum class Command { list, info, write, verify, read, erase, dump, reset, boot, irq };

class Run;
using Runner = station::Exit (*)(Run &run);

struct CommandInfo {
    Command id;
    const char *name;
    bool needs_bridge; // opens a bridge (list does not)
    bool needs_hub;    // asks the loader who-am-I first (irq does not: GPIO only)
    bool several;      // runs on every bridge of a --device list or `all`
    Runner run;
};

const CommandInfo &command_info(Command command);
// The command's name as it is typed ("write", "irq", ...).
const char *command_name(Command command);
std::optional<Command> find_command(std::string_view name);

// Every command, in the order the help lists them.
const CommandInfo *commands_begin();
const CommandInfo *commands_end();

} // namespace shfw::cli
