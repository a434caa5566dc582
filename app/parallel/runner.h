// The parallel run: one worker process per bridge, the same shfw started
// with `--device SERIAL --json` and the command, its JSON events read
// through a pipe by this process, which shows the progress, passes the
// events on with --json, appends the report and prints the summary.
//
// Processes, not threads: the bridge library promises nothing about being
// called from several threads, and a process of its own per bridge shares
// nothing with the others (one that crashes or hangs takes no other down).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace shfw::parallel {

struct Worker {
    std::string serial;            // the bridge's serial number
    std::vector<std::string> args; // the worker's arguments, its program name left out
};

struct RunOptions {
    std::string command;    // write, verify, read or info, for the summary
    bool json = false;      // pass every event on and end with the summary object
    bool progress = false;  // redraw a progress line per bridge on `err`
    std::string report;     // the report file, or empty for none
    std::string executable; // the worker program; empty: this program
};

// This program's own executable file (/proc/self/exe, or the module's file
// on Windows); empty when it cannot be told.
std::string own_executable();

// Runs every worker at once and waits for all of them; one that fails stops
// none of the others. Events and the summary go to `out`, the progress
// lines and the workers' standard error (each line after its serial) to
// `err`. Returns 0 when every hub succeeded, otherwise 6.
int run_workers(const std::vector<Worker> &workers, const RunOptions &options, std::FILE *out,
                std::FILE *err);

} // namespace shfw::parallel
