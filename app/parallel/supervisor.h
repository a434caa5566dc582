// The one supervisor of worker processes, under both the many-hub run and
// the station: it starts each worker (this program again, pinned to its
// bridge by its arguments), reads its events line by line through one
// decoder, keeps what each was last seen doing, passes a stop signal on to
// every worker, ends the stragglers once the grace after a stop has passed,
// and makes the record of a worker that ended without printing its own.
//
// Processes, not threads: the bridge library promises nothing about being
// called from several threads, and a process of its own per bridge shares
// nothing with the others (one that crashes or hangs takes no other down).
#pragma once

#include "app/core/bridges.h"
#include "app/core/events.h"
#include "app/core/record.h"
#include "app/parallel/clock.h"
#include "platform/process.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace shfw::parallel {

// What a worker was last seen doing, from its events.
struct WorkerState {
    core::BridgeEntry bridge;
    // The record it gets should it end without printing its own (the
    // command, the bridge, the settings of the run).
    core::UnitRecord blank;
    bool opened = false; // it has reported its bridge
    std::string phase;   // of its last progress event
    std::int64_t done = 0;
    std::int64_t total = 0;
    // The blocks last seen done in each phase ("write", "verify", ...), so
    // that a worker ended in its verify still counts the blocks it wrote.
    std::map<std::string, std::int64_t, std::less<>> done_in;
    unsigned retries = 0;
    std::string last_error;                 // the message of its last error event
    std::vector<std::string> err_lines;     // its standard error, line by line
    std::optional<core::UnitRecord> result; // the last it printed
    // The unit's own fields (its serial, its list's fields) it said it took:
    // a record made for it carries them.
    std::optional<core::UnitRecord> identity;
    Clock::time_point started = Clock::now();
    bool ended = false;
};

class WorkerHandler {
public:
    virtual ~WorkerHandler() = default;
    // An event of the worker's (its state already updated by it).
    virtual void event(std::size_t worker, const core::WorkerEvent &event) = 0;
    // The worker has ended: `record` is the last result it printed (`reported`),
    // or the one made for it, failed or stopped, with the blocks its
    // progress showed.
    virtual void ended(std::size_t worker, const ChildEnd &how, core::UnitRecord record,
                       bool reported) = 0;
};

// What a worker is started with.
struct WorkerStart {
    core::BridgeEntry bridge;
    std::vector<std::string> args; // its program name left out
    core::UnitRecord blank;        // the record it gets should it end without its own
    bool input_pipe = false;       // its standard input a pipe that send() writes to
};

class Supervisor {
public:
    // `program` empty: this program's own executable. With `gather_ms`, a
    // read of the workers' output waits until that long after the one
    // before, so that the lines of many workers are read at one wake-up
    // instead of each at its own (0: each as it comes).
    Supervisor(WorkerHandler &handler, std::string program, int stop_grace_ms, int gather_ms = 0);

    // Starts a worker for `bridge` with `args` (its program name left out);
    // `blank` is the record it gets should it end without its own. With
    // `input_pipe` its standard input is a pipe that send() writes to. A
    // worker that cannot be started ends at the next poll(), its record
    // saying why.
    std::size_t start(const core::BridgeEntry &bridge, const std::vector<std::string> &args,
                      core::UnitRecord blank, bool input_pipe = false);

    // Starts every one of `starts` at once (side by side) as start() does;
    // the index of the first, the others following it.
    std::size_t start_all(std::vector<WorkerStart> starts);

    // A line to the worker's standard input; false when it cannot take it.
    bool send(std::size_t worker, const std::string &text);

    // Asks one worker to stop (as a stop signal does).
    void stop(std::size_t worker);

    // Waits up to timeout_ms for the workers' output, hands every event to
    // the handler, and every worker whose output has ended; passes a stop
    // signal of this process on to every worker once, and ends those still
    // running when the grace after it has passed.
    void poll(int timeout_ms);

    // Whether any worker, or this one, has not ended yet.
    bool running() const;
    bool running(std::size_t worker) const;

    std::size_t size() const { return workers_.size(); }
    const WorkerState &worker(std::size_t index) const { return workers_[index].state; }

    // The stop signal passed on to the workers, or 0.
    int stopping() const { return passed_on_; }

private:
    struct Worker {
        WorkerState state;
        std::string out_pending;
        std::string err_pending;
    };
    void data(std::size_t index, bool is_err, const char *bytes, std::size_t size);
    void line(std::size_t index, const std::string &text);
    void reap(std::size_t index);

    // Waits out what is left of the gathering time after the last read,
    // within `timeout_ms`; what is left of that.
    int gather(int timeout_ms) const;

    WorkerHandler &handler_;
    std::string program_;
    int stop_grace_ms_;
    int gather_ms_;
    Children children_;
    std::vector<Worker> workers_;
    std::size_t running_ = 0;          // workers not yet ended
    std::vector<std::size_t> to_reap_; // whose streams may all have ended
    Clock::time_point last_read_{};
    int passed_on_ = 0;
    Clock::time_point give_up_{};
};

// The record of a worker that ended without printing its own, made from
// what it was seen doing: exited with a status, or ended by a signal (or
// stopped by `stop_signal`, 0 for none), after its last error (or the last
// line of its standard error).
core::UnitRecord made_record(const WorkerState &state, const ChildEnd &how, int stop_signal);

} // namespace shfw::parallel
