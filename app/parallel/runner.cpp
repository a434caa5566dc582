#include "app/parallel/runner.h"

#include "app/core/record.h"
#include "app/parallel/clock.h"
#include "app/parallel/display.h"
#include "platform/process.h"
#include "platform/signals.h"

#include <algorithm>
#include <chrono>

namespace shfw::parallel {

namespace {

// The progress lines are redrawn at most this often (milliseconds); the
// wait for the workers' output wakes up as often to redraw and to look for
// a stop signal.
constexpr int redraw_ms = 100;

// Lines of one stream, assembled from the pieces a pipe gives.
struct LineBuffer {
    std::string pending;
    template <typename Each>
    void add(const char *data, std::size_t size, Each each) {
        pending.append(data, size);
        std::size_t start = 0;
        for (std::size_t stop = pending.find('\n'); stop != std::string::npos;
             stop = pending.find('\n', start)) {
            std::string line = pending.substr(start, stop - start);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            each(line);
            start = stop + 1;
        }
        pending.erase(0, start);
    }
    template <typename Each>
    void end(Each each) {
        if (!pending.empty()) {
            each(pending);
            pending.clear();
        }
    }
};

// The parent's side of one worker.
struct Slot {
    Hub hub;
    LineBuffer out_lines;
    LineBuffer err_lines;
    std::vector<std::string> err_text; // its standard error, line by line
    Clock::time_point started;
    bool reaped = false;
};

// The run, as the workers' output arrives.
class Run {
public:
    Run(const std::vector<Worker> &workers, const RunOptions &options, std::FILE *out,
        std::FILE *err)
        : options_(options), out_(out), err_(err), slots_(workers.size()) {
        for (std::size_t i = 0; i < workers.size(); ++i) {
            slots_[i].hub.bridge = workers[i].bridge;
            slots_[i].started = Clock::now();
        }
    }

    std::vector<Slot> &slots() { return slots_; }

    void data(std::size_t i, bool is_err, const char *bytes, std::size_t size) {
        Slot &slot = slots_[i];
        const auto err_line = [&](const std::string &line) { slot.err_text.push_back(line); };
        const auto out_line = [&](const std::string &line) { event(i, line); };
        if (bytes == nullptr) {
            is_err ? slot.err_lines.end(err_line) : slot.out_lines.end(out_line);
        } else if (is_err) {
            slot.err_lines.add(bytes, size, err_line);
        } else {
            slot.out_lines.add(bytes, size, out_line);
        }
    }

    // The worker has ended: its result is final. A worker that printed its
    // result wrote its own report line; for any other this process does.
    void reaped(std::size_t i, const ChildEnd &end) {
        Slot &slot = slots_[i];
        slot.reaped = true;
        const bool printed_result = slot.hub.finished;
        finish_hub(slot.hub, end.exited ? end.code : -1, end.signal, seconds_since(slot.started),
                   slot.err_text.empty() ? std::string() : slot.err_text.back());
        if (!options_.report.empty() && !slot.hub.reported) {
            std::string error;
            if (core::append_report(options_.report, slot.hub.result, error)) {
                slot.hub.reported = true;
            } else {
                report_errors_.push_back(error);
            }
        }
        if (options_.json && !printed_result) {
            emit(core::json_line(slot.hub.result));
        }
        changed_ = true;
    }

    // Redraws the progress lines when something changed, at most ten times a
    // second unless `now` (the last drawing, with every hub's end).
    void show(bool now = false) {
        if (!options_.progress || !changed_) {
            return;
        }
        const Clock::time_point at = Clock::now();
        if (!now && drawn_ > 0 && at - last_drawn_ < std::chrono::milliseconds(redraw_ms)) {
            return;
        }
        const std::string text = redraw(hubs(), drawn_);
        (void)std::fputs(text.c_str(), err_);
        (void)std::fflush(err_);
        last_drawn_ = at;
        changed_ = false;
    }

    Ran finish() {
        changed_ = true;
        show(true);
        for (const Slot &slot : slots_) {
            for (const std::string &line : slot.err_text) {
                (void)std::fprintf(err_, "%s: %s\n", hub_name(slot.hub).c_str(), line.c_str());
            }
        }
        (void)std::fflush(err_);
        return Ran{hubs(), report_errors_};
    }

private:
    void event(std::size_t i, const std::string &line) {
        const std::string pass = take_event(slots_[i].hub, line);
        if (options_.json && !pass.empty()) {
            emit(pass);
        }
        changed_ = true;
    }

    void emit(const std::string &line) {
        (void)std::fputs(line.c_str(), out_);
        (void)std::fputc('\n', out_);
        (void)std::fflush(out_);
    }

    std::vector<Hub> hubs() const {
        std::vector<Hub> all(slots_.size());
        std::transform(slots_.begin(), slots_.end(), all.begin(),
                       [](const Slot &slot) { return slot.hub; });
        return all;
    }

    const RunOptions &options_;
    std::FILE *out_;
    std::FILE *err_;
    std::vector<Slot> slots_;
    std::vector<std::string> report_errors_;
    std::size_t drawn_ = 0;
    Clock::time_point last_drawn_{};
    bool changed_ = true;
};

} // namespace

Ran run_workers(const std::vector<Worker> &workers, const RunOptions &options, std::FILE *out,
                std::FILE *err) {
    Run run(workers, options, out, err);
    Children children;
    const std::string program = options.executable.empty() ? own_executable() : options.executable;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        std::string error;
        if (!children.start(program, workers[i].args, error)) {
            run.slots()[i].hub.last_error = error;
            run.reaped(i, ChildEnd{});
        }
    }
    int passed_on = 0;           // the stop signal passed on to the workers
    Clock::time_point give_up{}; // when workers still running after a stop are ended
    for (;;) {
        run.show();
        const bool open = std::any_of(run.slots().begin(), run.slots().end(),
                                      [](const Slot &slot) { return !slot.reaped; });
        if (!open) {
            break;
        }
        if (const int signal = platform_stop_signal(); signal != 0 && passed_on == 0) {
            passed_on = signal;
            children.signal_all(signal);
            give_up = Clock::now() + std::chrono::milliseconds(options.stop_grace_ms);
        }
        if (passed_on != 0 && Clock::now() > give_up) {
            children.kill_all();
        }
        children.wait_output(redraw_ms, [&](std::size_t i, bool is_err, const char *data,
                                            std::size_t size) { run.data(i, is_err, data, size); });
        for (std::size_t i = 0; i < run.slots().size(); ++i) {
            if (!run.slots()[i].reaped && children.streams_ended(i)) {
                run.reaped(i, children.reap(i));
            }
        }
    }
    return run.finish();
}

} // namespace shfw::parallel
