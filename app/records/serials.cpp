// The record store hands out serials: a pool's row (its kind, a counter's
// last number) is made on its first take and locked by every take, so that
// the processes sharing the store take one at a time; each serial taken is
// a row of shfw_serials under its pool (never two of one serial) and its
// taker's record key (a taker asking again gets what it took), in the same
// transaction that moves the counter on. Numbers are kept as decimal text:
// a u64 serial may be larger than the database's largest integer.
#include "app/records/store.h"

#include <charconv>
#include <ctime>
#include <set>

namespace shfw::records {

namespace {

// Rows of a list looked for in one statement.
constexpr std::size_t list_chunk = 64;

std::optional<std::uint64_t> number_of(const std::optional<std::string> &text) {
    std::uint64_t n = 0;
    if (!text || text->empty()) {
        return std::nullopt;
    }
    const char *end = text->data() + text->size();
    const auto [at, fault] = std::from_chars(text->data(), end, n);
    if (fault != std::errc() || at != end) {
        return std::nullopt;
    }
    return n;
}

const char *kind_of(const identity::Pool &pool) {
    return pool.counter() ? "counter" : "list";
}

// A counter's next number after `last` (none yet: its start), or none
// when it passes the largest its format holds.
std::optional<std::uint64_t> next_number(const identity::Pool &pool,
                                         const std::optional<std::uint64_t> &last) {
    std::uint64_t next = pool.start;
    if (last) {
        if (*last > pool.largest || pool.largest - *last < pool.step) {
            return std::nullopt;
        }
        next = std::max(next, *last + pool.step);
    }
    if (next > pool.largest) {
        return std::nullopt;
    }
    return next;
}

std::optional<std::size_t> row_of(const identity::Pool &pool, const std::string &serial) {
    const auto found = std::find(pool.serials.begin(), pool.serials.end(), serial);
    if (found == pool.serials.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - pool.serials.begin());
}

class StoreSerials : public identity::SerialSource {
public:
    explicit StoreSerials(StoreUrl url) : url_(std::move(url)) {}

    std::string name() const override { return "the record store " + url_.text; }

    identity::Take take(const identity::Pool &pool, const identity::Taker &taker) override {
        identity::Take take;
        if (!connected(take.error)) {
            return take;
        }
        return store_->take_serial(pool, taker);
    }

    std::optional<identity::Taken> taken_by(const identity::Pool &pool,
                                            const identity::Taker &taker,
                                            std::string &error) override {
        return connected(error) ? store_->serial_taken_by(pool, taker, error) : std::nullopt;
    }

    std::optional<std::uint64_t> left(const identity::Pool &pool, std::uint64_t most,
                                      std::string &error) override {
        return connected(error) ? store_->serials_left(pool, most, error) : std::nullopt;
    }

private:
    bool connected(std::string &error) {
        if (!store_) {
            store_ = shared_store(url_, error);
        }
        return store_ != nullptr;
    }

    StoreUrl url_;
    std::shared_ptr<Store> store_;
};

} // namespace

bool Store::lock_pool(const identity::Pool &pool, std::optional<std::string> &last,
                      std::string &error) {
    const bool sqlite = db_->dialect().sqlite;
    std::optional<std::string> kind;
    if (!db_->run("INSERT INTO shfw_serial_pools (pool, kind) VALUES (?, ?) ON CONFLICT (pool) "
                  "DO NOTHING",
                  {pool.name, std::string(kind_of(pool))}, error) ||
        !db_->run(
            std::string("SELECT kind, last_number FROM shfw_serial_pools WHERE pool = ?") +
                (sqlite ? "" : " FOR UPDATE"),
            {pool.name},
            [&](const Row &row) {
                kind = row[0];
                last = row[1];
                return false;
            },
            error)) {
        return false;
    }
    if (kind != kind_of(pool)) {
        error = "the pool " + pool.name + " holds " +
                (pool.counter() ? "a list's serials, not a counter's"
                                : "a counter's serials, not a list's");
        return false;
    }
    return true;
}

std::optional<std::size_t> Store::untaken(const identity::Pool &pool, std::size_t from,
                                          std::uint64_t most, std::uint64_t &count,
                                          std::string &error) {
    std::optional<std::size_t> first;
    count = 0;
    for (std::size_t at = from; at < pool.serials.size() && count < most; at += list_chunk) {
        const std::size_t end = std::min(pool.serials.size(), at + list_chunk);
        std::string sql = "SELECT serial FROM shfw_serials WHERE pool = ? AND serial IN (";
        std::vector<Value> values{pool.name};
        for (std::size_t i = at; i < end; ++i) {
            sql += i == at ? "?" : ", ?";
            values.emplace_back(pool.serials[i]);
        }
        std::set<std::string> taken;
        if (!db_->run(
                sql + ")", values,
                [&](const Row &row) {
                    taken.insert(row[0].value_or(""));
                    return true;
                },
                error)) {
            return std::nullopt;
        }
        for (std::size_t i = at; i < end && count < most; ++i) {
            if (taken.count(pool.serials[i]) == 0) {
                first = first.value_or(i);
                ++count;
            }
        }
    }
    return first.value_or(pool.serials.size());
}

identity::Take Store::take_serial(const identity::Pool &pool, const identity::Taker &taker) {
    identity::Take take;
    const std::string key = record_key(taker.key);
    std::string why;
    const bool done = in_transaction(
        [&](std::string &failure) {
            std::optional<std::string> last;
            if (!lock_pool(pool, last, failure)) {
                return false;
            }
            // A taker that took its serial already (its take was kept, but
            // its answer lost) gets it again.
            std::optional<std::string> held;
            if (!db_->value("SELECT serial FROM shfw_serials WHERE pool = ? AND taker = ?",
                            {pool.name, key}, held, failure)) {
                return false;
            }
            if (held) {
                take.taken = serial_taken_by(pool, taker, failure);
                return take.taken.has_value();
            }
            identity::Taken taken;
            if (pool.counter()) {
                const std::optional<std::uint64_t> next = next_number(pool, number_of(last));
                if (!next) {
                    take.exhausted = true;
                    return true;
                }
                taken.number = *next;
                taken.serial = pool.text(*next);
            } else {
                std::uint64_t count = 0;
                std::size_t &hint = list_hints_[pool.name];
                const std::optional<std::size_t> row = untaken(pool, hint, 1, count, failure);
                if (!row) {
                    return false;
                }
                hint = *row;
                if (*row >= pool.serials.size()) {
                    take.exhausted = true;
                    return true;
                }
                taken.row = *row;
                taken.serial = pool.serials[*row];
            }
            const std::optional<std::string> number =
                taken.number ? std::optional(std::to_string(*taken.number)) : std::nullopt;
            if (!db_->run("INSERT INTO shfw_serials (pool, serial, number, list_row, taker, "
                          "station, host, taken) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                          {pool.name, taken.serial, number ? Value(*number) : Value(),
                           taken.row ? Value(static_cast<std::int64_t>(*taken.row)) : Value(), key,
                           taker.station.empty() ? Value() : Value(taker.station),
                           taker.host.empty() ? Value() : Value(taker.host),
                           core::utc_time(std::time(nullptr))},
                          failure) ||
                (number && !db_->run("UPDATE shfw_serial_pools SET last_number = ? WHERE pool = ?",
                                     {*number, pool.name}, failure))) {
                return false;
            }
            take.taken = std::move(taken);
            return true;
        },
        why);
    if (!done) {
        take.taken.reset();
        take.exhausted = false;
        take.error = failed("no serial of the pool " + pool.name + " could be taken", why);
    }
    return take;
}

std::optional<identity::Taken> Store::serial_taken_by(const identity::Pool &pool,
                                                      const identity::Taker &taker,
                                                      std::string &error) {
    std::optional<identity::Taken> taken;
    bool found = false;
    std::string why;
    if (!db_->usable(why) ||
        !db_->run(
            "SELECT serial, number FROM shfw_serials WHERE pool = ? AND taker = ?",
            {pool.name, record_key(taker.key)},
            [&](const Row &row) {
                found = true;
                identity::Taken got;
                got.serial = row[0].value_or("");
                got.number = number_of(row[1]);
                if (!pool.counter()) {
                    got.row = row_of(pool, got.serial);
                }
                taken = std::move(got);
                return false;
            },
            why)) {
        error = failed("the serial a unit took cannot be looked up", why);
        return std::nullopt;
    }
    if (found && pool.counter() != taken->number.has_value()) {
        error = "the pool " + pool.name + " of " + url_.text + " gave " + taken->serial +
                (pool.counter() ? " from a list, not its counter" : " from a counter, not a list");
        return std::nullopt;
    }
    return taken;
}

std::optional<std::uint64_t> Store::serials_left(const identity::Pool &pool, std::uint64_t most,
                                                 std::string &error) {
    std::string why;
    std::optional<std::uint64_t> left;
    const bool read = db_->usable(why) && [&] {
        std::optional<std::string> kind;
        std::optional<std::string> last;
        if (!db_->run(
                "SELECT kind, last_number FROM shfw_serial_pools WHERE pool = ?", {pool.name},
                [&](const Row &row) {
                    kind = row[0];
                    last = row[1];
                    return false;
                },
                why)) {
            return false;
        }
        if (kind && *kind != kind_of(pool)) {
            why = "it holds " + std::string(pool.counter() ? "a list's serials, not a counter's"
                                                           : "a counter's serials, not a list's");
            return false;
        }
        if (pool.counter()) {
            const std::optional<std::uint64_t> next = next_number(pool, number_of(last));
            left = next ? std::min(most, (pool.largest - *next) / pool.step + 1) : 0;
            return true;
        }
        std::uint64_t count = 0;
        const std::size_t from = list_hints_[pool.name];
        if (!untaken(pool, from, most, count, why)) {
            return false;
        }
        left = count;
        return true;
    }();
    if (!read) {
        error = failed("its pool " + pool.name + " cannot be read", why);
        return std::nullopt;
    }
    return left;
}

std::shared_ptr<identity::SerialSource> store_serials(const StoreUrl &url) {
    return std::make_shared<StoreSerials>(url);
}

} // namespace shfw::records
