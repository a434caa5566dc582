// Serials handed out by the record store, on SQLite and on a PostgreSQL
// server of the test's own: several connections taking from one pool at
// once never get one serial twice and leave no number out; a taker asking
// again gets what it took; a counter stops at the largest number its format
// holds, a list at its last row, each row given once; a pool of one kind is
// refused to the other; the record's own fields are kept and found.
#include "app/records/store.h"
#include "tests/records/pg_server.h"
#include "tests/records/store_fixture.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

using namespace shfw;
using namespace shfw_test;

namespace {

identity::Pool counter(const std::string &name, std::uint64_t start, std::uint64_t step,
                       std::uint64_t largest) {
    identity::Pool pool;
    pool.name = name;
    pool.start = start;
    pool.step = step;
    pool.largest = largest;
    pool.text = [](std::uint64_t n) { return "SH-" + std::to_string(n); };
    return pool;
}

identity::Taker taker(const std::string &run, const std::string &slot, std::size_t unit) {
    identity::Taker t;
    t.key.run = run;
    t.key.slot = slot;
    t.key.slot_unit = unit;
    t.station = "line-1";
    t.host = "bench";
    return t;
}

class Serials : public StoreTest {
protected:
    // What `takers` connections each taking `each` serials of `pool` at once
    // were given, by serial; every take must give one.
    // (A new file: the connections make it at once.)
    std::multiset<std::string> taken_at_once(const identity::Pool &pool, int takers, int each) {
        std::vector<std::vector<identity::Taken>> got(static_cast<std::size_t>(takers));
        std::vector<std::thread> threads;
        for (int t = 0; t < takers; ++t) {
            threads.emplace_back([&, t] {
                auto store = open();
                for (int i = 0; i < each && store; ++i) {
                    const identity::Take take =
                        store->take_serial(pool, taker("run", "slot-" + std::to_string(t),
                                                       static_cast<std::size_t>(i + 1)));
                    EXPECT_TRUE(take.taken) << take.error;
                    if (take.taken) {
                        got[static_cast<std::size_t>(t)].push_back(*take.taken);
                    }
                }
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        std::multiset<std::string> serials;
        for (const auto &one : got) {
            for (const identity::Taken &taken : one) {
                serials.insert(taken.serial);
            }
        }
        return serials;
    }
};

INSTANTIATE_TEST_SUITE_P(Kinds, Serials,
                         testing::Values(records::StoreKind::sqlite,
                                         records::StoreKind::postgresql),
                         store_kind_name);

TEST_P(Serials, ConnectionsTakingAtOnceNeverShareOneAndLeaveNoneOut) {
    const identity::Pool pool = counter("fw.bin", 1000, 3, 0xFFFFFFFF);
    const std::multiset<std::string> serials = taken_at_once(pool, 6, 15);
    std::set<std::string> expected;
    for (int i = 0; i < 90; ++i) {
        expected.insert("SH-" + std::to_string(1000 + 3 * i));
    }
    EXPECT_EQ(serials, std::multiset<std::string>(expected.begin(), expected.end()));
    // Every serial is a row of its own under its taker.
    auto store = open();
    std::string error;
    const auto again = store->serial_taken_by(pool, taker("run", "slot-2", 7), error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(expected.count(again->serial), 1U);
    EXPECT_EQ(again->serial, "SH-" + std::to_string(*again->number));
    EXPECT_FALSE(store->serial_taken_by(pool, taker("run", "slot-2", 16), error));
    EXPECT_EQ(error, "");
}

TEST_P(Serials, ATakerAskingAgainGetsWhatItTookAndTheCounterGoesOnAcrossRuns) {
    auto store = open();
    identity::Pool pool = counter("fw.bin", 1, 1, 0xFFFFFFFF);
    const identity::Take first = store->take_serial(pool, taker("run-1", "A", 1));
    ASSERT_TRUE(first.taken) << first.error;
    EXPECT_EQ(first.taken->serial, "SH-1");
    const identity::Take again = store->take_serial(pool, taker("run-1", "A", 1));
    ASSERT_TRUE(again.taken) << again.error;
    EXPECT_EQ(*again.taken, *first.taken);
    // Another store's connection, a later run: the counter goes on; a start
    // moved up is taken; a start moved down is not gone back to.
    store = open();
    EXPECT_EQ(store->take_serial(pool, taker("run-2", "A", 1)).taken->serial, "SH-2");
    pool.start = 50;
    EXPECT_EQ(store->take_serial(pool, taker("run-3", "A", 1)).taken->serial, "SH-50");
    pool.start = 1;
    pool.step = 10;
    EXPECT_EQ(store->take_serial(pool, taker("run-4", "A", 1)).taken->serial, "SH-60");
}

TEST_P(Serials, ACounterStopsAtTheLargestItsFormatHolds) {
    auto store = open();
    // A u64 counter near its end: numbers beyond the database's integers.
    const identity::Pool pool = counter("big", 0xFFFFFFFFFFFFFFF0U, 7, 0xFFFFFFFFFFFFFFFFU);
    std::string error;
    EXPECT_EQ(store->serials_left(pool, 100, error), 3U) << error;
    for (const std::uint64_t n : {0xFFFFFFFFFFFFFFF0U, 0xFFFFFFFFFFFFFFF7U, 0xFFFFFFFFFFFFFFFEU}) {
        const identity::Take take = store->take_serial(pool, taker("run", "A", n & 0xFF));
        ASSERT_TRUE(take.taken) << take.error;
        EXPECT_EQ(take.taken->number, n);
    }
    EXPECT_EQ(store->serials_left(pool, 100, error), 0U) << error;
    const identity::Take none = store->take_serial(pool, taker("run", "B", 1));
    EXPECT_FALSE(none.taken);
    EXPECT_TRUE(none.exhausted);
    EXPECT_EQ(none.error, "");
    EXPECT_FALSE(store->serial_taken_by(pool, taker("run", "B", 1), error));
}

TEST_P(Serials, AListGivesEachRowOnceAcrossConnectionsThenStops) {
    std::vector<std::string> rows;
    for (int i = 0; i < 70; ++i) {
        rows.push_back("U" + std::to_string(9000 - i)); // not in any order of their own
    }
    identity::Pool pool;
    pool.name = "units.csv";
    pool.serials = rows;
    const std::multiset<std::string> serials = taken_at_once(pool, 5, 14);
    EXPECT_EQ(serials, std::multiset<std::string>(rows.begin(), rows.end()));
    auto store = open();
    std::string error;
    EXPECT_EQ(store->serials_left(pool, 10, error), 0U) << error;
    const identity::Take none = store->take_serial(pool, taker("run", "late", 1));
    EXPECT_TRUE(none.exhausted);
    // The list grown by two rows: those two, in its order.
    rows.insert(rows.begin() + 3, "NEW-1");
    rows.push_back("NEW-2");
    pool.serials = rows;
    store = open();
    EXPECT_EQ(store->serials_left(pool, 10, error), 2U) << error;
    const identity::Take next = store->take_serial(pool, taker("run-2", "A", 1));
    ASSERT_TRUE(next.taken) << next.error;
    EXPECT_EQ(next.taken->serial, "NEW-1");
    EXPECT_EQ(next.taken->row, 3U);
    EXPECT_EQ(store->take_serial(pool, taker("run-2", "A", 2)).taken->serial, "NEW-2");
}

TEST_P(Serials, APoolOfOneKindIsRefusedToTheOther) {
    auto store = open();
    const identity::Pool numbers = counter("line", 1, 1, 99);
    ASSERT_TRUE(store->take_serial(numbers, taker("run", "A", 1)).taken);
    const std::vector<std::string> rows{"A1", "A2"};
    identity::Pool list;
    list.name = "line";
    list.serials = rows;
    const identity::Take take = store->take_serial(list, taker("run", "A", 2));
    EXPECT_FALSE(take.taken);
    EXPECT_FALSE(take.exhausted);
    EXPECT_NE(take.error.find("the pool line holds a counter's serials, not a list's"),
              std::string::npos)
        << take.error;
    std::string error;
    EXPECT_FALSE(store->serials_left(list, 1, error));
    EXPECT_NE(error.find("a counter's serials"), std::string::npos) << error;
}

TEST_P(Serials, TheRecordKeepsTheUnitsOwnFieldsAndIsFoundByItsSerial) {
    auto store = open();
    core::UnitRecord r;
    r.command = "station";
    r.run = "run";
    r.slot = "A";
    r.slot_unit = 1;
    r.unit = 1;
    r.unit_serial = "SH-000042";
    r.unit_serial_pool = "fw.bin";
    r.unit_serial_kept = false;
    r.unit_code = "LBL-7";
    r.unit_data = {{{"mac", "00:11:22:33:44:55"}}};
    std::string error;
    ASSERT_TRUE(store->put(r, 1767000000, error)) << error;
    core::UnitRecord other = r;
    other.slot_unit = 2;
    other.unit_serial = "SH-000043";
    ASSERT_TRUE(store->put(other, 1767000001, error)) << error;
    records::Filter filter;
    filter.unit_serial = "SH-000042";
    std::vector<std::string> found;
    ASSERT_TRUE(store->list(
        filter, [&](const std::string &line) { found.push_back(line); }, error))
        << error;
    ASSERT_EQ(found.size(), 1U);
    const auto back = core::record_of(nlohmann::ordered_json::parse(found[0]));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->unit_code, "LBL-7");
    EXPECT_EQ(back->unit_data, r.unit_data);
}

} // namespace

namespace {

// A store of the schema before serials (its version 1, as a store made
// then holds it) is brought up to this one's when opened, its records kept.
TEST(SerialsSchema, AStoreOfTheVersionBeforeIsBroughtUp) {
    const std::string path = (scratch_dir() / "old.db").string();
    std::string error;
    const auto url = records::parse_store_url("sqlite:" + path, error);
    {
        auto store = records::Store::open(*url, error);
        ASSERT_TRUE(store) << error;
        core::UnitRecord r;
        r.command = "write";
        r.run = "old-run";
        r.index = 0;
        ASSERT_TRUE(store->put(r, 1767000000, error)) << error;
    }
    {
        auto db = records::open_sqlite(path, error);
        ASSERT_TRUE(db) << error;
        for (const char *sql : {"DROP TABLE shfw_serials", "DROP TABLE shfw_serial_pools",
                                "DROP INDEX shfw_records_unit_serial",
                                "ALTER TABLE shfw_records DROP COLUMN unit_data",
                                "ALTER TABLE shfw_records DROP COLUMN unit_code",
                                "ALTER TABLE shfw_records DROP COLUMN unit_serial_pool",
                                "ALTER TABLE shfw_records DROP COLUMN unit_serial",
                                "DELETE FROM shfw_schema WHERE version = 2"}) {
            ASSERT_TRUE(db->run(sql, {}, error)) << sql << ": " << error;
        }
    }
    auto store = records::Store::open(*url, error);
    ASSERT_TRUE(store) << error;
    const identity::Take take =
        store->take_serial(counter("fw.bin", 7, 1, 99), taker("new", "A", 1));
    ASSERT_TRUE(take.taken) << take.error;
    EXPECT_EQ(take.taken->serial, "SH-7");
    std::size_t lines = 0;
    ASSERT_TRUE(store->list(
        {}, [&](const std::string &) { ++lines; }, error))
        << error;
    EXPECT_EQ(lines, 1U);
    std::optional<std::string> version;
    auto db = records::open_sqlite(path, error);
    ASSERT_TRUE(db->value("SELECT MAX(version) FROM shfw_schema", {}, version, error)) << error;
    EXPECT_EQ(version, "2");
}

} // namespace
