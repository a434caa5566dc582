// What the dashboard shows, kept from the station's events: the station
// (its run, image, settings file, whether it is paused or closing), the
// counts, a tile a slot, the units of the shift in time buckets with the
// failures by reason, and the last records. The server's own thread applies
// the events; each change is sent to the browsers as the parts that changed.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace shfw::web {

using Clock = std::chrono::steady_clock;

// The length of one bar of the chart of units per hour.
constexpr int bucket_seconds = 300;
// The records the page lists, newest first.
constexpr std::size_t last_records = 20;
// The failure reasons the chart keeps apart (the others are counted as one).
constexpr std::size_t reasons_kept = 12;

// A failure's reason as the chart groups it: numbers made `N`, cut short.
std::string reason_group(const std::string &message);

class Board {
public:
    Board();

    // One event of the station, as its tap gives it; `now` is when it came.
    void apply(const nlohmann::ordered_json &event, Clock::time_point now);
    // Records from before this run (a record store's last ones, newest
    // first), listed below the station's own.
    void earlier_records(const std::vector<nlohmann::ordered_json> &records);
    // A note for the page (a control obeyed or refused).
    void note(const std::string &text, Clock::time_point now);

    // Everything, as /api/state serves it and a browser starts from.
    nlohmann::ordered_json state(Clock::time_point now) const;
    // What changed since the last call, or nothing.
    std::optional<nlohmann::ordered_json> changes(Clock::time_point now);
    std::uint64_t sequence() const { return sequence_; }

    bool controls = false;     // the server takes controls (a token was given)
    bool records_only = false; // a server of records alone: no station, no board

private:
    struct Verdict {
        bool passed = false;
        bool interrupted = false;
        std::size_t unit = 0;
        double seconds = 0;
        std::string reason;
        std::string unit_serial;
        bool taken_off = false;
    };
    struct Tile {
        std::string name;
        nlohmann::ordered_json index;
        nlohmann::ordered_json serial;
        std::string state = "starting";
        std::string reason;
        std::size_t unit = 0;
        std::string phase;
        std::int64_t done = 0;
        std::int64_t total = 0;
        Clock::time_point phase_started{};
        std::optional<Verdict> verdict;
    };
    struct Bucket {
        std::size_t passed = 0;
        std::size_t failed = 0;
    };

    Tile &tile(const nlohmann::ordered_json &event);
    void slot_event(Tile &tile, const nlohmann::ordered_json &event);
    void progress_event(Tile &tile, const nlohmann::ordered_json &event, Clock::time_point now);
    void unit_event(Tile &tile, const nlohmann::ordered_json &event, Clock::time_point now);
    void station_event(const nlohmann::ordered_json &event, Clock::time_point now);
    nlohmann::ordered_json tile_json(const Tile &tile, Clock::time_point now) const;
    nlohmann::ordered_json counts_json(Clock::time_point now) const;
    nlohmann::ordered_json station_json() const;
    nlohmann::ordered_json chart_json() const;

    nlohmann::ordered_json about_ = nlohmann::ordered_json::object();
    std::string run_state_ = "running";
    std::string closing_;
    std::vector<Tile> tiles_;
    std::map<std::string, std::size_t> tile_of_;
    std::size_t granted_ = 0;
    std::size_t passed_ = 0;
    std::size_t failed_ = 0;
    std::size_t interrupted_ = 0;
    Clock::time_point started_;
    std::int64_t started_epoch_ = 0;
    std::vector<Bucket> buckets_;
    std::map<std::string, std::size_t> reasons_;
    std::vector<nlohmann::ordered_json> records_; // the last, newest last
    std::vector<nlohmann::ordered_json> notes_;   // the last, newest last
    std::uint64_t sequence_ = 0;
    // What changed since changes() was called last.
    std::set<std::size_t> changed_tiles_;
    bool changed_station_ = true;
    bool changed_chart_ = true;
    std::vector<nlohmann::ordered_json> new_records_;
    std::vector<nlohmann::ordered_json> new_notes_;
};

} // namespace shfw::web
