#include "app/core/events.h"

#include <array>
#include <utility>

namespace shfw::core {

namespace {

using Json = nlohmann::ordered_json;

std::string text(const Json &object, const char *key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<std::int64_t> integer(const Json &object, const char *key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    return found->get<std::int64_t>();
}

std::optional<std::size_t> count(const Json &object, const char *key) {
    const auto value = integer(object, key);
    return value && *value >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(*value))
                                : std::nullopt;
}

EventKind kind_of(const std::string &name) {
    static constexpr std::array<std::pair<const char *, EventKind>, 13> kinds{{
        {"bridge", EventKind::opened},
        {"hub", EventKind::opened},
        {"image", EventKind::opened},
        {"progress", EventKind::progress},
        {"retry", EventKind::retry},
        {"error", EventKind::error},
        {"result", EventKind::result},
        {"placed", EventKind::placed},
        {"removed", EventKind::removed},
        {"gone", EventKind::gone},
        {"unrecorded", EventKind::unrecorded},
        {"identity", EventKind::identity},
        {"exhausted", EventKind::exhausted},
    }};
    for (const auto &[word, kind] : kinds) {
        if (name == word) {
            return kind;
        }
    }
    return EventKind::other;
}

} // namespace

WorkerEvent decode_event(std::string_view line) {
    WorkerEvent event;
    Json object = Json::parse(line, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        return event;
    }
    event.name = text(object, "event");
    event.kind = kind_of(event.name);
    switch (event.kind) {
    case EventKind::progress:
        event.phase = text(object, "phase");
        event.done = integer(object, "done");
        event.total = integer(object, "total");
        break;
    case EventKind::error:
    case EventKind::unrecorded:
        event.message = text(object, "message");
        break;
    case EventKind::placed:
    case EventKind::removed:
        event.slot_unit = count(object, "slot_unit");
        break;
    case EventKind::result:
    case EventKind::identity:
        event.record = record_of(object);
        break;
    default:
        break;
    }
    event.json = std::move(object);
    return event;
}

Json progress_event(const char *phase, std::size_t block, std::size_t done, std::size_t total) {
    return {{"event", "progress"},
            {"phase", phase},
            {"block", block},
            {"done", done},
            {"total", total}};
}

Json retry_event(const char *phase, std::optional<std::size_t> block, unsigned attempt, unsigned of,
                 const std::string &reason) {
    Json object{
        {"event", "retry"}, {"phase", phase}, {"attempt", attempt}, {"of", of}, {"reason", reason}};
    if (block) {
        object["block"] = *block;
    }
    return object;
}

Json error_event(const std::string &message) {
    return {{"event", "error"}, {"message", message}};
}

Json unrecorded_event(const std::string &message) {
    return {{"event", "unrecorded"}, {"message", message}};
}

Json placed_event(std::size_t slot_unit) {
    return {{"event", "placed"}, {"slot_unit", slot_unit}};
}

Json removed_event(std::size_t slot_unit) {
    return {{"event", "removed"}, {"slot_unit", slot_unit}};
}

Json gone_event() {
    return {{"event", "gone"}};
}

Json exhausted_event(const std::string &pool) {
    return {{"event", "exhausted"}, {"pool", pool}};
}

std::string grant_line(const UnitGrant &grant) {
    Json line{{"grant", "unit"}, {"slot_unit", grant.slot_unit}, {"unit", grant.unit}};
    if (!grant.code.empty()) {
        line["code"] = grant.code;
    }
    return json_line(line) + "\n";
}

std::optional<UnitGrant> decode_grant(std::string_view line) {
    const Json object = Json::parse(line, nullptr, false);
    if (!object.is_object() || text(object, "grant") != "unit") {
        return std::nullopt;
    }
    const auto slot_unit = count(object, "slot_unit");
    const auto unit = count(object, "unit");
    if (!slot_unit || !unit) {
        return std::nullopt;
    }
    return UnitGrant{*slot_unit, *unit, text(object, "code")};
}

} // namespace shfw::core
