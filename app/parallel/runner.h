// The parallel run: one worker process per bridge, the same shfw started
// pinned to its bridge with --json, its JSON events read through a pipe by
// this process, which shows the progress, passes the events on with --json
// and writes the report line of every worker that could not write its own.
//
// Processes, not threads: the bridge library promises nothing about being
// called from several threads, and a process of its own per bridge shares
// nothing with the others (one that crashes or hangs takes no other down).
//
// A stop signal to this process is passed on to every worker, which
// finishes the frame on the wire and reports; the run waits for them a
// bounded time, then ends any still running.
#pragma once

#include "app/core/bridges.h"
#include "app/parallel/hub.h"

#include <cstdio>
#include <string>
#include <vector>

namespace shfw::parallel {

struct Worker {
    core::BridgeEntry bridge;      // the bridge it is pinned to
    std::vector<std::string> args; // its arguments, its program name left out
};

struct RunOptions {
    bool json = false;         // pass every event on
    bool progress = false;     // redraw a progress line per bridge on `err`
    std::string report;        // the report file, or empty for none
    std::string executable;    // the worker program; empty: this program
    int stop_grace_ms = 10000; // after a stop, how long the workers may take
};

// What came of the run: each hub as it ended, in the order of `workers`,
// and the report lines this process could not write.
struct Ran {
    std::vector<Hub> hubs;
    std::vector<std::string> report_errors;
};

// Runs every worker at once and waits for all of them; one that fails stops
// none of the others. Events go to `out`, the progress lines and the
// workers' standard error (each line after its bridge) to `err`.
Ran run_workers(const std::vector<Worker> &workers, const RunOptions &options, std::FILE *out,
                std::FILE *err);

} // namespace shfw::parallel
