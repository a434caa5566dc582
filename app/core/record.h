// The record of a unit: what one command or one station job did to which
// hub, with its types. It is made once, by the operation's caller, and goes
// unchanged to every destination (the report line, the JSON result event,
// a worker's pipe to its parent, the text output): each is an encoding of
// this one struct, and each field is named once, here.
#pragma once

#include "app/core/exit.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shfw::core {

// What was checked before anything was written; each of them only when
// given.
struct Expected {
    std::optional<std::string> whoami;
    std::optional<std::string> loader_version;
    std::optional<std::string> sha256;

    bool any() const { return whoami || loader_version || sha256; }
    bool operator==(const Expected &) const = default;
};

// One hub of a run on several bridges, as the final result lists it.
struct HubRow {
    std::optional<std::uint32_t> index;
    std::string serial; // empty: null (a bridge without a serial, or not known)
    Exit exit = Exit::failed;
    std::optional<std::size_t> blocks; // written, else verified, else read
    unsigned retries = 0;
    double seconds = 0;
    std::string message;

    bool ok() const { return exit == Exit::ok; }
    bool operator==(const HubRow &) const = default;
};

struct UnitRecord {
    // What ran, on which bridge and hub. An empty text is null.
    std::string command; // empty when not known (arguments that could not be read)
    std::optional<std::uint32_t> index;
    std::string serial; // the bridge's; empty: it gives none, or it is not known
    std::string product;
    std::string whoami;
    std::string loader_version;
    std::string image; // the image, or a read-back's target
    std::string sha256;
    std::optional<std::size_t> blocks_written;
    std::optional<std::size_t> blocks_verified;
    std::optional<std::size_t> blocks_read;
    std::optional<std::size_t> blocks_skipped; // write --diff: blocks that held the image already
    unsigned retries = 0;

    // How it ended: the exit status says everything (0 is the one success;
    // 128+N a stop by signal N), the message what was done or what failed.
    Exit exit = Exit::ok;
    double seconds = 0;
    std::string message;

    // How and when: shfw's version, the bus and its clock (null when the
    // bridge does not set it), the start and the end (seconds since the
    // epoch; 0 for a start not known), and for a write what changed what was
    // written.
    std::string version = SHFW_VERSION;
    std::string bus;
    std::optional<std::uint32_t> clock_hz;
    std::int64_t started = 0;
    std::int64_t ended = 0;
    std::optional<bool> erase;
    std::optional<bool> diff;
    std::optional<bool> keep_unwritten;
    std::string after; // "none", "boot", "reset"
    Expected expected;
    // --label KEY=VALUE, in the order given.
    std::vector<std::pair<std::string, std::string>> labels;

    // What names the run: its identifier (one invocation of shfw: a
    // station's units and a many-hub run's hubs share it, two runs never
    // do), the station's name (a station's units), the machine, the
    // operator, and the settings file read (its path and the SHA-256 of its
    // bytes). An empty text is null.
    std::string run;
    std::string station;
    std::string host;
    std::string operator_name;
    std::string settings_file;
    std::string settings_sha256;

    // A station's unit: its slot, the station's number of it and the slot's.
    std::optional<std::string> slot;
    std::optional<std::size_t> unit;
    std::optional<std::size_t> slot_unit;

    // The unit's own identity: its serial as written into its flash (taken
    // from a pool or a unit-data list, or read from the unit with
    // --keep-serial), the pool it was taken from, whether the unit kept its
    // own (null without a serial), the code scanned off its label, and the
    // list's fields written, each as written (null without a list). An empty
    // text is null.
    std::string unit_serial;
    std::string unit_serial_pool;
    std::optional<bool> unit_serial_kept;
    std::string unit_code;
    std::optional<std::vector<std::pair<std::string, std::string>>> unit_data;

    // A run on several bridges or a station: a row for each hub or unit (the
    // final result alone has them).
    std::optional<std::vector<HubRow>> hubs;

    // The one definition of success.
    bool ok() const { return exit == Exit::ok; }
    // The stop signal's name when a signal ended it, else empty.
    std::string interrupted() const;
    // "ok", "failed" or "interrupted", as the report line says it.
    const char *result_word() const;
    // Written, else verified, else read: what a summary row counts.
    std::optional<std::size_t> blocks() const;

    bool operator==(const UnitRecord &) const = default;
};

// The record as a row of a final result.
HubRow hub_row(const UnitRecord &record);

// The final event: {"event":"result","ok","exit","command","index","serial",
// "product","whoami","loader_version","image","sha256","blocks_written",
// "blocks_verified","blocks_read","blocks_skipped","retries","interrupted",
// "seconds","message","version","bus","clock_hz","started","ended","erase",
// "diff","keep_unwritten","after","expected","labels","hubs","succeeded",
// "run","station","host","operator","settings_file","settings_sha256",
// "unit_serial","unit_serial_pool","unit_serial_kept","unit_code","unit_data"},
// every field always there (null where it does not apply). `started` and
// `ended` are UTC times; `hubs` and `succeeded` are null for one bridge.
nlohmann::ordered_json result_event(const UnitRecord &record);

// The report's line (without its line end): time (of writing), index,
// serial, product, whoami, loader_version, command, image, sha256,
// blocks_written, blocks_verified, blocks_read, blocks_skipped, retries,
// result ("ok", "failed" or "interrupted"), exit, seconds, message, version,
// bus, clock_hz, started, ended, erase, diff, keep_unwritten, after,
// expected, labels, slot, unit, slot_unit, run, station, host, operator,
// settings_file, settings_sha256, unit_serial, unit_serial_pool,
// unit_serial_kept, unit_code, unit_data.
std::string report_line(const UnitRecord &record, std::int64_t seconds_since_epoch);

// The record a result event holds, read back (a worker's, through its pipe;
// a report line's fields are read the same way). Every field is checked for
// its type; one missing or of another type stays as a new record has it, so
// that nothing a worker prints can throw here. Null for no JSON object.
std::optional<UnitRecord> record_of(const nlohmann::ordered_json &object);

// A new run identifier: a time-ordered UUID (version 7: the milliseconds
// since the epoch, then random bits), so that two runs never share one and
// a store's records sort by it.
std::string new_run_id();

// The UTC time of `seconds_since_epoch` in ISO 8601 with a Z:
// 2026-12-22T10:15:00Z; and back (nullopt for any other text).
std::string utc_time(std::int64_t seconds_since_epoch);
std::optional<std::int64_t> parse_utc_time(std::string_view text);

// One JSON object as the program prints it, in events, results and report
// lines alike: compact on one line, and a stray invalid UTF-8 byte (from a
// file name or a bridge's text) replaced rather than thrown on.
template <typename Json>
std::string json_line(const Json &object) {
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace shfw::core
