#include "app/web/board.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace shfw::web {

namespace {

using nlohmann::ordered_json;

// The notes the page keeps, newest last.
constexpr std::size_t notes_kept = 10;
// The longest reason the chart shows.
constexpr std::size_t reason_max = 80;

std::string text_of(const ordered_json &event, const char *key) {
    const auto found = event.find(key);
    return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::size_t count_of(const ordered_json &event, const char *key) {
    const auto found = event.find(key);
    if (found == event.end() || !found->is_number_integer()) {
        return 0;
    }
    return found->is_number_unsigned() || found->get<std::int64_t>() >= 0
               ? found->get<std::size_t>()
               : 0;
}

std::int64_t signed_of(const ordered_json &event, const char *key) {
    const auto found = event.find(key);
    return found != event.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

template <typename Item>
void keep_last(std::vector<Item> &items, std::size_t most) {
    if (items.size() > most) {
        items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(most));
    }
}

} // namespace

std::string reason_group(const std::string &message) {
    std::string group;
    bool in_number = false;
    for (const char c : message) {
        const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
        if (digit && !in_number) {
            group += 'N';
        } else if (!digit) {
            group += c;
        }
        in_number = digit;
    }
    if (group.size() > reason_max) {
        group.resize(reason_max);
        group += "...";
    }
    return group.empty() ? std::string("(no reason given)") : group;
}

Board::Board()
    : started_(Clock::now()),
      started_epoch_(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count()) {}

Board::Tile &Board::tile(const ordered_json &event) {
    const std::string name = text_of(event, "slot");
    const auto known = tile_of_.find(name);
    std::size_t at = 0;
    if (known == tile_of_.end()) {
        at = tiles_.size();
        tile_of_[name] = at;
        tiles_.emplace_back().name = name;
    } else {
        at = known->second;
    }
    Tile &found = tiles_[at];
    if (const auto index = event.find("index"); index != event.end()) {
        found.index = *index;
    }
    if (const auto serial = event.find("serial"); serial != event.end()) {
        found.serial = *serial;
    }
    changed_tiles_.insert(at);
    return found;
}

void Board::station_event(const ordered_json &event, Clock::time_point now) {
    const std::string state = text_of(event, "state");
    if (state == "started") {
        about_ = ordered_json::object();
        for (const char *key : {"run", "station", "image", "sha256", "settings_file"}) {
            about_[key] = event.contains(key) ? event.at(key) : ordered_json();
        }
        started_ = now;
        started_epoch_ = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        changed_chart_ = true;
    } else if (state == "paused" || state == "resumed") {
        if (run_state_ != "closing") {
            run_state_ = state == "paused" ? "paused" : "running";
        }
    }
    changed_station_ = true;
}

void Board::slot_event(Tile &tile, const ordered_json &event) {
    const std::string state = text_of(event, "state");
    // A slot added or back is shown empty, as its worker finds it (the
    // station tells only a worker that cannot take its bridge).
    if (state == "added" || state == "back" || state == "ready") {
        tile.state = "empty";
    } else if (state == "gone") {
        tile.state = "gone";
    } else if (state == "busy" || state == "error" || state == "waiting") {
        tile.state = state;
        tile.reason = text_of(event, "reason");
        if (state == "waiting") {
            tile.verdict.reset();
        }
    }
}

void Board::progress_event(Tile &tile, const ordered_json &event, Clock::time_point now) {
    const std::string phase = text_of(event, "phase");
    if (phase != tile.phase || tile.state != "programming") {
        tile.phase = phase;
        tile.phase_started = now;
    }
    tile.state = "programming";
    tile.unit = count_of(event, "unit");
    tile.done = signed_of(event, "done");
    tile.total = signed_of(event, "total");
}

void Board::unit_event(Tile &tile, const ordered_json &event, Clock::time_point now) {
    const auto ok = event.find("ok");
    const auto interrupted = event.find("interrupted");
    Verdict verdict;
    verdict.passed = ok != event.end() && ok->is_boolean() && ok->get<bool>();
    verdict.interrupted = !verdict.passed && interrupted != event.end() && interrupted->is_string();
    verdict.unit = count_of(event, "unit");
    verdict.reason = verdict.passed ? std::string() : text_of(event, "message");
    verdict.unit_serial = text_of(event, "unit_serial");
    if (const auto seconds = event.find("seconds");
        seconds != event.end() && seconds->is_number()) {
        verdict.seconds = seconds->get<double>();
    }
    tile.verdict = verdict;
    tile.state = "empty";
    tile.unit = verdict.unit;
    granted_ = std::max(granted_, verdict.unit);
    const auto bucket =
        static_cast<std::size_t>(std::max(0.0, seconds_between(started_, now)) / bucket_seconds);
    if (buckets_.size() <= bucket) {
        buckets_.resize(bucket + 1);
    }
    if (verdict.passed) {
        ++passed_;
        ++buckets_[bucket].passed;
    } else if (verdict.interrupted) {
        ++interrupted_;
    } else {
        ++failed_;
        ++buckets_[bucket].failed;
        ++reasons_[reason_group(verdict.reason)];
    }
    ordered_json record = event;
    record.erase("event");
    records_.push_back(record);
    keep_last(records_, last_records);
    new_records_.push_back(std::move(record));
    keep_last(new_records_, last_records);
    changed_chart_ = true;
}

void Board::earlier_records(const std::vector<ordered_json> &records) {
    std::vector<ordered_json> kept(records.rbegin(), records.rend());
    kept.insert(kept.end(), records_.begin(), records_.end());
    records_ = std::move(kept);
    keep_last(records_, last_records);
}

void Board::apply(const ordered_json &event, Clock::time_point now) {
    if (!event.is_object()) {
        return;
    }
    const std::string name = text_of(event, "event");
    ++sequence_;
    if (name == "station") {
        station_event(event, now);
        return;
    }
    if (name == "closing") {
        run_state_ = "closing";
        closing_ = text_of(event, "message");
        changed_station_ = true;
        return;
    }
    if (name == "error" || name == "notice") {
        note(text_of(event, "message"), now);
        return;
    }
    if (!event.contains("slot") || !event.at("slot").is_string()) {
        return;
    }
    Tile &found = tile(event);
    if (name == "slot") {
        slot_event(found, event);
    } else if (name == "placed") {
        found.state = "placed";
        found.unit = count_of(event, "unit");
        granted_ = std::max(granted_, found.unit);
        found.verdict.reset();
        found.phase.clear();
        found.done = found.total = 0;
    } else if (name == "progress") {
        progress_event(found, event, now);
    } else if (name == "unit") {
        unit_event(found, event, now);
    } else if (name == "removed") {
        found.state = "empty";
        if (found.verdict) {
            found.verdict->taken_off = true;
        }
    }
}

void Board::note(const std::string &text, Clock::time_point now) {
    ordered_json told{{"seconds", seconds_between(started_, now)}, {"text", text}};
    notes_.push_back(told);
    keep_last(notes_, notes_kept);
    new_notes_.push_back(std::move(told));
    keep_last(new_notes_, notes_kept);
    ++sequence_;
}

ordered_json Board::tile_json(const Tile &tile, Clock::time_point now) const {
    ordered_json left;
    if (tile.state == "programming" && tile.done > 0 && tile.total > tile.done) {
        left = seconds_between(tile.phase_started, now) / static_cast<double>(tile.done) *
               static_cast<double>(tile.total - tile.done);
    }
    ordered_json verdict;
    if (tile.verdict) {
        const Verdict &v = *tile.verdict;
        verdict = {{"passed", v.passed},      {"interrupted", v.interrupted},
                   {"unit", v.unit},          {"seconds", v.seconds},
                   {"reason", v.reason},      {"unit_serial", v.unit_serial},
                   {"taken_off", v.taken_off}};
    }
    return {{"name", tile.name},   {"index", tile.index},   {"serial", tile.serial},
            {"state", tile.state}, {"reason", tile.reason}, {"unit", tile.unit},
            {"phase", tile.phase}, {"done", tile.done},     {"total", tile.total},
            {"left", left},        {"verdict", verdict}};
}

ordered_json Board::counts_json(Clock::time_point now) const {
    const std::size_t ended = passed_ + failed_;
    const double hours = seconds_between(started_, now) / 3600.0;
    return {{"units", granted_},
            {"passed", passed_},
            {"failed", failed_},
            {"interrupted", interrupted_},
            {"yield", ended > 0 ? ordered_json(100.0 * static_cast<double>(passed_) /
                                               static_cast<double>(ended))
                                : ordered_json()},
            {"per_hour", ended > 0 && hours > 0 ? ordered_json(static_cast<double>(ended) / hours)
                                                : ordered_json()},
            {"seconds", seconds_between(started_, now)}};
}

ordered_json Board::station_json() const {
    return {{"state", records_only ? std::string("records") : run_state_},
            {"closing", closing_.empty() ? ordered_json() : ordered_json(closing_)},
            {"controls", controls},
            {"records_only", records_only}};
}

ordered_json Board::chart_json() const {
    ordered_json buckets = ordered_json::array();
    std::transform(buckets_.begin(), buckets_.end(), std::back_inserter(buckets),
                   [](const Bucket &bucket) {
                       return ordered_json{bucket.passed, bucket.failed};
                   });
    std::vector<std::pair<std::string, std::size_t>> reasons(reasons_.begin(), reasons_.end());
    std::stable_sort(reasons.begin(), reasons.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    ordered_json shown = ordered_json::array();
    std::size_t other = 0;
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        if (i < reasons_kept) {
            shown.push_back({{"reason", reasons[i].first}, {"count", reasons[i].second}});
        } else {
            other += reasons[i].second;
        }
    }
    if (other > 0) {
        shown.push_back({{"reason", "(other reasons)"}, {"count", other}});
    }
    return {{"bucket_seconds", bucket_seconds},
            {"started", started_epoch_},
            {"buckets", buckets},
            {"reasons", shown}};
}

ordered_json Board::state(Clock::time_point now) const {
    ordered_json slots = ordered_json::array();
    std::transform(tiles_.begin(), tiles_.end(), std::back_inserter(slots),
                   [&](const Tile &shown) { return tile_json(shown, now); });
    ordered_json records = ordered_json::array();
    for (auto record = records_.rbegin(); record != records_.rend(); ++record) {
        records.push_back(*record);
    }
    return {{"seq", sequence_},           {"about", about_}, {"station", station_json()},
            {"counts", counts_json(now)}, {"slots", slots},  {"chart", chart_json()},
            {"records", records},         {"notes", notes_}};
}

std::optional<ordered_json> Board::changes(Clock::time_point now) {
    if (changed_tiles_.empty() && !changed_station_ && !changed_chart_ && new_records_.empty() &&
        new_notes_.empty()) {
        return std::nullopt;
    }
    ordered_json delta{{"seq", sequence_}, {"counts", counts_json(now)}};
    if (changed_station_) {
        delta["station"] = station_json();
        delta["about"] = about_;
    }
    ordered_json slots = ordered_json::array();
    std::transform(changed_tiles_.begin(), changed_tiles_.end(), std::back_inserter(slots),
                   [&](std::size_t at) { return tile_json(tiles_[at], now); });
    delta["slots"] = slots;
    if (changed_chart_) {
        delta["chart"] = chart_json();
    }
    delta["records"] = new_records_;
    delta["notes"] = new_notes_;
    changed_tiles_.clear();
    changed_station_ = changed_chart_ = false;
    new_records_.clear();
    new_notes_.clear();
    return delta;
}

} // namespace shfw::web
