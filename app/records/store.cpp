#include "app/records/store.h"

#include "image/image_file.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <span>
#include <thread>

namespace shfw::records {

namespace {

using Json = nlohmann::ordered_json;

// SQLite's application_id of a store ("shfw"): a file with another is
// another program's database.
constexpr std::int64_t application_id = 0x73686677;

// The schema's steps, each to its version: the types each kind spells its
// own way stand as {ID}, {TIME}, {JSON} and {LINE}.
struct Step {
    int version;
    std::span<const char *const> statements;
};

// Version 1: the records, their labels, the stations' unit counters, and
// an index for each filter of `shfw records`.
constexpr const char *version_1[] = {
    R"sql(CREATE TABLE shfw_records (
        id {ID}, record_key TEXT NOT NULL UNIQUE, time {TIME} NOT NULL,
        run TEXT, station TEXT, host TEXT, operator_name TEXT, settings_file TEXT,
        settings_sha256 TEXT, slot TEXT, unit BIGINT, slot_unit BIGINT, command TEXT,
        bridge_index BIGINT, serial TEXT, product TEXT, whoami TEXT, loader_version TEXT,
        image TEXT, sha256 TEXT, blocks_written BIGINT, blocks_verified BIGINT,
        blocks_read BIGINT, blocks_skipped BIGINT, retries BIGINT NOT NULL,
        result TEXT NOT NULL, exit_status INTEGER NOT NULL, seconds DOUBLE PRECISION NOT NULL,
        message TEXT NOT NULL, version TEXT, bus TEXT, clock_hz BIGINT, started {TIME},
        ended {TIME}, erase BOOLEAN, diff BOOLEAN, keep_unwritten BOOLEAN, after_write TEXT,
        expected {JSON}, labels {JSON} NOT NULL, line {LINE} NOT NULL))sql",
    R"sql(CREATE TABLE shfw_labels (
        record_id BIGINT NOT NULL REFERENCES shfw_records (id) ON DELETE CASCADE,
        key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (record_id, key)))sql",
    R"sql(CREATE TABLE shfw_station_units (station TEXT PRIMARY KEY, last_unit BIGINT NOT NULL))sql",
    R"sql(CREATE INDEX shfw_records_serial ON shfw_records (serial, id))sql",
    R"sql(CREATE INDEX shfw_records_sha256 ON shfw_records (sha256, id))sql",
    R"sql(CREATE INDEX shfw_records_station ON shfw_records (station, unit))sql",
    R"sql(CREATE INDEX shfw_records_slot ON shfw_records (slot, id))sql",
    R"sql(CREATE INDEX shfw_records_result ON shfw_records (result, ended))sql",
    R"sql(CREATE INDEX shfw_records_ended ON shfw_records (ended))sql",
    R"sql(CREATE INDEX shfw_labels_pair ON shfw_labels (key, value, record_id))sql",
};

// Version 2: each unit's own serial, code and list fields in columns of its
// record; the pools of serials, and every serial handed out, once, under
// the key of the record of the unit that took it.
constexpr const char *version_2[] = {
    "ALTER TABLE shfw_records ADD COLUMN unit_serial TEXT",
    "ALTER TABLE shfw_records ADD COLUMN unit_serial_pool TEXT",
    "ALTER TABLE shfw_records ADD COLUMN unit_code TEXT",
    "ALTER TABLE shfw_records ADD COLUMN unit_data {JSON}",
    R"sql(CREATE INDEX shfw_records_unit_serial ON shfw_records (unit_serial, id))sql",
    R"sql(CREATE TABLE shfw_serial_pools (
        pool TEXT PRIMARY KEY, kind TEXT NOT NULL, last_number TEXT))sql",
    R"sql(CREATE TABLE shfw_serials (
        pool TEXT NOT NULL REFERENCES shfw_serial_pools (pool), serial TEXT NOT NULL,
        number TEXT, list_row BIGINT, taker TEXT NOT NULL, station TEXT, host TEXT,
        taken {TIME} NOT NULL, PRIMARY KEY (pool, serial), UNIQUE (pool, taker)))sql",
};

constexpr Step steps[] = {{1, version_1}, {2, version_2}};

std::string replaced(std::string text, const std::string &what, const std::string &with) {
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

std::string typed(const char *sql, const Dialect &dialect) {
    std::string text = replaced(sql, "{ID}", dialect.id_column);
    text = replaced(text, "{TIME}", dialect.timestamp);
    text = replaced(text, "{JSON}", dialect.json);
    return replaced(text, "{LINE}", dialect.line_json);
}

Value text_or_null(const std::string &text) {
    return text.empty() ? Value() : Value(text);
}

template <typename T>
Value number_or_null(const std::optional<T> &value) {
    return value ? Value(static_cast<std::int64_t>(*value)) : Value();
}

Value flag_or_null(const std::optional<bool> &value) {
    return value ? Value(std::int64_t{*value ? 1 : 0}) : Value();
}

Value time_or_null(std::int64_t seconds) {
    return seconds != 0 ? Value(core::utc_time(seconds)) : Value();
}

std::optional<std::int64_t> number_of(const std::optional<std::string> &text) {
    if (!text) {
        return std::nullopt;
    }
    try {
        return static_cast<std::int64_t>(std::stod(*text));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// The parts of a query's WHERE that the filter asks for, and their values.
struct Where {
    std::string sql;
    std::vector<Value> values;

    void add(const char *condition, const std::optional<std::string> &value) {
        if (value) {
            sql += sql.empty() ? " WHERE " : " AND ";
            sql += condition;
            values.emplace_back(*value);
        }
    }
};

Where where_of(const Filter &filter) {
    Where where;
    where.add("serial = ?", filter.serial);
    where.add("unit_serial = ?", filter.unit_serial);
    where.add("sha256 = ?", filter.sha256);
    where.add("station = ?", filter.station);
    where.add("slot = ?", filter.slot);
    where.add("result = ?", filter.result);
    where.add("ended >= ?",
              filter.since ? std::optional(core::utc_time(*filter.since)) : std::nullopt);
    where.add("ended < ?",
              filter.until ? std::optional(core::utc_time(*filter.until)) : std::nullopt);
    for (const auto &[key, value] : filter.labels) {
        where.add("id IN (SELECT record_id FROM shfw_labels WHERE key = ? AND value = ?)", key);
        where.values.emplace_back(value);
    }
    return where;
}

// %1 and %2 of a dialect's expression.
std::string expression(const char *form, const std::string &first, const std::string &second = {}) {
    return replaced(replaced(form, "%1", first), "%2", second);
}

std::vector<std::string> summary_keys(SummaryBy by, const Dialect &dialect) {
    switch (by) {
    case SummaryBy::slot:
        return {"station", "slot"};
    case SummaryBy::image:
        return {"sha256"};
    case SummaryBy::hour:
        return {expression(dialect.hour_of, "ended")};
    default:
        return {"station"};
    }
}

} // namespace

std::optional<ReportLine> read_report_line(std::string_view line, std::string &error) {
    const Json object = Json::parse(line, nullptr, false);
    if (!object.is_object()) {
        error = "not a JSON object";
        return std::nullopt;
    }
    if (object.contains("event")) {
        error = "an event of --json output, not a report line";
        return std::nullopt;
    }
    const auto result = object.find("result");
    const auto exit = object.find("exit");
    if (result == object.end() || !result->is_string() || exit == object.end() ||
        !exit->is_number_integer()) {
        error = "not a report line (it has no result and exit)";
        return std::nullopt;
    }
    const std::string word = result->get<std::string>();
    if (word != "ok" && word != "failed" && word != "interrupted") {
        error = "its result is none of ok, failed, interrupted";
        return std::nullopt;
    }
    ReportLine read;
    read.record = *core::record_of(object);
    // A line's own word stands where its exit status does not tell.
    if (word == "ok" && !read.record.ok()) {
        error = "its result is ok but its exit status is not 0";
        return std::nullopt;
    }
    const auto time = object.find("time");
    read.time = time != object.end() && time->is_string()
                    ? core::parse_utc_time(time->get<std::string>()).value_or(read.record.ended)
                    : read.record.ended;
    read.text = core::json_line(object);
    return read;
}

std::string record_key(const core::UnitRecord &record, std::string_view line) {
    if (record.run.empty()) {
        const std::string digest = sha256_hex(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t *>(line.data()), line.size()));
        return core::json_line(Json::array({"line", digest}));
    }
    core::RecordKey key{record.run, record.slot, record.slot_unit, record.index, 0};
    return record_key(key);
}

std::string record_key(const core::RecordKey &key) {
    Json parts = Json::array({"run", key.run});
    if (key.slot) {
        parts.push_back(*key.slot);
        parts.push_back(key.slot_unit ? Json(*key.slot_unit) : Json());
    } else {
        parts.push_back(nullptr);
        parts.push_back(key.index ? Json(*key.index) : Json());
    }
    return core::json_line(parts);
}

std::unique_ptr<Store> Store::open(const StoreUrl &url, std::string &error) {
    std::string why;
    std::unique_ptr<Database> db = url.kind == StoreKind::sqlite
                                       ? open_sqlite(url.location, why)
                                       : open_postgresql(url.location, why);
    if (!db) {
        error = "the record store " + url.text + " cannot be opened: " + why;
        return nullptr;
    }
    auto store = std::make_unique<Store>(url, std::move(db));
    if (!store->prepare(error)) {
        return nullptr;
    }
    return store;
}

std::string Store::failed(const std::string &what, const std::string &why) const {
    return "the record store " + url_.text + ": " + what + ": " + why;
}

// A SQLite file: a store of shfw's, or a new one; never another program's
// database, which nothing is written to.
bool Store::check_sqlite_file(std::string &error) {
    std::string why;
    std::optional<std::string> id;
    if (!db_->value("PRAGMA application_id", {}, id, why)) {
        error = why == "file is not a database"
                    ? "the record store " + url_.text + " is not a SQLite database (" + why +
                          "); name another file"
                    : failed("it cannot be read", why);
        return false;
    }
    std::vector<std::string> tables;
    if (!db_->run(
            "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", {},
            [&](const Row &row) {
                tables.push_back(row[0].value_or(""));
                return true;
            },
            why)) {
        error = failed("its tables cannot be read", why);
        return false;
    }
    const std::int64_t found = number_of(id).value_or(0);
    const bool ours = std::find(tables.begin(), tables.end(), "shfw_schema") != tables.end();
    if ((found != 0 && found != application_id) || (found == 0 && !tables.empty() && !ours)) {
        std::string names;
        for (std::size_t i = 0; i < tables.size() && i < 5; ++i) {
            names += (i > 0 ? ", " : "") + tables[i];
        }
        error = "the record store " + url_.text + " is another program's SQLite database" +
                (names.empty() ? std::string() : " (its tables: " + names + ")") +
                ", not a record store of shfw; name another file";
        return false;
    }
    // A new file's change to WAL takes the file to itself and waits on no
    // busy handler: another process opening it at the same moment (two
    // stations started at once) tries again until the busy timeout's time.
    for (int tries = 0; !db_->run(
             "PRAGMA journal_mode = WAL", {}, [](const Row &) { return true; }, why);
         ++tries) {
        if (why.find("locked") == std::string::npos || tries >= 1500) {
            error = failed("it cannot be set up", why);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const char *setting : {"PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON"}) {
        if (!db_->run(
                setting, {}, [](const Row &) { return true; }, why)) {
            error = failed("it cannot be set up", why);
            return false;
        }
    }
    return true;
}

bool Store::prepare(std::string &error) {
    std::string why;
    if (db_->dialect().sqlite && !check_sqlite_file(error)) {
        return false;
    }
    std::optional<std::string> exists;
    const char *has_schema = db_->dialect().sqlite
                                 ? "SELECT count(*) FROM sqlite_master WHERE name = 'shfw_schema'"
                                 : "SELECT count(*) FROM pg_catalog.pg_tables WHERE tablename = "
                                   "'shfw_schema' AND schemaname = current_schema()";
    if (!db_->value(has_schema, {}, exists, why)) {
        error = failed("its schema cannot be read", why);
        return false;
    }
    int version = 0;
    if (number_of(exists).value_or(0) > 0) {
        std::optional<std::string> latest;
        if (!db_->value("SELECT MAX(version) FROM shfw_schema", {}, latest, why)) {
            error = failed("its schema version cannot be read", why);
            return false;
        }
        version = static_cast<int>(number_of(latest).value_or(0));
    }
    if (version > schema_version) {
        error = "the record store " + url_.text + " has schema version " + std::to_string(version) +
                ", made by a newer shfw (this one knows versions up to " +
                std::to_string(schema_version) + "); use that shfw, or name another store";
        return false;
    }
    return version == schema_version || migrate(version, error);
}

bool Store::in_transaction(const std::function<bool(std::string &)> &work, std::string &error) {
    if (!db_->usable(error)) {
        return false;
    }
    if (!db_->run(db_->dialect().begin_write, {}, error)) {
        return false;
    }
    if (work(error) && db_->run("COMMIT", {}, error)) {
        return true;
    }
    std::string ignored;
    (void)db_->run("ROLLBACK", {}, ignored);
    return false;
}

bool Store::migrate(int from, std::string &error) {
    std::string why;
    const Dialect &dialect = db_->dialect();
    const bool done = in_transaction(
        [&](std::string &failure) {
            // Another process may be making the schema at the same time:
            // on PostgreSQL one at a time under a lock of the transaction
            // (SQLite's write transaction is one already), and the version
            // read again under it.
            if (!dialect.sqlite &&
                !db_->run("SELECT pg_advisory_xact_lock(?)", {application_id}, failure)) {
                return false;
            }
            if (!db_->run("CREATE TABLE IF NOT EXISTS shfw_schema (version INTEGER PRIMARY KEY, "
                          "applied " +
                              std::string(dialect.timestamp) + " NOT NULL, program TEXT NOT NULL)",
                          {}, failure)) {
                return false;
            }
            std::optional<std::string> latest;
            if (!db_->value("SELECT MAX(version) FROM shfw_schema", {}, latest, failure)) {
                return false;
            }
            const int now = static_cast<int>(number_of(latest).value_or(from));
            for (const Step &step : steps) {
                if (step.version <= now) {
                    continue;
                }
                if (!std::all_of(step.statements.begin(), step.statements.end(),
                                 [&](const char *statement) {
                                     return db_->run(typed(statement, dialect), {}, failure);
                                 }) ||
                    !db_->run(
                        "INSERT INTO shfw_schema (version, applied, program) VALUES (?, ?, ?)",
                        {std::int64_t{step.version}, core::utc_time(std::time(nullptr)),
                         std::string("shfw ") + SHFW_VERSION},
                        failure)) {
                    return false;
                }
            }
            return !dialect.sqlite ||
                   db_->run("PRAGMA application_id = " + std::to_string(application_id), {},
                            failure);
        },
        why);
    if (!done) {
        error = failed("its schema cannot be made", why);
    }
    return done;
}

namespace {

// The record's values in the order of the columns insert names.
std::vector<Value> record_values(const core::UnitRecord &r, std::int64_t time,
                                 const std::string &line) {
    std::string expected;
    if (r.expected.any()) {
        Json fields = Json::object();
        for (const auto &[key, value] : {std::pair{"whoami", &r.expected.whoami},
                                         std::pair{"loader_version", &r.expected.loader_version},
                                         std::pair{"sha256", &r.expected.sha256}}) {
            if (*value) {
                fields[key] = **value;
            }
        }
        expected = core::json_line(fields);
    }
    Json labels = Json::object();
    for (const auto &[key, value] : r.labels) {
        labels[key] = value;
    }
    Json data = Json::object();
    for (const auto &[field, value] :
         r.unit_data.value_or(std::vector<std::pair<std::string, std::string>>{})) {
        data[field] = value;
    }
    return {record_key(r, line),
            core::utc_time(time),
            text_or_null(r.run),
            text_or_null(r.station),
            text_or_null(r.host),
            text_or_null(r.operator_name),
            text_or_null(r.settings_file),
            text_or_null(r.settings_sha256),
            r.slot ? Value(*r.slot) : Value(),
            number_or_null(r.unit),
            number_or_null(r.slot_unit),
            text_or_null(r.command),
            number_or_null(r.index),
            text_or_null(r.serial),
            text_or_null(r.product),
            text_or_null(r.whoami),
            text_or_null(r.loader_version),
            text_or_null(r.image),
            text_or_null(r.sha256),
            number_or_null(r.blocks_written),
            number_or_null(r.blocks_verified),
            number_or_null(r.blocks_read),
            number_or_null(r.blocks_skipped),
            std::int64_t{r.retries},
            std::string(r.result_word()),
            std::int64_t{core::code(r.exit)},
            r.seconds,
            r.message,
            text_or_null(r.version),
            text_or_null(r.bus),
            number_or_null(r.clock_hz),
            time_or_null(r.started),
            time_or_null(r.ended),
            flag_or_null(r.erase),
            flag_or_null(r.diff),
            flag_or_null(r.keep_unwritten),
            text_or_null(r.after),
            expected.empty() ? Value() : Value(expected),
            core::json_line(labels),
            text_or_null(r.unit_serial),
            text_or_null(r.unit_serial_pool),
            text_or_null(r.unit_code),
            r.unit_data ? Value(core::json_line(data)) : Value(),
            line};
}

} // namespace

bool Store::insert(const core::UnitRecord &r, std::int64_t time, const std::string &line,
                   bool &added, std::string &error) {
    std::optional<std::string> id;
    const std::vector<Value> values = record_values(r, time, line);
    if (!db_->value(
            "INSERT INTO shfw_records (record_key, time, run, station, host, operator_name, "
            "settings_file, settings_sha256, slot, unit, slot_unit, command, bridge_index, "
            "serial, product, whoami, loader_version, image, sha256, blocks_written, "
            "blocks_verified, blocks_read, blocks_skipped, retries, result, exit_status, "
            "seconds, message, version, bus, clock_hz, started, ended, erase, diff, "
            "keep_unwritten, after_write, expected, labels, unit_serial, unit_serial_pool, "
            "unit_code, unit_data, line) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?) ON CONFLICT (record_key) DO NOTHING RETURNING id",
            values, id, error)) {
        return false;
    }
    added = id.has_value();
    if (!added) {
        return true;
    }
    return std::all_of(r.labels.begin(), r.labels.end(), [&](const auto &label) {
        return db_->run("INSERT INTO shfw_labels (record_id, key, value) VALUES (?, ?, ?) ON "
                        "CONFLICT (record_id, key) DO UPDATE SET value = excluded.value",
                        {*number_of(id), label.first, label.second}, error);
    });
}

bool Store::put(const core::UnitRecord &record, std::int64_t now, std::string &error) {
    const std::string line = core::report_line(record, now);
    std::string why;
    if (!in_transaction(
            [&](std::string &failure) {
                bool added = false;
                return insert(record, now, line, added, failure);
            },
            why)) {
        error = failed("the record could not be kept", why);
        return false;
    }
    return true;
}

std::optional<core::UnitRecord> Store::find(const core::RecordKey &key, std::string &error) {
    std::optional<std::string> line;
    std::string why;
    if (!db_->usable(why) || !db_->value("SELECT line FROM shfw_records WHERE record_key = ?",
                                         {record_key(key)}, line, why)) {
        error = failed("a record cannot be looked up", why);
        return std::nullopt;
    }
    if (!line) {
        return std::nullopt;
    }
    return core::record_of(Json::parse(*line, nullptr, false));
}

std::optional<std::size_t> Store::next_unit(const std::string &station, std::string &error) {
    std::optional<std::string> unit;
    std::string why;
    const bool numbered = in_transaction(
        [&](std::string &failure) {
            return db_->value(
                "INSERT INTO shfw_station_units (station, last_unit) SELECT CAST(? AS TEXT), "
                "COALESCE(MAX(unit), 0) + 1 FROM shfw_records WHERE station = ? ON CONFLICT "
                "(station) DO UPDATE SET last_unit = shfw_station_units.last_unit + 1 RETURNING "
                "last_unit",
                {station, station}, unit, failure);
        },
        why);
    const auto number = number_of(unit);
    if (!numbered || !number || *number <= 0) {
        error = failed("no unit number could be given to station " + station,
                       numbered ? std::string("the counter gave none") : why);
        return std::nullopt;
    }
    return static_cast<std::size_t>(*number);
}

bool Store::list(const Filter &filter, const std::function<void(const std::string &line)> &each,
                 std::string &error) {
    Where where = where_of(filter);
    std::string sql = "SELECT line FROM shfw_records" + where.sql;
    std::vector<std::string> last;
    if (filter.limit) {
        sql += " ORDER BY id DESC LIMIT ?";
        where.values.emplace_back(static_cast<std::int64_t>(*filter.limit));
    } else {
        sql += " ORDER BY id";
    }
    std::string why;
    const bool read = db_->usable(why) && db_->run(
                                              sql, where.values,
                                              [&](const Row &row) {
                                                  if (filter.limit) {
                                                      last.push_back(row[0].value_or(""));
                                                  } else {
                                                      each(row[0].value_or(""));
                                                  }
                                                  return true;
                                              },
                                              why);
    if (!read) {
        error = failed("its records cannot be read", why);
        return false;
    }
    std::for_each(last.rbegin(), last.rend(), each);
    return true;
}

std::optional<std::vector<SummaryRow>> Store::summary(const Filter &filter, SummaryBy by,
                                                      std::string &error) {
    const Dialect &dialect = db_->dialect();
    const std::vector<std::string> keys = summary_keys(by, dialect);
    std::string grouped;
    for (const std::string &key : keys) {
        grouped += (grouped.empty() ? "" : ", ") + key;
    }
    const Where where = where_of(filter);
    const std::string sql =
        "SELECT " + grouped +
        ", COUNT(*), SUM(CASE WHEN result = 'ok' THEN 1 ELSE 0 END), SUM(CASE WHEN result = "
        "'failed' THEN 1 ELSE 0 END), SUM(CASE WHEN result = 'interrupted' THEN 1 ELSE 0 END), " +
        expression(dialect.seconds_between, "MIN(COALESCE(started, ended))", "MAX(ended)") +
        ", MAX(image) FROM shfw_records" + where.sql + " GROUP BY " + grouped + " ORDER BY " +
        grouped;
    std::vector<SummaryRow> rows;
    std::string why;
    const bool read =
        db_->usable(why) &&
        db_->run(
            sql, where.values,
            [&](const Row &row) {
                SummaryRow summary;
                const std::size_t n = keys.size();
                summary.key.assign(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(n));
                summary.units = static_cast<std::size_t>(number_of(row[n]).value_or(0));
                summary.passed = static_cast<std::size_t>(number_of(row[n + 1]).value_or(0));
                summary.failed = static_cast<std::size_t>(number_of(row[n + 2]).value_or(0));
                summary.interrupted = static_cast<std::size_t>(number_of(row[n + 3]).value_or(0));
                if (row[n + 4]) {
                    try {
                        summary.seconds = std::stod(*row[n + 4]);
                    } catch (const std::exception &) {
                    }
                }
                summary.image = row[n + 5];
                rows.push_back(std::move(summary));
                return true;
            },
            why);
    if (!read) {
        error = failed("its records cannot be summed up", why);
        return std::nullopt;
    }
    return rows;
}

std::optional<Imported> Store::import(const std::vector<ReportLine> &lines, std::string &error) {
    Imported imported;
    std::string why;
    if (!in_transaction(
            [&](std::string &failure) {
                for (const ReportLine &line : lines) {
                    bool added = false;
                    if (!insert(line.record, line.time, line.text, added, failure)) {
                        return false;
                    }
                    ++(added ? imported.added : imported.held);
                }
                return true;
            },
            why)) {
        error = failed("nothing was imported", why);
        return std::nullopt;
    }
    return imported;
}

bool Database::value(const std::string &sql, const std::vector<Value> &parameters,
                     std::optional<std::string> &into, std::string &error) {
    into.reset();
    return run(
        sql, parameters,
        [&](const Row &row) {
            if (!row.empty()) {
                into = row[0];
            }
            return false;
        },
        error);
}

std::shared_ptr<Store> shared_store(const StoreUrl &url, std::string &error) {
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<Store>> open;
    const std::lock_guard<std::mutex> held(guard);
    if (const auto found = open.find(url.text); found != open.end()) {
        return found->second;
    }
    std::shared_ptr<Store> store = Store::open(url, error);
    if (store) {
        open[url.text] = store;
    }
    return store;
}

} // namespace shfw::records
