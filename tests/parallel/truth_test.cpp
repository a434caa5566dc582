// What a run reports is what happened to each hub: bridges that share a
// serial number are each driven once, by their own worker; workers get the
// options as given, whatever the serials and file names hold; a stop
// signal to one command, to the parent of a parallel run or to its whole
// process group ends every hub's work after its frame and leaves one true
// report line per hub; a parent killed outright takes its workers with it.
#include "tests/parallel/held_lock.h"
#include "tests/support/files.h"
#include "tests/support/json_lines.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace shfw_test;

namespace {

constexpr std::size_t app_offset = 0x2000;
constexpr std::size_t block = 512;

std::vector<nlohmann::json> report_lines() {
    std::ifstream file(scratch_dir() / "report.jsonl");
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

// Whether hub `index`'s application area starts with the image.
bool holds(int index, const std::vector<std::uint8_t> &image) {
    const std::vector<std::uint8_t> flash =
        read_file(scratch_dir() / ("hub-" + std::to_string(index) + ".bin"));
    return flash.size() >= app_offset + image.size() &&
           std::equal(image.begin(), image.end(), flash.begin() + app_offset);
}

// How many of the image's blocks hub `index` holds, counted from the first.
int blocks_held(int index, const std::vector<std::uint8_t> &image) {
    const std::vector<std::uint8_t> flash =
        read_file(scratch_dir() / ("hub-" + std::to_string(index) + ".bin"));
    int held = 0;
    for (std::size_t at = 0; at + block <= image.size() && app_offset + at + block <= flash.size();
         at += block, ++held) {
        if (!std::equal(image.begin() + static_cast<std::ptrdiff_t>(at),
                        image.begin() + static_cast<std::ptrdiff_t>(at + block),
                        flash.begin() + static_cast<std::ptrdiff_t>(app_offset + at))) {
            break;
        }
    }
    return held;
}

// A scenario of `count` bridges, each hub with its own flash file.
std::string hubs(int count, const std::string &more = {}) {
    return "dravex = " + std::to_string(count) + "\nflash = hub-%d.bin\n" + more;
}

// The slow hub a stop can catch in the middle of its work.
const std::string slow = "bus_timing = yes\nrequest_us = 3000\n";

// Waits until the running program's standard output holds `text`, at most
// `seconds`.
bool wait_for_output(const Started &running, const std::string &text, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(running.out);
        const std::string seen((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        if (seen.find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class OnBus : public testing::TestWithParam<const char *> {
protected:
    std::vector<std::string> args(std::vector<std::string> rest) const {
        rest.insert(rest.begin(), {"--bus", GetParam()});
        return rest;
    }
};

// Two bridges with one serial: each worker drives its own (the fault aimed
// at bridge 1 shows on bridge 1 alone), a lone --device SAME is refused
// naming both, and every line names the index beside the serial.
TEST_P(OnBus, BridgesThatShareASerialAreEachDrivenOnce) {
    const std::vector<std::uint8_t> image = pattern(6 * block, 3);
    write_file("fw.bin", image);
    const std::string same = hubs(2, "serial = SAME\nmiswrite@1 = 18\n");
    const ProgramRun run = run_program_with_args(
        same, args({"--device", "all", "--json", "--report", "report.jsonl", "write", "fw.bin"}));
    EXPECT_EQ(run.exit_code, 6) << run.err;
    EXPECT_TRUE(holds(0, image));
    EXPECT_FALSE(holds(1, image)); // the miswrite of bridge 1 is in bridge 1's flash
    const nlohmann::json result = last_event(run.out);
    ASSERT_EQ(result.at("hubs").size(), 2U);
    EXPECT_EQ(result.at("hubs")[0].at("index"), 0);
    EXPECT_EQ(result.at("hubs")[0].at("exit"), 0);
    EXPECT_EQ(result.at("hubs")[1].at("index"), 1);
    EXPECT_EQ(result.at("hubs")[1].at("exit"), 4);
    std::map<int, nlohmann::json> by_index;
    for (const nlohmann::json &line : report_lines()) {
        EXPECT_EQ(line.at("serial"), "SAME");
        by_index[line.at("index").get<int>()] = line;
    }
    ASSERT_EQ(by_index.size(), 2U);
    EXPECT_EQ(by_index[0].at("result"), "ok");
    EXPECT_EQ(by_index[1].at("result"), "failed");

    const ProgramRun text =
        run_program_with_args(same, args({"--device", "all", "verify", "fw.bin"}));
    EXPECT_EQ(text.exit_code, 6);
    EXPECT_NE(text.out.find("#0 SAME  ok"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("#1 SAME  failed"), std::string::npos) << text.out;

    const ProgramRun alone = run_program_with_args(same, args({"--device", "SAME", "info"}));
    EXPECT_EQ(alone.exit_code, 3);
    EXPECT_NE(alone.err.find("#0 and #1"), std::string::npos) << alone.err;
}

INSTANTIATE_TEST_SUITE_P(Buses, OnBus, testing::Values("i2c", "spi"));

// The two bridges of one serial lock apart: one can be used while the other
// is busy, but not the busy one.
TEST(SharedSerial, EachBridgeHasItsOwnLock) {
    write_file("fw.bin", pattern(30 * block, 5));
    const std::string same = hubs(2, "serial = SAME\n" + slow);
    const Started busy = start_program_with_args(
        same, {"--device", "0", "--json", "write", "fw.bin"}, {}, {}, "busy");
    ASSERT_TRUE(wait_for_output(busy, "\"progress\""));
    const ProgramRun other = run_program_with_args(same, {"--device", "1", "info"});
    EXPECT_EQ(other.exit_code, 0) << other.err;
    const ProgramRun held = run_program_with_args(same, {"--device", "0", "info"});
    EXPECT_EQ(held.exit_code, 3);
    EXPECT_NE(held.err.find("in use by another shfw"), std::string::npos) << held.err;
    EXPECT_EQ(finish_program(busy).exit_code, 0);
}

// A bridge unplugged beside a busy one that shares its serial moves the busy
// one up the list: a second program now finds it where the other was, and
// must still find it locked.
TEST(SharedSerial, TheLockStaysWithTheBridgeWhenAnotherIsUnplugged) {
    write_file("fw.bin", pattern(30 * block, 5));
    write_text(scratch_dir() / "plug.txt", "0\n1 unit-1.bin\n");
    const std::string same = "dravex = 2\nplug = plug.txt\nserial = SAME\n" + slow;
    const Started busy = start_program_with_args(
        same, {"--device", "1", "--json", "write", "fw.bin"}, {}, {}, "busy");
    ASSERT_TRUE(wait_for_output(busy, "\"progress\""));
    write_text(scratch_dir() / "plug.new", "1 unit-1.bin\n");
    std::filesystem::rename(scratch_dir() / "plug.new", scratch_dir() / "plug.txt");
    const ProgramRun moved = run_program_with_args(same, {"--device", "0", "info"});
    EXPECT_EQ(moved.exit_code, 3) << moved.err;
    EXPECT_NE(moved.err.find("in use by another shfw"), std::string::npos) << moved.err;
    EXPECT_EQ(finish_program(busy).exit_code, 0);
}

// Serials and file names that a list of arguments made by hand would get
// wrong: each bridge gets one worker, the image named after `--` reaches
// every one of them.
TEST(Workers, GetTheOptionsAsGivenWhateverTheSerials) {
    const std::vector<std::uint8_t> image = pattern(3 * block, 9);
    write_file("-img.bin", image);
    for (const char *serials : {"serial = A,%d\n", "serial = all\n"}) {
        SCOPED_TRACE(serials);
        std::filesystem::remove(scratch_dir() / "hub-0.bin");
        std::filesystem::remove(scratch_dir() / "hub-1.bin");
        const ProgramRun run = run_program_with_args(
            hubs(2, serials), {"--device", "all", "--json", "write", "--", "-img.bin"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(holds(0, image));
        EXPECT_TRUE(holds(1, image));
        int results = 0;
        for (const nlohmann::json &event : json_lines(run.out)) {
            results += event.at("event") == "result" ? 1 : 0;
        }
        EXPECT_EQ(results, 3); // one a worker, and the run's own
    }
}

// Ctrl-C or a kill during a write: the frame on the wire is finished, then
// the command stops, says how far it got in its result and report line,
// exits 128 plus the signal, and lets go of the bridge.
TEST_P(OnBus, AStoppedWriteSaysHowFarItGot) {
    write_file("fw.bin", pattern(112 * block, 4));
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        std::filesystem::remove(scratch_dir() / "report.jsonl");
        const Started running = start_program_with_args(
            hubs(1, slow), args({"--json", "--report", "report.jsonl", "write", "fw.bin"}), {}, {},
            "stopped-" + std::to_string(signal));
        ASSERT_TRUE(wait_for_output(running, "\"phase\":\"write\""));
        kill(running.pid, signal);
        const ProgramRun run = finish_program(running);
        EXPECT_EQ(run.exit_code, 128 + signal) << run.err;
        const nlohmann::json result = last_event(run.out);
        EXPECT_EQ(result.at("event"), "result");
        EXPECT_EQ(result.at("ok"), false);
        EXPECT_EQ(result.at("exit"), 128 + signal);
        EXPECT_TRUE(result.at("interrupted").is_string());
        const int written = result.at("blocks_written").get<int>();
        EXPECT_GT(written, 0);
        EXPECT_LT(written, 112);
        EXPECT_NE(result.at("message").get<std::string>().find("interrupted"), std::string::npos);
        const std::vector<nlohmann::json> report = report_lines();
        ASSERT_EQ(report.size(), 1U);
        EXPECT_EQ(report[0].at("result"), "interrupted");
        EXPECT_EQ(report[0].at("blocks_written"), written);
        EXPECT_EQ(run_program_with_args(hubs(1), {"info"}).exit_code, 0) << "the lock was let go";
    }
}

// A stopped read leaves neither the target nor a file of its own.
TEST(Stop, AStoppedReadLeavesNoFile) {
    const Started running = start_program_with_args(
        hubs(1, slow), {"--json", "read", "app1", "out.bin"}, {}, {}, "read");
    ASSERT_TRUE(wait_for_output(running, "\"phase\":\"read\""));
    kill(running.pid, SIGTERM);
    const ProgramRun run = finish_program(running);
    EXPECT_EQ(run.exit_code, 128 + SIGTERM) << run.err;
    for (const auto &entry : std::filesystem::directory_iterator(scratch_dir())) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find("out.bin"), std::string::npos) << name;
    }
}

// A parallel run stopped through its parent or its whole process group:
// every worker stops after its frame, the run ends with every hub's
// outcome, and every hub has one report line saying it was interrupted.
TEST(Stop, AParallelRunPassesTheSignalOnAndRecordsEveryHub) {
    write_file("fw.bin", pattern(112 * block, 6));
    for (const bool group : {false, true}) {
        SCOPED_TRACE(group ? "the group" : "the parent");
        std::filesystem::remove(scratch_dir() / "report.jsonl");
        const Started running = start_program_with_args(
            hubs(3, slow),
            {"--device", "all", "--json", "--report", "report.jsonl", "write", "fw.bin"}, {}, {},
            group ? "group" : "parent");
        ASSERT_TRUE(wait_for_output(running, "\"phase\":\"write\""));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(group ? -running.pid : running.pid, SIGINT);
        const ProgramRun run = finish_program(running, 60);
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, 128 + SIGINT) << run.err;
        const nlohmann::json result = last_event(run.out);
        EXPECT_EQ(result.at("exit"), 128 + SIGINT);
        ASSERT_EQ(result.at("hubs").size(), 3U);
        for (const nlohmann::json &hub : result.at("hubs")) {
            EXPECT_EQ(hub.at("ok"), false) << hub.dump();
            EXPECT_EQ(hub.at("interrupted"), "SIGINT") << hub.dump();
        }
        std::map<int, int> lines;
        for (const nlohmann::json &line : report_lines()) {
            ++lines[line.at("index").get<int>()];
            EXPECT_EQ(line.at("result"), "interrupted") << line.dump();
        }
        EXPECT_EQ(lines, (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
        EXPECT_EQ(run_program_with_args(hubs(3), {"--device", "all", "info"}).exit_code, 0);
    }
}

// A parent killed outright (SIGKILL): its workers notice and stop at once,
// letting go of their bridges, and each still writes its hub's record (its
// output pipe has no reader by then).
TEST(Stop, WorkersEndWithTheirParent) {
    const std::vector<std::uint8_t> image = pattern(112 * block, 8);
    write_file("fw.bin", image);
    const Started running = start_program_with_args(
        hubs(2, slow), {"--device", "all", "--json", "--report", "report.jsonl", "write", "fw.bin"},
        {}, {}, "killed");
    ASSERT_TRUE(wait_for_output(running, "\"phase\":\"write\""));
    kill(running.pid, SIGKILL);
    (void)finish_program(running);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 3;
    while (status != 0 && std::chrono::steady_clock::now() < deadline) {
        status = run_program_with_args(hubs(2), {"--device", "all", "info"}).exit_code;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, 0) << "the workers still hold their bridges";
    std::map<int, int> lines;
    for (const nlohmann::json &line : report_lines()) {
        const int index = line.at("index").get<int>();
        ++lines[index];
        EXPECT_EQ(line.at("result"), "interrupted") << line;
        EXPECT_EQ(line.at("blocks_written"), blocks_held(index, image)) << line;
    }
    EXPECT_EQ(lines, (std::map<int, int>{{0, 1}, {1, 1}}));
}

// A worker killed outright in its verify: the line its parent makes for it
// counts the blocks it wrote, not those it had verified.
TEST(Stop, AWorkerKilledInItsVerifyStillCountsWhatItWrote) {
    const std::vector<std::uint8_t> image = pattern(40 * block, 3);
    // Named by its whole path, so that only this run's worker is killed.
    const std::string named = write_file("killed-in-verify.bin", image).string();
    const Started running = start_program_with_args(
        hubs(2, slow), {"--device", "all", "--json", "--report", "report.jsonl", "write", named},
        {}, {}, "verify");
    ASSERT_TRUE(
        wait_for_output(running, "\"index\":1,\"serial\":\"SIM00002\",\"phase\":\"verify\""));
    // The bracket keeps the pattern from matching the shell that runs pkill.
    const std::string pattern_of_worker =
        "--worker-index=1 .* " + named.substr(0, named.size() - 1) + "[" + named.back() + "]";
    ASSERT_EQ(run_shell("pkill -KILL -f -- '" + pattern_of_worker + "'").status, 0);
    const ProgramRun run = finish_program(running);
    EXPECT_EQ(run.exit_code, 6) << run.err;
    std::map<int, nlohmann::json> lines;
    for (const nlohmann::json &line : report_lines()) {
        lines[line.at("index").get<int>()] = line;
    }
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].at("result"), "ok");
    EXPECT_EQ(lines[1].at("result"), "interrupted");
    EXPECT_EQ(lines[1].at("blocks_written"), 40) << lines[1];
    EXPECT_TRUE(holds(1, image));
    EXPECT_LT(lines[1].at("blocks_verified").get<int>(), 40) << lines[1];
}

// A reader of standard output that goes away (`| head`) stops a write as a
// stop signal does: the frame is finished, the record written, and the exit
// status is 128 plus SIGPIPE.
TEST(Stop, AReaderThatGoesAwayStopsTheWriteWithItsRecord) {
    const std::vector<std::uint8_t> image = pattern(112 * block, 6);
    write_file("fw.bin", image);
    write_text(scratch_dir() / "piped.txt", hubs(1, slow));
    write_text(scratch_dir() / "piped.sh",
               "cd '" + scratch_dir().string() + "' || exit 99\nVORTAN_SIM=piped.txt " +
                   program_under_test() +
                   " --json --report report.jsonl write fw.bin | head -c 1 >/dev/null\n"
                   "echo \"${PIPESTATUS[0]}\"\n");
    const ShellRun run = run_shell("bash '" + (scratch_dir() / "piped.sh").string() + "'");
    EXPECT_EQ(run.out, std::to_string(128 + SIGPIPE) + "\n");
    const std::vector<nlohmann::json> report = report_lines();
    ASSERT_EQ(report.size(), 1U);
    EXPECT_EQ(report[0].at("result"), "interrupted");
    EXPECT_EQ(report[0].at("blocks_written"), blocks_held(0, image));
    EXPECT_LT(report[0].at("blocks_written").get<int>(), 112);
}

// Faults around the report: refused before anything starts when it is no
// regular file; a worker that cannot reach its hub still has a line naming
// its bridge; a dry run writes none.
TEST(Report, IsAlwaysTrueAndAlwaysWhole) {
    write_file("fw.bin", pattern(2 * block, 1));
    std::filesystem::create_directory(scratch_dir() / "folder");
    const std::filesystem::path fifo = scratch_dir() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &report : {std::string("/dev/full"), std::string("folder"),
                                      fifo.string(), std::string("no/such/folder/r.jsonl")}) {
        SCOPED_TRACE(report);
        const ProgramRun run =
            run_program_with_args(hubs(2, "trace = trace-%d.txt\n"),
                                  {"--device", "all", "--report", report, "write", "fw.bin"});
        EXPECT_EQ(run.exit_code, 5) << run.err;
        EXPECT_NE(run.err.find(report), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "trace-0.txt"));
    }

    // Bridge 1 is held by another program: its worker stops before it opens
    // the bridge, and its line still names it.
    ProgramRun held;
    {
        const HeldLock lock("SIM00002", 1, hubs(2), 1);
        ASSERT_TRUE(lock.taken()) << lock.said();
        held = run_program_with_args(
            hubs(2), {"--device", "all", "--report", "report.jsonl", "write", "fw.bin"});
    }
    EXPECT_EQ(held.exit_code, 6) << held.err;
    const std::vector<nlohmann::json> lines = report_lines();
    ASSERT_EQ(lines.size(), 2U);
    for (const nlohmann::json &line : lines) {
        EXPECT_TRUE(line.at("index").is_number_integer()) << line.dump();
        EXPECT_TRUE(line.at("serial").is_string()) << line.dump();
        EXPECT_TRUE(line.at("product").is_string()) << line.dump();
    }

    const ProgramRun plan =
        run_program_with_args(hubs(1), {"--report", "plan.jsonl", "write", "--dry-run", "fw.bin"});
    EXPECT_EQ(plan.exit_code, 0) << plan.err;
    EXPECT_TRUE(read_file(scratch_dir() / "plan.jsonl").empty()) << "a plan is no programmed unit";
}

// Random stations, bounded: several bridges, some sharing a serial, faults
// aimed at some of them, and a stop at a random moment to the parent or the
// whole group, or none. Whatever happens, every hub the run calls ok holds
// the image, every hub has exactly one report line, and the exit status is
// the one the result gives.
TEST(Station, WhateverHappensTheRecordIsTrue) {
    std::mt19937 random(20261225);
    const std::vector<std::uint8_t> image = pattern(24 * block, 11);
    write_file("fw.bin", image);
    const std::vector<std::string> faults{"", "refuse@{} = 20 5\n", "miswrite@{} = 30\n",
                                          "fail@{} = 9 -32\n", "irq_never_after@{} = 40\n"};
    for (int round = 0; round < 10; ++round) {
        const int count = 2 + static_cast<int>(random() % 3);
        std::string scenario = hubs(count, "bus_timing = yes\nrequest_us = 1000\n");
        // Through the Linux bridge each hub is named once in its wiring, by
        // its serial: shared serials are the simulator's alone.
        if (random() % 2 == 0 && std::getenv("SHFW_WIRING") == nullptr) {
            scenario += "serial = SAME\n";
        }
        for (int i = 0; i < count; ++i) {
            std::string fault = faults[random() % faults.size()];
            if (const std::size_t at = fault.find("{}"); at != std::string::npos) {
                fault.replace(at, 2, std::to_string(i));
            }
            scenario += fault;
        }
        const int stop = static_cast<int>(random() % 3); // none, the parent, the group
        const auto wait_ms = static_cast<int>(random() % 250);
        SCOPED_TRACE("round " + std::to_string(round) + "\n" + scenario + "stop " +
                     std::to_string(stop) + " after " + std::to_string(wait_ms) + " ms");
        for (int i = 0; i < count; ++i) {
            std::filesystem::remove(scratch_dir() / ("hub-" + std::to_string(i) + ".bin"));
        }
        std::filesystem::remove(scratch_dir() / "report.jsonl");
        const Started running = start_program_with_args(
            scenario,
            {"--bus", random() % 2 == 0 ? "spi" : "i2c", "--retries", "1", "--device", "all",
             "--json", "--report", "report.jsonl", "write", "fw.bin"},
            {}, {}, "station");
        if (stop != 0) {
            // A signal before the program has set its handlers (while the
            // loader or a launcher runs) ends it before it has done anything
            // at all; the stop counts from its first line.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            std::error_code none;
            while ((std::filesystem::file_size(running.out, none) == 0 || none) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            kill(stop == 1 ? running.pid : -running.pid, SIGTERM);
        }
        const ProgramRun run = finish_program(running, 90);
        ASSERT_FALSE(run.timed_out);
        const std::vector<nlohmann::json> lines_out = json_lines(run.out);
        ASSERT_FALSE(lines_out.empty()) << run.err;
        const nlohmann::json &result = lines_out.back();
        ASSERT_EQ(result.at("event"), "result");
        EXPECT_EQ(result.at("exit"), run.exit_code);
        EXPECT_EQ(result.at("ok"), run.exit_code == 0);
        ASSERT_EQ(result.at("hubs").size(), static_cast<std::size_t>(count));
        for (const nlohmann::json &hub : result.at("hubs")) {
            if (hub.at("ok").get<bool>()) {
                EXPECT_TRUE(holds(hub.at("index").get<int>(), image)) << hub.dump();
            }
        }
        std::map<int, int> lines;
        for (const nlohmann::json &line : report_lines()) {
            const int index = line.at("index").get<int>();
            ++lines[index];
            if (line.at("result") == "ok") {
                EXPECT_TRUE(holds(index, image)) << line.dump();
            }
        }
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(count));
        for (const auto &[index, n] : lines) {
            EXPECT_EQ(n, 1) << "bridge " << index;
        }
    }
}

} // namespace
