// Many bridges at once, end to end: the built shfw against several
// simulated bridges, each hub with its own flash file (hub-0.bin, ...).
#include "tests/parallel/held_lock.h"
#include "tests/support/files.h"
#include "tests/support/json_lines.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace shfw_test;

namespace {

// Where the application area starts in a flash file: 0x2000 is 8192 bytes, or 16 blocks of 512.
// The first block of an image is therefore block 16 of the flash, which is how the fault settings
// and counts below number blocks.
constexpr std::size_t app_offset = 0x2000;
constexpr std::size_t block = 512;

// Builds the scenario text for the simulated bridges. The %d stands for the bridge's index, so
// each hub has its own file, and a later run with the same names finds what an earlier one wrote.
// Extra settings go at the end as whole lines, each with its newline, because callers may append
// more.
std::string bridges(int count, const std::string &faults = {}) {
    return "dravex = " + std::to_string(count) + "\nflash = hub-%d.bin\n" + faults;
}

std::string serial_of(int index) {
    char text[16];
    // Serials run one ahead of indexes: index 0 is SIM00001 and index 2 is SIM00003.
    std::snprintf(text, sizeof text, "SIM%05d", index + 1);
    return text;
}

// The application area of hub `index`'s flash, as long as `size`.
std::vector<std::uint8_t> flash_app(int index, std::size_t size) {
    const std::vector<std::uint8_t> flash =
        read_file(scratch_dir() / ("hub-" + std::to_string(index) + ".bin"));
    // A file too short gives an empty vector, which fails the comparison with an image, where the
    // iterators below would run past the end.
    if (flash.size() < app_offset + size) {
        return {};
    }
    return {flash.begin() + app_offset, flash.begin() + static_cast<long>(app_offset + size)};
}

std::vector<nlohmann::json> report_of(const std::string &name = "report.jsonl") {
    std::ifstream file(scratch_dir() / name);
    std::vector<nlohmann::json> lines;
    // A missing report gives no lines, since getline fails at once. A line that is not whole JSON
    // makes parse throw, which fails the test.
    for (std::string line; std::getline(file, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

// Per serial: the report line of that hub.
std::map<std::string, nlohmann::json> by_serial(const std::vector<nlohmann::json> &lines) {
    std::map<std::string, nlohmann::json> hubs;
    for (const nlohmann::json &line : lines) {
        // A later line replaces an earlier one for the same serial, so the size of the map counts
        // distinct hubs and not lines.
        hubs[line.at("serial").get<std::string>()] = line;
    }
    return hubs;
}

// The parameter is the bus name, so every test of this fixture runs once over i2c and once over
// spi.
class Parallel : public testing::TestWithParam<const char *> {
protected:
    std::vector<std::string> with_bus(std::vector<std::string> args) const {
        // The bus option goes in front because options come before the command word and its
        // arguments.
        args.insert(args.begin(), {"--bus", GetParam()});
        return args;
    }
};

// Every hub written and verified at once, each flash the image; then each
// application area read back into a file named after its bridge.
TEST_P(Parallel, EveryHubGetsTheImageAndReadsItBack) {
    for (const int count : {2, 5}) {
        SCOPED_TRACE(std::to_string(count) + " bridges");
        const std::vector<std::uint8_t> image =
            pattern(30 * block, static_cast<std::uint32_t>(count));
        write_file("fw.bin", image);
        // Runs append to a report. Without this, the round with 5 bridges would start with the
        // lines left by the round with 2.
        std::filesystem::remove(scratch_dir() / "report.jsonl");
        const ProgramRun written = run_program_with_args(
            bridges(count),
            with_bus({"--device", "all", "--report", "report.jsonl", "write", "fw.bin"}));
        // Checked first, since the exit code of a run that was cut off says nothing about the
        // result.
        ASSERT_FALSE(written.timed_out);
        EXPECT_EQ(written.exit_code, 0) << written.out << written.err;
        EXPECT_NE(written.out.find(std::to_string(count) + " of " + std::to_string(count) +
                                   " hubs succeeded"),
                  std::string::npos)
            << written.out;
        const auto report = by_serial(report_of());
        ASSERT_EQ(report.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(flash_app(i, image.size()), image) << "hub " << i;
            const nlohmann::json &line = report.at(serial_of(i));
            EXPECT_EQ(line.at("result"), "ok");
            EXPECT_EQ(line.at("exit"), 0);
            // The image is 30 * 512 = 15360 bytes, so 30 whole blocks are written and the same 30
            // verified.
            EXPECT_EQ(line.at("blocks_written"), 30);
            EXPECT_EQ(line.at("blocks_verified"), 30);
            EXPECT_EQ(line.at("command"), "write");
            EXPECT_EQ(line.at("image"), "fw.bin");
            EXPECT_EQ(line.at("whoami"), "53485542");
        }

        // A new process reads the flash files the first one left, so the data compared has
        // outlived the program that wrote it.
        const ProgramRun read = run_program_with_args(
            bridges(count), with_bus({"--device", "all", "read", "app1", "out.bin"}));
        EXPECT_EQ(read.exit_code, 0) << read.out << read.err;
        for (int i = 0; i < count; ++i) {
            const std::vector<std::uint8_t> copy =
                read_file(scratch_dir() / ("out-" + serial_of(i) + ".bin"));
            // Reading app1 gives the whole area of 56 blocks, 28672 bytes, and not just the 30
            // blocks of the image.
            EXPECT_EQ(copy, flash_app(i, 56 * block)) << "hub " << i;
            // std::equal below walks the length of the image and would run past a shorter copy.
            // This also catches the case where both sides of the comparison above are empty.
            ASSERT_GE(copy.size(), image.size());
            EXPECT_TRUE(std::equal(image.begin(), image.end(), copy.begin())) << "hub " << i;
        }
    }
}

// One hub refuses a block, one stores a block wrongly, the others succeed:
// exit 6, every hub's result its own, in the report and the summary.
TEST_P(Parallel, OneHubFailingStopsNoOther) {
    const std::vector<std::uint8_t> image = pattern(24 * block, 7);
    write_file("fw.bin", image);
    // The number after '@' is the bridge's index and the first number of the value is a block of
    // the flash. Bridge 1 refuses block 20, the fifth of the image, so blocks 16 to 19 get
    // through. Bridge 2 stores block 25 wrongly, inside the 16 to 39 that the 24 blocks cover.
    const ProgramRun run = run_program_with_args(
        bridges(4, "refuse@1 = 20 -5\nmiswrite@2 = 25\n"),
        with_bus({"--device", "all", "--json", "--report", "report.jsonl", "write", "fw.bin"}));
    ASSERT_FALSE(run.timed_out);
    // 6 is the exit code of the run when some hubs failed. Each hub keeps its own code in the
    // summary and the report: 1 for the refused block, 4 for the failed verification.
    EXPECT_EQ(run.exit_code, 6) << run.err;
    const std::vector<nlohmann::json> events = json_lines(run.out);
    ASSERT_FALSE(events.empty());
    const nlohmann::json &summary = events.back();
    EXPECT_EQ(summary.at("event"), "result");
    EXPECT_EQ(summary.at("exit"), 6);
    EXPECT_EQ(summary.at("succeeded"), 2);
    std::map<std::string, int> failed;
    for (const nlohmann::json &hub : summary.at("hubs")) {
        if (!hub.at("ok").get<bool>()) {
            failed[hub.at("serial").get<std::string>()] = hub.at("exit").get<int>();
            EXPECT_FALSE(hub.at("message").get<std::string>().empty());
        }
    }
    // Comparing the whole map proves both directions: these two hubs failed with these codes, and
    // no other hub is marked as failed.
    EXPECT_EQ(failed, (std::map<std::string, int>{{serial_of(1), 1}, {serial_of(2), 4}}));
    // Every event before the last carries its bridge's index and serial, and
    // each worker's result passes through.
    std::multiset<std::string> results;
    // Stops before the last event, which is the summary. It is a "result" too and would be counted
    // with those of the workers.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        ASSERT_TRUE(events[i].contains("serial")) << events[i].dump();
        ASSERT_TRUE(events[i].at("index").is_number_integer()) << events[i].dump();
        if (events[i].at("event") == "result") {
            results.insert(events[i].at("serial").get<std::string>());
        }
    }
    // A multiset keeps repeats, so a worker whose result came through twice would raise the count,
    // where a set would hide it.
    EXPECT_EQ(results.size(), 4U);
    const auto report = by_serial(report_of());
    ASSERT_EQ(report.size(), 4U);
    const std::map<std::string, std::pair<const char *, int>> expected{
        {serial_of(0), {"ok", 0}},
        {serial_of(1), {"failed", 1}},
        {serial_of(2), {"failed", 4}},
        {serial_of(3), {"ok", 0}}};
    for (const auto &[serial, outcome] : expected) {
        EXPECT_EQ(report.at(serial).at("result"), outcome.first) << serial;
        EXPECT_EQ(report.at(serial).at("exit"), outcome.second) << serial;
    }
    EXPECT_EQ(report.at(serial_of(1)).at("blocks_written"), 4); // blocks 16 to 19
    EXPECT_EQ(flash_app(0, image.size()), image);
    EXPECT_EQ(flash_app(3, image.size()), image);
    // The wrongly stored block stays in the flash: the failure is reported, not repaired.
    EXPECT_NE(flash_app(2, image.size()), image);
}

INSTANTIATE_TEST_SUITE_P(Buses, Parallel, testing::Values("i2c", "spi"));

// The serials each run's results name, in the order they came.
std::set<std::string> result_serials(const std::string &out) {
    std::set<std::string> serials;
    for (const nlohmann::json &event : json_lines(out)) {
        // A result whose serial is not a string is passed over, while one without the key makes
        // at() throw. The set drops repeats, so callers compare which bridges ran and not how
        // often.
        if (event.at("event") == "result" && event.at("serial").is_string()) {
            serials.insert(event.at("serial").get<std::string>());
        }
    }
    return serials;
}

struct ListCase {
    const char *which;
    std::set<std::string> serials; // the bridges the command ran on
    bool summary;                  // whether it ran as a parallel run
};

// With three bridges, index 0 is SIM00001 and index 2 is SIM00003, so "SIM00002,2" names two
// different bridges. "1,SIM00002" names the same one both ways and falls back to a plain command.
TEST(DeviceList, MixesIndexesAndSerials) {
    const std::vector<ListCase> cases{
        {"0,SIM00003", {"SIM00001", "SIM00003"}, true},
        {"SIM00002,2", {"SIM00002", "SIM00003"}, true},
        {"all", {"SIM00001", "SIM00002", "SIM00003"}, true},
        {"1,SIM00002", {"SIM00002"}, false}, // one bridge named twice: a plain command
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.which);
        const ProgramRun run =
            run_program_with_args(bridges(3), {"--json", "--device", c.which, "info"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(result_serials(run.out), c.serials);
        const std::vector<nlohmann::json> events = json_lines(run.out);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().at("event"), "result");
        // A parallel run ends with an array of hubs. A plain command's result has the key as well,
        // but not as an array; at() would throw if it were missing.
        EXPECT_EQ(events.back().at("hubs").is_array(), c.summary);
    }
}

// A list that cannot be run is refused before any bridge is opened.
TEST(DeviceList, RefusedBeforeAnythingStarts) {
    struct Refusal {
        std::vector<std::string> args;
        int exit_code;
    };
    // Exit 3 is for a well-formed list with an item that matches no bridge: an unknown serial, or
    // index 7 where only 0 to 2 exist. Exit 2 is for a list that is itself malformed, here by an
    // empty item.
    const std::vector<Refusal> cases{
        {{"--device", "0,NOSUCH", "write", "fw.bin"}, 3},
        {{"--device", "SIM00001,7", "info"}, 3},
        {{"--device", "0,,1", "info"}, 2},
    };
    // The image exists, so the write case cannot be refused for want of its file.
    write_file("fw.bin", pattern(4 * block));
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.args[1]);
        const ProgramRun run = run_program_with_args(bridges(3) + "trace = trace-%d.txt\n", c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        // args[1] is the list as typed, and the message has to repeat it.
        EXPECT_NE(run.err.find(c.args[1]), std::string::npos) << run.err;
        for (int i = 0; i < 3; ++i) {
            // A trace file that was never made reads as empty text and passes, as it should when
            // nothing was started.
            std::ifstream trace(scratch_dir() / ("trace-" + std::to_string(i) + ".txt"));
            const std::string text((std::istreambuf_iterator<char>(trace)),
                                   std::istreambuf_iterator<char>());
            EXPECT_EQ(text.find("QELVORTAN_Open"), std::string::npos) << "bridge " << i;
            // The refusal must not even create a flash file. The check relies on a scratch folder
            // that holds no hub files from before.
            EXPECT_FALSE(
                std::filesystem::exists(scratch_dir() / ("hub-" + std::to_string(i) + ".bin")));
        }
    }
}

// What a worker says on its standard error reaches the terminal through the
// filter every shown text goes through: a file name holding escape
// sequences (a terminal's title, a colour) shows them as '?'.
TEST(Workers, WhatTheySayIsShownAsText) {
    const std::string name = "f%d\x1b]0;pwned\x07\x1b[31m.bin";
    for (int i = 0; i < 2; ++i) {
        write_text(scratch_dir() / ("f" + std::to_string(i) + "\x1b]0;pwned\x07\x1b[31m.bin"), "x");
    }
    const ProgramRun run =
        run_program_with_args(bridges(2) + "flash = " + name + "\n", {"--device", "all", "info"});
    EXPECT_EQ(run.exit_code, 6) << run.err;
    EXPECT_NE(run.err.find("pwned"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\x07'), std::string::npos) << run.err;
}

// A clash of one bridge's own file with the report or the trace refuses the
// whole run before anything starts: no hub is touched, no file made.
TEST(Workers, AClashOfOneBridgesFileRefusesTheRun) {
    const ProgramRun run = run_program_with_args(
        bridges(3), {"--device", "all", "read", "app1", "out.bin", "--report", "out-SIM00002.bin"});
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find("#1 SIM00002"), std::string::npos) << run.err;
    for (const char *file : {"out-SIM00001.bin", "out-SIM00002.bin", "out-SIM00003.bin"}) {
        EXPECT_FALSE(std::filesystem::exists(scratch_dir() / file)) << file;
    }
}

// Two runs append to one report, a parallel one and a single command, and
// what was in it stays.
TEST(Report, TwoRunsAppendToIt) {
    write_file("fw.bin", pattern(8 * block));
    {
        // The inner scope closes the stream, so the line is in the file before the first run
        // appends to it.
        std::ofstream report(scratch_dir() / "report.jsonl");
        report << "{\"kept\":true}\n";
    }
    const ProgramRun first = run_program_with_args(
        bridges(3), {"--device", "all", "--report", "report.jsonl", "verify", "fw.bin"});
    EXPECT_EQ(first.exit_code, 6); // erased flash differs from the image
    const ProgramRun second = run_program_with_args(
        bridges(3), {"--device", "SIM00002", "--report", "report.jsonl", "write", "fw.bin"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    const std::vector<nlohmann::json> lines = report_of();
    // One line kept, three from verifying on three bridges, one from the single write.
    ASSERT_EQ(lines.size(), 5U);
    EXPECT_EQ(lines[0], nlohmann::json::parse("{\"kept\":true}"));
    std::set<std::string> first_serials;
    // The three workers finish in no fixed order, so their serials are collected in a set and only
    // the write's line is checked by position.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(lines[i].at("command"), "verify");
        EXPECT_EQ(lines[i].at("result"), "failed");
        EXPECT_EQ(lines[i].at("exit"), 4);
        first_serials.insert(lines[i].at("serial").get<std::string>());
    }
    EXPECT_EQ(first_serials.size(), 3U);
    const nlohmann::json &last = lines[4];
    EXPECT_EQ(last.at("serial"), "SIM00002");
    EXPECT_EQ(last.at("result"), "ok");
    EXPECT_EQ(last.at("loader_version"), "010002000000");
    // SHA-256 is 32 bytes, written as 64 hex digits.
    EXPECT_EQ(last.at("sha256").get<std::string>().size(), 64U);
    const std::string time = last.at("time").get<std::string>();
    ASSERT_EQ(time.size(), 20U) << time; // 2026-12-22T10:15:00Z
    EXPECT_EQ(time[10], 'T');
    EXPECT_EQ(time.back(), 'Z');
    const std::vector<std::string> keys{"time",           "serial",          "product", "whoami",
                                        "loader_version", "command",         "image",   "sha256",
                                        "blocks_written", "blocks_verified", "retries", "result",
                                        "exit",           "seconds",         "message"};
    for (const std::string &key : keys) {
        // Only the presence of a key is checked, so a null value passes: a field with nothing to
        // say must still be there.
        EXPECT_TRUE(last.contains(key)) << key;
    }
}

TEST(Lock, ASecondCommandOnAHeldBridgeStopsAtOnce) {
    const HeldLock held("SIM00002", 1, bridges(3));
    ASSERT_TRUE(held.taken()) << held.said();
    const std::string pid = std::to_string(held.pid());
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun single = run_program_with_args(bridges(3), {"--device", "SIM00002", "info"});
    EXPECT_EQ(single.exit_code, 3);
    EXPECT_NE(single.err.find("process " + pid), std::string::npos) << single.err;
    // Neither waited for the lock (the holder never lets go during the test).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

    const ProgramRun several =
        run_program_with_args(bridges(3), {"--device", "all", "--json", "info"});
    EXPECT_EQ(several.exit_code, 6);
    const nlohmann::json result = last_event(several.out);
    ASSERT_EQ(result.at("hubs").size(), 3U);
    EXPECT_EQ(result.at("succeeded"), 2);
    const nlohmann::json &held_row = result.at("hubs")[1];
    EXPECT_EQ(held_row.at("serial"), "SIM00002");
    EXPECT_EQ(held_row.at("ok"), false);
    EXPECT_EQ(held_row.at("exit"), 3);
    EXPECT_NE(held_row.at("message").get<std::string>().find("process " + pid), std::string::npos);
    // Other bridges are not held.
    EXPECT_EQ(run_program_with_args(bridges(3), {"--device", "SIM00001", "info"}).exit_code, 0);
}

// A running shfw holds its bridge; killed with SIGKILL it leaves nothing
// that holds the next run back.
TEST(Lock, ARunningShfwHoldsItAndAKilledOneDoesNot) {
    write_file("fw.bin", pattern(60 * block));
    const std::string slow = bridges(1, "bus_timing = yes\nrequest_us = 20000\n");
    const Started writer =
        start_program_with_args(slow, {"--json", "write", "fw.bin"}, {}, {}, "writer");
    // Wait until it is writing: its lock is taken before the bridge opens.
    bool writing = false;
    for (int i = 0; i < 2000 && !writing; ++i) {
        std::ifstream out(writer.out);
        const std::string text((std::istreambuf_iterator<char>(out)),
                               std::istreambuf_iterator<char>());
        writing = text.find("\"progress\"") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(writing);
    const ProgramRun second = run_program_with_args(bridges(1), {"info"});
    EXPECT_EQ(second.exit_code, 3);
    EXPECT_NE(second.err.find("process " + std::to_string(writer.pid)), std::string::npos)
        << second.err;

    kill(writer.pid, SIGKILL);
    const ProgramRun killed = finish_program(writer, 30);
    EXPECT_EQ(killed.exit_code, -1);
    const ProgramRun next = run_program_with_args(bridges(1), {"info"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
}

// Waits until a started write shows its progress: it holds its bridge.
bool writing(const Started &writer) {
    for (int i = 0; i < 2000; ++i) {
        if (read_text(writer.out).find("\"progress\"") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Two users on one bridge, each in the other's place: the second is refused,
// named the first's process, whatever its environment says, and once the
// first is killed outright the bridge is the second's.
TEST(Lock, OneUserAtATimeAcrossUsers) {
    if (const std::string why = other_user_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    write_file("fw.bin", pattern(60 * block));
    // Flash in memory: a flash file would be the first user's alone. The
    // scenario's file, the same for both, is the bridge's identity.
    const std::string slow = "bus_timing = yes\nrequest_us = 20000\n";
    const std::string plain = "dravex = 1\n";
    for (const bool first_is_other : {false, true}) {
        SCOPED_TRACE(first_is_other ? "the other user first" : "this user first");
        const std::string tag = first_is_other ? "other" : "this";
        const Started writer = start_program_as(first_is_other, slow, {"--json", "write", "fw.bin"},
                                                {}, {}, tag + "-writer");
        ASSERT_TRUE(writing(writer)) << read_text(writer.err);
        // A runtime folder of its own, as another login or service would have.
        const Started second =
            start_program_as(!first_is_other, plain, {"info"}, {}, "XDG_RUNTIME_DIR=/nonexistent");
        const ProgramRun refused = finish_program(second);
        EXPECT_EQ(refused.exit_code, 3) << refused.err;
        EXPECT_NE(refused.err.find("in use by another shfw (process " + std::to_string(writer.pid) +
                                   ", lock @shfw/bridge-SIM00001/"),
                  std::string::npos)
            << refused.err;
        const ProgramRun menu = finish_program(
            start_program_as(!first_is_other, plain, {}, "0\nq\n", {}, tag + "-menu"));
        EXPECT_EQ(menu.exit_code, 1);
        EXPECT_NE(menu.out.find("The bridge is in use by another shfw (process " +
                                std::to_string(writer.pid) + ")\n"),
                  std::string::npos)
            << menu.out;
        EXPECT_EQ(kill_program(writer).exit_code, -1);
        const ProgramRun next = finish_program(start_program_as(!first_is_other, plain, {"info"}));
        EXPECT_EQ(next.exit_code, 0) << next.err;
    }
}

// The menu finds the bridge held: the open fails as the menu reports it.
TEST(Lock, TheMenuCountsAHeldBridgeAsOneThatCannotBeOpened) {
    const HeldLock held("SIM00001", 0, bridges(1));
    ASSERT_TRUE(held.taken()) << held.said();
    const ProgramRun menu = run_program_with_args(bridges(1), {});
    EXPECT_EQ(menu.exit_code, 1);
    EXPECT_EQ(menu.out, "Total Dravex devices: 1\n"
                        "Using device #0 Qelvortan VORTAN Dravex (simulated) SIM00001\n"
                        "The bridge is in use by another shfw (process " +
                            std::to_string(held.pid()) +
                            ")\n"
                            "Could not open HID device (check access rights)\n");
    EXPECT_EQ(menu.err, "");
}

} // namespace
