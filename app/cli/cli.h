// The command line: `shfw [OPTIONS] COMMAND [ARGS]`, a front end of its own
// over the same operations as the menu. Its texts, statuses and JSON events
// are described in docs/cli.md.
#pragma once

namespace shfw::cli {

// Runs one command as the arguments ask and returns the exit status.
int cli_main(int argc, const char *const *argv);

} // namespace shfw::cli
