// The unattended station end to end through the simulator, driven as an
// operator drives a fixture: the test places and removes units (and plugs
// and unplugs bridges) by rewriting the simulator's plug file, and follows
// the station's JSON events and report.
#include "tests/parallel/station_support.h"
#include "tests/support/files.h"
#include "tests/support/json_lines.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace shfw_test;

namespace {

constexpr std::size_t block = 512;

class Station : public testing::TestWithParam<std::string> {
protected:
    Started start(const std::string &scenario_text, std::vector<std::string> more = {},
                  const std::string &tag = "station") const {
        std::vector<std::string> args{"--bus",        GetParam(), "--json", "--report",
                                      "report.jsonl", "station",  "fw.bin"};
        args.insert(args.end(), more.begin(), more.end());
        return start_program_with_args(scenario_text, args, {}, {}, tag);
    }
};

INSTANTIATE_TEST_SUITE_P(Buses, Station, testing::Values("i2c", "spi"));

// A unit placed is programmed and passes; taken off, the next one placed
// there is programmed in turn; each has its report line.
TEST_P(Station, EachUnitPlacedIsProgrammedThenTheNext) {
    const std::vector<std::uint8_t> image = pattern(6 * block, 1);
    write_file("fw.bin", image);
    plug({"0"});
    const Started running = start(station_scenario(1));
    ASSERT_TRUE(wait_for(running, "slot"));
    plug({"0 unit-a.bin"});
    ASSERT_TRUE(wait_for(running, "unit", 1, is_ok)) << read_text(running.out);
    plug({"0"});
    ASSERT_TRUE(wait_for(running, "removed"));
    plug({"0 unit-b.bin"});
    ASSERT_TRUE(wait_for(running, "unit", 2, is_ok)) << read_text(running.out);
    kill(running.pid, SIGINT);
    const ProgramRun run = finish_program(running);
    EXPECT_EQ(run.exit_code, 130) << run.err;
    EXPECT_TRUE(holds("unit-a.bin", image));
    EXPECT_TRUE(holds("unit-b.bin", image));
    const std::vector<nlohmann::json> lines = report();
    ASSERT_EQ(lines.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i].at("result"), "ok");
        EXPECT_EQ(lines[i].at("unit"), i + 1);
        EXPECT_EQ(lines[i].at("slot_unit"), i + 1);
        EXPECT_EQ(lines[i].at("slot"), "SIM00001 #0");
    }
    const std::vector<nlohmann::json> events = events_of(running);
    ASSERT_FALSE(events.empty());
    const nlohmann::json last = events.back();
    EXPECT_EQ(last.at("event"), "result");
    EXPECT_EQ(last.at("command"), "station");
    EXPECT_EQ(last.at("succeeded"), 2);
    EXPECT_EQ(last.at("interrupted"), "SIGINT") << "stopped by a signal, it says so";
    EXPECT_EQ(last.at("exit"), 130);
    // Every event fits its schema: the station's, and the result's for the
    // last.
    EXPECT_EQ(events_off_schema(events), "");
}

// A unit left on is programmed once; one whose contacts only bounce (it
// answers for 30 ms, then not, however many probes found it) is not
// programmed at all.
TEST_P(Station, AUnitLeftOnOnceABouncingOneNever) {
    write_file("fw.bin", pattern(2 * block, 2));
    plug({"0 unit-a.bin", "1"});
    const Started running = start(station_scenario(2));
    ASSERT_TRUE(wait_for(running, "unit", 1));
    // Bridge 1: a unit touching for less than the time a unit placed must
    // answer without a break.
    for (int bounce = 0; bounce < 5; ++bounce) {
        plug({"0 unit-a.bin", "1 unit-b.bin"});
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        plug({"0 unit-a.bin", "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(running.pid, SIGTERM);
    const ProgramRun run = finish_program(running);
    EXPECT_EQ(run.exit_code, 143) << run.err;
    const auto events = events_of(running);
    EXPECT_EQ(count(events, "placed"), 1U) << run.out;
    EXPECT_EQ(count(events, "unit"), 1U);
    EXPECT_EQ(report().size(), 1U);
}

// A unit whose job fails shows FAIL with its reason; the next unit on the
// same slot passes. Here the hub refuses writes to block 19, and --diff
// writes only the blocks a unit lacks: the first unit (on the fixture when
// the station starts), erased, needs it; the second holds it already. (A
// fault on the N-th transfer would fall wherever the probes before the job
// left it.)
TEST_P(Station, AFailingUnitThenAPassingOne) {
    const std::vector<std::uint8_t> image = pattern(8 * block, 3);
    write_file("fw.bin", image);
    std::vector<std::uint8_t> second(0x10000, 0xFF);
    std::copy(image.begin() + 3 * block, image.begin() + 4 * block, second.begin() + 19 * block);
    write_file("unit-b.bin", second);
    plug({"0 unit-a.bin"});
    const Started running =
        start(station_scenario(1, "refuse@0 = 19 5\n"), {"--retries", "0", "--diff"});
    ASSERT_TRUE(wait_for(running, "unit", 1));
    plug({"0"});
    ASSERT_TRUE(wait_for(running, "removed"));
    plug({"0 unit-b.bin"});
    ASSERT_TRUE(wait_for(running, "unit", 1, is_ok)) << read_text(running.out);
    kill(running.pid, SIGINT);
    const ProgramRun run = finish_program(running);
    EXPECT_EQ(run.exit_code, 130)
        << "stopped by SIGINT: a unit's FAIL is the unit's, not the station's";
    const std::vector<nlohmann::json> lines = report();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].at("result"), "failed");
    EXPECT_FALSE(lines[0].at("message").get<std::string>().empty());
    EXPECT_EQ(lines[1].at("result"), "ok");
    EXPECT_TRUE(holds("unit-b.bin", image));
}

// A bridge pulled out while it programs: its unit is recorded as failed and
// its slot goes; plugged in again, its slot is back (one slot, its name and
// count of units kept).
TEST_P(Station, ABridgeUnpluggedWhileProgramming) {
    write_file("fw.bin", pattern(40 * block, 4));
    plug({"0 unit-a.bin"});
    const Started running =
        start(station_scenario(1, "bus_timing = yes\nrequest_us = 2000\n"), {}, "unplugged");
    ASSERT_TRUE(wait_for(running, "progress"));
    plug({});
    ASSERT_TRUE(wait_for(running, "slot", 1, [](const nlohmann::json &e) {
        return e.value("state", "") == "gone";
    })) << read_text(running.out);
    plug({"0"});
    ASSERT_TRUE(wait_for(running, "slot", 1,
                         [](const nlohmann::json &e) { return e.value("state", "") == "back"; }));
    EXPECT_EQ(count(events_of(running), "slot",
                    [](const nlohmann::json &e) { return e.value("state", "") == "added"; }),
              1U);
    kill(running.pid, SIGINT);
    const ProgramRun run = finish_program(running);
    EXPECT_EQ(run.exit_code, 130) << run.err;
    const std::vector<nlohmann::json> lines = report();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].at("result"), "failed");
}

// Stopped while three slots program: every unit is recorded, as
// interrupted, with the blocks it got; the summary follows; exit 0.
TEST_P(Station, AStopWhileThreeSlotsProgramRecordsEveryUnit) {
    write_file("fw.bin", pattern(60 * block, 5));
    plug({"0 unit-a.bin", "1 unit-b.bin", "2 unit-c.bin"});
    const Started running =
        start(station_scenario(3, "bus_timing = yes\nrequest_us = 2000\n"), {}, "stopped");
    ASSERT_TRUE(wait_for(running, "placed", 3));
    ASSERT_TRUE(wait_for(running, "progress", 6));
    kill(running.pid, SIGINT);
    const ProgramRun run = finish_program(running);
    EXPECT_EQ(run.exit_code, 130) << run.err;
    const std::vector<nlohmann::json> lines = report();
    ASSERT_EQ(lines.size(), 3U);
    for (const nlohmann::json &line : lines) {
        EXPECT_EQ(line.at("result"), "interrupted") << line.dump();
    }
    const std::vector<nlohmann::json> events = events_of(running);
    ASSERT_FALSE(events.empty());
    const nlohmann::json last = events.back();
    EXPECT_EQ(last.at("event"), "result");
    EXPECT_EQ(last.at("hubs").size(), 3U);
}

// --units ends a batch by itself.
TEST_P(Station, UnitsEndsABatch) {
    write_file("fw.bin", pattern(2 * block, 6));
    plug({"0 unit-a.bin", "1 unit-b.bin"});
    const ProgramRun run = finish_program(
        start(station_scenario(2), {"--units", "2", "--trace", "trace.txt"}, "batch"));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(report().size(), 2U);
    // Each slot traces into a file of its own, named after its bridge.
    std::vector<std::string> traces;
    for (const auto &entry : std::filesystem::directory_iterator(scratch_dir())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("trace-", 0) == 0 &&
            read_text(entry.path()).find("QELVORTAN_Open") != std::string::npos) {
            traces.push_back(name);
        }
    }
    EXPECT_EQ(traces.size(), 2U) << run.err;
}

// Each station run is a run of its own: its units share the identifier its
// first event names, and a second run numbers its units afresh under another.
TEST_P(Station, TwoBatchesAreTwoRuns) {
    write_file("fw.bin", pattern(2 * block, 7));
    plug({"0 unit-a.bin", "1 unit-b.bin"});
    std::vector<std::string> started;
    for (int batch = 0; batch < 2; ++batch) {
        const ProgramRun run =
            finish_program(start(station_scenario(2), {"--units", "2"}, "batch"));
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const std::vector<nlohmann::json> said = json_lines(run.out);
        ASSERT_FALSE(said.empty()) << run.out;
        EXPECT_EQ(said[0].at("event"), "station") << said[0];
        EXPECT_EQ(said[0].at("state"), "started") << said[0];
        started.push_back(said[0].at("run").get<std::string>());
    }
    const std::vector<nlohmann::json> lines = report();
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_NE(started[0], started[1]);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].at("run"), started[i / 2]) << lines[i];
    }
    EXPECT_EQ(std::set<int>({lines[0].at("unit").get<int>(), lines[1].at("unit").get<int>()}),
              std::set<int>({1, 2}));
    EXPECT_EQ(std::set<int>({lines[2].at("unit").get<int>(), lines[3].at("unit").get<int>()}),
              std::set<int>({1, 2}));
}

// A batch complete while another slot programs: no unit is taken after it,
// but the job running finishes and is recorded as it ended (here it passes,
// and counts beyond the batch).
TEST_P(Station, ACompleteBatchLetsTheJobRunningFinish) {
    const std::vector<std::uint8_t> image = pattern(24 * block, 7);
    write_file("fw.bin", image);
    plug({"0 unit-a.bin", "1"});
    const Started running = start(station_scenario(2, "bus_timing = yes\nrequest_us = 2000\n"),
                                  {"--units", "1"}, "closing");
    ASSERT_TRUE(wait_for(running, "progress")) << read_text(running.out);
    plug({"0 unit-a.bin", "1 unit-b.bin"});
    ASSERT_TRUE(wait_for(running, "placed", 2)) << read_text(running.out);
    const ProgramRun run = finish_program(running);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(holds("unit-a.bin", image));
    EXPECT_TRUE(holds("unit-b.bin", image));
    const std::vector<nlohmann::json> lines = report();
    ASSERT_EQ(lines.size(), 2U);
    for (const nlohmann::json &line : lines) {
        EXPECT_EQ(line.at("result"), "ok") << line.dump();
    }
    const std::vector<nlohmann::json> events = events_of(running);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("succeeded"), 2);
}

// The report replaced by a folder while two slots program: each unit is
// shown failed at once, after the error that says why, the station takes
// no more units and ends with exit 5 by itself; the units were programmed
// all the same.
TEST_P(Station, AReportThatCannotBeWrittenFailsTheUnitAndClosesTheStation) {
    const std::vector<std::uint8_t> image = pattern(16 * block, 8);
    write_file("fw.bin", image);
    write_text(scratch_dir() / "report.jsonl", "");
    plug({"0 unit-a.bin", "1 unit-b.bin"});
    const Started running =
        start(station_scenario(2, "bus_timing = yes\nrequest_us = 2000\n"), {}, "unrecorded");
    ASSERT_TRUE(wait_for(running, "progress", 2)) << read_text(running.out);
    std::filesystem::remove(scratch_dir() / "report.jsonl");
    std::filesystem::create_directory(scratch_dir() / "report.jsonl");
    const ProgramRun run = finish_program(running, 30);
    EXPECT_FALSE(run.timed_out) << "a station that cannot record goes on";
    EXPECT_EQ(run.exit_code, 5) << run.err;
    EXPECT_TRUE(holds("unit-a.bin", image));
    EXPECT_TRUE(holds("unit-b.bin", image));
    const std::vector<nlohmann::json> events = events_of(running);
    ASSERT_EQ(count(events, "unit"), 2U) << run.out;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].value("event", "") != "unit") {
            continue;
        }
        EXPECT_EQ(events[i].at("ok"), false) << events[i].dump();
        EXPECT_EQ(events[i].at("exit"), 5);
        EXPECT_NE(events[i].at("message").get<std::string>().find(
                      "programmed and verified, but its record could not be written to "
                      "report.jsonl"),
                  std::string::npos)
            << events[i].dump();
        // Told as it happens, before the unit's end, naming the slot.
        const auto told = std::find_if(events.begin(), events.begin() + static_cast<long>(i),
                                       [&](const nlohmann::json &e) {
                                           return e.value("event", "") == "error" &&
                                                  e.value("slot", "") == events[i].at("slot") &&
                                                  e.value("unit", 0) == events[i].at("unit");
                                       });
        EXPECT_NE(told, events.begin() + static_cast<long>(i)) << run.out;
    }
    EXPECT_EQ(count(events, "closing",
                    [](const nlohmann::json &e) { return e.value("reason", "") == "unrecorded"; }),
              1U);
    const nlohmann::json last = events.back();
    EXPECT_EQ(last.at("event"), "result");
    EXPECT_EQ(last.at("succeeded"), 0);
    for (const nlohmann::json &row : last.at("hubs")) {
        EXPECT_EQ(row.at("ok"), false);
    }
}

// The station killed outright while a slot programs: its worker, stopped
// by its parent's end, writes the unit's record itself, with the slot's
// name, count and the station's number of the unit (granted when it was
// placed).
TEST_P(Station, AStationKilledLeavesTheRecordOfTheUnitBeingProgrammed) {
    const std::vector<std::uint8_t> image = pattern(60 * block, 9);
    write_file("fw.bin", image);
    plug({"0 unit-a.bin"});
    const Started running = start(station_scenario(1, "bus_timing = yes\nrequest_us = 2000\n"),
                                  {"--slot-name", "SIM00001=left"}, "killed");
    ASSERT_TRUE(wait_for(running, "progress", 4)) << read_text(running.out);
    kill(running.pid, SIGKILL);
    (void)finish_program(running);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (report().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<nlohmann::json> lines = report();
    ASSERT_EQ(lines.size(), 1U);
    const nlohmann::json &line = lines[0];
    EXPECT_EQ(line.at("result"), "interrupted") << line.dump();
    EXPECT_EQ(line.at("slot"), "left");
    EXPECT_EQ(line.at("slot_unit"), 1);
    EXPECT_EQ(line.at("unit"), 1);
    // The blocks it says were written are those the flash holds.
    const std::size_t written = line.at("blocks_written").get<std::size_t>();
    EXPECT_GT(written, 0U);
    EXPECT_LT(written, 60U);
    ASSERT_TRUE(holds_first("unit-a.bin", image, written * block));
    EXPECT_EQ(read_file(scratch_dir() / "unit-a.bin").at(0x2000 + written * block), 0xFF);
    (void)kill(-running.pid, SIGKILL); // a worker left over, were there one
}

// A slot's worker killed outright in a unit's job: the station records the
// unit with the blocks its progress showed written; the flash holds those
// (and perhaps the frame that was on the wire).
TEST_P(Station, AWorkerKilledInAJobLeavesTheBlocksItWrote) {
    const std::vector<std::uint8_t> image = pattern(60 * block, 11);
    write_file("fw.bin", image);
    plug({"0 unit-a.bin"});
    const Started running = start(station_scenario(1, "bus_timing = yes\nrequest_us = 2000\n"),
                                  {"--units", "1"}, "worker-killed");
    ASSERT_TRUE(wait_for(running, "progress", 4)) << read_text(running.out);
    ASSERT_EQ(run_shell("pkill -KILL -f -- '--worker-parent=" + std::to_string(running.pid) +
                        " .*station-slo[t]'")
                  .status,
              0);
    const ProgramRun run = finish_program(running);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::vector<nlohmann::json> lines = report();
    ASSERT_EQ(lines.size(), 1U);
    const nlohmann::json &line = lines[0];
    EXPECT_EQ(line.at("result"), "interrupted") << line.dump();
    ASSERT_TRUE(line.at("blocks_written").is_number_integer()) << line.dump();
    const std::size_t written = line.at("blocks_written").get<std::size_t>();
    EXPECT_GT(written, 0U);
    EXPECT_TRUE(holds_first("unit-a.bin", image, written * block));
    EXPECT_NE(line.at("message").get<std::string>().find("at least"), std::string::npos);
}

// A bridge another shfw holds is a slot that waits, told once, not one
// added and dropped again and again; once free it programs its unit.
TEST_P(Station, ABridgeHeldElsewhereWaitsQuietly) {
    write_file("long.bin", pattern(24 * block, 10));
    write_file("fw.bin", pattern(2 * block, 11));
    plug({"0", "1 unit-b.bin"});
    const std::string slow = station_scenario(2, "bus_timing = yes\nprogram_us = 20000\n");
    const Started holder = start_program_with_args(
        slow, {"--bus", GetParam(), "--json", "--device", "1", "write", "long.bin"}, {}, {},
        "holder");
    const auto holder_events = [&] { return events_of(holder); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count(holder_events(), "progress") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Started running = start_program_with_args(
        slow, {"--bus", GetParam(), "--report", "report.jsonl", "station", "fw.bin"}, {}, {},
        "waits");
    EXPECT_EQ(finish_program(holder).exit_code, 0);
    const auto passed = [&] {
        return read_text(running.out).find("PASS unit 1") != std::string::npos;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!passed() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(running.pid, SIGINT);
    const ProgramRun run = finish_program(running);
    EXPECT_EQ(run.exit_code, 130) << run.err;
    EXPECT_NE(run.out.find("SIM00002 #1: PASS unit 1"), std::string::npos) << run.out;
    EXPECT_EQ(count_of(run.out, "SIM00002 #1: slot added"), 1U) << run.out;
    EXPECT_EQ(count_of(run.out, "SIM00002 #1: busy: "), 1U) << run.out;
    EXPECT_EQ(count_of(run.out, "in use by another shfw"), 1U) << run.out;
    EXPECT_EQ(count_of(run.out, "slot gone"), 0U) << run.out;
    // A slot that could not take its bridge programmed no unit: the report
    // holds the one unit programmed, not a line for each try.
    const std::vector<nlohmann::json> lines = report();
    ASSERT_EQ(lines.size(), 1U) << read_text(scratch_dir() / "report.jsonl");
    EXPECT_EQ(lines[0].at("result"), "ok");
}

// The device setting names the station's bridges, by the rules of a
// many-hub run: only those are slots, also among bridges plugged in later;
// one that names no bridge is refused before anything starts.
TEST_P(Station, TheDeviceSettingNamesItsSlots) {
    write_file("fw.bin", pattern(2 * block, 12));
    struct Case {
        const char *name;
        std::vector<std::string> options; // before the command
        std::string environment;
        std::vector<std::string> slots; // the slots it has
        int exit_code;                  // after a SIGINT, or of itself
    };
    const std::vector<Case> cases{
        {"serial", {"--device", "SIM00002"}, {}, {"SIM00002 #1"}, 130},
        {"list", {"--device", "2,0"}, {}, {"SIM00001 #0", "SIM00003 #2"}, 130},
        {"environment", {}, "SHFW_DEVICE=SIM00003", {"SIM00003 #2"}, 130},
        {"none named", {"--device", "SIM00009"}, {}, {}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        plug({"0", "1", "2"});
        std::vector<std::string> args = c.options;
        for (const char *word : {"--bus", GetParam().c_str(), "--json", "--report", "report.jsonl",
                                 "station", "fw.bin"}) {
            args.emplace_back(word);
        }
        const Started running =
            start_program_with_args(station_scenario(4, ""), args, {}, c.environment, c.name);
        if (c.exit_code == 3) {
            const ProgramRun run = finish_program(running, 20);
            EXPECT_EQ(run.exit_code, 3) << run.out;
            EXPECT_NE(run.out.find("SIM00009"), std::string::npos) << run.out;
            continue;
        }
        ASSERT_TRUE(wait_for(running, "slot", c.slots.size()));
        // A bridge plugged in later that the setting does not name is no slot.
        plug({"0", "1", "2", "3"});
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        kill(running.pid, SIGINT);
        const ProgramRun run = finish_program(running);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        std::vector<std::string> slots;
        for (const nlohmann::json &event : events_of(running)) {
            if (event.value("event", "") == "slot" && event.value("state", "") == "added") {
                slots.push_back(event.value("slot", ""));
            }
        }
        std::sort(slots.begin(), slots.end());
        EXPECT_EQ(slots, c.slots);
    }
}

// Every unit failing (a wrong expectation) stops the line after the number
// of failures in a row given: its own status and the last reasons said.
TEST_P(Station, ARunOfFailuresStopsTheLine) {
    write_file("fw.bin", pattern(2 * block, 13));
    plug({"0 unit-a.bin", "1 unit-b.bin"});
    const ProgramRun run = finish_program(
        start(station_scenario(2), {"--expect-whoami", "00000000", "--stop-after-failures", "2"},
              "failures"),
        30);
    EXPECT_EQ(run.exit_code, 8) << run.out;
    const nlohmann::json last = nlohmann::json::parse(
        run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1), nullptr, false);
    ASSERT_TRUE(last.is_object()) << run.out;
    EXPECT_EQ(last.at("exit"), 8);
    EXPECT_NE(last.at("message").get<std::string>().find("wrong target or image"),
              std::string::npos)
        << last.dump();
    EXPECT_EQ(report().size(), 2U);
}

// A station whose units' records would go nowhere is refused, naming the
// option that says so is wanted; with it, it runs.
TEST_P(Station, ItRecordsSomewhereOrIsToldNotTo) {
    write_file("fw.bin", pattern(2 * block, 14));
    plug({"0"});
    const ProgramRun refused =
        run_program_with_args(station_scenario(1), {"--bus", GetParam(), "station", "fw.bin"});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("--no-report"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--report"), std::string::npos) << refused.err;
    const Started running = start_program_with_args(
        station_scenario(1), {"--bus", GetParam(), "--json", "station", "fw.bin", "--no-report"},
        {}, {}, "unrecorded");
    ASSERT_TRUE(wait_for(running, "slot"));
    kill(running.pid, SIGINT);
    EXPECT_EQ(finish_program(running).exit_code, 130);
}

} // namespace
