// The texts of `shfw --help` and of each command's help (`shfw help
// COMMAND`, `shfw COMMAND --help`), made from the option table and the
// command table, and the nearest name for a misspelt one.
#pragma once

#include "app/cli/commands.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shfw::cli {

// The program's help: its commands, its options, its exit statuses.
std::string global_help();

// One command's help: synopsis, arguments, options, an example and the
// exit statuses it can give.
std::string command_help(Command command);

// The name among `names` nearest to `typed` (at most two letters changed,
// added, dropped or swapped), when one is near enough to be meant.
std::optional<std::string> nearest_name(std::string_view typed,
                                        const std::vector<std::string> &names);

} // namespace shfw::cli
