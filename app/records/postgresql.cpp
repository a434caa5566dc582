// The record store's PostgreSQL connection, through libpq. libpq is loaded
// when a store on a server is first opened, not when the program starts:
// linked in, it and what it depends on (TLS, Kerberos, LDAP) would be
// mapped and relocated in every run of shfw, a --version too
// (docs/performance.md, "Start-up").
#include "app/records/database.h"

#include "platform/library.h"

#include <libpq-fe.h>

#include <cstdio>
#include <string_view>

namespace shfw::records {

namespace {

const Dialect postgresql_dialect{
    false,
    "PostgreSQL",
    "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY",
    "TIMESTAMPTZ",
    "JSONB",
    "JSON",
    "BEGIN",
    "EXTRACT(EPOCH FROM (%2) - (%1))",
    "to_char((%1) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24\":00Z\"')",
};

// The libpq functions the store calls, as the header declares them.
struct Libpq {
    decltype(&PQconnectdbParams) connectdb_params = nullptr;
    decltype(&PQstatus) status = nullptr;
    decltype(&PQerrorMessage) error_message = nullptr;
    decltype(&PQfinish) finish = nullptr;
    decltype(&PQreset) reset = nullptr;
    decltype(&PQexecParams) exec_params = nullptr;
    decltype(&PQresultStatus) result_status = nullptr;
    decltype(&PQresultErrorMessage) result_error_message = nullptr;
    decltype(&PQntuples) ntuples = nullptr;
    decltype(&PQnfields) nfields = nullptr;
    decltype(&PQgetisnull) getisnull = nullptr;
    decltype(&PQgetvalue) getvalue = nullptr;
    decltype(&PQgetlength) getlength = nullptr;
    decltype(&PQclear) clear = nullptr;
    decltype(&PQsetNoticeProcessor) set_notice_processor = nullptr;
};

std::string libpq_name() {
    return platform_library_file("pq", 5);
}

template <typename Function>
bool resolve(void *library, const char *name, Function &into, std::string &error) {
    into = reinterpret_cast<Function>(platform_library_symbol(library, name));
    if (into == nullptr) {
        error = libpq_name() + " has no " + name + " (too old a libpq)";
        return false;
    }
    return true;
}

// libpq, loaded once; null with the reason when it cannot be.
const Libpq *libpq(std::string &error) {
    static Libpq functions;
    static bool loaded = false;
    if (loaded) {
        return &functions;
    }
    void *library = platform_load_library(libpq_name(), error);
    if (library == nullptr) {
        error = "libpq, the PostgreSQL client library, cannot be loaded: " + error +
                " (Debian's package libpq5; on Windows, libpq.dll and the DLLs beside it in "
                "PostgreSQL's own installer)";
        return nullptr;
    }
    Libpq found;
    if (!resolve(library, "PQconnectdbParams", found.connectdb_params, error) ||
        !resolve(library, "PQstatus", found.status, error) ||
        !resolve(library, "PQerrorMessage", found.error_message, error) ||
        !resolve(library, "PQfinish", found.finish, error) ||
        !resolve(library, "PQreset", found.reset, error) ||
        !resolve(library, "PQexecParams", found.exec_params, error) ||
        !resolve(library, "PQresultStatus", found.result_status, error) ||
        !resolve(library, "PQresultErrorMessage", found.result_error_message, error) ||
        !resolve(library, "PQntuples", found.ntuples, error) ||
        !resolve(library, "PQnfields", found.nfields, error) ||
        !resolve(library, "PQgetisnull", found.getisnull, error) ||
        !resolve(library, "PQgetvalue", found.getvalue, error) ||
        !resolve(library, "PQgetlength", found.getlength, error) ||
        !resolve(library, "PQclear", found.clear, error) ||
        !resolve(library, "PQsetNoticeProcessor", found.set_notice_processor, error)) {
        return nullptr;
    }
    functions = found;
    loaded = true;
    return &functions;
}

// libpq's message on one line: its lines joined with "; ", without the
// line end it closes with.
std::string one_line(const char *message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
        const std::size_t next = text.find_first_not_of(" \t\n", at);
        text.replace(at, (next == std::string::npos ? text.size() : next) - at, "; ");
    }
    return text.empty() ? std::string("no reason given") : text;
}

// `?` numbered as PostgreSQL numbers its parameters ($1, $2, ...). The
// store's SQL holds no `?` inside a literal.
std::string numbered(const std::string &sql) {
    std::string out;
    int n = 0;
    for (const char c : sql) {
        if (c == '?') {
            out += "$" + std::to_string(++n);
        } else {
            out += c;
        }
    }
    return out;
}

void no_notices(void * /*arg*/, const char * /*message*/) {}

class Postgresql : public Database {
public:
    Postgresql(const Libpq &pq, PGconn *conn) : pq_(pq), conn_(conn) {
        (void)pq_.set_notice_processor(conn_, no_notices, nullptr);
    }
    ~Postgresql() override { pq_.finish(conn_); }
    Postgresql(const Postgresql &) = delete;
    Postgresql &operator=(const Postgresql &) = delete;

    const Dialect &dialect() const override { return postgresql_dialect; }

    bool usable(std::string &error) override {
        if (pq_.status(conn_) == CONNECTION_OK) {
            return true;
        }
        pq_.reset(conn_);
        if (pq_.status(conn_) != CONNECTION_OK) {
            error = one_line(pq_.error_message(conn_));
            return false;
        }
        (void)pq_.set_notice_processor(conn_, no_notices, nullptr);
        return true;
    }

    bool run(const std::string &sql, const std::vector<Value> &parameters,
             const std::function<bool(const Row &)> &row, std::string &error) override {
        std::vector<std::string> texts(parameters.size());
        std::vector<const char *> values(parameters.size(), nullptr);
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            if (const auto *number = std::get_if<std::int64_t>(&parameters[i])) {
                texts[i] = std::to_string(*number);
            } else if (const auto *real = std::get_if<double>(&parameters[i])) {
                char text[32];
                (void)std::snprintf(text, sizeof text, "%.17g", *real);
                texts[i] = text;
            } else if (const auto *string = std::get_if<std::string>(&parameters[i])) {
                texts[i] = *string;
            } else {
                continue;
            }
            values[i] = texts[i].c_str();
        }
        PGresult *result =
            pq_.exec_params(conn_, numbered(sql).c_str(), static_cast<int>(values.size()), nullptr,
                            values.data(), nullptr, nullptr, 0);
        if (result == nullptr) {
            error = one_line(pq_.error_message(conn_));
            return false;
        }
        const ExecStatusType status = pq_.result_status(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            error = one_line(pq_.result_error_message(result));
            pq_.clear(result);
            return false;
        }
        if (row) {
            rows(result, row);
        }
        pq_.clear(result);
        return true;
    }

private:
    void rows(const PGresult *result, const std::function<bool(const Row &)> &row) {
        const int count = pq_.ntuples(result);
        const int columns = pq_.nfields(result);
        for (int r = 0; r < count; ++r) {
            Row values(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                if (pq_.getisnull(result, r, c) == 0) {
                    values[static_cast<std::size_t>(c)] =
                        std::string(pq_.getvalue(result, r, c),
                                    static_cast<std::size_t>(pq_.getlength(result, r, c)));
                }
            }
            if (!row(values)) {
                return;
            }
        }
    }

    const Libpq &pq_;
    PGconn *conn_;
};

} // namespace

std::unique_ptr<Database> open_postgresql(const std::string &uri, std::string &error) {
    const Libpq *pq = libpq(error);
    if (pq == nullptr) {
        return nullptr;
    }
    // The URI's own settings win over these defaults: a connection that
    // cannot be made in 10 s is not waited on longer, and the server's
    // activity view names the program.
    const char *const keywords[] = {"connect_timeout", "fallback_application_name", "dbname",
                                    nullptr};
    const char *const values[] = {"10", "shfw", uri.c_str(), nullptr};
    PGconn *conn = pq->connectdb_params(keywords, values, 1);
    if (conn == nullptr) {
        error = "libpq could not allocate a connection";
        return nullptr;
    }
    if (pq->status(conn) != CONNECTION_OK) {
        error = one_line(pq->error_message(conn));
        pq->finish(conn);
        return nullptr;
    }
    return std::make_unique<Postgresql>(*pq, conn);
}

} // namespace shfw::records
