#include "app/parallel/station.h"

#include "app/core/record.h"
#include "app/core/text.h"
#include "app/parallel/clock.h"
#include "platform/process.h"
#include "platform/signals.h"

#include <algorithm>
#include <chrono>
#include <csignal>

namespace shfw::parallel {

namespace {

// How often the output of the workers is waited for, and the board drawn
// at most.
constexpr int tick_ms = 100;

enum class State { starting, empty, placed, programming, pass, fail, busy, error, gone };

const char *state_word(State state) {
    switch (state) {
    case State::starting:
        return "starting";
    case State::empty:
        return "empty";
    case State::placed:
        return "placed";
    case State::programming:
        return "programming";
    case State::pass:
        return "PASS";
    case State::fail:
        return "FAIL";
    case State::busy:
        return "busy";
    case State::error:
        return "error";
    case State::gone:
        return "bridge gone";
    }
    return "?";
}

// One slot: its bridge, its worker and what it reported last.
struct Slot {
    core::BridgeEntry bridge;
    std::string name;
    std::size_t child = 0;
    bool reaped = false;
    State state = State::starting;
    std::string pending_out;    // a line of the worker's output not yet ended
    std::size_t slot_units = 0; // units placed on it so far
    std::size_t unit = 0;       // the station's number of the unit on it now
    bool unit_open = false;     // placed, and its result not in yet
    std::string phase;
    std::int64_t done = 0;
    std::int64_t total = 0;
    Clock::time_point phase_started{};
    // The blocks last seen done in each phase of the unit's job, and when it
    // was placed: the record of a unit whose worker ended without a result.
    core::BlocksSeen done_in;
    Clock::time_point unit_started{};
    std::string reason;     // a FAIL's or an error's
    std::string last_error; // of the worker's last error event
    double unit_seconds = 0;
    // Its worker could not take the bridge (held by another shfw, or it
    // cannot be opened): the slot stays, and a worker tries again at the
    // next listing of the bridges.
    bool unopened = false;
    bool stop_sent = false; // the station closes: told to stop without a job
};

// What a worker's open failure says when another shfw holds the bridge.
bool held_elsewhere(const std::string &reason) {
    return reason.find("in use by another shfw") != std::string::npos;
}

// A slot is the bridge with this serial and device path (the lock's own way
// of telling bridges apart, which stays with a bridge when another is
// unplugged beside it); without a path, at this place among those sharing
// the serial.
bool same_bridge(const core::BridgeEntry &a, const core::BridgeEntry &b) {
    return a.has_info == b.has_info && a.serial == b.serial && a.path == b.path &&
           (!a.path.empty() || a.ordinal == b.ordinal);
}

std::string text_field(const nlohmann::ordered_json &object, const char *key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::int64_t integer_field(const nlohmann::ordered_json &object, const char *key,
                           std::int64_t otherwise) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>()
                                                               : otherwise;
}

// The event with more fields after those it has.
nlohmann::ordered_json with(nlohmann::ordered_json event, const nlohmann::ordered_json &more) {
    for (const auto &[key, value] : more.items()) {
        event[key] = value;
    }
    return event;
}

bool succeeded(const nlohmann::ordered_json &result) {
    const auto ok = result.find("ok");
    return ok != result.end() && ok->is_boolean() && ok->get<bool>();
}

class Station {
public:
    Station(const StationOptions &options, StationSink &sink) : options_(options), sink_(sink) {}

    StationEnd run();

private:
    void scan();
    void add_slot(const core::BridgeEntry &bridge);
    bool start_worker(Slot &slot);
    void not_opened(Slot &slot, const std::string &reason);
    void record(const Slot &slot, nlohmann::ordered_json &result);
    void close_idle_slots();
    void data(std::size_t child, bool is_err, const char *bytes, std::size_t size);
    void take(Slot &slot, const std::string &line);
    void unit_ended(Slot &slot, const nlohmann::ordered_json &ended);
    void reaped(Slot &slot, const ChildEnd &end);
    void show(bool now = false);
    std::string board_text() const;
    std::string row(const Slot &slot) const;
    std::string header() const;
    void say(const Slot &slot, const std::string &what);
    nlohmann::ordered_json slot_event(const char *name, const Slot &slot) const;
    bool finished() const;

    const StationOptions &options_;
    StationSink &sink_;
    Children children_;
    std::vector<Slot> slots_;
    std::vector<nlohmann::json> units_;
    std::vector<std::string> report_errors_;
    std::size_t placed_ = 0;
    std::size_t passed_ = 0;
    std::size_t failed_ = 0;
    std::size_t interrupted_ = 0;
    Clock::time_point started_ = Clock::now();
    Clock::time_point last_drawn_{};
    bool changed_ = true;
    bool stopping_ = false; // a stop signal: passed on to every worker
    bool closing_ = false;  // no more units: the slots without a job stop
};

nlohmann::ordered_json Station::slot_event(const char *name, const Slot &slot) const {
    return nlohmann::ordered_json{
        {"event", name},
        {"slot", slot.name},
        {"index", slot.bridge.index},
        {"serial", slot.bridge.has_info ? nlohmann::ordered_json(slot.bridge.serial) : nullptr}};
}

void Station::say(const Slot &slot, const std::string &what) {
    if (options_.view == StationView::lines) {
        sink_.line(slot.name + ": " + what);
    }
}

bool Station::start_worker(Slot &slot) {
    slot.child = children_.size();
    slot.reaped = false;
    slot.pending_out.clear();
    std::string error;
    const std::string program =
        options_.executable.empty() ? own_executable() : options_.executable;
    if (!children_.start(program, options_.worker_args(slot.bridge), error)) {
        slot.reaped = true;
        slot.state = State::error;
        slot.reason = error;
        return false;
    }
    return true;
}

void Station::add_slot(const core::BridgeEntry &bridge) {
    Slot &slot = slots_.emplace_back();
    slot.bridge = bridge;
    slot.name = slot_name(bridge, options_.names);
    (void)start_worker(slot);
    if (options_.view == StationView::json) {
        sink_.event(with(slot_event("slot", slot), {{"state", "added"}}));
    }
    say(slot, "slot added (bridge #" + std::to_string(bridge.index) + ")");
    changed_ = true;
}

void Station::scan() {
    const std::vector<core::BridgeEntry> listed = core::list_bridges();
    for (const core::BridgeEntry &bridge : listed) {
        const auto known = std::find_if(slots_.begin(), slots_.end(), [&](const Slot &slot) {
            return (!slot.reaped || slot.unopened) && same_bridge(slot.bridge, bridge);
        });
        if (known == slots_.end()) {
            add_slot(bridge);
        } else if (known->reaped) {
            // Tried again without a word: the slot says so when what it
            // finds changes.
            known->bridge = bridge;
            (void)start_worker(*known);
        }
    }
    // A slot waiting for its bridge goes with the bridge.
    for (Slot &slot : slots_) {
        if (slot.reaped && slot.unopened &&
            std::none_of(listed.begin(), listed.end(), [&](const core::BridgeEntry &bridge) {
                return same_bridge(slot.bridge, bridge);
            })) {
            slot.unopened = false;
            slot.state = State::gone;
            changed_ = true;
            if (options_.view == StationView::json) {
                sink_.event(with(slot_event("slot", slot), {{"state", "gone"}}));
            }
            say(slot, "slot gone");
        }
    }
}

void Station::not_opened(Slot &slot, const std::string &reason) {
    const State state = held_elsewhere(reason) ? State::busy : State::error;
    const bool again = slot.unopened && slot.state == state && slot.reason == reason;
    slot.unopened = true;
    slot.state = state;
    slot.reason = reason;
    if (!again) {
        say(slot, std::string(state == State::busy ? "busy" : "error") + ": " + reason);
    }
}

void Station::data(std::size_t child, bool is_err, const char *bytes, std::size_t size) {
    const auto found = std::find_if(slots_.begin(), slots_.end(),
                                    [&](const Slot &slot) { return slot.child == child; });
    if (found == slots_.end() || is_err) {
        return; // a worker's standard error holds nothing the board shows
    }
    Slot &slot = *found;
    if (bytes == nullptr) {
        if (!slot.pending_out.empty()) {
            take(slot, slot.pending_out);
            slot.pending_out.clear();
        }
        return;
    }
    slot.pending_out.append(bytes, size);
    for (std::size_t end = slot.pending_out.find('\n'); end != std::string::npos;
         end = slot.pending_out.find('\n')) {
        const std::string line = slot.pending_out.substr(0, end);
        slot.pending_out.erase(0, end + 1);
        take(slot, line);
    }
}

void Station::take(Slot &slot, const std::string &line) {
    nlohmann::ordered_json event = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!event.is_object()) {
        return;
    }
    const std::string name = text_field(event, "event");
    changed_ = true;
    if (name == "bridge") {
        if (slot.unopened) {
            slot.unopened = false;
            say(slot, "bridge taken: the slot is ready");
        }
        slot.state = State::empty;
    } else if (name == "placed") {
        slot.slot_units = static_cast<std::size_t>(integer_field(event, "slot_unit", 0));
        slot.unit = ++placed_;
        slot.unit_open = true;
        slot.state = State::placed;
        slot.phase.clear();
        slot.done = slot.total = 0;
        slot.done_in.clear();
        slot.unit_started = Clock::now();
        slot.reason.clear();
        if (options_.view == StationView::json) {
            sink_.event(with(slot_event("placed", slot),
                             {{"unit", slot.unit}, {"slot_unit", slot.slot_units}}));
        }
        say(slot, "unit " + std::to_string(slot.unit) + " placed");
    } else if (name == "progress") {
        const std::string phase = text_field(event, "phase");
        if (phase != slot.phase) {
            slot.phase = phase;
            slot.phase_started = Clock::now();
        }
        slot.done = integer_field(event, "done", slot.done);
        slot.total = integer_field(event, "total", slot.total);
        slot.done_in[phase] = slot.done;
        slot.state = State::programming;
        if (options_.view == StationView::json) {
            sink_.event(with(slot_event("progress", slot), {{"unit", slot.unit},
                                                            {"phase", phase},
                                                            {"done", slot.done},
                                                            {"total", slot.total}}));
        }
    } else if (name == "error") {
        slot.last_error = text_field(event, "message");
    } else if (name == "result") {
        if (slot.unit_open) {
            unit_ended(slot, event);
        } else {
            // The worker could not take its bridge (held, or it cannot be
            // opened): the slot cannot program until a worker can.
            not_opened(slot, text_field(event, "message"));
        }
    } else if (name == "removed") {
        slot.state = State::empty;
        if (options_.view == StationView::json) {
            sink_.event(with(slot_event("removed", slot),
                             {{"unit", slot.unit}, {"slot_unit", slot.slot_units}}));
        }
        say(slot, "unit " + std::to_string(slot.unit) + " removed");
    } else if (name == "gone") {
        slot.state = State::gone;
    }
}

// The unit's report line is written; one that cannot be is told at once,
// and the unit fails for it: a unit without its record is not a PASS.
void Station::record(const Slot &slot, nlohmann::ordered_json &result) {
    std::string error;
    if (options_.report.empty() ||
        core::append_report(options_.report, nlohmann::json(result), error)) {
        return;
    }
    report_errors_.push_back(error);
    sink_.error(slot.name + ": unit " + std::to_string(slot.unit) + ": " + error);
    const std::string unrecorded = "its record could not be written to " + options_.report;
    if (succeeded(result)) {
        result["ok"] = false;
        result["exit"] = core::code(core::Exit::file);
        result["message"] = "programmed and verified, but " + unrecorded;
    } else {
        result["message"] = text_field(result, "message") + "; and " + unrecorded;
    }
}

void Station::unit_ended(Slot &slot, const nlohmann::ordered_json &ended) {
    slot.unit_open = false;
    nlohmann::ordered_json result = ended;
    result["slot"] = slot.name;
    result["unit"] = slot.unit;
    result["slot_unit"] = slot.slot_units;
    record(slot, result);
    const bool ok = succeeded(result);
    const bool stopped = result.contains("interrupted") && result["interrupted"].is_string();
    slot.state = ok ? State::pass : State::fail;
    slot.reason = ok ? std::string() : text_field(result, "message");
    slot.unit_seconds = result.value("seconds", 0.0);
    (ok ? passed_ : stopped ? interrupted_ : failed_) += 1;
    units_.push_back(nlohmann::json(result));
    if (options_.view == StationView::json) {
        nlohmann::ordered_json event =
            with(slot_event("unit", slot), {{"unit", slot.unit}, {"slot_unit", slot.slot_units}});
        for (const auto &[key, value] : result.items()) {
            if (!event.contains(key) && key != "slot") {
                event[key] = value;
            }
        }
        sink_.event(event);
    }
    say(slot, std::string(ok        ? "PASS"
                          : stopped ? "interrupted"
                                    : "FAIL") +
                  " unit " + std::to_string(slot.unit) + ": " + text_field(result, "message"));
}

void Station::reaped(Slot &slot, const ChildEnd &end) {
    slot.reaped = true;
    if (slot.unit_open) {
        // The worker ended in the middle of a unit's job without its result:
        // the unit is recorded all the same, as failed or stopped.
        core::Outcome outcome;
        outcome.command = "write";
        outcome.index = slot.bridge.index;
        outcome.serial_known = true;
        outcome.serial = slot.bridge.serial;
        outcome.product = slot.bridge.product;
        const int signal = end.exited ? 0 : end.signal;
        const core::Exit exit = platform_stop_signal() != 0
                                    ? core::interrupted_by(platform_stop_signal())
                                : signal != 0 ? core::interrupted_by(signal)
                                              : core::Exit::failed;
        const std::string why = "the slot's worker ended before the unit's result" +
                                (slot.last_error.empty() ? std::string() : ": " + slot.last_error);
        nlohmann::ordered_json made =
            core::result_event(outcome, exit, why, seconds_since(slot.unit_started));
        core::take_blocks_seen(made, slot.done_in);
        unit_ended(slot, made);
    }
    changed_ = true;
    if (stopping_ || slot.stop_sent) {
        return; // the station stops or closes: the slots end with it
    }
    if (slot.unopened) {
        return; // it stays, waiting for its bridge
    }
    if (slot.state != State::error) {
        slot.state = State::gone;
    }
    if (options_.view == StationView::json) {
        sink_.event(with(slot_event("slot", slot), {{"state", "gone"}}));
    }
    say(slot, "slot gone");
}

std::string Station::header() const {
    const std::size_t ended = passed_ + failed_;
    const double hours = seconds_since(started_) / 3600.0;
    return core::format("station: %zu slots, %zu units: %zu passed, %zu failed", slots_.size(),
                        placed_, passed_, failed_) +
           (ended > 0 ? core::format(", yield %.1f%%", 100.0 * static_cast<double>(passed_) /
                                                           static_cast<double>(ended))
                      : std::string()) +
           (hours > 0 ? core::format(", %.0f units/h", static_cast<double>(ended) / hours)
                      : std::string());
}

std::string Station::row(const Slot &slot) const {
    std::string state = state_word(slot.state);
    if (options_.colour && (slot.state == State::pass || slot.state == State::fail)) {
        state = core::coloured(state, slot.state == State::pass);
    }
    std::string detail;
    switch (slot.state) {
    case State::programming: {
        detail = slot.phase + " " + std::to_string(slot.done) + "/" + std::to_string(slot.total);
        const double elapsed = seconds_since(slot.phase_started);
        if (slot.done > 0 && slot.total > slot.done) {
            detail +=
                core::format(", %.1f s left", elapsed / static_cast<double>(slot.done) *
                                                  static_cast<double>(slot.total - slot.done));
        }
        break;
    }
    case State::pass:
        detail = core::format("unit %zu in %.1f s", slot.unit, slot.unit_seconds);
        break;
    case State::fail:
    case State::busy:
    case State::error:
        detail = slot.reason;
        break;
    case State::placed:
        detail = "unit " + std::to_string(slot.unit);
        break;
    default:
        break;
    }
    // A bridge's serial and a unit's message are shown without control
    // characters; the colour is the board's own.
    std::string name = core::shown(slot.name);
    name.resize(std::max<std::size_t>(name.size(), 16), ' ');
    return name + "  " + state + (detail.empty() ? std::string() : "  " + core::shown(detail));
}

std::string Station::board_text() const {
    std::string text = core::shown(header()) + "\n";
    for (const Slot &slot : slots_) {
        if (!(slot.reaped && slot.state == State::gone && slot.unit == 0)) {
            text += row(slot) + "\n";
        }
    }
    return text;
}

void Station::show(bool now) {
    if (options_.view != StationView::board || !changed_) {
        return;
    }
    if (!now && Clock::now() - last_drawn_ < std::chrono::milliseconds(tick_ms)) {
        return;
    }
    sink_.board(board_text());
    last_drawn_ = Clock::now();
    changed_ = false;
}

// The batch is complete, or the report cannot be written: no more units
// are taken.
bool Station::finished() const {
    return (options_.units && passed_ + failed_ + interrupted_ >= *options_.units) ||
           !report_errors_.empty();
}

// While the station closes, each slot without a job is stopped (a slot
// whose job ends, as it ends); a job running is left to finish.
void Station::close_idle_slots() {
    for (Slot &slot : slots_) {
        if (!slot.reaped && !slot.unit_open && !slot.stop_sent) {
            children_.signal_one(slot.child, SIGTERM);
            slot.stop_sent = true;
        }
    }
}

StationEnd Station::run() {
    Clock::time_point next_scan = Clock::now();
    Clock::time_point give_up{};
    for (;;) {
        if (!stopping_ && platform_stop_signal() != 0) {
            stopping_ = true;
            children_.signal_all(platform_stop_signal());
            give_up = Clock::now() + std::chrono::milliseconds(options_.stop_grace_ms);
        }
        if (stopping_ && Clock::now() > give_up) {
            children_.kill_all();
        }
        closing_ = closing_ || finished();
        if (closing_ && !stopping_) {
            close_idle_slots();
        }
        if (!stopping_ && !closing_ && Clock::now() >= next_scan) {
            scan();
            next_scan = Clock::now() + std::chrono::milliseconds(options_.rescan_ms);
        }
        children_.wait_output(tick_ms, [&](std::size_t child, bool is_err, const char *bytes,
                                           std::size_t size) { data(child, is_err, bytes, size); });
        for (Slot &slot : slots_) {
            if (!slot.reaped && children_.streams_ended(slot.child)) {
                reaped(slot, children_.reap(slot.child));
            }
        }
        show();
        const bool running = std::any_of(slots_.begin(), slots_.end(),
                                         [](const Slot &slot) { return !slot.reaped; });
        if ((stopping_ || closing_) && !running) {
            break;
        }
    }
    changed_ = true;
    show(true);
    return StationEnd{units_, report_errors_, seconds_since(started_)};
}

} // namespace

std::string slot_name(const core::BridgeEntry &bridge,
                      const std::map<std::string, std::string> &names) {
    if (bridge.has_info) {
        for (const std::string &key :
             {bridge.serial + "@" + std::to_string(bridge.index), bridge.serial}) {
            if (const auto found = names.find(key); found != names.end()) {
                return found->second;
            }
        }
    }
    return (bridge.has_info ? bridge.serial + " " : std::string()) + "#" +
           std::to_string(bridge.index);
}

StationEnd run_station(const StationOptions &options, StationSink &sink) {
    Station station(options, sink);
    return station.run();
}

} // namespace shfw::parallel
