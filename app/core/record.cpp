#include "app/core/record.h"
#include "app/core/text.h"

#include "platform/clock.h"
#include "platform/signals.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <random>

namespace shfw::core {

namespace {

using Json = nlohmann::ordered_json;

Json text_or_null(const std::string &text) {
    return text.empty() ? Json() : Json(text);
}

template <typename T>
Json value_or_null(const std::optional<T> &value) {
    return value ? Json(*value) : Json();
}

double rounded(double seconds) {
    return std::round(seconds * 1000.0) / 1000.0;
}

Json expected_json(const Expected &expected) {
    if (!expected.any()) {
        return nullptr;
    }
    Json object = Json::object();
    for (const auto &[key, value] : {std::pair{"whoami", &expected.whoami},
                                     std::pair{"loader_version", &expected.loader_version},
                                     std::pair{"sha256", &expected.sha256}}) {
        if (*value) {
            object[key] = **value;
        }
    }
    return object;
}

Json labels_json(const UnitRecord &record) {
    Json labels = Json::object();
    for (const auto &[key, value] : record.labels) {
        labels[key] = value;
    }
    return labels;
}

Json started_json(const UnitRecord &record) {
    return record.started != 0 ? Json(utc_time(record.started)) : Json();
}

Json row_json(const HubRow &row) {
    Json object;
    object["index"] = value_or_null(row.index);
    object["serial"] = text_or_null(row.serial);
    object["ok"] = row.ok();
    object["exit"] = code(row.exit);
    object["blocks"] = value_or_null(row.blocks);
    object["retries"] = row.retries;
    object["interrupted"] =
        is_interruption(row.exit) ? Json(platform_signal_name(code(row.exit) - 128)) : Json();
    object["seconds"] = rounded(row.seconds);
    object["message"] = row.message;
    return object;
}

// The fields of a record that follow its start in the event and the line
// alike, from `erase` to `labels`.
void put_how(Json &object, const UnitRecord &record) {
    object["erase"] = value_or_null(record.erase);
    object["diff"] = value_or_null(record.diff);
    object["keep_unwritten"] = value_or_null(record.keep_unwritten);
    object["after"] = text_or_null(record.after);
    object["expected"] = expected_json(record.expected);
    object["labels"] = labels_json(record);
}

// What names the run, after everything else in the event and the line.
void put_run(Json &object, const UnitRecord &record) {
    object["run"] = text_or_null(record.run);
    object["station"] = text_or_null(record.station);
    object["host"] = text_or_null(record.host);
    object["operator"] = text_or_null(record.operator_name);
    object["settings_file"] = text_or_null(record.settings_file);
    object["settings_sha256"] = text_or_null(record.settings_sha256);
}

// The unit's own identity, last in the event and the line.
void put_unit(Json &object, const UnitRecord &record) {
    object["unit_serial"] = text_or_null(record.unit_serial);
    object["unit_serial_pool"] = text_or_null(record.unit_serial_pool);
    object["unit_serial_kept"] = value_or_null(record.unit_serial_kept);
    object["unit_code"] = text_or_null(record.unit_code);
    if (record.unit_data) {
        Json data = Json::object();
        for (const auto &[field, value] : *record.unit_data) {
            data[field] = value;
        }
        object["unit_data"] = data;
    } else {
        object["unit_data"] = nullptr;
    }
}

// Reading back: each field only when it has the type it is written with.
const Json *member(const Json &object, const char *key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

void read_text(const Json &object, const char *key, std::string &into) {
    if (const Json *value = member(object, key); value != nullptr && value->is_string()) {
        into = value->get<std::string>();
    }
}

template <typename T>
void read_count(const Json &object, const char *key, std::optional<T> &into) {
    if (const Json *value = member(object, key);
        value != nullptr && value->is_number_unsigned() &&
        value->get<std::uint64_t>() <= std::numeric_limits<T>::max()) {
        into = static_cast<T>(value->get<std::uint64_t>());
    }
}

void read_flag(const Json &object, const char *key, std::optional<bool> &into) {
    if (const Json *value = member(object, key); value != nullptr && value->is_boolean()) {
        into = value->get<bool>();
    }
}

void read_time(const Json &object, const char *key, std::int64_t &into) {
    if (const Json *value = member(object, key); value != nullptr && value->is_string()) {
        into = parse_utc_time(value->get<std::string>()).value_or(0);
    }
}

Exit read_exit(const Json &object) {
    const Json *value = member(object, "exit");
    if (value == nullptr || !value->is_number_integer()) {
        return Exit::failed;
    }
    const std::int64_t status = value->get<std::int64_t>();
    const Json *ok = member(object, "ok");
    const Json *result = member(object, "result");
    // A success is a status of 0 that says so: `ok` in an event, `result`
    // in a report line.
    if (status == 0) {
        return (ok != nullptr && ok->is_boolean() && ok->get<bool>()) ||
                       (result != nullptr && result->is_string() && *result == "ok")
                   ? Exit::ok
                   : Exit::failed;
    }
    return status > 0 && status <= 255 ? static_cast<Exit>(status) : Exit::failed;
}

void read_expected(const Json &object, Expected &into) {
    const Json *value = member(object, "expected");
    if (value == nullptr || !value->is_object()) {
        return;
    }
    for (const auto &[key, field] :
         {std::pair{"whoami", &into.whoami}, std::pair{"loader_version", &into.loader_version},
          std::pair{"sha256", &into.sha256}}) {
        if (const Json *text = member(*value, key); text != nullptr && text->is_string()) {
            *field = text->get<std::string>();
        }
    }
}

void read_unit_data(const Json &object, UnitRecord &into) {
    const Json *value = member(object, "unit_data");
    if (value == nullptr || !value->is_object()) {
        return;
    }
    into.unit_data.emplace();
    for (const auto &[field, text] : value->items()) {
        if (text.is_string()) {
            into.unit_data->emplace_back(field, text.get<std::string>());
        }
    }
}

void read_labels(const Json &object, UnitRecord &into) {
    const Json *value = member(object, "labels");
    if (value == nullptr || !value->is_object()) {
        return;
    }
    for (const auto &[key, text] : value->items()) {
        if (text.is_string()) {
            into.labels.emplace_back(key, text.get<std::string>());
        }
    }
}

// A time taken: a number of seconds from 0 to some thirty years.
void read_seconds(const Json &object, double &into) {
    if (const Json *value = member(object, "seconds"); value != nullptr && value->is_number()) {
        const double seconds = value->get<double>();
        if (std::isfinite(seconds) && seconds >= 0 && seconds < 1e9) {
            into = seconds;
        }
    }
}

std::optional<HubRow> row_of(const Json &object) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    HubRow row;
    read_count(object, "index", row.index);
    read_text(object, "serial", row.serial);
    row.exit = read_exit(object);
    read_count(object, "blocks", row.blocks);
    std::optional<unsigned> retries;
    read_count(object, "retries", retries);
    row.retries = retries.value_or(0);
    read_seconds(object, row.seconds);
    read_text(object, "message", row.message);
    return row;
}

void read_rows(const Json &object, UnitRecord &into) {
    const Json *value = member(object, "hubs");
    if (value == nullptr || !value->is_array()) {
        return;
    }
    std::vector<HubRow> rows;
    for (const Json &item : *value) {
        if (const auto row = row_of(item)) {
            rows.push_back(*row);
        }
    }
    into.hubs = std::move(rows);
}

} // namespace

std::string UnitRecord::interrupted() const {
    return is_interruption(exit) ? platform_signal_name(code(exit) - 128) : std::string();
}

const char *UnitRecord::result_word() const {
    return ok() ? "ok" : is_interruption(exit) ? "interrupted" : "failed";
}

std::optional<std::size_t> UnitRecord::blocks() const {
    return blocks_written ? blocks_written : blocks_verified ? blocks_verified : blocks_read;
}

HubRow hub_row(const UnitRecord &record) {
    return HubRow{record.index,   record.serial,  record.exit,   record.blocks(),
                  record.retries, record.seconds, record.message};
}

Json result_event(const UnitRecord &record) {
    Json object;
    object["event"] = "result";
    object["ok"] = record.ok();
    object["exit"] = code(record.exit);
    object["command"] = text_or_null(record.command);
    object["index"] = value_or_null(record.index);
    object["serial"] = text_or_null(record.serial);
    object["product"] = text_or_null(record.product);
    object["whoami"] = text_or_null(record.whoami);
    object["loader_version"] = text_or_null(record.loader_version);
    object["image"] = text_or_null(record.image);
    object["sha256"] = text_or_null(record.sha256);
    object["blocks_written"] = value_or_null(record.blocks_written);
    object["blocks_verified"] = value_or_null(record.blocks_verified);
    object["blocks_read"] = value_or_null(record.blocks_read);
    object["blocks_skipped"] = value_or_null(record.blocks_skipped);
    object["retries"] = record.retries;
    object["interrupted"] = text_or_null(record.interrupted());
    object["seconds"] = rounded(record.seconds);
    object["message"] = record.message;
    object["version"] = record.version;
    object["bus"] = text_or_null(record.bus);
    object["clock_hz"] = value_or_null(record.clock_hz);
    object["started"] = started_json(record);
    object["ended"] = utc_time(record.ended);
    put_how(object, record);
    if (record.hubs) {
        Json rows = Json::array();
        std::transform(record.hubs->begin(), record.hubs->end(), std::back_inserter(rows),
                       row_json);
        object["hubs"] = rows;
        object["succeeded"] = std::count_if(record.hubs->begin(), record.hubs->end(),
                                            [](const HubRow &row) { return row.ok(); });
    } else {
        object["hubs"] = nullptr;
        object["succeeded"] = nullptr;
    }
    put_run(object, record);
    put_unit(object, record);
    return object;
}

std::string report_line(const UnitRecord &record, std::int64_t seconds_since_epoch) {
    Json line;
    line["time"] = utc_time(seconds_since_epoch);
    line["index"] = value_or_null(record.index);
    line["serial"] = text_or_null(record.serial);
    line["product"] = text_or_null(record.product);
    line["whoami"] = text_or_null(record.whoami);
    line["loader_version"] = text_or_null(record.loader_version);
    line["command"] = text_or_null(record.command);
    line["image"] = text_or_null(record.image);
    line["sha256"] = text_or_null(record.sha256);
    line["blocks_written"] = value_or_null(record.blocks_written);
    line["blocks_verified"] = value_or_null(record.blocks_verified);
    line["blocks_read"] = value_or_null(record.blocks_read);
    line["blocks_skipped"] = value_or_null(record.blocks_skipped);
    line["retries"] = record.retries;
    line["result"] = record.result_word();
    line["exit"] = code(record.exit);
    line["seconds"] = rounded(record.seconds);
    line["message"] = record.message;
    line["version"] = record.version;
    line["bus"] = text_or_null(record.bus);
    line["clock_hz"] = value_or_null(record.clock_hz);
    line["started"] = started_json(record);
    line["ended"] = utc_time(record.ended);
    put_how(line, record);
    line["slot"] = value_or_null(record.slot);
    line["unit"] = value_or_null(record.unit);
    line["slot_unit"] = value_or_null(record.slot_unit);
    put_run(line, record);
    put_unit(line, record);
    return json_line(line);
}

std::optional<UnitRecord> record_of(const Json &object) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    UnitRecord record;
    record.version.clear();
    read_text(object, "command", record.command);
    read_count(object, "index", record.index);
    for (const auto &[key, field] :
         {std::pair{"serial", &record.serial}, std::pair{"product", &record.product},
          std::pair{"whoami", &record.whoami}, std::pair{"loader_version", &record.loader_version},
          std::pair{"image", &record.image}, std::pair{"sha256", &record.sha256},
          std::pair{"message", &record.message}, std::pair{"version", &record.version},
          std::pair{"bus", &record.bus}, std::pair{"after", &record.after},
          std::pair{"run", &record.run}, std::pair{"station", &record.station},
          std::pair{"host", &record.host}, std::pair{"operator", &record.operator_name},
          std::pair{"settings_file", &record.settings_file},
          std::pair{"settings_sha256", &record.settings_sha256},
          std::pair{"unit_serial", &record.unit_serial},
          std::pair{"unit_serial_pool", &record.unit_serial_pool},
          std::pair{"unit_code", &record.unit_code}}) {
        read_text(object, key, *field);
    }
    for (const auto &[key, field] :
         {std::pair{"blocks_written", &record.blocks_written},
          std::pair{"blocks_verified", &record.blocks_verified},
          std::pair{"blocks_read", &record.blocks_read},
          std::pair{"blocks_skipped", &record.blocks_skipped}, std::pair{"unit", &record.unit},
          std::pair{"slot_unit", &record.slot_unit}}) {
        read_count(object, key, *field);
    }
    std::optional<unsigned> retries;
    read_count(object, "retries", retries);
    record.retries = retries.value_or(0);
    record.exit = read_exit(object);
    read_seconds(object, record.seconds);
    read_count(object, "clock_hz", record.clock_hz);
    read_time(object, "started", record.started);
    read_time(object, "ended", record.ended);
    read_flag(object, "erase", record.erase);
    read_flag(object, "diff", record.diff);
    read_flag(object, "keep_unwritten", record.keep_unwritten);
    read_flag(object, "unit_serial_kept", record.unit_serial_kept);
    read_unit_data(object, record);
    read_expected(object, record.expected);
    read_labels(object, record);
    if (const Json *slot = member(object, "slot"); slot != nullptr && slot->is_string()) {
        record.slot = slot->get<std::string>();
    }
    read_rows(object, record);
    return record;
}

std::string new_run_id() {
    std::random_device entropy;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = entropy();
        for (std::size_t k = 0; k < 4; ++k) {
            bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
        }
    }
    const auto milliseconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    for (std::size_t k = 0; k < 6; ++k) {
        bytes[k] = static_cast<std::uint8_t>(milliseconds >> (8 * (5 - k)));
    }
    bytes[6] = static_cast<std::uint8_t>(0x70 | (bytes[6] & 0x0F)); // version 7
    bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3F)); // the RFC 4122 variant
    std::string text;
    constexpr char digits[] = "0123456789abcdef";
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (k == 4 || k == 6 || k == 8 || k == 10) {
            text += '-';
        }
        text += digits[bytes[k] >> 4];
        text += digits[bytes[k] & 0x0F];
    }
    return text;
}

std::string utc_time(std::int64_t seconds_since_epoch) {
    std::tm parts{};
    platform_utc(seconds_since_epoch, &parts);
    char text[32];
    (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::optional<std::int64_t> parse_utc_time(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ, as utc_time writes it.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    const auto digits = [&](std::size_t at, std::size_t n) { return decimal_at(text, at, n); };
    const auto year = digits(0, 4);
    const auto month = digits(5, 2);
    const auto day = digits(8, 2);
    const auto hour = digits(11, 2);
    const auto minute = digits(14, 2);
    const auto second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
        *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    // Days from the civil date (proleptic Gregorian), as the calendar
    // algorithms count them from 1970-01-01.
    const int y = *year - (*month <= 2 ? 1 : 0);
    const int era = y / 400;
    const int year_of_era = y - era * 400;
    const int day_of_year = (153 * (*month + (*month > 2 ? -3 : 9)) + 2) / 5 + *day - 1;
    const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + day_of_era - 719468;
    return days * 86400 + std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + *second;
}

} // namespace shfw::core
