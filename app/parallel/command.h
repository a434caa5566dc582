// Where the command line meets the parallel runner: a --device list or
// `all`, and --report, settled before any bridge is opened.
#pragma once

#include "app/cli/options.h"

#include <optional>

namespace shfw::parallel {

// Checks --report and settles --device. With a list or `all` that chooses
// more than one bridge, runs the command on all of them at once and returns
// its exit status (0, or 6 when a hub failed); a list that names a bridge
// not attached, or is malformed, or a command that cannot run on several
// bridges, returns 3 or 2 before anything starts, a report that cannot be
// opened 5. Otherwise returns nothing, with options.device narrowed to the
// one bridge chosen, and the command runs as it would on its own.
std::optional<int> settle(cli::Options &options);

} // namespace shfw::parallel
