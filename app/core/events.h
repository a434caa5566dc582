// The events a worker prints on its standard output (one JSON object a
// line, as --json prints them) and its parent reads: made by the functions
// here and read back by decode_event(), one encoder and one decoder, so that
// what a field means is written once. What the parent sends a station's
// worker on its standard input (the grant of a unit placed) is made and read
// here too.
#pragma once

#include "app/core/record.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shfw::core {

enum class EventKind {
    opened,     // "bridge", "hub", "image": the worker has its bridge and hub
    progress,   // blocks done of a phase
    retry,      // a frame sent again
    error,      // a failure, told as it happens
    result,     // the worker's record: its last line
    placed,     // a station's slot: a unit answers on it
    removed,    // ... and has been taken off
    gone,       // ... the bridge has gone
    unrecorded, // a station's unit whose record could not be kept (the worker's alone)
    identity,   // the unit's serial and fields, kept or taken, before its write
    exhausted,  // the pool of serials has none left (the worker's alone)
    other,      // any other object: passed on as it came
    invalid     // not a JSON object: dropped
};

struct WorkerEvent {
    EventKind kind = EventKind::invalid;
    std::string name;            // its "event"
    nlohmann::ordered_json json; // the object as it came
    // progress: the phase and its counts (those given)
    std::string phase;
    std::optional<std::int64_t> done;
    std::optional<std::int64_t> total;
    // error, unrecorded: the message
    std::string message;
    // placed, removed: the slot's count of units
    std::optional<std::size_t> slot_unit;
    // result: the record; identity: the unit's own fields of it
    std::optional<UnitRecord> record;

    // Whether the parent passes it on to its own JSON stream (a worker's
    // event of its own is not).
    bool passed_on() const {
        return kind != EventKind::invalid && kind != EventKind::unrecorded &&
               kind != EventKind::exhausted;
    }
};

// One line of a worker's output (without its line end). Malformed or
// unexpected fields never throw; they are left out.
WorkerEvent decode_event(std::string_view line);

// The events the parent reads, as the worker makes them.
nlohmann::ordered_json progress_event(const char *phase, std::size_t block, std::size_t done,
                                      std::size_t total);
nlohmann::ordered_json retry_event(const char *phase, std::optional<std::size_t> block,
                                   unsigned attempt, unsigned of, const std::string &reason);
nlohmann::ordered_json error_event(const std::string &message);
nlohmann::ordered_json unrecorded_event(const std::string &message);
nlohmann::ordered_json placed_event(std::size_t slot_unit);
nlohmann::ordered_json removed_event(std::size_t slot_unit);
nlohmann::ordered_json gone_event();
// The pool `pool` has no serial left for the unit: a station takes no more.
nlohmann::ordered_json exhausted_event(const std::string &pool);

// What a station grants the unit its slot's worker found placed: the
// station's number of it, for the slot's `slot_unit`-th unit, and the code
// scanned off its label (empty: none).
struct UnitGrant {
    std::size_t slot_unit = 0;
    std::size_t unit = 0;
    std::string code;
    bool operator==(const UnitGrant &) const = default;
};
std::string grant_line(const UnitGrant &grant); // with its line end
std::optional<UnitGrant> decode_grant(std::string_view line);

} // namespace shfw::core
