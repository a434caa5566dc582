// The record store in-process, on SQLite and on a PostgreSQL server of the
// test's own: what is kept of a record and found again, the filters and the
// summaries, unit numbers that continue and never repeat (two connections
// asking at once), an import that adds nothing the second time, and a
// store of a newer schema refused; the store's name and the filters' values
// read as they are meant, and every kind of file a SQLite store must not be.
#include "app/records/store.h"
#include "tests/records/pg_server.h"
#include "tests/records/store_fixture.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace shfw;
using namespace shfw_test;

namespace {

// --- the store's name -------------------------------------------------

struct UrlCase {
    const char *text;
    std::optional<records::StoreKind> kind; // none: refused
    const char *location_or_error;          // the location, or a part of the error
};

const UrlCase url_cases[] = {
    {"sqlite:line3.db", records::StoreKind::sqlite, "line3.db"},
    {"sqlite:/var/lib/shfw/records", records::StoreKind::sqlite, "/var/lib/shfw/records"},
    {"records.db", records::StoreKind::sqlite, "records.db"},
    {"line/records.SQLite", records::StoreKind::sqlite, "line/records.SQLite"},
    {"C:\\line\\records.db", records::StoreKind::sqlite, "C:\\line\\records.db"},
    {"postgresql://line-server/records", records::StoreKind::postgresql,
     "postgresql://line-server/records"},
    {"postgres:///records?host=/run/postgresql", records::StoreKind::postgresql,
     "postgres:///records?host=/run/postgresql"},
    {"postgresql://shfw@line-server:5433/records?sslmode=require", records::StoreKind::postgresql,
     "postgresql://shfw@line-server:5433/records?sslmode=require"},
    {"sqlite:", std::nullopt, "names no file"},
    {"", std::nullopt, "empty"},
    {"records.txt", std::nullopt, "no record store"},
    {"mysql://line-server/records", std::nullopt, "'mysql' is no kind of record store"},
    {"postgresql:records", std::nullopt, "is a URI"},
    {"postgresql://shfw:hunter2@line-server/records", std::nullopt, "holds a password"},
    {"postgresql://shfw:@line-server/records", std::nullopt, "holds a password"},
    {"postgresql://line-server/records?password=hunter2", std::nullopt, "holds a password"},
    {"postgresql://line-server/records?sslmode=require&%70assword=hunter2", std::nullopt,
     "holds a password"},
    {"postgresql://line-server/records?%zz=1", std::nullopt, "broken %-escape"},
    {"://shfw:hunter2@line-server/records", std::nullopt, "the name is no record store"},
    // The password again before the first colon: a scheme that cannot be one.
    {"xhunter2@h/://shfw:hunter2@line-server/records.db", std::nullopt,
     "the name is of no kind of record store"},
    {"hunter2@h://shfw@line-server/records", std::nullopt, "the name is of no kind"},
    {"x?password=hunter2://line-server/records", std::nullopt, "the name is of no kind"},
    {"line-server/records?password=hunter2", std::nullopt, "the name is no record store"},
    {"sqlite:line\n3.db", std::nullopt, "control character"},
};

TEST(StoreUrls, AreReadAsTheyAreMeantAndNeverRepeatAPassword) {
    for (const UrlCase &c : url_cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto url = records::parse_store_url(c.text, error);
        if (!c.kind) {
            ASSERT_FALSE(url);
            EXPECT_NE(error.find(c.location_or_error), std::string::npos) << error;
            EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(url) << error;
        EXPECT_EQ(url->kind, *c.kind);
        EXPECT_EQ(url->location, c.location_or_error);
        EXPECT_EQ(url->text, c.text);
    }
}

// --- the filters' times -----------------------------------------------

TEST(TimeFilters, AreReadAsTheyAreMeant) {
    (void)setenv("TZ", "UTC", 1);
    tzset();
    const std::int64_t now = *core::parse_utc_time("2026-12-22T10:00:00Z");
    const std::int64_t evening = *core::parse_utc_time("2026-12-21T18:00:00Z");
    const std::vector<std::pair<const char *, std::optional<std::int64_t>>> cases{
        {"2026-12-21T18:00:00Z", evening},
        {"2026-12-21T18:00Z", evening},
        {"2026-12-21t18:00z", evening},
        {"2026-12-21 18:00", evening}, // local time, UTC here
        {"2026-12-21T19:00+01:00", evening},
        {"2026-12-21T13:30-0430", evening},
        {"2026-12-21", evening - 18 * 3600},
        {"16h", now - 16 * 3600},
        {"90s", now - 90},
        {"30m", now - 1800},
        {"2d", now - 2 * 86400},
        {"1w", now - 7 * 86400},
        {"yesterday", std::nullopt},
        {"8x", std::nullopt},
        {"h", std::nullopt},
        {"-8h", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-12-21T24:00", std::nullopt},
        {"2026-12-21T18:00+25:00", std::nullopt},
        {"2026-12-21T18", std::nullopt},
        {"2026-12-21T18:00:00Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[text, expected] : cases) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_EQ(records::parse_time(text, now, error), expected);
        if (!expected) {
            EXPECT_NE(error.find("ISO 8601"), std::string::npos) << error;
        }
    }
}

// --- the store, on both kinds -----------------------------------------

// A unit's record with every field given.
core::UnitRecord unit(std::size_t number, const std::string &station, const std::string &slot,
                      bool ok, std::int64_t ended) {
    core::UnitRecord r;
    r.command = "write";
    r.index = static_cast<std::uint32_t>(number % 4);
    r.serial = "SIM0000" + std::to_string(number % 4 + 1);
    r.product = "VORTAN Dravex (simulated)";
    r.whoami = "53485542";
    r.loader_version = "010002000000";
    r.image = "fw-" + std::to_string(number % 2) + ".bin";
    r.sha256 = std::string(64, number % 2 == 0 ? 'a' : 'b');
    r.blocks_written = 24;
    r.blocks_verified = 24;
    r.retries = static_cast<unsigned>(number % 3);
    r.exit = ok ? core::Exit::ok : core::Exit::failed;
    r.seconds = 1.25;
    r.message = ok ? "wrote and verified 24 blocks" : "the hub did not answer: \"quoted\", ünïcode";
    r.bus = "spi";
    r.clock_hz = 1000000;
    r.started = ended - 2;
    r.ended = ended;
    r.erase = false;
    r.diff = true;
    r.keep_unwritten = false;
    r.after = "boot";
    r.expected.whoami = "53485542";
    r.labels = {{"order", "A17"}, {"line.shift", number % 2 == 0 ? "night" : "day"}};
    r.run = "01a2d6f1-3aba-764a-a35b-1dfafb64ef3e";
    r.station = station;
    r.host = "line3-pc";
    r.operator_name = "Ann";
    r.settings_file = "/etc/shfw/line3.toml";
    r.settings_sha256 = std::string(64, 'c');
    r.slot = slot;
    r.unit = number;
    r.slot_unit = number;
    return r;
}

class Store : public StoreTest {
protected:
    std::vector<std::string> lines(records::Store &store,
                                   const records::Filter &filter = {}) const {
        std::vector<std::string> found;
        std::string error;
        EXPECT_TRUE(store.list(
            filter, [&](const std::string &line) { found.push_back(line); }, error))
            << error;
        return found;
    }
};

INSTANTIATE_TEST_SUITE_P(Kinds, Store,
                         testing::Values(records::StoreKind::sqlite,
                                         records::StoreKind::postgresql),
                         store_kind_name);

TEST_P(Store, KeepsTheWholeLineAndFindsTheRecordByItsKey) {
    auto store = open();
    ASSERT_TRUE(store);
    const core::UnitRecord record = unit(3, "line-3", "left, top", false, 1798000000);
    std::string error;
    ASSERT_TRUE(store->put(record, 1798000001, error)) << error;
    // Kept again under its key (a worker's and its parent's), it is one.
    ASSERT_TRUE(store->put(record, 1798000005, error)) << error;
    const std::vector<std::string> kept = lines(*store);
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0], core::report_line(record, 1798000001));
    const auto found =
        store->find({record.run, record.slot, record.slot_unit, std::nullopt, 0}, error);
    ASSERT_TRUE(found) << error;
    EXPECT_EQ(*found, record);
    EXPECT_FALSE(store->find({record.run, record.slot, 4, std::nullopt, 0}, error));
    // A command's record, on no slot, by its bridge.
    core::UnitRecord command = unit(5, "", "", true, 1798000010);
    command.slot.reset();
    command.unit.reset();
    command.slot_unit.reset();
    ASSERT_TRUE(store->put(command, 1798000011, error)) << error;
    const auto by_index =
        store->find({command.run, std::nullopt, std::nullopt, command.index, 0}, error);
    ASSERT_TRUE(by_index);
    EXPECT_EQ(*by_index, command);
}

TEST_P(Store, FiltersAndSummariesAnswerWhatQualityAsks) {
    auto store = open();
    ASSERT_TRUE(store);
    const std::int64_t evening = *core::parse_utc_time("2026-12-21T18:00:00Z");
    std::string error;
    // Units 1..12: on stations A (1..8) and B (9..12), slots L and R, every
    // third one failed, an hour apart.
    for (std::size_t n = 1; n <= 12; ++n) {
        const core::UnitRecord r = unit(n, n <= 8 ? "A" : "B", n % 2 == 0 ? "L" : "R", n % 3 != 0,
                                        evening + std::int64_t(n) * 3600);
        ASSERT_TRUE(store->put(r, r.ended, error)) << error;
    }
    const auto units = [&](const records::Filter &filter) {
        std::vector<std::size_t> numbers;
        for (const std::string &line : lines(*store, filter)) {
            numbers.push_back(nlohmann::json::parse(line).at("unit").get<std::size_t>());
        }
        return numbers;
    };
    using Units = std::vector<std::size_t>;
    records::Filter f;
    EXPECT_EQ(units(f).size(), 12U);
    f.serial = "SIM00002";
    EXPECT_EQ(units(f), (Units{1, 5, 9}));
    f = {};
    f.sha256 = std::string(64, 'b');
    f.station = "A";
    EXPECT_EQ(units(f), (Units{1, 3, 5, 7}));
    f = {};
    f.slot = "L";
    f.result = "failed";
    EXPECT_EQ(units(f), (Units{6, 12}));
    f = {};
    f.since = evening + 4 * 3600;
    f.until = evening + 7 * 3600;
    EXPECT_EQ(units(f), (Units{4, 5, 6}));
    f = {};
    f.labels = {{"line.shift", "night"}, {"order", "A17"}};
    f.station = "B";
    EXPECT_EQ(units(f), (Units{10, 12}));
    f.labels = {{"order", "B99"}};
    EXPECT_EQ(units(f), Units{});
    f = {};
    f.limit = 3;
    EXPECT_EQ(units(f), (Units{10, 11, 12}));

    const auto by_station = store->summary({}, records::SummaryBy::station, error);
    ASSERT_TRUE(by_station) << error;
    ASSERT_EQ(by_station->size(), 2U);
    EXPECT_EQ((*by_station)[0].key[0], "A");
    EXPECT_EQ((*by_station)[0].units, 8U);
    EXPECT_EQ((*by_station)[0].passed, 6U);
    EXPECT_EQ((*by_station)[0].failed, 2U);
    // From unit 1's start (2 s before its end) to unit 8's end.
    ASSERT_TRUE((*by_station)[0].seconds);
    EXPECT_NEAR(*(*by_station)[0].seconds, 7 * 3600 + 2, 0.01);
    const auto by_slot = store->summary({}, records::SummaryBy::slot, error);
    ASSERT_TRUE(by_slot);
    ASSERT_EQ(by_slot->size(), 4U);
    EXPECT_EQ((*by_slot)[1].key, (std::vector<std::optional<std::string>>{"A", "R"}));
    EXPECT_EQ((*by_slot)[1].failed, 1U); // unit 3
    records::Filter night;
    night.since = evening;
    night.until = evening + 3 * 3600;
    const auto by_hour = store->summary(night, records::SummaryBy::hour, error);
    ASSERT_TRUE(by_hour) << error;
    ASSERT_EQ(by_hour->size(), 2U);
    EXPECT_EQ((*by_hour)[0].key[0], "2026-12-21T19:00Z");
    const auto by_image = store->summary({}, records::SummaryBy::image, error);
    ASSERT_TRUE(by_image);
    ASSERT_EQ(by_image->size(), 2U);
    EXPECT_EQ((*by_image)[1].image, "fw-1.bin");
    EXPECT_EQ((*by_image)[1].units, 6U);
}

TEST_P(Store, UnitNumbersContinueAndNeverRepeat) {
    auto store = open();
    ASSERT_TRUE(store);
    std::string error;
    // A station whose records are there already goes on after its highest.
    ASSERT_TRUE(store->put(unit(41, "B", "L", true, 1798000000), 1798000000, error)) << error;
    EXPECT_EQ(store->next_unit("B", error), 42U) << error;
    EXPECT_EQ(store->next_unit("A", error), 1U) << error;
    EXPECT_EQ(store->next_unit("A", error), 2U) << error;
    // Two connections (two stations' processes) asking at once.
    auto other = open();
    ASSERT_TRUE(other);
    std::vector<std::size_t> first;
    std::vector<std::size_t> second;
    const auto ask = [](records::Store &s, std::vector<std::size_t> &into) {
        for (int i = 0; i < 100; ++i) {
            std::string why;
            if (const auto n = s.next_unit("A", why)) {
                into.push_back(*n);
            } else {
                ADD_FAILURE() << why;
            }
        }
    };
    std::thread a([&] { ask(*store, first); });
    std::thread b([&] { ask(*other, second); });
    a.join();
    b.join();
    std::set<std::size_t> all(first.begin(), first.end());
    all.insert(second.begin(), second.end());
    EXPECT_EQ(all.size(), 200U) << "a number given twice";
    EXPECT_EQ(*all.begin(), 3U);
    EXPECT_EQ(*all.rbegin(), 202U);
    // A new connection (the station started again) goes on from there.
    EXPECT_EQ(open()->next_unit("A", error), 203U);
}

TEST_P(Store, AnImportTwiceAddsNothingTheSecondTime) {
    auto store = open();
    ASSERT_TRUE(store);
    core::UnitRecord old = unit(1, "", "", true, 1700000000);
    old.run.clear();
    old.station.clear();
    old.slot.reset();
    std::vector<records::ReportLine> lines;
    std::string error;
    for (const std::string &text :
         {core::report_line(old, 1700000000),
          // The same line once more: older lines are told apart by content.
          core::report_line(old, 1700000000),
          core::report_line(unit(2, "A", "L", true, 1700000100), 1700000101),
          core::report_line(unit(3, "A", "R", false, 1700000200), 1700000201)}) {
        auto line = records::read_report_line(text, error);
        ASSERT_TRUE(line) << error;
        lines.push_back(*line);
    }
    const auto first = store->import(lines, error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(first->added, 3U);
    EXPECT_EQ(first->held, 1U);
    const auto again = store->import(lines, error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->added, 0U);
    EXPECT_EQ(again->held, 4U);
    const std::vector<std::string> kept = this->lines(*store);
    ASSERT_EQ(kept.size(), 3U);
    EXPECT_EQ(kept[1], lines[2].text) << "the line as the report has it";
}

TEST_P(Store, ANewerSchemaIsRefused) {
    ASSERT_TRUE(open());
    std::string error;
    const auto url = records::parse_store_url(text_, error);
    auto db = url->kind == records::StoreKind::sqlite
                  ? records::open_sqlite(url->location, error)
                  : records::open_postgresql(url->location, error);
    ASSERT_TRUE(db) << error;
    ASSERT_TRUE(db->run("INSERT INTO shfw_schema (version, applied, program) VALUES (7, "
                        "'2030-01-01T00:00:00Z', 'shfw 9.0.0')",
                        {}, error))
        << error;
    db.reset();
    const auto refused = records::Store::open(*url, error);
    EXPECT_FALSE(refused);
    EXPECT_NE(error.find("schema version 7, made by a newer shfw"), std::string::npos) << error;
}

TEST_P(Store, LabelsAndTextsAreParametersNeverSql) {
    auto store = open();
    ASSERT_TRUE(store);
    core::UnitRecord r = unit(1, "x'); DROP TABLE shfw_records; --", "?", true, 1798000000);
    r.labels = {{"order", "'; DELETE FROM shfw_labels; --"}};
    std::string error;
    ASSERT_TRUE(store->put(r, 1798000000, error)) << error;
    records::Filter f;
    f.station = r.station;
    f.labels = r.labels;
    EXPECT_EQ(lines(*store, f).size(), 1U);
}

// --- what a SQLite store must not be ----------------------------------

std::string bytes_of(const std::filesystem::path &path) {
    return read_text(path);
}

TEST(SqliteStore, RefusesWhatIsNoStoreOfItsOwnAndChangesNothing) {
    const std::filesystem::path dir = scratch_dir();
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    write_text(dir / "notes.db", "these are notes, not a database\n");
    ASSERT_EQ(run_shell("sqlite3 " + (dir / "shop.db").string() +
                        " 'CREATE TABLE customers (name TEXT); INSERT INTO customers VALUES (1);'")
                  .status,
              0);
    ASSERT_EQ(
        run_shell("sqlite3 " + (dir / "app.db").string() + " 'PRAGMA application_id = 42;'").status,
        0);
    const std::vector<std::pair<std::string, const char *>> cases{
        {(dir / "folder").string(), "is a folder"},
        {(dir / "fifo").string(), "named pipe"},
        {"/dev/null", "named pipe, a device"},
        {(dir / "notes.db").string(), "is not a SQLite database"},
        {(dir / "shop.db").string(), "another program's SQLite database (its tables: customers)"},
        {(dir / "app.db").string(), "another program's SQLite database"},
        {(dir / "no/such/folder/r.db").string(), "cannot be opened"},
    };
    for (const auto &[path, why] : cases) {
        SCOPED_TRACE(path);
        const bool file = std::filesystem::is_regular_file(path);
        const std::string before = file ? bytes_of(path) : std::string();
        std::string error;
        const auto url = records::parse_store_url("sqlite:" + path, error);
        ASSERT_TRUE(url) << error;
        EXPECT_FALSE(records::Store::open(*url, error));
        EXPECT_NE(error.find(why), std::string::npos) << error;
        EXPECT_NE(error.find(path), std::string::npos) << "names the store: " << error;
        if (file) {
            EXPECT_EQ(bytes_of(path), before);
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
    EXPECT_FALSE(std::filesystem::exists(dir / "shop.db-wal"));
}

} // namespace
