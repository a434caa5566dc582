#include "app/core/sinks.h"

#include "platform/files.h"

#include <ctime>

namespace shfw::core {

bool RecordKey::matches(const UnitRecord &record) const {
    if (record.run != run) {
        return false;
    }
    if (slot) {
        return record.slot == slot && record.slot_unit == slot_unit;
    }
    return !record.slot && record.index == index;
}

bool ReportFile::check(std::string &error) {
    std::string why;
    if (!platform_check_appendable(file_, why)) {
        error = "cannot open the report " + file_ + " for appending: " + why +
                " (it must be a regular file in a folder that can be written)";
        return false;
    }
    return true;
}

bool ReportFile::put(const UnitRecord &record, std::string &error) {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::string why;
    if (!platform_append_line(file_, report_line(record, now), why)) {
        error = "the report " + file_ + " could not be written: " + why;
        return false;
    }
    return true;
}

std::optional<UnitRecord> ReportFile::find(const RecordKey &key) {
    std::optional<UnitRecord> found;
    // Lines are appended as records are made: reading back from the end,
    // the run's own lines come first, and a line older than the run ends
    // the search.
    platform_read_lines_backwards(file_, [&](std::string_view line) {
        const auto object = nlohmann::ordered_json::parse(line, nullptr, false);
        const auto record = record_of(object);
        if (!record) {
            return true;
        }
        if (key.matches(*record)) {
            found = record;
            return false;
        }
        const auto time = object.find("time");
        return time == object.end() || !time->is_string() ||
               parse_utc_time(time->get<std::string>()).value_or(key.since) >= key.since;
    });
    return found;
}

void Sinks::add(std::unique_ptr<RecordSink> sink) {
    // The keeping sinks first: a record is kept before it is shown.
    if (sink->keeps()) {
        auto at = sinks_.begin();
        while (at != sinks_.end() && (*at)->keeps()) {
            ++at;
        }
        sinks_.insert(at, std::move(sink));
    } else {
        sinks_.push_back(std::move(sink));
    }
}

bool Sinks::any_keeping() const {
    return !sinks_.empty() && sinks_.front()->keeps();
}

bool Sinks::check(std::string &error) const {
    return std::none_of(sinks_.begin(), sinks_.end(),
                        [&](const auto &sink) { return sink->keeps() && !sink->check(error); });
}

std::vector<Sinks::Unkept> Sinks::keep(const UnitRecord &record) const {
    std::vector<Unkept> failures;
    for (const auto &sink : sinks_) {
        std::string error;
        if (sink->keeps() && !sink->put(record, error)) {
            failures.push_back({sink->target(), error});
        }
    }
    return failures;
}

std::string Sinks::show(const UnitRecord &record) const {
    std::string failures;
    for (const auto &sink : sinks_) {
        std::string error;
        if (!sink->keeps() && !sink->put(record, error)) {
            failures += (failures.empty() ? "" : "; ") + error;
        }
    }
    return failures;
}

std::optional<UnitRecord> Sinks::find(const RecordKey &key) const {
    for (const auto &sink : sinks_) {
        if (sink->keeps()) {
            if (auto found = sink->find(key)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

} // namespace shfw::core
