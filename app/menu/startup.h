// Start-up: finds and opens the bridge, reports it, asks for the bus, opens
// that bus port, then runs the menu.
#pragma once

#include <cstdio>

namespace shfw {

// The whole program: start-up and the menu loop, reading `in` and writing
// `out`. Returns the exit code. Every program-wide variable is set to its
// initial value first, so a run starts alike whether or not it is the first
// in the process.
int shfw_main(std::FILE *in = stdin, std::FILE *out = stdout);

} // namespace shfw
