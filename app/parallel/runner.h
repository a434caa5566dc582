// The many-hub run: one worker process per bridge (the supervisor's), the
// same shfw started pinned to its bridge with --json, its events read by
// this process, which shows the progress, passes the events on with --json
// and keeps the record of every worker that ended without keeping its own.
//
// A stop signal to this process is passed on to every worker, which
// finishes the frame on the wire and reports; the run waits for them a
// bounded time, then ends any still running.
#pragma once

#include "app/core/bridges.h"
#include "app/core/record.h"
#include "app/core/sinks.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace shfw::parallel {

struct Worker {
    core::BridgeEntry bridge;      // the bridge it is pinned to
    std::vector<std::string> args; // its arguments, its program name left out
};

// One hub of the run as this process saw it.
struct HubRun {
    core::BridgeEntry bridge;       // as this process listed and chose it
    std::string state = "starting"; // starting, open, write, verify, read, ..., ok, failed
    std::string phase;              // of the last progress event
    std::int64_t done = 0;          // blocks done of `total` in that phase
    std::int64_t total = 0;
    unsigned retries = 0;
    bool finished = false;   // its worker has ended
    core::UnitRecord record; // its result, once finished

    bool ok() const { return finished && record.ok(); }
};

// "#1 SIM00002", the name a hub goes by in this process's lines.
std::string hub_name(const core::BridgeEntry &bridge);

struct RunOptions {
    bool json = false;     // pass every event on
    bool progress = false; // redraw a progress line per bridge on `err`
    // Where the record of a worker that ended without keeping its own is
    // kept (each worker keeps its own); none: nowhere.
    const core::Sinks *sinks = nullptr;
    // The record a worker's hub gets should its worker end without one (the
    // command, the run's settings); the bridge is filled in for each.
    core::UnitRecord blank;
    // Fills in the unit's own fields of the record made for a worker that
    // ended before it said which serial it took (see StationOptions).
    std::function<void(core::UnitRecord &record)> identity_of;
    std::string executable;    // the worker program; empty: this program
    int stop_grace_ms = 10000; // after a stop, how long the workers may take
};

// What came of the run: each hub as it ended, in the order of `workers`,
// and what this process could not keep.
struct Ran {
    std::vector<HubRun> hubs;
    std::vector<std::string> report_errors;
};

// Runs every worker at once and waits for all of them; one that fails stops
// none of the others. Events go to `out`, the progress lines and the
// workers' standard error (each line after its bridge) to `err`.
Ran run_workers(const std::vector<Worker> &workers, const RunOptions &options, std::FILE *out,
                std::FILE *err);

} // namespace shfw::parallel
