// The record store's SQLite connection. SQLite is loaded when a store is
// first opened (libsqlite3.so.0): linked in, its tables would be relocated
// in every run of shfw, a --version too (docs/performance.md, "Start-up").
// A build with SQLite compiled in (SHFW_SQLITE_STATIC: the Windows build,
// from its amalgamation) calls it directly.
#include "app/records/database.h"

#include "platform/files.h"
#include "platform/library.h"

#include <sqlite3.h>

namespace shfw::records {

namespace {

constexpr int busy_timeout_ms = 30000;

// The SQLite functions the store calls, as the header declares them.
struct Api {
    decltype(&sqlite3_bind_double) bind_double = nullptr;
    decltype(&sqlite3_bind_int64) bind_int64 = nullptr;
    decltype(&sqlite3_bind_null) bind_null = nullptr;
    decltype(&sqlite3_bind_text64) bind_text64 = nullptr;
    decltype(&sqlite3_busy_timeout) busy_timeout = nullptr;
    decltype(&sqlite3_close_v2) close_v2 = nullptr;
    decltype(&sqlite3_column_bytes) column_bytes = nullptr;
    decltype(&sqlite3_column_count) column_count = nullptr;
    decltype(&sqlite3_column_text) column_text = nullptr;
    decltype(&sqlite3_column_type) column_type = nullptr;
    decltype(&sqlite3_db_readonly) db_readonly = nullptr;
    decltype(&sqlite3_errmsg) errmsg = nullptr;
    decltype(&sqlite3_errstr) errstr = nullptr;
    decltype(&sqlite3_extended_result_codes) extended_result_codes = nullptr;
    decltype(&sqlite3_finalize) finalize = nullptr;
    decltype(&sqlite3_open_v2) open_v2 = nullptr;
    decltype(&sqlite3_prepare_v2) prepare_v2 = nullptr;
    decltype(&sqlite3_step) step = nullptr;
};

#if defined(SHFW_SQLITE_STATIC)
const Api *sqlite_api(std::string & /*error*/) {
    static const Api api{sqlite3_bind_double,  sqlite3_bind_int64,
                         sqlite3_bind_null,    sqlite3_bind_text64,
                         sqlite3_busy_timeout, sqlite3_close_v2,
                         sqlite3_column_bytes, sqlite3_column_count,
                         sqlite3_column_text,  sqlite3_column_type,
                         sqlite3_db_readonly,  sqlite3_errmsg,
                         sqlite3_errstr,       sqlite3_extended_result_codes,
                         sqlite3_finalize,     sqlite3_open_v2,
                         sqlite3_prepare_v2,   sqlite3_step};
    return &api;
}
#else
template <typename Function>
bool resolve(void *library, const char *name, Function &into, std::string &error) {
    into = reinterpret_cast<Function>(platform_library_symbol(library, name));
    if (into == nullptr) {
        error = std::string("libsqlite3 has no ") + name + " (too old a SQLite)";
        return false;
    }
    return true;
}

// libsqlite3, loaded once; null with the reason when it cannot be.
const Api *sqlite_api(std::string &error) {
    static Api api;
    static bool loaded = false;
    if (loaded) {
        return &api;
    }
    void *library = platform_load_library(platform_library_file("sqlite3", 0), error);
    if (library == nullptr) {
        error = "SQLite cannot be loaded: " + error + " (on Debian: apt-get install libsqlite3-0)";
        return nullptr;
    }
    Api found;
    if (!resolve(library, "sqlite3_bind_double", found.bind_double, error) ||
        !resolve(library, "sqlite3_bind_int64", found.bind_int64, error) ||
        !resolve(library, "sqlite3_bind_null", found.bind_null, error) ||
        !resolve(library, "sqlite3_bind_text64", found.bind_text64, error) ||
        !resolve(library, "sqlite3_busy_timeout", found.busy_timeout, error) ||
        !resolve(library, "sqlite3_close_v2", found.close_v2, error) ||
        !resolve(library, "sqlite3_column_bytes", found.column_bytes, error) ||
        !resolve(library, "sqlite3_column_count", found.column_count, error) ||
        !resolve(library, "sqlite3_column_text", found.column_text, error) ||
        !resolve(library, "sqlite3_column_type", found.column_type, error) ||
        !resolve(library, "sqlite3_db_readonly", found.db_readonly, error) ||
        !resolve(library, "sqlite3_errmsg", found.errmsg, error) ||
        !resolve(library, "sqlite3_errstr", found.errstr, error) ||
        !resolve(library, "sqlite3_extended_result_codes", found.extended_result_codes, error) ||
        !resolve(library, "sqlite3_finalize", found.finalize, error) ||
        !resolve(library, "sqlite3_open_v2", found.open_v2, error) ||
        !resolve(library, "sqlite3_prepare_v2", found.prepare_v2, error) ||
        !resolve(library, "sqlite3_step", found.step, error)) {
        return nullptr;
    }
    api = found;
    loaded = true;
    return &api;
}
#endif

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
    Sqlite(const Api &api, sqlite3 *db) : sq_(api), db_(db) {}
    ~Sqlite() override { (void)sq_.close_v2(db_); }
    Sqlite(const Sqlite &) = delete;
    Sqlite &operator=(const Sqlite &) = delete;

    const Dialect &dialect() const override { return sqlite_dialect; }

    bool usable(std::string & /*error*/) override { return true; }

    bool run(const std::string &sql, const std::vector<Value> &parameters,
             const std::function<bool(const Row &)> &row, std::string &error) override {
        sqlite3_stmt *statement = nullptr;
        if (sq_.prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) !=
            SQLITE_OK) {
            error = sq_.errmsg(db_);
            return false;
        }
        bool ok = bind(statement, parameters, error) && step(statement, row, error);
        (void)sq_.finalize(statement);
        return ok;
    }

private:
    bool bind(sqlite3_stmt *statement, const std::vector<Value> &parameters, std::string &error) {
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            const Value &value = parameters[i];
            int done = SQLITE_OK;
            if (const auto *number = std::get_if<std::int64_t>(&value)) {
                done = sq_.bind_int64(statement, at, *number);
            } else if (const auto *real = std::get_if<double>(&value)) {
                done = sq_.bind_double(statement, at, *real);
            } else if (const auto *text = std::get_if<std::string>(&value)) {
                done = sq_.bind_text64(statement, at, text->data(), text->size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
            } else {
                done = sq_.bind_null(statement, at);
            }
            if (done != SQLITE_OK) {
                error = sq_.errmsg(db_);
                return false;
            }
        }
        return true;
    }

    bool step(sqlite3_stmt *statement, const std::function<bool(const Row &)> &row,
              std::string &error) {
        for (;;) {
            const int stepped = sq_.step(statement);
            if (stepped == SQLITE_DONE) {
                return true;
            }
            if (stepped != SQLITE_ROW) {
                error = sq_.errmsg(db_);
                return false;
            }
            if (!row) {
                continue;
            }
            const int columns = sq_.column_count(statement);
            Row values(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                if (sq_.column_type(statement, c) != SQLITE_NULL) {
                    const auto *text = sq_.column_text(statement, c);
                    const int bytes = sq_.column_bytes(statement, c);
                    values[static_cast<std::size_t>(c)] = std::string(
                        reinterpret_cast<const char *>(text), static_cast<std::size_t>(bytes));
                }
            }
            if (!row(values)) {
                return true;
            }
        }
    }

    const Api &sq_;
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
    const Api *api = sqlite_api(error);
    if (api == nullptr) {
        return nullptr;
    }
    const Api &sq_ = *api;
    sqlite3 *db = nullptr;
    const int opened =
        sq_.open_v2(path.c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        error = db != nullptr ? sq_.errmsg(db) : sq_.errstr(opened);
        (void)sq_.close_v2(db);
        return nullptr;
    }
    (void)sq_.extended_result_codes(db, 1);
    (void)sq_.busy_timeout(db, busy_timeout_ms);
    if (sq_.db_readonly(db, "main") == 1) {
        (void)sq_.close_v2(db);
        error = "it can be read but not written";
        return nullptr;
    }
    return std::make_unique<Sqlite>(sq_, db);
}

} // namespace shfw::records
