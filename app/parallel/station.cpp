#include "app/parallel/station.h"

#include "app/core/events.h"
#include "app/core/text.h"
#include "app/identity/scan.h"
#include "app/parallel/clock.h"
#include "app/parallel/devices.h"
#include "app/parallel/supervisor.h"
#include "platform/signals.h"

#include <algorithm>
#include <chrono>
#include <deque>

namespace shfw::parallel {

namespace {

// How often the output of the workers is waited for, and the board drawn
// at most.
constexpr int tick_ms = 100;
// The failures' reasons kept for the message that closes the station.
constexpr std::size_t failures_told = 3;

enum class State { starting, empty, placed, waiting, programming, busy, error, gone };

const char *state_word(State state) {
    switch (state) {
    case State::starting:
        return "starting";
    case State::empty:
        return "empty";
    case State::placed:
        return "placed";
    case State::waiting:
        return "waiting";
    case State::programming:
        return "programming";
    case State::busy:
        return "busy";
    case State::error:
        return "error";
    case State::gone:
        return "bridge gone";
    }
    return "?";
}

// What the board shows of a slot's last unit until the next is placed.
struct Verdict {
    bool passed = false;
    std::size_t unit = 0;
    double seconds = 0;
    std::string reason;
    bool taken_off = false;
};

// One slot: its bridge, its worker (while one runs) and what it reported
// last. It outlives its workers: a worker that ends while the bridge is
// still attached gets a successor that carries on with the slot's count of
// units, and that does not program a unit the slot has recorded already.
struct Slot {
    std::size_t id = 0; // its place among the station's slots
    core::BridgeEntry bridge;
    std::string name;
    std::string trace;
    bool traced = false; // a worker has written its trace already
    std::optional<std::size_t> worker;
    State state = State::starting;
    std::string reason; // a busy or error state's
    // Its worker could not take the bridge (held by another shfw, or it
    // cannot be opened): a worker tries again at the next listing.
    bool unopened = false;
    bool stop_sent = false; // the station closes: told to stop without a job
    std::size_t slot_units = 0;
    bool unit_open = false;     // granted, its record not in yet
    bool unit_recorded = false; // recorded, and not yet seen taken off
    std::size_t unit = 0;       // the station's number of the unit granted last
    Clock::time_point unit_started{};
    std::string phase;
    std::int64_t done = 0;
    std::int64_t total = 0;
    Clock::time_point phase_started{};
    std::optional<Verdict> verdict;
    // A unit placed that waits for its number (while the station is paused,
    // or for its code): its slot_unit, why, and since when.
    std::optional<std::size_t> waiting;
    std::string waits_for; // "paused", "code"
    Clock::time_point waiting_since{};
    std::optional<std::string> code_ready; // the code for the unit that waits
    std::string code;                      // the code of the unit granted last
    // The unit's own fields, as its worker said it took them.
    std::optional<core::UnitRecord> identity;
    bool relist = false; // its worker ended by itself: gone unless the next listing has it
};

// A slot is the bridge with this serial and device path (the lock's own way
// of telling bridges apart, which stays with a bridge when another is
// unplugged beside it); without a path, at this place among those sharing
// the serial.
bool same_bridge(const core::BridgeEntry &a, const core::BridgeEntry &b) {
    return a.has_info == b.has_info && a.serial == b.serial && a.path == b.path &&
           (!a.path.empty() || a.ordinal == b.ordinal);
}

// The event with more fields after those it has.
nlohmann::ordered_json with(nlohmann::ordered_json event, const nlohmann::ordered_json &more) {
    for (const auto &[key, value] : more.items()) {
        event[key] = value;
    }
    return event;
}

// `text` cut to `columns` code points (0: as it is).
std::string cut(const std::string &text, unsigned columns) {
    if (columns == 0) {
        return text;
    }
    std::size_t at = 0;
    for (unsigned shown = 0; at < text.size() && shown < columns; ++shown) {
        std::uint32_t code = 0;
        const std::size_t length = core::utf8_at(text, at, code);
        at += length == 0 ? 1 : length;
    }
    return text.substr(0, at);
}

class Station : public WorkerHandler {
public:
    Station(const StationOptions &options, StationSink &sink)
        : options_(options), sink_(sink),
          supervisor_(*this, options.executable, options.stop_grace_ms) {}

    StationEnd run();

    void event(std::size_t worker, const core::WorkerEvent &event) override;
    void ended(std::size_t worker, const ChildEnd &how, core::UnitRecord record,
               bool reported) override;

private:
    Slot *slot_of(std::size_t worker);
    void scan();
    void add_slot(const core::BridgeEntry &bridge, const std::vector<core::BridgeEntry> &listed);
    void start_workers(const std::vector<Slot *> &slots);
    void not_opened(Slot &slot, const std::string &reason);
    void placed(Slot &slot, std::size_t slot_unit);
    void progress(Slot &slot);
    void unrecorded(Slot &slot, const std::string &message);
    void removed(Slot &slot);
    void unit_ended(Slot &slot, core::UnitRecord record);
    void keep_made(Slot &slot, core::UnitRecord &record);
    void worker_gone(Slot &slot);
    void close_idle_slots();
    void show(bool now = false);
    std::string board_text() const;
    std::string row(const Slot &slot) const;
    std::string detail(const Slot &slot) const;
    std::string header() const;
    void say(const Slot &slot, const std::string &what);
    void tell(const char *name, const Slot &slot, const nlohmann::ordered_json &more = {});
    // An event of the station's own (no slot), to the tap and the JSON stream.
    void tell_station(const nlohmann::ordered_json &event);
    void offer(Slot &slot);
    void wait(Slot &slot, const char *why);
    void grant(Slot &slot, std::size_t slot_unit);
    bool serial_left(Slot &slot);
    void follow_control();
    void read_codes();
    void code_read(const identity::Scanned &scanned);
    void tell_code(const char *state, const std::string &code, const Slot *slot,
                   const std::string &reason = {});
    Closed closing() const;
    void closed();

    const StationOptions &options_;
    StationSink &sink_;
    Supervisor supervisor_;
    std::deque<Slot> slots_; // stable: a slot stays where it is while others are added
    std::vector<std::optional<std::size_t>> slot_of_worker_;
    std::vector<core::UnitRecord> units_;
    std::vector<std::string> report_errors_;
    std::deque<std::string> last_failures_;
    std::size_t granted_ = 0;
    std::size_t passed_ = 0;
    std::size_t failed_ = 0;
    std::size_t interrupted_ = 0;
    std::size_t failed_in_a_row_ = 0;
    Clock::time_point started_ = Clock::now();
    Clock::time_point last_drawn_{};
    bool changed_ = true;
    bool paused_ = false;
    Closed closed_ = Closed::no;
    bool exhausted_ = false; // the pool of serials has none left
    identity::CodeBook codes_;
    bool scan_end_told_ = false;
    std::string scan_note_; // what the scanner's last code came to, on the board
};

Slot *Station::slot_of(std::size_t worker) {
    if (worker >= slot_of_worker_.size() || !slot_of_worker_[worker]) {
        return nullptr;
    }
    return &slots_[*slot_of_worker_[worker]];
}

void Station::tell(const char *name, const Slot &slot, const nlohmann::ordered_json &more) {
    if (options_.view != StationView::json && options_.tap == nullptr) {
        return;
    }
    nlohmann::ordered_json told{
        {"event", name},
        {"slot", slot.name},
        {"index", slot.bridge.index},
        {"serial", slot.bridge.has_info ? nlohmann::ordered_json(slot.bridge.serial) : nullptr}};
    tell_station(more.is_object() ? with(told, more) : told);
}

void Station::tell_station(const nlohmann::ordered_json &event) {
    if (options_.tap != nullptr) {
        options_.tap->event(event);
    }
    if (options_.view == StationView::json) {
        sink_.event(event);
    }
}

void Station::say(const Slot &slot, const std::string &what) {
    if (options_.view == StationView::lines) {
        sink_.line(slot.name + ": " + what);
    }
}

// The workers of the slots found at one scan start side by side: at the
// station's start, one after another, the last slot waited for all the
// others.
void Station::start_workers(const std::vector<Slot *> &slots) {
    std::vector<WorkerStart> starts;
    for (const Slot *slot : slots) {
        const SlotStart start{slot->bridge, slot->name,       slot->trace,
                              slot->traced, slot->slot_units, slot->unit_recorded};
        core::UnitRecord blank = options_.blank;
        blank.index = slot->bridge.index;
        blank.serial = slot->bridge.serial;
        blank.product = slot->bridge.product;
        blank.slot = slot->name;
        starts.push_back(WorkerStart{slot->bridge, options_.worker_args(start), blank, true});
    }
    const std::size_t first = supervisor_.start_all(std::move(starts));
    slot_of_worker_.resize(first + slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        Slot &slot = *slots[i];
        slot_of_worker_[first + i] = slot.id;
        slot.worker = first + i;
        slot.traced = slot.traced || !slot.trace.empty();
        slot.stop_sent = false;
    }
}

void Station::add_slot(const core::BridgeEntry &bridge,
                       const std::vector<core::BridgeEntry> &listed) {
    Slot &slot = slots_.emplace_back();
    slot.id = slots_.size() - 1;
    slot.bridge = bridge;
    // Its name and its trace stay its own, whatever is plugged in beside it
    // later: a name another slot has already gets the slot's number after it.
    const std::string name = slot_name(bridge, options_.names);
    const auto taken = [&](const std::string &candidate) {
        return std::any_of(slots_.begin(), slots_.end() - 1,
                           [&](const Slot &other) { return other.name == candidate; });
    };
    slot.name = name;
    for (std::size_t k = 2; taken(slot.name); ++k) {
        slot.name = name + " (" + std::to_string(k) + ")";
    }
    if (!options_.trace.empty()) {
        const std::string trace = file_name_for_bridge(options_.trace, bridge, listed);
        slot.trace = trace;
        for (std::size_t k = 2;
             std::any_of(slots_.begin(), slots_.end() - 1,
                         [&](const Slot &other) { return other.trace == slot.trace; });
             ++k) {
            slot.trace = file_name_with(trace, std::to_string(k));
        }
    }
    tell("slot", slot, {{"state", "added"}});
    say(slot, "slot added (bridge #" + std::to_string(bridge.index) + ")");
    changed_ = true;
}

void Station::scan() {
    const std::vector<core::BridgeEntry> listed = core::list_bridges();
    std::vector<Slot *> to_start;
    for (const core::BridgeEntry &bridge : listed) {
        if (!device_names(options_.device, bridge)) {
            continue;
        }
        const auto known = std::find_if(slots_.begin(), slots_.end(), [&](const Slot &slot) {
            return same_bridge(slot.bridge, bridge);
        });
        if (known == slots_.end()) {
            add_slot(bridge, listed);
            to_start.push_back(&slots_.back());
        } else if (!known->worker &&
                   std::find(to_start.begin(), to_start.end(), &*known) == to_start.end()) {
            // Tried again without a word (a slot waiting for its bridge, or
            // whose worker ended), or a bridge back on the fixture: the slot
            // carries on.
            known->bridge = bridge;
            known->relist = false;
            if (known->state == State::gone) {
                known->state = State::starting;
                tell("slot", *known, {{"state", "back"}});
                say(*known, "bridge back: the slot carries on");
            }
            to_start.push_back(&*known);
            changed_ = true;
        }
    }
    start_workers(to_start);
    // A slot waiting for its bridge, or whose worker ended, goes with the
    // bridge.
    for (Slot &slot : slots_) {
        if (!slot.worker && (slot.unopened || slot.relist) &&
            std::none_of(listed.begin(), listed.end(), [&](const core::BridgeEntry &bridge) {
                return same_bridge(slot.bridge, bridge);
            })) {
            slot.unopened = false;
            slot.relist = false;
            slot.state = State::gone;
            changed_ = true;
            tell("slot", slot, {{"state", "gone"}});
            say(slot, "slot gone");
        }
    }
}

void Station::not_opened(Slot &slot, const std::string &reason) {
    const bool held = reason.find("in use by another shfw") != std::string::npos;
    const State state = held ? State::busy : State::error;
    const bool again = slot.unopened && slot.state == state && slot.reason == reason;
    slot.unopened = true;
    slot.state = state;
    slot.reason = reason;
    if (!again) {
        tell("slot", slot, {{"state", held ? "busy" : "error"}, {"reason", reason}});
        say(slot, std::string(held ? "busy" : "error") + ": " + reason);
    }
}

// A unit answers on the slot: it gets the station's next number, unless the
// station takes no more units (its worker is then stopped), is paused, or
// waits for the unit's code (the unit waits for its number until then).
void Station::placed(Slot &slot, std::size_t slot_unit) {
    slot.slot_units = slot_unit;
    slot.unit_recorded = false;
    if (closed_ != Closed::no || supervisor_.stopping() != 0) {
        return;
    }
    slot.waiting = slot_unit;
    slot.waits_for.clear();
    slot.waiting_since = Clock::now();
    slot.code_ready.reset();
    slot.verdict.reset();
    offer(slot);
}

// The unit that waits on the slot gets its number, or waits on.
void Station::offer(Slot &slot) {
    if (options_.control != nullptr && options_.control->paused) {
        wait(slot, "paused");
        return;
    }
    if (options_.scanned && !slot.code_ready) {
        slot.code_ready = codes_.take(slot.name);
        if (!slot.code_ready) {
            wait(slot, "code");
            return;
        }
        tell_code("given", *slot.code_ready, &slot);
    }
    grant(slot, *slot.waiting);
}

void Station::wait(Slot &slot, const char *why) {
    if (slot.state == State::waiting && slot.waits_for == why) {
        return;
    }
    slot.state = State::waiting;
    slot.waits_for = why;
    const bool paused = slot.waits_for == "paused";
    tell("slot", slot, {{"state", "waiting"}, {"reason", why}, {"slot_unit", *slot.waiting}});
    say(slot, paused ? "a unit is placed; the station is paused"
                     : "a unit is placed; it waits for its code (scan its label)");
    changed_ = true;
}

// Whether the pool has a serial left for the unit, besides those the units
// granted before it may take: none closes the station (the unit is not
// programmed), and so does a pool that cannot be asked.
bool Station::serial_left(Slot &slot) {
    if (!options_.serials_left) {
        return true;
    }
    // The units granted that have not yet said which serial they took may
    // each take one of those left.
    const auto pending = static_cast<std::uint64_t>(
        std::count_if(slots_.begin(), slots_.end(), [&](const Slot &other) {
            return &other != &slot && other.unit_open && !other.identity;
        }));
    std::string why;
    const std::optional<std::uint64_t> left = options_.serials_left(pending + 1, why);
    if (left && *left > pending) {
        return true;
    }
    if (left) {
        exhausted_ = true;
        return false;
    }
    report_errors_.push_back(why);
    if (options_.view == StationView::json || options_.tap != nullptr) {
        tell("error", slot, {{"message", slot.name + ": " + why}});
    }
    if (options_.view != StationView::json) {
        sink_.error(slot.name + ": " + why);
    }
    return false;
}

void Station::grant(Slot &slot, std::size_t slot_unit) {
    slot.waiting.reset();
    if (!serial_left(slot)) {
        return;
    }
    std::string why;
    const std::optional<std::size_t> number =
        options_.number_unit ? options_.number_unit(why) : std::optional<std::size_t>(granted_ + 1);
    if (!number) {
        // No number, no record: the station closes as for a record that
        // cannot be kept, and the unit is not programmed.
        report_errors_.push_back(why);
        if (options_.view == StationView::json || options_.tap != nullptr) {
            tell("error", slot, {{"message", slot.name + ": " + why}});
        }
        if (options_.view != StationView::json) {
            sink_.error(slot.name + ": " + why);
        }
        return;
    }
    granted_ = std::max(granted_, *number);
    slot.unit = *number;
    slot.code = slot.code_ready.value_or("");
    slot.code_ready.reset();
    slot.identity.reset();
    if (!supervisor_.send(*slot.worker, core::grant_line({slot_unit, slot.unit, slot.code}))) {
        return; // its worker is going: it ends without the unit, and says so
    }
    slot.unit_open = true;
    slot.state = State::placed;
    slot.phase.clear();
    slot.done = slot.total = 0;
    slot.unit_started = Clock::now();
    slot.verdict.reset();
    nlohmann::ordered_json fields{{"unit", slot.unit}, {"slot_unit", slot_unit}};
    if (!slot.code.empty()) {
        fields["unit_code"] = slot.code;
    }
    tell("placed", slot, fields);
    say(slot, "unit " + std::to_string(slot.unit) + " placed" +
                  (slot.code.empty() ? std::string() : ", code " + slot.code));
}

void Station::progress(Slot &slot) {
    const WorkerState &state = supervisor_.worker(*slot.worker);
    if (state.phase != slot.phase) {
        slot.phase = state.phase;
        slot.phase_started = Clock::now();
    }
    slot.done = state.done;
    slot.total = state.total;
    slot.state = State::programming;
    tell("progress", slot,
         {{"unit", slot.unit}, {"phase", slot.phase}, {"done", slot.done}, {"total", slot.total}});
}

// A unit's record could not be kept: told at once, and the station closes.
void Station::unrecorded(Slot &slot, const std::string &message) {
    report_errors_.push_back(message);
    const std::string told = slot.name + ": unit " + std::to_string(slot.unit) + ": " + message;
    tell("error", slot, {{"unit", slot.unit}, {"message", told}});
    if (options_.view != StationView::json) {
        sink_.error(told);
    }
}

void Station::removed(Slot &slot) {
    slot.unit_recorded = false;
    slot.state = State::empty;
    if (slot.verdict) {
        slot.verdict->taken_off = true;
    }
    tell("removed", slot, {{"unit", slot.unit}, {"slot_unit", slot.slot_units}});
    say(slot, "unit " + std::to_string(slot.unit) + " removed");
}

void Station::event(std::size_t worker, const core::WorkerEvent &event) {
    Slot *slot = slot_of(worker);
    if (slot == nullptr) {
        return;
    }
    changed_ = true;
    switch (event.kind) {
    case core::EventKind::opened:
        if (slot->unopened) {
            slot->unopened = false;
            tell("slot", *slot, {{"state", "ready"}});
            say(*slot, "bridge taken: the slot is ready");
        }
        slot->state = State::empty;
        break;
    case core::EventKind::placed:
        placed(*slot, event.slot_unit.value_or(slot->slot_units + 1));
        break;
    case core::EventKind::progress:
        if (slot->unit_open) {
            progress(*slot);
        }
        break;
    case core::EventKind::unrecorded:
        unrecorded(*slot, event.message);
        break;
    case core::EventKind::result:
        if (slot->unit_open && event.record) {
            unit_ended(*slot, *event.record);
        } else if (!slot->unit_open && event.record) {
            // The worker could not take its bridge (held, or it cannot be
            // opened): the slot cannot program until a worker can.
            not_opened(*slot, event.record->message);
        }
        break;
    case core::EventKind::removed:
        removed(*slot);
        break;
    case core::EventKind::identity:
        if (slot->unit_open && event.record) {
            slot->identity = event.record;
        }
        break;
    case core::EventKind::exhausted:
        exhausted_ = true;
        break;
    default:
        break;
    }
}

// The unit's job has ended and its record is kept: it counts, and the board
// shows it until the next unit is placed on the slot.
void Station::unit_ended(Slot &slot, core::UnitRecord record) {
    slot.unit_open = false;
    slot.unit_recorded = true;
    record.slot = slot.name;
    record.unit = slot.unit;
    record.slot_unit = slot.slot_units;
    const bool ok = record.ok();
    const bool stopped = core::is_interruption(record.exit);
    slot.state = State::empty;
    slot.verdict = Verdict{ok, slot.unit, record.seconds, ok ? std::string() : record.message};
    if (ok) {
        ++passed_;
        failed_in_a_row_ = 0;
    } else if (stopped) {
        ++interrupted_;
    } else {
        ++failed_;
        ++failed_in_a_row_;
        last_failures_.push_back(slot.name + " unit " + std::to_string(slot.unit) + ": " +
                                 record.message);
        if (last_failures_.size() > failures_told) {
            last_failures_.pop_front();
        }
    }
    if (options_.view == StationView::json || options_.tap != nullptr) {
        nlohmann::ordered_json fields{{"unit", slot.unit}, {"slot_unit", slot.slot_units}};
        const nlohmann::ordered_json result = core::result_event(record);
        for (const auto &[key, value] : result.items()) {
            if (key != "event" && key != "index" && key != "serial" && !fields.contains(key)) {
                fields[key] = value;
            }
        }
        tell("unit", slot, fields);
    }
    say(slot, std::string(ok        ? "PASS"
                          : stopped ? "interrupted"
                                    : "FAIL") +
                  " unit " + std::to_string(slot.unit) + ": " + record.message);
    units_.push_back(std::move(record));
    changed_ = true;
}

// The record of a unit whose worker ended without reporting it: the one the
// worker kept, if it kept one before it ended; else the one made for it,
// kept here.
void Station::keep_made(Slot &slot, core::UnitRecord &record) {
    record.slot = slot.name;
    record.unit = slot.unit;
    record.slot_unit = slot.slot_units;
    record.seconds = seconds_since(slot.unit_started);
    record.unit_code = slot.code;
    // The serial its worker said it took; else the one the pool handed it
    // (a worker may end between taking a serial and saying so).
    // (The worker's last word of its own fields may be an earlier unit's.)
    const core::UnitRecord none;
    const core::UnitRecord &told = slot.identity ? *slot.identity : none;
    record.unit_serial = told.unit_serial;
    record.unit_serial_pool = told.unit_serial_pool;
    record.unit_serial_kept = told.unit_serial_kept;
    record.unit_data = told.unit_data;
    if (!slot.identity && options_.identity_of) {
        options_.identity_of(record);
    }
    if (options_.sinks == nullptr) {
        return;
    }
    const core::RecordKey key{record.run, slot.name, slot.slot_units, std::nullopt,
                              options_.blank.started};
    if (auto kept = options_.sinks->find(key)) {
        record = *kept;
        return;
    }
    const auto failures = options_.sinks->keep(record);
    for (const core::Sinks::Unkept &failure : failures) {
        unrecorded(slot, failure.reason);
        if (record.ok()) {
            record.exit = core::Exit::file;
            record.message =
                "programmed and verified, but its record could not be written to " + failure.target;
        } else {
            record.message += "; and its record could not be written to " + failure.target;
        }
    }
}

// The worker ended by itself (its bridge gone, or it failed or crashed):
// the bridges are listed again (at the next listing) before the slot is
// called gone; a bridge still there gets a new worker for the slot.
void Station::worker_gone(Slot &slot) {
    slot.relist = true;
}

void Station::ended(std::size_t worker, const ChildEnd & /*how*/, core::UnitRecord record,
                    bool reported) {
    Slot *slot = slot_of(worker);
    if (slot == nullptr) {
        return;
    }
    slot->worker.reset();
    changed_ = true;
    if (slot->unit_open) {
        // It ended in the middle of a unit's job without its result: the
        // unit is recorded all the same, once.
        keep_made(*slot, record);
        unit_ended(*slot, std::move(record));
    }
    if (supervisor_.stopping() != 0 || slot->stop_sent) {
        return; // the station stops or closes: the slots end with it
    }
    if (slot->unopened && reported) {
        return; // it stays, waiting for its bridge: tried again at the next listing
    }
    worker_gone(*slot);
}

std::string Station::header() const {
    const std::size_t units_ended = passed_ + failed_;
    const double hours = seconds_since(started_) / 3600.0;
    const auto present = static_cast<std::size_t>(std::count_if(
        slots_.begin(), slots_.end(), [](const Slot &slot) { return slot.state != State::gone; }));
    return core::format("station: %zu slots, %zu units: %zu passed, %zu failed", present, granted_,
                        passed_, failed_) +
           (units_ended > 0 ? core::format(", yield %.1f%%", 100.0 * static_cast<double>(passed_) /
                                                                 static_cast<double>(units_ended))
                            : std::string()) +
           (hours > 0 ? core::format(", %.0f units/h", static_cast<double>(units_ended) / hours)
                      : std::string()) +
           (closed_ != Closed::no ? "; closing: no more units" : "");
}

std::string Station::detail(const Slot &slot) const {
    switch (slot.state) {
    case State::programming: {
        std::string text =
            slot.phase + " " + std::to_string(slot.done) + "/" + std::to_string(slot.total);
        const double elapsed = seconds_since(slot.phase_started);
        if (slot.done > 0 && slot.total > slot.done) {
            text += core::format(", %.1f s left", elapsed / static_cast<double>(slot.done) *
                                                      static_cast<double>(slot.total - slot.done));
        }
        return "unit " + std::to_string(slot.unit) + ", " + text;
    }
    case State::busy:
    case State::error:
        return slot.reason;
    case State::placed:
        return "unit " + std::to_string(slot.unit);
    case State::waiting:
        return slot.waits_for == "code" ? "placed; waiting for its code (scan its label)"
                                        : "placed; the station is paused";
    default:
        break;
    }
    if (slot.verdict) {
        const Verdict &verdict = *slot.verdict;
        const std::string off = verdict.taken_off ? ", taken off" : "";
        return verdict.passed
                   ? core::format("unit %zu in %.1f s", verdict.unit, verdict.seconds) + off
                   : "unit " + std::to_string(verdict.unit) + off + ": " + verdict.reason;
    }
    return {};
}

// A slot's row, cut to the board's width; the verdict of its last unit
// stays in view (PASS or FAIL, with its number) until the next is placed.
std::string Station::row(const Slot &slot) const {
    const bool verdict_shown = slot.verdict && slot.state != State::placed &&
                               slot.state != State::programming && slot.state != State::busy &&
                               slot.state != State::error && slot.state != State::waiting;
    const std::string word = verdict_shown ? (slot.verdict->passed ? "PASS" : "FAIL")
                                           : std::string(state_word(slot.state));
    std::string name = core::shown(slot.name);
    name.resize(std::max<std::size_t>(name.size(), 16), ' ');
    const std::string text = detail(slot);
    std::string plain =
        cut(name + "  " + word + (text.empty() ? std::string() : "  " + core::shown(text)),
            sink_.columns() > 1 ? sink_.columns() - 1 : 0);
    // The colour is the board's own, put around the word where it stands.
    if (!options_.colour || !verdict_shown || plain.size() < name.size() + 2 + word.size()) {
        return plain;
    }
    const std::size_t at = name.size() + 2;
    return plain.substr(0, at) + core::coloured(word, slot.verdict->passed) +
           plain.substr(at + word.size());
}

std::string Station::board_text() const {
    const unsigned columns = sink_.columns() > 1 ? sink_.columns() - 1 : 0;
    std::string text = cut(core::shown(header()), columns) + "\n";
    if (!scan_note_.empty()) {
        text += cut(core::shown(scan_note_), columns) + "\n";
    }
    for (const Slot &slot : slots_) {
        if (!(slot.state == State::gone && slot.slot_units == 0)) {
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

// Whether the station takes no more units, and why.
Closed Station::closing() const {
    if (!report_errors_.empty()) {
        return Closed::unrecorded;
    }
    if (exhausted_) {
        return Closed::exhausted;
    }
    if (options_.units && passed_ + failed_ + interrupted_ >= *options_.units) {
        return Closed::batch;
    }
    if (options_.stop_after_failures > 0 && failed_in_a_row_ >= options_.stop_after_failures) {
        return Closed::failures;
    }
    if (options_.control != nullptr && options_.control->end_batch) {
        return Closed::ended;
    }
    return Closed::no;
}

// The station has closed by itself: said once, as it happens.
void Station::closed() {
    std::string why;
    const char *reason = "batch";
    switch (closed_) {
    case Closed::batch:
        why = "the batch of " + core::plural(*options_.units, "unit", "units") + " is complete";
        break;
    case Closed::unrecorded:
        reason = "unrecorded";
        why = "a unit's record could not be kept";
        break;
    case Closed::failures:
        reason = "failures";
        why = core::plural(failed_in_a_row_, "unit", "units") + " in a row failed";
        break;
    case Closed::ended:
        reason = "ended";
        why = "its batch was ended";
        break;
    case Closed::exhausted:
        reason = "exhausted";
        why = "the pool of serials has none left (its list is used up, or its counter has "
              "reached the end of its format)";
        break;
    case Closed::no:
        return;
    }
    const std::string message =
        "the station takes no more units: " + why + "; the jobs running finish";
    tell_station({{"event", "closing"}, {"reason", reason}, {"message", message}});
    if (options_.view == StationView::lines) {
        sink_.line("station: " + message);
    }
    changed_ = true;
}

// While the station closes, each slot without a job is stopped (a slot
// whose job ends, as it ends); a job running is left to finish.
void Station::close_idle_slots() {
    for (Slot &slot : slots_) {
        if (slot.worker && !slot.unit_open && !slot.stop_sent) {
            supervisor_.stop(*slot.worker);
            slot.stop_sent = true;
        }
    }
}

// A pause or a resume asked from outside: said once; once resumed, the
// units placed meanwhile get their numbers.
void Station::follow_control() {
    if (options_.control == nullptr) {
        return;
    }
    for (const std::string &told : options_.control->take_told()) {
        tell_station({{"event", "notice"}, {"message", told}});
        if (options_.view == StationView::lines) {
            sink_.line("station: " + told);
        } else if (options_.view == StationView::board) {
            sink_.error(told);
        }
    }
    const bool paused = options_.control->paused;
    if (paused != paused_) {
        paused_ = paused;
        tell_station({{"event", "station"}, {"state", paused ? "paused" : "resumed"}});
        if (options_.view == StationView::lines) {
            sink_.line(std::string("station: ") +
                       (paused ? "paused: no unit is taken until it is resumed" : "resumed"));
        }
        changed_ = true;
    }
    if (paused || closed_ != Closed::no || supervisor_.stopping() != 0) {
        return;
    }
    for (Slot &slot : slots_) {
        if (slot.waiting && slot.worker && slot.waits_for == "paused") {
            offer(slot);
        }
    }
}

void Station::tell_code(const char *state, const std::string &code, const Slot *slot,
                        const std::string &reason) {
    nlohmann::ordered_json told{{"event", "code"}, {"state", state}, {"code", code}};
    if (slot != nullptr) {
        told["slot"] = slot->name;
    }
    if (!reason.empty()) {
        told["reason"] = reason;
    }
    tell_station(told);
    const std::string what = std::string(state) == "given"  ? "for the unit placed on"
                             : std::string(state) == "kept" ? "kept for the next unit placed"
                                                            : "refused: " + reason;
    scan_note_ =
        "scanner: code " + code + " " + what +
        (slot != nullptr && std::string(state) != "refused" ? " " + slot->name : std::string());
    if (options_.view == StationView::lines) {
        sink_.line(scan_note_);
    }
    changed_ = true;
}

// A code taken from the scanner: the unit it names or the one that has
// waited longest for its code gets it now; else it is kept for the next
// unit placed (on its slot, when it names one).
void Station::code_read(const identity::Scanned &scanned) {
    Slot *waiting = nullptr;
    for (Slot &slot : slots_) {
        const bool wants = slot.waiting && slot.waits_for == "code" && slot.worker &&
                           (scanned.slot.empty() || slot.name == scanned.slot);
        if (wants && (waiting == nullptr || slot.waiting_since < waiting->waiting_since)) {
            waiting = &slot;
        }
    }
    if (waiting == nullptr || closed_ != Closed::no || supervisor_.stopping() != 0) {
        codes_.keep(scanned);
        tell_code("kept", scanned.code, nullptr);
        return;
    }
    waiting->code_ready = scanned.code;
    tell_code("given", scanned.code, waiting);
    offer(*waiting);
}

// The lines the scanner gave since the last tick, each a code or refused.
void Station::read_codes() {
    if (!options_.scanned) {
        return;
    }
    const auto known = [this](const std::string &name) {
        return std::any_of(slots_.begin(), slots_.end(),
                           [&](const Slot &slot) { return slot.name == name; });
    };
    for (const std::string &line : options_.scanned()) {
        std::string why;
        if (const std::optional<identity::Scanned> scanned = codes_.read(line, known, why)) {
            code_read(*scanned);
        } else {
            tell_code("refused", core::shown(line.substr(0, identity::max_code_bytes)), nullptr,
                      why);
        }
    }
    if (!scan_end_told_ && options_.scan_ended && options_.scan_ended()) {
        scan_end_told_ = true;
        const std::string message =
            "the scanner's input has ended: a unit placed without its code waits for none";
        tell_station({{"event", "code"}, {"state", "ended"}, {"reason", message}});
        if (options_.view != StationView::json) {
            sink_.error(message);
        }
    }
}

StationEnd Station::run() {
    Clock::time_point next_scan = Clock::now();
    nlohmann::ordered_json started{{"event", "station"}, {"state", "started"}};
    for (const auto &[key, value] : options_.about.items()) {
        started[key] = value;
    }
    tell_station(started);
    for (;;) {
        follow_control();
        read_codes();
        if (closed_ == Closed::no) {
            closed_ = closing();
            if (closed_ != Closed::no) {
                closed();
            }
        }
        if (closed_ != Closed::no && supervisor_.stopping() == 0) {
            close_idle_slots();
        }
        if (supervisor_.stopping() == 0 && closed_ == Closed::no && Clock::now() >= next_scan) {
            scan();
            next_scan = Clock::now() + std::chrono::milliseconds(options_.rescan_ms);
        }
        supervisor_.poll(tick_ms);
        show();
        if ((supervisor_.stopping() != 0 || closed_ != Closed::no) && !supervisor_.running()) {
            break;
        }
    }
    changed_ = true;
    show(true);
    return StationEnd{units_, report_errors_, closed_,
                      std::vector<std::string>(last_failures_.begin(), last_failures_.end()),
                      seconds_since(started_)};
}

} // namespace

void StationControl::tell(std::string line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    told_.push_back(std::move(line));
}

std::vector<std::string> StationControl::take_told() {
    std::vector<std::string> told;
    const std::lock_guard<std::mutex> lock(mutex_);
    told.swap(told_);
    return told;
}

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

bool device_names(const std::optional<std::string> &device, const core::BridgeEntry &bridge) {
    if (!device || *device == "all") {
        return true;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = device->find(',', start);
        const std::string item =
            device->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (bridge.has_info && item == bridge.serial) {
            return true;
        }
        if (const auto index = core::parse_number(item, 0xFFFFFFFFu);
            index && *index == bridge.index &&
            item.find_first_not_of("0123456789") == std::string::npos) {
            return true;
        }
        if (comma == std::string::npos) {
            return false;
        }
        start = comma + 1;
    }
}

StationEnd run_station(const StationOptions &options, StationSink &sink) {
    Station station(options, sink);
    return station.run();
}

} // namespace shfw::parallel
