// The record of a command: what it did to which hub, as the final `result`
// event of --json and as the line of the run report (--report FILE). One
// builder makes every final event, whatever went wrong and whether one
// bridge or several ran, so they all have the same fields in the same order.
#pragma once

#include "app/core/exit.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shfw::core {

// What a command found and did, for its result; unset fields are null.
struct Outcome {
    std::string command; // empty when not known (arguments that could not be read)
    std::optional<std::uint32_t> index;
    bool serial_known = false; // the bridge is known: serial (empty: it gives none) is set
    std::string serial;
    std::string product;
    std::string whoami;
    std::string loader_version;
    std::string image; // the image, or the read-back's target
    std::string sha256;
    std::optional<std::size_t> blocks_written;
    std::optional<std::size_t> blocks_verified;
    std::optional<std::size_t> blocks_read;
    std::optional<std::size_t> blocks_skipped; // write --diff: blocks that held the image already
    unsigned retries = 0;

    // How and when: the bus and its clock (null when the bridge does not set
    // it), the start (seconds since the epoch; the end is when the result is
    // made), and for a write what changed what was written.
    std::string bus;
    std::optional<std::uint32_t> clock_hz;
    std::int64_t started = 0;
    std::optional<bool> erase;
    std::optional<bool> diff;
    std::optional<bool> keep_unwritten;
    std::string after; // "none", "boot", "reset"
    // What was checked before anything was written: {"whoami": ...,
    // "loader_version": ..., "sha256": ...}, the ones given; null for none.
    nlohmann::ordered_json expected;
    // --label KEY=VALUE, in the order given.
    std::vector<std::pair<std::string, std::string>> labels;
};

// The final event: {"event":"result","ok","exit","command","index","serial",
// "product","whoami","loader_version","image","sha256","blocks_written",
// "blocks_verified","blocks_read","blocks_skipped","retries","interrupted",
// "seconds","message","version","bus","clock_hz","started","ended","erase",
// "diff","keep_unwritten","after","expected","labels","hubs","succeeded"}.
// `interrupted` names the stop signal when the status is one; `version` is
// shfw's; `started` and `ended` are UTC times; `labels` an object of the
// labels given; `hubs` is the per-hub outcomes of a run on several bridges
// (an array of hub_row()s), and `succeeded` their count of successes; both
// are null for one bridge.
nlohmann::ordered_json result_event(const Outcome &outcome, Exit exit, const std::string &message,
                                    double seconds,
                                    const std::optional<nlohmann::ordered_json> &hubs = {});

// The blocks a job's worker was last seen to have done in each phase
// ("write", "verify", "read"), from its progress events.
using BlocksSeen = std::map<std::string, std::int64_t, std::less<>>;

// Fills a result made for a worker that ended without its own from what
// its progress showed: blocks_written, blocks_verified and blocks_read by
// phase, and "at least N blocks were written" in the message, since
// progress follows the hub's answer and a frame on the wire when the worker
// ended may have been taken as well.
void take_blocks_seen(nlohmann::ordered_json &result, const BlocksSeen &seen);

// One hub's row in `hubs`, from its result event: index, serial, ok, exit,
// blocks (written, else verified, else read), retries, interrupted,
// seconds, message.
nlohmann::ordered_json hub_row(const nlohmann::json &result);

// The UTC time of `seconds_since_epoch` in ISO 8601 with a Z:
// 2026-12-22T10:15:00Z.
std::string utc_time(std::int64_t seconds_since_epoch);

// The report's line (without its line end) for a result event: time,
// index, serial, product, whoami, loader_version, command, image, sha256,
// blocks_written, blocks_verified, blocks_read, blocks_skipped, retries,
// result ("ok", "failed" or "interrupted"), exit, seconds, message, then
// the record of how and when: version, bus, clock_hz, started, ended,
// erase, diff, keep_unwritten, after, expected, labels; a field the result
// does not have is null.
std::string report_line(const nlohmann::json &result, std::int64_t seconds_since_epoch);

// Appends the result's report line to `file`; false with the reason in
// `error` (naming the file) when it cannot be written.
bool append_report(const std::string &file, const nlohmann::json &result, std::string &error);

// Checks before anything starts that the report can be appended to
// (created when missing, only a regular file); false with the reason.
bool check_report(const std::string &file, std::string &error);

// One JSON object as the program prints it, in events, results and report
// lines alike: compact on one line, and a stray invalid UTF-8 byte (from a
// file name or a bridge's text) replaced rather than thrown on.
template <typename Json>
std::string json_line(const Json &object) {
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace shfw::core
