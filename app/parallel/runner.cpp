#include "app/parallel/runner.h"

#include "app/core/text.h"
#include "app/parallel/display.h"
#include "app/parallel/supervisor.h"
#include "platform/clock.h"

#include <algorithm>
#include <chrono>

namespace shfw::parallel {

namespace {

// The progress lines are redrawn at most this often (milliseconds); the
// wait for the workers' output wakes up as often to redraw and to look for
// a stop signal.
constexpr int redraw_ms = 100;
// The workers' output is read at most this often (milliseconds): each
// worker prints a line a frame, and hundreds of them woke this process for
// every line. A worker's end is seen this much later at most.
constexpr int gather_ms = 10;

// The event as this process passes it on: as it came when it names its
// bridge, with the bridge's index and serial after "event" when it does not.
nlohmann::ordered_json named(const nlohmann::ordered_json &event, const core::BridgeEntry &bridge) {
    if (event.contains("index") && event.contains("serial")) {
        return event;
    }
    nlohmann::ordered_json line{{"event", event.contains("event") ? event["event"] : nullptr},
                                {"index", bridge.index},
                                {"serial", bridge.has_info ? nlohmann::ordered_json(bridge.serial)
                                                           : nlohmann::ordered_json()}};
    for (const auto &[key, value] : event.items()) {
        line[key] = value;
    }
    return line;
}

class ManyHubRun : public WorkerHandler {
public:
    ManyHubRun(const std::vector<Worker> &workers, const RunOptions &options, std::FILE *out,
               std::FILE *err)
        : options_(options), out_(out), err_(err),
          supervisor_(*this, options.executable, options.stop_grace_ms, gather_ms),
          hubs_(workers.size()) {
        std::vector<WorkerStart> starts;
        starts.reserve(workers.size());
        for (std::size_t i = 0; i < workers.size(); ++i) {
            hubs_[i].bridge = workers[i].bridge;
            core::UnitRecord blank = options.blank;
            blank.index = workers[i].bridge.index;
            blank.serial = workers[i].bridge.serial;
            blank.product = workers[i].bridge.product;
            starts.push_back(WorkerStart{workers[i].bridge, workers[i].args, std::move(blank)});
        }
        (void)supervisor_.start_all(std::move(starts));
    }

    Ran run() {
        while (supervisor_.running()) {
            show();
            supervisor_.poll(redraw_ms);
        }
        changed_ = true;
        show(true);
        for (std::size_t i = 0; i < hubs_.size(); ++i) {
            // A worker's words reach the terminal as every shown text does.
            for (const std::string &line : supervisor_.worker(i).err_lines) {
                (void)std::fprintf(err_, "%s: %s\n", hub_name(hubs_[i].bridge).c_str(),
                                   core::shown(line).c_str());
            }
        }
        (void)std::fflush(err_);
        return Ran{hubs_, report_errors_};
    }

    void event(std::size_t worker, const core::WorkerEvent &event) override {
        HubRun &hub = hubs_[worker];
        const WorkerState &state = supervisor_.worker(worker);
        hub.phase = state.phase;
        hub.done = state.done;
        hub.total = state.total;
        hub.retries = state.retries;
        if (!state.phase.empty()) {
            hub.state = state.phase;
        } else if (state.opened) {
            hub.state = "open";
        }
        if (options_.json && event.passed_on()) {
            emit(core::json_line(named(event.json, hub.bridge)));
        }
        changed_ = true;
    }

    // A worker that printed its result kept its own record; for any other
    // this process keeps the one made for it, unless the worker kept one
    // before it ended.
    void ended(std::size_t worker, const ChildEnd & /*how*/, core::UnitRecord record,
               bool reported) override {
        HubRun &hub = hubs_[worker];
        if (!reported && record.unit_serial.empty() && options_.identity_of) {
            options_.identity_of(record);
        }
        if (!reported && options_.sinks != nullptr) {
            const core::RecordKey key{record.run, std::nullopt, std::nullopt, hub.bridge.index,
                                      record.started};
            if (const auto kept = options_.sinks->find(key)) {
                record = *kept;
            } else {
                const auto failures = options_.sinks->keep(record);
                std::transform(failures.begin(), failures.end(), std::back_inserter(report_errors_),
                               [](const core::Sinks::Unkept &failure) { return failure.reason; });
            }
        }
        if (options_.json && !reported) {
            emit(core::json_line(core::result_event(record)));
        }
        hub.finished = true;
        hub.record = std::move(record);
        hub.state = hub.record.ok() ? "ok" : "failed";
        changed_ = true;
    }

private:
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
        const std::string text = redraw(hubs_, drawn_);
        (void)std::fputs(text.c_str(), err_);
        (void)std::fflush(err_);
        last_drawn_ = at;
        changed_ = false;
    }

    // Flushed line by line, so a reader on a pipe gets each event as it happens.
    void emit(const std::string &line) {
        (void)std::fputs(line.c_str(), out_);
        (void)std::fputc('\n', out_);
        (void)std::fflush(out_);
    }

    const RunOptions &options_;
    std::FILE *out_;
    std::FILE *err_;
    Supervisor supervisor_;
    std::vector<HubRun> hubs_;
    std::vector<std::string> report_errors_;
    std::size_t drawn_ = 0;
    Clock::time_point last_drawn_{};
    // True from the start, so the first show draws before any worker has written.
    bool changed_ = true;
};

} // namespace

std::string hub_name(const core::BridgeEntry &bridge) {
    return "#" + std::to_string(bridge.index) + " " +
           (bridge.has_info ? bridge.serial : std::string("(no serial)"));
}

Ran run_workers(const std::vector<Worker> &workers, const RunOptions &options, std::FILE *out,
                std::FILE *err) {
    ManyHubRun run(workers, options, out, err);
    return run.run();
}

} // namespace shfw::parallel
