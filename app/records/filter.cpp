#include "app/records/filter.h"

#include "app/core/record.h"
#include "app/core/text.h"

#include <algorithm>
#include <array>
#include <ctime>

namespace shfw::records {

namespace {

constexpr const char *time_forms =
    "is neither a time in ISO 8601 (2026-12-22, 2026-12-22T18:00, 2026-12-22T18:00:30Z, "
    "2026-12-22T18:00+01:00) nor one before now (90s, 30m, 8h, 2d, 1w)";

std::optional<std::int64_t> relative(std::string_view text, std::int64_t now) {
    if (text.size() < 2 || text.size() > 8) {
        return std::nullopt;
    }
    const auto count = core::decimal_at(text, 0, text.size() - 1);
    constexpr std::array<std::pair<char, std::int64_t>, 5> units{
        {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 7 * 86400}}};
    for (const auto &[letter, seconds] : units) {
        if (count && text.back() == letter) {
            return now - std::int64_t{*count} * seconds;
        }
    }
    return std::nullopt;
}

// The zone after a time: Z, +HH:MM, -HH:MM or +HHMM (its offset east of UTC
// in seconds), or none at all (the local time); `ok` false for anything else.
struct Zone {
    bool ok = false;
    std::optional<std::int64_t> offset;
};

Zone zone_of(std::string_view rest) {
    if (rest.empty()) {
        return {true, std::nullopt};
    }
    if (rest == "Z" || rest == "z") {
        return {true, 0};
    }
    if ((rest[0] != '+' && rest[0] != '-') || (rest.size() != 6 && rest.size() != 5)) {
        return {};
    }
    const auto hours = core::decimal_at(rest, 1, 2);
    const auto minutes = core::decimal_at(rest, rest.size() == 6 ? 4 : 3, 2);
    if (!hours || !minutes || *hours > 23 || *minutes > 59 ||
        (rest.size() == 6 && rest[3] != ':')) {
        return {};
    }
    const std::int64_t offset = std::int64_t{*hours} * 3600 + std::int64_t{*minutes} * 60;
    return {true, rest[0] == '+' ? offset : -offset};
}

std::optional<std::int64_t> absolute(std::string_view text) {
    // YYYY-MM-DD, then optionally THH:MM and :SS, then the zone.
    const auto year = core::decimal_at(text, 0, 4);
    const auto month = core::decimal_at(text, 5, 2);
    const auto day = core::decimal_at(text, 8, 2);
    if (!year || !month || !day || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::size_t at = 10;
    if (text.size() > 10 && (text[10] == 'T' || text[10] == 't' || text[10] == ' ')) {
        const auto h = core::decimal_at(text, 11, 2);
        const auto m = core::decimal_at(text, 14, 2);
        if (!h || !m || text.size() < 16 || text[13] != ':') {
            return std::nullopt;
        }
        hour = *h;
        minute = *m;
        at = 16;
        if (text.size() > 16 && text[16] == ':') {
            const auto s = core::decimal_at(text, 17, 2);
            if (!s) {
                return std::nullopt;
            }
            second = *s;
            at = 19;
        }
    }
    const Zone zone = zone_of(text.substr(at));
    if (!zone.ok || *month < 1 || *month > 12 || *day < 1 || *day > 31 || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    const auto as_utc = core::parse_utc_time(
        core::format("%04d-%02d-%02dT%02d:%02d:%02dZ", *year, *month, *day, hour, minute, second));
    if (!as_utc) {
        return std::nullopt;
    }
    if (zone.offset) {
        return *as_utc - *zone.offset;
    }
    // The local time: what mktime makes of the fields, the zone's rules
    // (summer time too) applied.
    std::tm parts{};
    parts.tm_year = *year - 1900;
    parts.tm_mon = *month - 1;
    parts.tm_mday = *day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    parts.tm_isdst = -1;
    const std::time_t local = std::mktime(&parts);
    if (local == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(local);
}

} // namespace

std::optional<SummaryBy> parse_summary_by(std::string_view word) {
    constexpr std::array<SummaryBy, 4> all{SummaryBy::station, SummaryBy::slot, SummaryBy::image,
                                           SummaryBy::hour};
    const auto found = std::find_if(all.begin(), all.end(),
                                    [&](SummaryBy by) { return word == summary_by_name(by); });
    return found != all.end() ? std::optional<SummaryBy>(*found) : std::nullopt;
}

const char *summary_by_name(SummaryBy by) {
    switch (by) {
    case SummaryBy::slot:
        return "slot";
    case SummaryBy::image:
        return "image";
    case SummaryBy::hour:
        return "hour";
    default:
        return "station";
    }
}

std::optional<std::int64_t> parse_time(std::string_view text, std::int64_t now,
                                       std::string &error) {
    std::optional<std::int64_t> time = relative(text, now);
    if (!time && text.size() >= 10 && text.size() <= 25) {
        time = absolute(text);
    }
    if (!time) {
        error = "'" + std::string(text) + "' " + time_forms;
    }
    return time;
}

} // namespace shfw::records
