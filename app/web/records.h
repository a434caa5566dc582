// The records a dashboard shows and searches, behind one function: a query
// in, records out. The station gives its own units' records (UnitLog); a
// record store can give its own search in the same shape.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shfw::web {

struct RecordQuery {
    // Matched, without regard to case, against the unit's serial and code
    // where a record has them (`unit_serial`, `unit_code`), the bridge's
    // serial and the slot; a number alone also against the station's unit
    // number. Empty: every record.
    std::string text;
    // "ok", "failed" or "interrupted" (the report's `result`); empty: any.
    std::string result;
    std::size_t offset = 0; // matches skipped, newest first
    std::size_t limit = 50;
};

struct RecordPage {
    std::vector<nlohmann::ordered_json> records; // newest first
    std::size_t matched = 0;                     // of all the records searched
    std::string error;                           // a search that could not be made
};

using RecordSearch = std::function<RecordPage(const RecordQuery &query)>;

// The longest search text and the most records a page gives.
constexpr std::size_t query_text_max = 128;
constexpr std::size_t page_limit_max = 500;

// A query from the parameters of /api/records (q, result, offset, limit),
// each checked; none, with the reason, for a bad one.
std::optional<RecordQuery> parse_query(const std::function<std::string(const char *)> &parameter,
                                       std::string &error);

// Whether a record (a station's `unit` event, or a report line) matches.
bool matches(const nlohmann::ordered_json &record, const RecordQuery &query);

// The station's own units' records, as their `unit` events give them, kept
// for a search: the newest `capacity`. `add` is called on the station's
// loop and holds a lock only to put the record in; a search takes what came
// in meanwhile under that same lock and searches under a lock of its own.
class UnitLog {
public:
    explicit UnitLog(std::size_t capacity = 100000) : capacity_(capacity) {}
    void add(nlohmann::ordered_json record);
    RecordPage search(const RecordQuery &query) const;

private:
    std::size_t capacity_;
    mutable std::mutex intake_mutex_;
    mutable std::vector<nlohmann::ordered_json> intake_;
    mutable std::mutex kept_mutex_;
    mutable std::deque<nlohmann::ordered_json> kept_; // oldest first
};

} // namespace shfw::web
