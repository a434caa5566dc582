// The record store: every unit's record in a database, SQLite's on one
// machine or PostgreSQL's for a line of stations. Each record is one row
// (every field of the report line in a typed column, and the line itself)
// with its labels in rows of their own, kept in one transaction, so that a
// record is either all there or not at all. The schema is made on first use
// and versioned (shfw_schema lists the versions applied); a store of a
// newer schema than this program knows is refused. A station's units are
// numbered here, under the station's name, by one counter row updated
// atomically, so that stations sharing a store never give one number twice.
#pragma once

#include "app/core/record.h"
#include "app/core/sinks.h"
#include "app/identity/source.h"
#include "app/records/database.h"
#include "app/records/filter.h"
#include "app/records/url.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shfw::records {

// The schema this program makes and knows.
inline constexpr int schema_version = 2;

// A report file's line, read for an import: its record, when it was
// written, and its text.
struct ReportLine {
    core::UnitRecord record;
    std::int64_t time = 0;
    std::string text;
};

// A line of a report file as a record: a JSON object with a `result` and an
// `exit` (a result event, `event`, is none); nullopt with why.
std::optional<ReportLine> read_report_line(std::string_view line, std::string &error);

// The key a record is kept under, which no two records of a store share:
// its run with its slot and the slot's unit (a station's unit) or with its
// bridge's index (a command's); the digest of its line for a record without
// a run (a line from before runs had identifiers).
std::string record_key(const core::UnitRecord &record, std::string_view line);
std::string record_key(const core::RecordKey &key);

// One row of a summary: what it groups by (the station; the station and the
// slot; the image's SHA-256 and a name it had; the hour), its counts, and the
// seconds from the first unit's start to the last one's end.
struct SummaryRow {
    std::vector<std::optional<std::string>> key;
    std::optional<std::string> image; // --by image: a name the image had
    std::size_t units = 0;
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t interrupted = 0;
    std::optional<double> seconds;
};

// An import: the records added, and those the store held already.
struct Imported {
    std::size_t added = 0;
    std::size_t held = 0;
};

class Store {
public:
    // The store the URL names: connected, its schema checked, and made or
    // brought up to this program's when it is older. Null with the reason,
    // naming the store.
    static std::unique_ptr<Store> open(const StoreUrl &url, std::string &error);

    const StoreUrl &url() const { return url_; }

    // Keeps the record (its line as the report writes it at `now`) in one
    // transaction; a record held already under its key stays as it is.
    bool put(const core::UnitRecord &record, std::int64_t now, std::string &error);

    // The record kept under the key, if one is.
    std::optional<core::UnitRecord> find(const core::RecordKey &key, std::string &error);

    // The next unit number of the station: one more than the last it gave
    // (at first, one more than the highest of its records).
    std::optional<std::size_t> next_unit(const std::string &station, std::string &error);

    // The lines of the records the filter asks for, in the order they were
    // kept (with a limit, the last ones), each to `each`.
    bool list(const Filter &filter, const std::function<void(const std::string &line)> &each,
              std::string &error);

    std::optional<std::vector<SummaryRow>> summary(const Filter &filter, SummaryBy by,
                                                   std::string &error);

    // The lines in one transaction: all or none; those held already (by
    // their key) are left out.
    std::optional<Imported> import(const std::vector<ReportLine> &lines, std::string &error);

    // Serials handed out (serials.cpp), as identity::SerialSource says: a
    // pool's row is locked for each take, every serial taken is a row of its
    // own under its pool and its taker's record key (the key its record
    // is kept under), and neither is ever given twice.
    identity::Take take_serial(const identity::Pool &pool, const identity::Taker &taker);
    std::optional<identity::Taken>
    serial_taken_by(const identity::Pool &pool, const identity::Taker &taker, std::string &error);
    std::optional<std::uint64_t> serials_left(const identity::Pool &pool, std::uint64_t most,
                                              std::string &error);

    Store(StoreUrl url, std::unique_ptr<Database> db) : url_(std::move(url)), db_(std::move(db)) {}

private:
    bool prepare(std::string &error);
    bool check_sqlite_file(std::string &error);
    bool migrate(int from, std::string &error);
    // Inserts one record in the transaction under way: false, with the
    // reason, when it could not; `added` false when its key was held.
    bool insert(const core::UnitRecord &record, std::int64_t time, const std::string &line,
                bool &added, std::string &error);
    bool in_transaction(const std::function<bool(std::string &)> &work, std::string &error);
    std::string failed(const std::string &what, const std::string &why) const;
    // The pool's row, made when it is new and locked till the transaction
    // ends; false with the reason (a pool of the other kind is one).
    bool lock_pool(const identity::Pool &pool, std::optional<std::string> &last,
                   std::string &error);
    // The first of the list's serials from `from` that the pool has not
    // handed out, and how many (at most `most`) it has not; nullopt with
    // the reason.
    std::optional<std::size_t> untaken(const identity::Pool &pool, std::size_t from,
                                       std::uint64_t most, std::uint64_t &count,
                                       std::string &error);

    StoreUrl url_;
    std::unique_ptr<Database> db_;
    // The list rows this process saw handed out, as a start for the next
    // search (a row handed out stays so).
    std::map<std::string, std::size_t> list_hints_;
};

// The store's serials, opened at their first use (shared_store).
std::shared_ptr<identity::SerialSource> store_serials(const StoreUrl &url);

// The store of the URL for this process, opened at its first use and kept:
// the command's check and its records share one connection.
std::shared_ptr<Store> shared_store(const StoreUrl &url, std::string &error);

} // namespace shfw::records
