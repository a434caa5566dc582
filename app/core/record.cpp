#include "app/core/record.h"

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/signals.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

namespace shfw::core {

namespace {

nlohmann::ordered_json text_or_null(const std::string &text) {
    return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
}

template <typename T>
nlohmann::ordered_json value_or_null(const std::optional<T> &value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

double rounded(double seconds) {
    return std::round(seconds * 1000.0) / 1000.0;
}

nlohmann::json field(const nlohmann::json &object, const char *key) {
    const auto found = object.find(key);
    return found == object.end() ? nlohmann::json() : *found;
}

std::int64_t integer(const nlohmann::json &object, const char *key, std::int64_t otherwise) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>()
                                                               : otherwise;
}

bool succeeded(const nlohmann::json &result) {
    const auto ok = result.find("ok");
    return ok != result.end() && ok->is_boolean() && ok->get<bool>() &&
           integer(result, "exit", 0) == 0;
}

} // namespace

nlohmann::ordered_json result_event(const Outcome &outcome, Exit exit, const std::string &message,
                                    double seconds,
                                    const std::optional<nlohmann::ordered_json> &hubs) {
    nlohmann::ordered_json object;
    object["event"] = "result";
    object["ok"] = exit == Exit::ok;
    object["exit"] = code(exit);
    object["command"] = text_or_null(outcome.command);
    object["index"] = value_or_null(outcome.index);
    object["serial"] = outcome.serial_known ? text_or_null(outcome.serial) : nullptr;
    object["product"] = text_or_null(outcome.product);
    object["whoami"] = text_or_null(outcome.whoami);
    object["loader_version"] = text_or_null(outcome.loader_version);
    object["image"] = text_or_null(outcome.image);
    object["sha256"] = text_or_null(outcome.sha256);
    object["blocks_written"] = value_or_null(outcome.blocks_written);
    object["blocks_verified"] = value_or_null(outcome.blocks_verified);
    object["blocks_read"] = value_or_null(outcome.blocks_read);
    object["blocks_skipped"] = value_or_null(outcome.blocks_skipped);
    object["retries"] = outcome.retries;
    object["interrupted"] = is_interruption(exit)
                                ? nlohmann::ordered_json(platform_signal_name(code(exit) - 128))
                                : nlohmann::ordered_json();
    object["seconds"] = rounded(seconds);
    object["message"] = message;
    object["version"] = SHFW_VERSION;
    object["bus"] = text_or_null(outcome.bus);
    object["clock_hz"] = value_or_null(outcome.clock_hz);
    object["started"] = outcome.started != 0 ? nlohmann::ordered_json(utc_time(outcome.started))
                                             : nlohmann::ordered_json();
    object["ended"] = utc_time(platform_seconds());
    object["erase"] = value_or_null(outcome.erase);
    object["diff"] = value_or_null(outcome.diff);
    object["keep_unwritten"] = value_or_null(outcome.keep_unwritten);
    object["after"] = text_or_null(outcome.after);
    object["expected"] = outcome.expected;
    nlohmann::ordered_json labels = nlohmann::ordered_json::object();
    for (const auto &[key, value] : outcome.labels) {
        labels[key] = value;
    }
    object["labels"] = labels;
    if (hubs) {
        const auto count = std::count_if(hubs->begin(), hubs->end(),
                                         [](const auto &row) { return row.value("ok", false); });
        object["hubs"] = *hubs;
        object["succeeded"] = count;
    } else {
        object["hubs"] = nullptr;
        object["succeeded"] = nullptr;
    }
    return object;
}

nlohmann::ordered_json hub_row(const nlohmann::json &result) {
    nlohmann::ordered_json row;
    row["index"] = field(result, "index");
    row["serial"] = field(result, "serial");
    row["ok"] = succeeded(result);
    row["exit"] = integer(result, "exit", 1);
    std::int64_t blocks = integer(result, "blocks_written", -1);
    for (const char *key : {"blocks_verified", "blocks_read"}) {
        if (blocks < 0) {
            blocks = integer(result, key, -1);
        }
    }
    row["blocks"] = blocks < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(blocks);
    row["retries"] = integer(result, "retries", 0);
    row["interrupted"] = field(result, "interrupted");
    row["seconds"] = field(result, "seconds");
    row["message"] = field(result, "message");
    return row;
}

std::string utc_time(std::int64_t seconds_since_epoch) {
    std::tm parts{};
    platform_utc(seconds_since_epoch, &parts);
    char text[32];
    (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string report_line(const nlohmann::json &result, std::int64_t seconds_since_epoch) {
    nlohmann::ordered_json line;
    line["time"] = utc_time(seconds_since_epoch);
    for (const char *key :
         {"index", "serial", "product", "whoami", "loader_version", "command", "image", "sha256",
          "blocks_written", "blocks_verified", "blocks_read", "blocks_skipped", "retries"}) {
        line[key] = field(result, key);
    }
    const nlohmann::json interrupted = field(result, "interrupted");
    line["result"] = succeeded(result)                              ? "ok"
                     : interrupted.is_string() && interrupted != "" ? "interrupted"
                                                                    : "failed";
    for (const char *key :
         {"exit", "seconds", "message", "version", "bus", "clock_hz", "started", "ended", "erase",
          "diff", "keep_unwritten", "after", "expected", "labels", "slot", "unit", "slot_unit"}) {
        line[key] = field(result, key);
    }
    return json_line(line);
}

bool append_report(const std::string &file, const nlohmann::json &result, std::string &error) {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::string why;
    if (!platform_append_line(file, report_line(result, now), why)) {
        error = "the report " + file + " could not be written: " + why;
        return false;
    }
    return true;
}

bool check_report(const std::string &file, std::string &error) {
    std::string why;
    if (!platform_check_appendable(file, why)) {
        error = "cannot open the report " + file + " for appending: " + why +
                " (it must be a regular file in a folder that can be written)";
        return false;
    }
    return true;
}

void take_blocks_seen(nlohmann::ordered_json &result, const BlocksSeen &seen) {
    constexpr std::array<std::pair<const char *, const char *>, 3> counted{
        {{"write", "blocks_written"}, {"verify", "blocks_verified"}, {"read", "blocks_read"}}};
    for (const auto &[phase, field] : counted) {
        if (const auto found = seen.find(phase); found != seen.end()) {
            result[field] = found->second;
        }
    }
    if (const auto written = seen.find("write"); written != seen.end()) {
        result["message"] = result.value("message", std::string()) + "; at least " +
                            std::to_string(written->second) + " blocks were written";
    }
}

} // namespace shfw::core
