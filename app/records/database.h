// One connection to the database under a record store, SQLite's or
// PostgreSQL's, as the store uses it: statements with parameters (never
// text put into SQL), their rows as text, and transactions. Every SQL text
// is the store's own, written with `?` for each parameter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace shfw::records {

// A parameter: null, an integer, a real or a text.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

// A row of a result: each column as text (numbers as their digits), or
// null.
using Row = std::vector<std::optional<std::string>>;

// What the SQL of the two kinds spells differently.
struct Dialect {
    bool sqlite;                 // SQLite, else PostgreSQL
    const char *name;            // "SQLite", "PostgreSQL"
    const char *id_column;       // the records' own number, given on insert
    const char *timestamp;       // a time: ISO 8601 text in SQLite, timestamptz
    const char *json;            // labels, expected: text in SQLite, jsonb
    const char *line_json;       // the line as written: text, json (keeps its bytes)
    const char *begin_write;     // a transaction that will write
    const char *seconds_between; // %1 and %2 two times: the seconds from %1 to %2
    const char *hour_of;         // %1 a time: its hour, "2026-12-22T10:00Z"
};

class Database {
public:
    virtual ~Database() = default;
    virtual const Dialect &dialect() const = 0;

    // Runs one statement; each row of its result goes to `row` (which may
    // stop them by returning false). False with the reason.
    virtual bool run(const std::string &sql, const std::vector<Value> &parameters,
                     const std::function<bool(const Row &)> &row, std::string &error) = 0;

    // A connection that was lost is made again (a server restarted): true
    // when it is usable.
    virtual bool usable(std::string &error) = 0;

    bool run(const std::string &sql, const std::vector<Value> &parameters, std::string &error) {
        return run(sql, parameters, {}, error);
    }
    // The first row's first column, when there is one.
    bool value(const std::string &sql, const std::vector<Value> &parameters,
               std::optional<std::string> &into, std::string &error);
};

// The record store file opened with SQLite: WAL, a busy timeout (stations
// and commands of one machine share the file), every commit forced to disk.
// Null with the reason when it cannot be opened; the file's kind (a folder,
// a named pipe, a device) is checked first, and nothing is written to a file
// that is not a SQLite database.
std::unique_ptr<Database> open_sqlite(const std::string &path, std::string &error);

// The PostgreSQL server of the URI, through libpq loaded now (it is loaded
// only for such a store). Null with libpq's reason.
std::unique_ptr<Database> open_postgresql(const std::string &uri, std::string &error);

} // namespace shfw::records
