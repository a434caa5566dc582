// The run report (--report FILE): one JSON line per hub, appended when the
// hub is done, for a station's records.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace shfw::parallel {

// The UTC time of `seconds_since_epoch` in ISO 8601 with a Z:
// 2026-12-22T10:15:00Z.
std::string utc_time(std::int64_t seconds_since_epoch);

// The report's line (without its line end) for a hub whose command ended
// with this result event: time, serial, product, whoami, loader_version,
// command, image, sha256, blocks_written, blocks_verified, retries, result
// ("ok" or "failed"), exit, seconds and message, in that order; a field
// the result does not have is null.
std::string report_line(const nlohmann::json &result, std::int64_t seconds_since_epoch);

// Appends the line and a line end to FILE with one write, under an
// exclusive lock of the file, so lines of processes appending at once never
// interleave; the file is created when missing and otherwise only appended
// to. False, with the reason in `error`, when that fails.
bool report_append(const std::string &file, const std::string &line, std::string &error);

} // namespace shfw::parallel
