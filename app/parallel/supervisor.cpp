#include "app/parallel/supervisor.h"

#include "platform/clock.h"
#include "platform/signals.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

namespace shfw::parallel {

namespace {

// Hands each whole line of `pending` to `each` and keeps the rest; a line's
// "\r" before its "\n" goes too.
template <typename Each>
void split_lines(std::string &pending, Each each) {
    std::size_t start = 0;
    for (std::size_t stop = pending.find('\n'); stop != std::string::npos;
         stop = pending.find('\n', start)) {
        std::string text = pending.substr(start, stop - start);
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        each(text);
        start = stop + 1;
    }
    pending.erase(0, start);
}

// The blocks each phase was seen at, in the record: blocks_written,
// blocks_verified and blocks_read, and "at least N blocks were written" in
// the message, since progress follows the hub's answer and a frame on the
// wire when the worker ended may have been taken as well.
void take_blocks_seen(core::UnitRecord &record, const WorkerState &state) {
    const auto seen = [&](const char *phase) -> std::optional<std::size_t> {
        const auto found = state.done_in.find(phase);
        if (found == state.done_in.end() || found->second < 0) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(found->second);
    };
    for (const auto &[phase, field] :
         {std::pair{"write", &record.blocks_written}, std::pair{"verify", &record.blocks_verified},
          std::pair{"read", &record.blocks_read}}) {
        if (const auto blocks = seen(phase)) {
            *field = blocks;
        }
    }
    if (const auto written = seen("write")) {
        record.message += "; at least " + std::to_string(*written) + " blocks were written";
    }
}

} // namespace

core::UnitRecord made_record(const WorkerState &state, const ChildEnd &how, int stop_signal) {
    const int exit_code = how.exited ? how.code : -1;
    core::UnitRecord record = state.blank;
    record.message =
        exit_code >= 0
            ? "the worker exited with status " + std::to_string(exit_code) + " without a result"
            : std::string("the worker was ended by ") +
                  (how.signal != 0 ? platform_signal_name(how.signal) : "a signal") +
                  " before it reported a result";
    if (!state.last_error.empty()) {
        record.message += ": " + state.last_error;
    } else if (!state.err_lines.empty()) {
        record.message += ": " + state.err_lines.back();
    }
    record.exit = exit_code > 0 && exit_code <= 255 ? static_cast<core::Exit>(exit_code)
                  : how.signal != 0                 ? core::interrupted_by(how.signal)
                  : stop_signal != 0                ? core::interrupted_by(stop_signal)
                                                    : core::Exit::failed;
    if (state.identity) {
        record.unit_serial = state.identity->unit_serial;
        record.unit_serial_pool = state.identity->unit_serial_pool;
        record.unit_serial_kept = state.identity->unit_serial_kept;
        record.unit_data = state.identity->unit_data;
    }
    record.retries = state.retries;
    record.seconds = seconds_since(state.started);
    record.ended = platform_seconds();
    take_blocks_seen(record, state);
    return record;
}

Supervisor::Supervisor(WorkerHandler &handler, std::string program, int stop_grace_ms,
                       int gather_ms)
    : handler_(handler), program_(program.empty() ? own_executable() : std::move(program)),
      stop_grace_ms_(stop_grace_ms), gather_ms_(gather_ms) {}

std::size_t Supervisor::start(const core::BridgeEntry &bridge, const std::vector<std::string> &args,
                              core::UnitRecord blank, bool input_pipe) {
    std::vector<WorkerStart> one;
    one.push_back(WorkerStart{bridge, args, std::move(blank), input_pipe});
    return start_all(std::move(one));
}

std::size_t Supervisor::start_all(std::vector<WorkerStart> starts) {
    const std::size_t first = workers_.size();
    std::vector<ChildStart> children;
    children.reserve(starts.size());
    for (WorkerStart &given : starts) {
        Worker &started = workers_.emplace_back();
        started.state.bridge = given.bridge;
        started.state.blank = std::move(given.blank);
        children.push_back(ChildStart{std::move(given.args), given.input_pipe});
    }
    running_ += starts.size();
    const std::vector<std::string> errors = children_.start_all(program_, children);
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (!errors[i].empty()) {
            // It has ended: the next poll says so.
            workers_[first + i].state.last_error = errors[i];
            to_reap_.push_back(first + i);
        }
    }
    return first;
}

bool Supervisor::send(std::size_t worker, const std::string &text) {
    return !workers_[worker].state.ended && children_.send(worker, text);
}

void Supervisor::stop(std::size_t worker) {
    if (!workers_[worker].state.ended) {
        children_.signal_one(worker, SIGTERM);
    }
}

bool Supervisor::running() const {
    return running_ > 0;
}

bool Supervisor::running(std::size_t worker) const {
    return !workers_[worker].state.ended;
}

void Supervisor::line(std::size_t index, const std::string &text) {
    const core::WorkerEvent event = core::decode_event(text);
    WorkerState &state = workers_[index].state;
    switch (event.kind) {
    case core::EventKind::opened:
        state.opened = true;
        break;
    case core::EventKind::progress:
        if (!event.phase.empty()) {
            state.phase = event.phase;
        }
        state.done = event.done.value_or(state.done);
        state.total = event.total.value_or(state.total);
        if (!state.phase.empty()) {
            state.done_in[state.phase] = state.done;
        }
        break;
    case core::EventKind::retry:
        ++state.retries;
        break;
    case core::EventKind::error:
        state.last_error = event.message;
        break;
    case core::EventKind::result:
        // A command's worker prints one result; a station's, one a unit.
        state.result = event.record;
        break;
    case core::EventKind::identity:
        state.identity = event.record;
        break;
    default:
        break;
    }
    handler_.event(index, event);
}

void Supervisor::data(std::size_t index, bool is_err, const char *bytes, std::size_t size) {
    Worker &from = workers_[index];
    std::string &pending = is_err ? from.err_pending : from.out_pending;
    if (bytes != nullptr) {
        pending.append(bytes, size);
    } else if (!pending.empty()) {
        pending += '\n'; // the stream ended in the middle of a line
    }
    split_lines(pending, [&](const std::string &text) {
        if (is_err) {
            from.state.err_lines.push_back(text);
        } else {
            line(index, text);
        }
    });
}

void Supervisor::reap(std::size_t index) {
    WorkerState &state = workers_[index].state;
    const ChildEnd how = children_.reap(index);
    state.ended = true;
    --running_;
    const int exit_code = how.exited ? how.code : -1;
    if (!state.result) {
        handler_.ended(index, how, made_record(state, how, passed_on_), false);
        return;
    }
    core::UnitRecord record = *state.result;
    // A worker that said it succeeded but did not exit with 0 did not.
    if (record.ok() && exit_code != 0) {
        record.exit = exit_code > 0 && exit_code <= 255 ? static_cast<core::Exit>(exit_code)
                                                        : core::Exit::failed;
        record.message =
            "the worker reported success but exited with status " + std::to_string(exit_code);
    }
    handler_.ended(index, how, record, true);
}

void Supervisor::poll(int timeout_ms) {
    if (const int signal = platform_stop_signal(); signal != 0 && passed_on_ == 0) {
        passed_on_ = signal;
        children_.signal_all(signal);
        give_up_ = Clock::now() + std::chrono::milliseconds(stop_grace_ms_);
    }
    if (passed_on_ != 0 && Clock::now() > give_up_) {
        children_.kill_all();
    }
    // A worker that never started is told of at once.
    const bool read = children_.wait_output(
        to_reap_.empty() ? gather(timeout_ms) : 0,
        [&](std::size_t index, bool is_err, const char *bytes, std::size_t size) {
            data(index, is_err, bytes, size);
            if (bytes == nullptr) {
                to_reap_.push_back(index);
            }
        });
    if (read) {
        last_read_ = Clock::now();
    }
    // Only the workers whose streams ended now, or that never started: what
    // a wake-up costs does not grow with the number of workers. The handler
    // may start others meanwhile.
    std::vector<std::size_t> reaping;
    reaping.swap(to_reap_);
    for (const std::size_t index : reaping) {
        if (!workers_[index].state.ended && children_.streams_ended(index)) {
            reap(index);
        }
    }
}

int Supervisor::gather(int timeout_ms) const {
    if (gather_ms_ <= 0) {
        return timeout_ms;
    }
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = last_read_ + std::chrono::milliseconds(gather_ms_);
    if (now >= until) {
        return timeout_ms;
    }
    const auto rest = std::min(std::chrono::ceil<std::chrono::milliseconds>(until - now),
                               std::chrono::milliseconds(timeout_ms));
    std::this_thread::sleep_for(rest);
    return timeout_ms - static_cast<int>(rest.count());
}

} // namespace shfw::parallel
