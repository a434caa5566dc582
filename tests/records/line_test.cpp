// A line of stations on one record store, through the built shfw and the
// simulator's plug files, played as operators play it: four stations of
// four slots each program 200 units, with transfer faults and units taken
// off in the middle of their jobs, and every unit has exactly one record,
// no (station, unit) comes twice, and the store's records are the report's
// lines. A store that goes away mid-run (the server stopped, the disk full)
// shows no unit as PASS without its record and closes the station with
// exit 5; what was kept before is all there once the store is back. Unit
// numbers continue across a station's runs. Stations drawing serials from
// one pool never give one twice and leave none without its record; a list
// used up closes its station; scanned codes go to their units.
#include "tests/parallel/station_support.h"
#include "tests/records/pg_server.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <thread>

using namespace shfw_test;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t block = 512;

// The lines of a JSON lines file.
std::vector<nlohmann::json> json_lines(const std::string &text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_object()) {
            lines.push_back(value);
        }
    }
    return lines;
}

nlohmann::json timeless(nlohmann::json line) {
    line.erase("time");
    return line;
}

// One station of the line: its folder (scenario, plug file, units), its
// process, and its events as they come, read on from where they were read.
class LineStation {
public:
    LineStation(int id, const std::string &store, const std::string &more,
                const std::vector<std::string> &args)
        : id_(id), dir_(scratch_dir() / ("station-" + std::to_string(id))) {
        std::filesystem::create_directories(dir_);
        write_text(dir_ / "scenario.txt",
                   "dravex = 4\nserial = L" + std::to_string(id) + "-%d\nplug = plug.txt\n" + more);
        for (int b = 0; b < 4; ++b) {
            on_[b];
        }
        plug();
        std::vector<std::string> all{"--json", "--records", store,    "--station",
                                     name(),   "--report",  report(), "--retries",
                                     "0",      "station",   "fw.bin", "--stop-after-failures",
                                     "0"};
        all.insert(all.end(), args.begin(), args.end());
        running_ =
            start_program_with_args({}, all, {}, "VORTAN_SIM=" + (dir_ / "scenario.txt").string(),
                                    "station-" + std::to_string(id));
    }

    std::string name() const { return "line-" + std::to_string(id_); }
    const std::filesystem::path &folder() const { return dir_; }
    std::string report() const { return "report-" + std::to_string(id_) + ".jsonl"; }
    const Started &running() const { return running_; }

    void place(int bridge, const std::string &unit) {
        on_[bridge] = (dir_ / unit).string();
        plug();
    }
    void remove(int bridge) {
        on_[bridge].clear();
        plug();
    }

    // The events that came since the last call.
    std::vector<nlohmann::json> new_events() {
        std::ifstream file(running_.out);
        file.seekg(static_cast<std::streamoff>(read_));
        std::vector<nlohmann::json> events;
        std::string line;
        while (std::getline(file, line) && !file.eof()) {
            read_ += line.size() + 1;
            const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_object()) {
                events.push_back(event);
                all_.push_back(event);
            }
        }
        return events;
    }
    const std::vector<nlohmann::json> &events() const { return all_; }

private:
    void plug() const {
        std::string text;
        for (const auto &[bridge, unit] : on_) {
            text += std::to_string(bridge) + (unit.empty() ? "" : " " + unit) + "\n";
        }
        write_text(dir_ / "plug.new", text);
        std::filesystem::rename(dir_ / "plug.new", dir_ / "plug.txt");
    }

    int id_;
    std::filesystem::path dir_;
    std::map<int, std::string> on_;
    Started running_;
    std::size_t read_ = 0;
    std::vector<nlohmann::json> all_;
};

// An operator at each slot of a station: places a unit, waits for its
// result (taking every `early`-th off as soon as its job has begun), takes
// it off, waits for the slot to see it gone, and places the next, until the
// station has had `units`.
class SlotOperators {
public:
    SlotOperators(LineStation &station, std::size_t units, std::size_t early,
                  std::string prefix = "unit-")
        : station_(station), units_(units), early_(early), prefix_(std::move(prefix)) {}

    bool done() const {
        return placed_ == units_ && std::all_of(slots_.begin(), slots_.end(), [](const auto &s) {
                   return s.second.state == State::idle;
               });
    }
    std::size_t placed() const { return placed_; }

    void step() {
        for (const nlohmann::json &event : station_.new_events()) {
            const std::string kind = event.value("event", "");
            // The station's own result has a null index: it is no slot's.
            const auto index = event.find("index");
            const int bridge =
                index != event.end() && index->is_number_integer() ? index->get<int>() : -1;
            if (kind == "slot" && event.value("state", "") == "added") {
                slots_[bridge];
            }
            auto found = slots_.find(bridge);
            if (found == slots_.end()) {
                continue;
            }
            Slot &slot = found->second;
            if ((kind == "placed" || kind == "progress") && slot.state == State::placed &&
                slot.early) {
                station_.remove(bridge);
                slot.early = false;
            } else if (kind == "unit" && slot.state == State::placed) {
                station_.remove(bridge);
                slot.state = State::removing;
            } else if (kind == "removed" && slot.state == State::removing) {
                slot.state = State::idle;
            }
        }
        for (auto &[bridge, slot] : slots_) {
            if (slot.state == State::idle && placed_ < units_) {
                ++placed_;
                slot.early = early_ > 0 && placed_ % early_ == 0;
                station_.place(bridge, prefix_ + std::to_string(placed_) + ".bin");
                slot.state = State::placed;
            }
        }
    }

private:
    enum class State { idle, placed, removing };
    struct Slot {
        State state = State::idle;
        bool early = false;
    };
    LineStation &station_;
    std::size_t units_;
    std::size_t early_;
    std::string prefix_;
    std::size_t placed_ = 0;
    std::map<int, Slot> slots_;
};

enum class Kind { sqlite, postgresql };

class Line : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam() == Kind::postgresql) {
            server_ = std::make_unique<PgServer>();
            ASSERT_TRUE(server_->ok()) << server_->why();
            ASSERT_TRUE(server_->create_database("line"));
            store_ = server_->uri("line");
        } else {
            store_ = "sqlite:line.db";
        }
    }

    std::vector<nlohmann::json> records(const std::vector<std::string> &filter = {}) const {
        std::vector<std::string> args{"--json", "--records", store_, "records"};
        args.insert(args.end(), filter.begin(), filter.end());
        const ProgramRun run = run_program_with_args({}, args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return json_lines(run.out);
    }

    std::unique_ptr<PgServer> server_;
    std::string store_;
};

INSTANTIATE_TEST_SUITE_P(Kinds, Line, testing::Values(Kind::sqlite, Kind::postgresql),
                         [](const auto &kind) {
                             return kind.param == Kind::sqlite ? "sqlite" : "postgresql";
                         });

// Faults on two bridges of each station: one transfer in a few hundred
// fails, with no retry, so that its unit fails.
const std::string faults =
    "fail@1 = 90 -32\nfail@1 = 700 -32\nfail@3 = 300 -32\nfail@3 = 1200 -32\n"
    "bus_timing = yes\nblock_program_us = 2000\n";

TEST_P(Line, FourStationsOfFourSlotsRecordEveryUnitOnce) {
    write_file("fw.bin", pattern(12 * block, 7));
    constexpr std::size_t per_station = 50;
    std::vector<std::unique_ptr<LineStation>> stations;
    std::vector<std::unique_ptr<SlotOperators>> operators;
    for (int id = 1; id <= 4; ++id) {
        stations.push_back(
            std::make_unique<LineStation>(id, store_, faults, std::vector<std::string>{}));
        operators.push_back(std::make_unique<SlotOperators>(*stations.back(), per_station, 7));
    }
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (!std::all_of(operators.begin(), operators.end(),
                        [](const auto &op) { return op->done(); })) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the line did not get through its units";
        for (auto &op : operators) {
            op->step();
        }
        std::this_thread::sleep_for(10ms);
    }
    for (auto &station : stations) {
        kill(station->running().pid, SIGINT);
    }
    std::size_t failed = 0;
    std::set<std::pair<std::string, std::size_t>> numbers;
    std::multiset<std::string> reported;
    for (auto &station : stations) {
        const ProgramRun run = finish_program(station->running());
        EXPECT_EQ(run.exit_code, 130) << run.err;
        (void)station->new_events();
        EXPECT_EQ(count(station->events(), "unit"), per_station) << station->name();
        for (const nlohmann::json &line :
             json_lines(read_text(scratch_dir() / station->report()))) {
            reported.insert(timeless(line).dump());
        }
    }
    const std::vector<nlohmann::json> kept = records();
    EXPECT_EQ(kept.size(), 4 * per_station) << "one record a unit placed";
    std::multiset<std::string> stored;
    std::set<std::tuple<std::string, std::string, std::size_t>> slot_units;
    for (const nlohmann::json &line : kept) {
        stored.insert(timeless(line).dump());
        EXPECT_TRUE(
            numbers
                .insert({line.at("station").get<std::string>(), line.at("unit").get<std::size_t>()})
                .second)
            << "(station, unit) twice: " << line.dump();
        EXPECT_TRUE(
            slot_units
                .insert({line.at("station").get<std::string>(), line.at("slot").get<std::string>(),
                         line.at("slot_unit").get<std::size_t>()})
                .second)
            << "a unit with two records: " << line.dump();
        failed += line.at("result") == "ok" ? 0U : 1U;
    }
    EXPECT_EQ(stored, reported) << "the store's records are the reports' lines";
    EXPECT_GE(failed, 8U) << "the faults and the units taken off failed units";
    for (int id = 1; id <= 4; ++id) {
        EXPECT_EQ(records({"--station", "line-" + std::to_string(id)}).size(), per_station);
    }
}

// Unit numbers go on from the store when a station starts again; another
// station's begin at 1.
TEST_P(Line, UnitNumbersContinueAcrossAStationsRuns) {
    write_file("fw.bin", pattern(2 * block, 8));
    const auto batch = [&](int id, const std::string &first, const std::string &second) {
        LineStation station(id, store_, {}, {"--units", "2"});
        station.place(0, first);
        station.place(1, second);
        const ProgramRun run = finish_program(station.running());
        EXPECT_EQ(run.exit_code, 0) << run.err;
    };
    batch(1, "a.bin", "b.bin");
    batch(1, "c.bin", "d.bin");
    batch(2, "e.bin", "f.bin");
    std::multiset<std::size_t> first;
    std::multiset<std::size_t> second;
    for (const nlohmann::json &line : records()) {
        (line.at("station") == "line-1" ? first : second)
            .insert(line.at("unit").get<std::size_t>());
    }
    EXPECT_EQ(first, (std::multiset<std::size_t>{1, 2, 3, 4}));
    EXPECT_EQ(second, (std::multiset<std::size_t>{1, 2}));
}

// What a run that lost its store leaves: each station closed with exit 5,
// no unit shown PASS without its record, and the records kept before still
// there once the store is back.
void expect_nothing_shown_unrecorded(const LineStation &station, const ProgramRun &run,
                                     const std::vector<nlohmann::json> &kept) {
    SCOPED_TRACE(station.name());
    EXPECT_EQ(run.exit_code, 5) << run.err;
    std::set<std::pair<std::string, std::size_t>> recorded;
    for (const nlohmann::json &line : kept) {
        if (line.at("station") == station.name()) {
            recorded.insert(
                {line.at("slot").get<std::string>(), line.at("unit").get<std::size_t>()});
        }
    }
    std::size_t passed = 0;
    for (const nlohmann::json &event : station.events()) {
        if (event.value("event", "") == "unit" && event.value("ok", false)) {
            ++passed;
            EXPECT_EQ(recorded.count({event.at("slot").get<std::string>(),
                                      event.at("unit").get<std::size_t>()}),
                      1U)
                << "shown PASS without its record: " << event.dump();
        }
    }
    EXPECT_GE(passed, 2U);
    EXPECT_EQ(count(station.events(), "closing",
                    [](const nlohmann::json &e) { return e.value("reason", "") == "unrecorded"; }),
              1U);
}

// Two stations sharing the store: units on two slots of each until `lost`
// takes the store away while both are in the middle of a job; each then
// closes by itself. `kept` counts the records the store holds.
std::vector<ProgramRun> run_until_the_store_goes(const std::vector<LineStation *> &stations,
                                                 const std::function<void()> &lost,
                                                 std::size_t &kept_before,
                                                 const std::function<std::size_t()> &kept) {
    for (LineStation *station : stations) {
        station->place(0, "a.bin");
        station->place(1, "b.bin");
    }
    for (LineStation *station : stations) {
        EXPECT_TRUE(wait_for(station->running(), "unit", 2));
        station->remove(0);
        station->remove(1);
    }
    for (LineStation *station : stations) {
        EXPECT_TRUE(wait_for(station->running(), "removed", 2));
    }
    kept_before = kept();
    for (LineStation *station : stations) {
        station->place(0, "c.bin");
        station->place(1, "d.bin");
    }
    for (LineStation *station : stations) {
        EXPECT_TRUE(wait_for(station->running(), "progress", 1,
                             [](const nlohmann::json &e) { return e.value("unit", 0) >= 3; }));
    }
    lost();
    std::vector<ProgramRun> runs;
    for (LineStation *station : stations) {
        runs.push_back(finish_program(station->running(), 90));
        (void)station->new_events();
    }
    return runs;
}

std::size_t count_of_records(const std::string &query) {
    const ShellRun counted = run_shell(query);
    return counted.status == 0 ? static_cast<std::size_t>(std::stoul(counted.out)) : 0;
}

TEST(LineStore, TheServerStoppedMidRunShowsNoPassWithoutItsRecord) {
    PgServer server;
    ASSERT_TRUE(server.ok()) << server.why();
    ASSERT_TRUE(server.create_database("line"));
    write_file("fw.bin", pattern(24 * block, 9));
    LineStation first(1, server.uri("line"), "bus_timing = yes\n", {});
    LineStation second(2, server.uri("line"), "bus_timing = yes\n", {});
    std::size_t before = 0;
    const std::vector<ProgramRun> runs = run_until_the_store_goes(
        {&first, &second}, [&] { EXPECT_TRUE(server.stop()); }, before,
        [&] {
            const ShellRun counted = server.psql("line", "SELECT count(*) FROM shfw_records;");
            return counted.status == 0 ? static_cast<std::size_t>(std::stoul(counted.out)) : 0;
        });
    ASSERT_TRUE(server.start());
    const ProgramRun listed =
        run_program_with_args({}, {"--json", "--records", server.uri("line"), "records"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const std::vector<nlohmann::json> kept = json_lines(listed.out);
    EXPECT_EQ(before, 4U);
    EXPECT_GE(kept.size(), before) << "a record kept before was lost";
    expect_nothing_shown_unrecorded(first, runs[0], kept);
    expect_nothing_shown_unrecorded(second, runs[1], kept);
    ASSERT_FALSE(first.events().empty());
    const std::string said = first.events().back().value("message", "");
    EXPECT_NE(said.find("the record store " + server.uri("line")), std::string::npos)
        << "names the store: " << said;
}

// Two stations of one machine on one SQLite file, its disk full mid-run.
TEST(LineStore, AFullDiskMidRunShowsNoPassWithoutItsRecord) {
    const std::filesystem::path small = scratch_dir() / "small";
    std::filesystem::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "no tmpfs can be mounted here (the test needs root)";
    }
    write_file("fw.bin", pattern(24 * block, 10));
    const std::string file = (small / "line.db").string();
    {
        LineStation first(1, "sqlite:" + file, "bus_timing = yes\n", {});
        LineStation second(2, "sqlite:" + file, "bus_timing = yes\n", {});
        std::size_t before = 0;
        const std::vector<ProgramRun> runs = run_until_the_store_goes(
            {&first, &second},
            [&] {
                (void)run_shell("dd if=/dev/zero of=" + (small / "fill").string() +
                                " bs=4k 2>/dev/null");
            },
            before,
            [&] {
                return count_of_records("sqlite3 " + file + " 'SELECT count(*) FROM shfw_records'");
            });
        std::filesystem::remove(small / "fill");
        const ProgramRun listed =
            run_program_with_args({}, {"--json", "--records", "sqlite:" + file, "records"});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        const std::vector<nlohmann::json> kept = json_lines(listed.out);
        EXPECT_EQ(before, 4U);
        EXPECT_GE(kept.size(), before) << "a record kept before was lost";
        expect_nothing_shown_unrecorded(first, runs[0], kept);
        expect_nothing_shown_unrecorded(second, runs[1], kept);
        EXPECT_EQ(run_shell("sqlite3 " + file + " 'PRAGMA integrity_check'").out, "ok\n");
    }
    (void)umount2(small.c_str(), MNT_DETACH);
}

// The u32le serial at 0x7F00 of each unit's flash file in `folder` that
// holds one, by file.
constexpr std::uint32_t serial_at = 0x7F00;
std::map<std::string, std::string> serials_held(const std::filesystem::path &folder) {
    std::map<std::string, std::string> held;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("unit-", 0) != 0 && name.rfind("again-", 0) != 0) {
            continue;
        }
        const std::string flash = read_text(entry.path());
        if (flash.size() < serial_at + 4) {
            continue;
        }
        std::uint32_t n = 0;
        for (int i = 3; i >= 0; --i) {
            n = (n << 8) |
                static_cast<std::uint8_t>(flash[serial_at + static_cast<std::size_t>(i)]);
        }
        if (n != 0xFFFFFFFF) {
            held[entry.path().string()] = std::to_string(n);
        }
    }
    return held;
}

// Two stations of four slots drawing their units' serials from one pool,
// with faults, units taken off mid-job, a worker killed mid-job and one
// station killed and started again (SQLite over I2C, PostgreSQL over SPI):
// no serial is in two units or two records, each serial a unit holds is in
// one record and every PASS record's is one a unit holds, and the pool's
// serials are 1 to N, each with its record.
TEST_P(Line, StationsDrawingOnePoolGiveEverySerialOnceWithItsRecord) {
    write_file("fw.bin", pattern(12 * block, 11));
    const bool spi = GetParam() == Kind::postgresql;
    const std::vector<std::string> args{"--serial-at", "0x7F00", "--serial-pool",
                                        "line",        "--bus",  spi ? "spi" : "i2c"};
    auto first = std::make_unique<LineStation>(1, store_, faults, args);
    auto second = std::make_unique<LineStation>(2, store_, faults, args);
    SlotOperators first_ops(*first, 16, 7);
    auto second_ops = std::make_unique<SlotOperators>(*second, 8, 5);
    const auto run_until = [&](const std::function<bool()> &done, const char *what) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what;
            first_ops.step();
            second_ops->step();
            std::this_thread::sleep_for(10ms);
        }
    };
    // A worker of the first station killed in the middle of its unit's job.
    run_until(
        [&] {
            return count(first->events(), "unit") >= 3 &&
                   count(first->events(), "progress", [](const nlohmann::json &e) {
                       return e.value("index", -1) == 2 && e.value("done", 0) >= 2;
                   }) > 0;
        },
        "the first station's third bridge did not get to its job");
    const std::vector<int> workers = workers_of(first->running().pid, 2);
    ASSERT_EQ(workers.size(), 1U);
    kill(workers.front(), SIGKILL);
    // The second station killed outright mid-run, its units taken off, and
    // started again for the rest of its units.
    run_until([&] { return second_ops->done(); }, "the second station's first units");
    second->place(0, "unit-9.bin");
    second->place(1, "unit-10.bin");
    ASSERT_TRUE(wait_for(second->running(), "progress", 1,
                         [](const nlohmann::json &e) { return e.value("done", 0) >= 3; }));
    kill(second->running().pid, SIGKILL);
    (void)finish_program(second->running(), 30);
    for (int bridge = 0; bridge < 4; ++bridge) {
        second->remove(bridge);
    }
    std::this_thread::sleep_for(3s); // its workers see it gone
    second = std::make_unique<LineStation>(2, store_, faults, args);
    second_ops = std::make_unique<SlotOperators>(*second, 8, 0, "again-");
    run_until([&] { return first_ops.done() && second_ops->done(); }, "the rest of the units");
    for (LineStation *station : {first.get(), second.get()}) {
        kill(station->running().pid, SIGINT);
        EXPECT_EQ(finish_program(station->running()).exit_code, 130);
        (void)station->new_events();
        EXPECT_EQ(events_off_schema(station->events()), "");
    }

    std::map<std::string, std::string> held; // serial -> the unit holding it
    for (LineStation *station : {first.get(), second.get()}) {
        for (const auto &[unit, serial] : serials_held(station->folder())) {
            EXPECT_TRUE(held.emplace(serial, unit).second)
                << "serial " << serial << " in two units: " << unit << ", " << held[serial];
        }
    }
    std::map<std::string, nlohmann::json> recorded; // serial -> its record
    std::set<std::string> runs_of_the_second;
    for (const nlohmann::json &line : records()) {
        if (line.at("station") == "line-2" &&
            line.value("unit_serial", nlohmann::json()).is_string()) {
            runs_of_the_second.insert(line.at("run").get<std::string>());
        }
        const std::string serial = line.value("unit_serial", nlohmann::json()).is_string()
                                       ? line.at("unit_serial").get<std::string>()
                                       : std::string();
        if (serial.empty()) {
            EXPECT_NE(line.at("result"), "ok") << "a PASS without its serial: " << line.dump();
            continue;
        }
        EXPECT_EQ(line.at("unit_serial_pool"), "line");
        EXPECT_TRUE(recorded.emplace(serial, line).second)
            << "serial " << serial << " in two records: " << line.dump();
        if (line.at("result") == "ok") {
            EXPECT_EQ(held.count(serial), 1U)
                << "a PASS record's serial no unit holds: " << line.dump();
        }
    }
    for (const auto &[serial, unit] : held) {
        EXPECT_EQ(recorded.count(serial), 1U) << unit << " holds " << serial << " unrecorded";
    }
    const std::string sql = "SELECT serial FROM shfw_serials WHERE pool = 'line'";
    const ShellRun pool =
        spi ? server_->psql("line", sql + ";")
            : run_shell("sqlite3 " + (scratch_dir() / "line.db").string() + " \"" + sql + "\"");
    ASSERT_EQ(pool.status, 0) << pool.out;
    std::set<std::string> taken;
    std::istringstream lines(pool.out);
    for (std::string serial; std::getline(lines, serial);) {
        EXPECT_TRUE(taken.insert(serial).second) << serial;
        EXPECT_EQ(recorded.count(serial), 1U) << "serial " << serial << " taken without a record";
    }
    EXPECT_GE(taken.size(), 25U) << "most units took a serial";
    for (std::size_t n = 1; n <= taken.size(); ++n) {
        EXPECT_EQ(taken.count(std::to_string(n)), 1U) << "the pool left out " << n;
    }
    EXPECT_EQ(taken.size(), recorded.size());
    EXPECT_GE(held.size(), 20U) << "most units hold their serial";
    EXPECT_EQ(runs_of_the_second.size(), 2U) << "the second station took serials in both runs";
}

// A station given a list of five units: each row goes to one unit, and the
// list used up closes the station by itself, saying so.
TEST_P(Line, AListUsedToItsEndClosesTheStation) {
    write_file("fw.bin", pattern(4 * block, 12));
    write_text(scratch_dir() / "units.csv",
               "serial,key\nA-1,0a0b\nA-2,0a0c\nA-3,0a0d\nA-4,0a0e\nA-5,0a0f\n");
    LineStation station(1, store_, "",
                        {"--serial-at", "0x7F00", "--serial-format", "text:A-{n:01}", "--unit-data",
                         (scratch_dir() / "units.csv").string(), "--unit-field",
                         "key=0x7F10,hex:2"});
    SlotOperators operators(station, 12, 0);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (count(station.events(), "closing") == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the station did not close";
        operators.step();
        std::this_thread::sleep_for(10ms);
    }
    const ProgramRun run = finish_program(station.running(), 60);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    (void)station.new_events();
    EXPECT_EQ(count(station.events(), "closing",
                    [](const nlohmann::json &e) { return e.value("reason", "") == "exhausted"; }),
              1U);
    EXPECT_EQ(events_off_schema(station.events()), "");
    std::map<std::string, std::string> given;
    for (const nlohmann::json &line : records()) {
        ASSERT_EQ(line.at("result"), "ok") << line.dump();
        EXPECT_TRUE(given
                        .emplace(line.at("unit_serial").get<std::string>(),
                                 line.at("unit_data").at("key").get<std::string>())
                        .second)
            << line.dump();
    }
    EXPECT_EQ(
        given,
        (std::map<std::string, std::string>{
            {"A-1", "0a0b"}, {"A-2", "0a0c"}, {"A-3", "0a0d"}, {"A-4", "0a0e"}, {"A-5", "0a0f"}}));
    std::set<std::string> held;
    for (const auto &entry : std::filesystem::directory_iterator(station.folder())) {
        const std::string flash = read_text(entry.path());
        if (entry.path().filename().string().rfind("unit-", 0) == 0 && flash.size() > 0x7F12) {
            held.insert(flash.substr(0x7F00, 3));
        }
    }
    EXPECT_EQ(held, (std::set<std::string>{"A-1", "A-2", "A-3", "A-4", "A-5", "\xFF\xFF\xFF"}))
        << "five units hold a row's serial; those placed after it was used up, none";
}

// Scanned labels from a file a scanner's daemon appends to: a unit placed
// without a code waits for one; a code goes to the next unit placed, or to
// the slot it names; a code seen before is refused; each unit's record has
// its code.
TEST_P(Line, ScannedCodesGoToTheirUnitsAndNoCodeTwice) {
    write_file("fw.bin", pattern(4 * block, 13));
    const std::filesystem::path codes = scratch_dir() / "codes.txt";
    write_text(codes, "");
    const auto scan = [&](const std::string &line) {
        std::ofstream(codes, std::ios::app) << line << "\n";
    };
    LineStation station(1, store_, "", {"--scan-from", codes.string()});
    station.place(0, "unit-1.bin");
    ASSERT_TRUE(wait_for(station.running(), "slot", 1, [](const nlohmann::json &e) {
        return e.value("state", "") == "waiting" && e.value("reason", "") == "code";
    }));
    EXPECT_EQ(count(events_of(station.running()), "unit"), 0U) << "no unit without its code";
    scan("LBL-1");
    ASSERT_TRUE(wait_for(station.running(), "unit", 1));
    scan("L1-2 #2=LBL-2"); // for the slot of the third bridge
    scan("LBL-1");         // seen before
    ASSERT_TRUE(wait_for(station.running(), "code", 1, [](const nlohmann::json &e) {
        return e.value("state", "") == "refused";
    }));
    // A unit on another slot does not take the code kept for the third's.
    station.place(1, "unit-2.bin");
    ASSERT_TRUE(wait_for(station.running(), "slot", 2, [](const nlohmann::json &e) {
        return e.value("state", "") == "waiting" && e.value("reason", "") == "code";
    }));
    station.place(2, "unit-3.bin");
    ASSERT_TRUE(wait_for(station.running(), "unit", 2));
    scan("LBL-3");
    ASSERT_TRUE(wait_for(station.running(), "unit", 3));
    kill(station.running().pid, SIGINT);
    EXPECT_EQ(finish_program(station.running()).exit_code, 130);
    (void)station.new_events();
    EXPECT_EQ(events_off_schema(events_of(station.running())), "");
    std::map<std::string, std::string> code_of; // slot -> code
    for (const nlohmann::json &line : records()) {
        EXPECT_EQ(line.at("result"), "ok") << line.dump();
        code_of[line.at("slot").get<std::string>()] = line.at("unit_code").get<std::string>();
    }
    EXPECT_EQ(code_of, (std::map<std::string, std::string>{
                           {"L1-0 #0", "LBL-1"}, {"L1-1 #1", "LBL-3"}, {"L1-2 #2", "LBL-2"}}));
}

} // namespace
