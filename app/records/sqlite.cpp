// The record store's SQLite connection.
#include "app/records/database.h"

#include "platform/files.h"

#include <sqlite3.h>

namespace shfw::records {

namespace {

constexpr int busy_timeout_ms = 30000;

const Dialect sqlite_dialect{
    true,
    "SQLite",
    "INTEGER PRIMARY KEY",
    "TEXT",
    "TEXT",
    "TEXT",
    "BEGIN IMMEDIATE",
    "((julianday(%2) - julianday(%1)) * 86400.0)",
    "(substr(%1, 1, 13) || ':00Z')",
};

class Sqlite : public Database {
public:
    explicit Sqlite(sqlite3 *db) : db_(db) {}
    ~Sqlite() override { (void)sqlite3_close_v2(db_); }
    Sqlite(const Sqlite &) = delete;
    Sqlite &operator=(const Sqlite &) = delete;

    const Dialect &dialect() const override { return sqlite_dialect; }

    bool usable(std::string & /*error*/) override { return true; }

    bool run(const std::string &sql, const std::vector<Value> &parameters,
             const std::function<bool(const Row &)> &row, std::string &error) override {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement,
                               nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db_);
            return false;
        }
        bool ok = bind(statement, parameters, error) && step(statement, row, error);
        (void)sqlite3_finalize(statement);
        return ok;
    }

private:
    bool bind(sqlite3_stmt *statement, const std::vector<Value> &parameters, std::string &error) {
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            const Value &value = parameters[i];
            int done = SQLITE_OK;
            if (const auto *number = std::get_if<std::int64_t>(&value)) {
                done = sqlite3_bind_int64(statement, at, *number);
            } else if (const auto *real = std::get_if<double>(&value)) {
                done = sqlite3_bind_double(statement, at, *real);
            } else if (const auto *text = std::get_if<std::string>(&value)) {
                done = sqlite3_bind_text64(statement, at, text->data(), text->size(),
                                           SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
                done = sqlite3_bind_null(statement, at);
            }
            if (done != SQLITE_OK) {
                error = sqlite3_errmsg(db_);
                return false;
            }
        }
        return true;
    }

    bool step(sqlite3_stmt *statement, const std::function<bool(const Row &)> &row,
              std::string &error) {
        for (;;) {
            const int stepped = sqlite3_step(statement);
            if (stepped == SQLITE_DONE) {
                return true;
            }
            if (stepped != SQLITE_ROW) {
                error = sqlite3_errmsg(db_);
                return false;
            }
            if (!row) {
                continue;
            }
            const int columns = sqlite3_column_count(statement);
            Row values(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                if (sqlite3_column_type(statement, c) != SQLITE_NULL) {
                    const auto *text = sqlite3_column_text(statement, c);
                    const int bytes = sqlite3_column_bytes(statement, c);
                    values[static_cast<std::size_t>(c)] = std::string(
                        reinterpret_cast<const char *>(text), static_cast<std::size_t>(bytes));
                }
            }
            if (!row(values)) {
                return true;
            }
        }
    }

    sqlite3 *db_;
};

} // namespace

std::unique_ptr<Database> open_sqlite(const std::string &path, std::string &error) {
    switch (platform_path_kind(path)) {
    case PathKind::folder:
        error = "it is a folder; name a file";
        return nullptr;
    case PathKind::other:
        error = "it is a named pipe, a device or a socket; name a regular file";
        return nullptr;
    default:
        break;
    }
    sqlite3 *db = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(opened);
        (void)sqlite3_close_v2(db);
        return nullptr;
    }
    (void)sqlite3_extended_result_codes(db, 1);
    (void)sqlite3_busy_timeout(db, busy_timeout_ms);
    if (sqlite3_db_readonly(db, "main") == 1) {
        (void)sqlite3_close_v2(db);
        error = "it can be read but not written";
        return nullptr;
    }
    return std::make_unique<Sqlite>(db);
}

} // namespace shfw::records
