// Which records a query asks for (shfw records: --serial, --unit-serial,
// --image-sha256, --station, --slot, --result, --since, --until, --label,
// --limit), and how a summary groups them (--by). The values are outside input, read and
// checked here before any query; a query passes them as parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shfw::records {

struct Filter {
    std::optional<std::string> serial;
    std::optional<std::string> unit_serial; // the unit's own, as written
    std::optional<std::string> sha256;      // the image's, lower-case hex
    std::optional<std::string> station;
    std::optional<std::string> slot;
    std::optional<std::string> result; // "ok", "failed", "interrupted"
    // The units that ended from `since` and before `until` (seconds since
    // the epoch).
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> until;
    std::vector<std::pair<std::string, std::string>> labels; // each must be there
    std::optional<std::size_t> limit;                        // the last N
};

enum class SummaryBy { station, slot, image, hour };

// "station", "slot", "image", "hour"; nullopt for any other word.
std::optional<SummaryBy> parse_summary_by(std::string_view word);
const char *summary_by_name(SummaryBy by);

// A time of --since or --until: ISO 8601 (2026-12-22, 2026-12-22T18:00,
// 2026-12-22T18:00:30, with Z or +HH:MM / -HH:MM; without either, the local
// time; a space for the T), or a time before `now`: 90s, 30m, 8h, 2d, 1w.
// Seconds since the epoch, or nullopt with what it should be.
std::optional<std::int64_t> parse_time(std::string_view text, std::int64_t now, std::string &error);

} // namespace shfw::records
