// What one command says is true and safe to show: the read-back's target is
// only ever a regular file made whole beside it (or standard output), a
// device's texts reach the terminal without their control characters, and
// with --json every run ends with one result line of one shape.
#include "tests/cli/cli_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace shfw_cli_test;
using shfw_test::read_file;
using shfw_test::scratch_dir;
using shfw_test::write_file;

namespace {

constexpr std::size_t app1_begin = 0x2000;
constexpr std::size_t area_size = 56 * 512;

std::vector<std::uint8_t> app1(const std::vector<std::uint8_t> &flash_bytes) {
    return {flash_bytes.begin() + app1_begin, flash_bytes.begin() + app1_begin + area_size};
}

bool opened_a_bridge(const std::string &trace = "trace.txt") {
    std::ifstream file(scratch_dir() / trace);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    return text.find("QELVORTAN_Open") != std::string::npos;
}

// The read-back replaces only a regular file, through a link to one, or
// writes standard output; anything else is refused before the bridge opens.
TEST(ReadTarget, OnlyARegularFileOrStandardOutput) {
    write_file("flash.bin", shfw_test::pattern(0x10000, 5));
    const std::string scenario = flash_scenario + "trace = trace.txt\n";
    const std::vector<std::uint8_t> want = app1(flash());

    write_file("real.bin", {'o', 'l', 'd'});
    std::filesystem::create_symlink("real.bin", scratch_dir() / "link.bin");
    const ProgramRun linked = shfw({"read", "app1", "link.bin"}, scenario);
    ASSERT_EQ(linked.exit_code, 0) << describe(linked);
    EXPECT_TRUE(std::filesystem::is_symlink(scratch_dir() / "link.bin"));
    EXPECT_EQ(read_file(scratch_dir() / "real.bin"), want);

    const ProgramRun out = shfw({"read", "app1", "-"}, scenario);
    ASSERT_EQ(out.exit_code, 0) << describe(out);
    EXPECT_EQ(std::vector<std::uint8_t>(out.out.begin(), out.out.end()), want);
    EXPECT_EQ(shfw({"read", "app1", "-", "--json"}, scenario).exit_code, 2);
    // Several hubs cannot share standard output, and `-` is no file name.
    const ProgramRun several = shfw({"--device", "all", "read", "app1", "-"}, "dravex = 2\n");
    EXPECT_EQ(several.exit_code, 2) << describe(several);
    for (const auto &entry : std::filesystem::directory_iterator(scratch_dir())) {
        EXPECT_NE(entry.path().filename().string().front(), '-') << entry.path();
    }

    std::filesystem::create_directory(scratch_dir() / "folder");
    ASSERT_EQ(mkfifo((scratch_dir() / "fifo").c_str(), 0600), 0);
    for (const char *target : {"folder", "fifo", "/dev/null"}) {
        std::filesystem::remove(scratch_dir() / "trace.txt");
        const ProgramRun refused = shfw({"read", "app1", target}, scenario);
        EXPECT_EQ(refused.exit_code, 5) << target << describe(refused);
        EXPECT_NE(refused.err.find(target), std::string::npos) << refused.err;
        EXPECT_FALSE(opened_a_bridge()) << target;
    }
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

// A trace or a report that would overwrite the image or the read's file, mix
// into standard output or into each other is refused before anything is
// opened, and the files stay as they were.
// A read's record holds the SHA-256 of the file it wrote, in each of the
// file's formats, as the report's reference says.
TEST(ReadTarget, ItsRecordHoldsTheDigestOfTheFileWritten) {
    for (const char *name : {"back.bin", "back.hex", "back.srec"}) {
        SCOPED_TRACE(name);
        const ProgramRun run =
            shfw({"--json", "--report", "r.jsonl", "read", "app1", name}, flash_scenario);
        ASSERT_EQ(run.exit_code, 0) << describe(run);
        const std::string digest =
            shfw_test::run_shell("sha256sum " + (scratch_dir() / name).string()).out.substr(0, 64);
        EXPECT_EQ(last_event(run.out).at("sha256"), digest);
        std::ifstream report(scratch_dir() / "r.jsonl");
        std::string line;
        std::string last;
        while (std::getline(report, line)) {
            last = line;
        }
        EXPECT_EQ(nlohmann::json::parse(last).at("sha256"), digest);
    }
}

TEST(OutputFiles, NeverTheImageTheTargetOrStandardOutput) {
    const std::vector<std::uint8_t> image = shfw_test::pattern(1500, 3);
    const std::vector<std::vector<std::string>> cases{
        {"write", "fw.bin", "--trace", "fw.bin"},
        {"write", "fw.bin", "--report", "./fw.bin"},
        {"verify", "fw.bin", "--trace", "link.bin"},
        {"read", "app1", "old.bin", "--trace", "old.bin"},
        {"info", "--trace", "both.txt", "--report", "both.txt"},
        {"info", "--trace", "/dev/stdout"},
        {"--json", "info", "--report", "/dev/stdout"},
    };
    for (const std::vector<std::string> &args : cases) {
        write_file("fw.bin", image);
        write_file("old.bin", {'o', 'l', 'd'});
        std::filesystem::remove(scratch_dir() / "link.bin");
        std::filesystem::create_symlink("fw.bin", scratch_dir() / "link.bin");
        const ProgramRun run = shfw(args, flash_scenario);
        EXPECT_EQ(run.exit_code, 2) << args.back() << describe(run);
        EXPECT_EQ(read_file(scratch_dir() / "fw.bin"), image) << args.back();
        EXPECT_EQ(read_file(scratch_dir() / "old.bin"), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
        EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "both.txt"));
        if (args.front() == "--json") {
            EXPECT_EQ(last_event(run.out).at("exit"), 2) << run.out;
        }
    }
}

// Standard output on a full disk: the lines are lost, the result among
// them, so a success is not status 0 and standard error says why.
TEST(OutputFiles, AFullStandardOutputIsNoSuccess) {
    shfw_test::write_text(scratch_dir() / "two.txt", "dravex = 2\n");
    for (const std::string args : {"--json info", "--device all info", "help write"}) {
        const shfw_test::ShellRun run = shfw_test::run_shell(
            "cd '" + scratch_dir().string() + "' && VORTAN_SIM=two.txt " +
            shfw_test::program_under_test() + " " + args + " 2>&1 >/dev/full; echo \" $?\"");
        EXPECT_NE(run.out.find("standard output could not be written"), std::string::npos)
            << args << ": " << run.out;
        EXPECT_NE(run.out.find(" 5\n"), std::string::npos) << args << ": " << run.out;
    }
}

// A second read into the same name while the first holds the bridge is
// refused and touches nothing of the first's: the first's file comes out
// whole.
TEST(ReadTarget, ASecondReadOfTheSameNameLeavesTheFirstAlone) {
    write_file("flash.bin", shfw_test::pattern(0x10000, 6));
    const std::string scenario = flash_scenario + "bus_timing = yes\nrequest_us = 3000\n";
    const shfw_test::Started first = shfw_test::start_program_with_args(
        scenario, {"--json", "read", "app1", "out.bin"}, {}, {}, "first");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::ifstream seen(first.out);
        const std::string text((std::istreambuf_iterator<char>(seen)),
                               std::istreambuf_iterator<char>());
        if (text.find("\"phase\":\"read\"") != std::string::npos ||
            std::chrono::steady_clock::now() > deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const ProgramRun second = shfw({"read", "app1", "out.bin"}, scenario);
    EXPECT_EQ(second.exit_code, 3) << describe(second);
    const ProgramRun done = shfw_test::finish_program(first);
    EXPECT_EQ(done.exit_code, 0) << describe(done);
    EXPECT_EQ(read_file(scratch_dir() / "out.bin"), app1(flash()));
    for (const auto &entry : std::filesystem::directory_iterator(scratch_dir())) {
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos)
            << entry.path();
    }
}

// Control characters in a device's texts (an escape sequence, a bell, a
// right-to-left mark) are shown as '?' in every text line; JSON keeps them, escaped.
TEST(DeviceTexts, NeverReachTheTerminalRaw) {
    const std::string scenario = "manufacturer = Evil\x1b[2J\nproduct = P\x07\xC2\x9B"
                                 "1m\xE2\x80\xAE\nserial = S\x1b]0;x\x07"
                                 "9\n";
    const auto raw = [](const std::string &text) {
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && c != '\n') || byte == 0x7F) {
                return true;
            }
        }
        // C1's CSI, and the mark that shows what follows right to left.
        return text.find("\xC2\x9B") != std::string::npos ||
               text.find("\xE2\x80\xAE") != std::string::npos;
    };
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"list"}, std::vector<std::string>{"info"},
          std::vector<std::string>{"--device", "NOSUCH", "info"},
          std::vector<std::string>{"--bus", "spi", "--retries", "0", "info"}}) {
        const ProgramRun run = shfw(args, scenario + (args[0] == "--bus" ? "irq = never\n" : ""));
        EXPECT_FALSE(raw(run.out)) << run.out;
        EXPECT_FALSE(raw(run.err)) << run.err;
        EXPECT_NE((run.out + run.err).find("S?]0;x?9"), std::string::npos) << describe(run);
    }
    const ProgramRun json = shfw({"list", "--json"}, scenario);
    EXPECT_EQ(json_lines(json.out).at(0).at("serial"), "S\x1b]0;x\x07"
                                                       "9");
    // A refusal quoting what it was given shows it the same way.
    shfw_test::write_text(scratch_dir() / "evil.toml", "bus = \"\\u001b[2J\"\n");
    const std::vector<std::pair<std::vector<std::string>, std::string>> refusals{
        {{"\x1b[2Jwrite"}, "?[2Jwrite"},
        {{"--bus", "\x1b]0;x\x07", "info"}, "?]0;x?"},
        {{"--config", "evil.toml", "info"}, "?[2J"}};
    for (const auto &[args, quoted] : refusals) {
        const ProgramRun refused = shfw(args, scenario);
        EXPECT_EQ(refused.exit_code, 2) << describe(refused);
        EXPECT_FALSE(raw(refused.err)) << refused.err;
        EXPECT_NE(refused.err.find(quoted), std::string::npos) << refused.err;
    }
}

// The last line of every --json run fits the documented schema, whatever
// went wrong and however many bridges ran, and no other line is a result of
// the run itself.
TEST(Json, EveryRunEndsWithOneResultOfOneShape) {
    write_file("fw.bin", shfw_test::pattern(1500, 2));
    std::filesystem::create_directory(scratch_dir() / "folder");
    struct Case {
        std::vector<std::string> args;
        std::string scenario;
        int exit_code;
    };
    const std::string two = "dravex = 2\nflash = hub-%d.bin\n";
    std::vector<Case> cases{
        {{"list"}, "", 0},
        {{"write", "fw.bin"}, flash_scenario, 0},
        {{"write", "fw.bin"}, flash_scenario + "refuse = 17 5\n", 1},
        {{"write", "--dry-run", "fw.bin"}, "", 0},
        {{"verify", "missing.bin"}, "", 5},
        {{"dump", "block", "999"}, "", 2},
        {{"frobnicate"}, "", 2},
        // A flag with a value, an option without one: refused, still JSON.
        {{"write", "fw.bin", "--erase=false"}, flash_scenario, 2},
        {{"--json=x", "info"}, "", 2},
        {{"--bus", "info"}, "", 2},
        {{"--device", "all", "write", "fw.bin"}, two, 0},
        {{"--device", "all", "write", "fw.bin"}, two + "refuse@1 = 16 5\n", 6},
        {{"--device", "0,NOSUCH", "write", "fw.bin"}, two, 3},
        {{"--device", "all", "erase", "page", "200"}, two, 0},
        {{"--report", "folder", "info"}, "", 5},
        {{"--report", "folder", "--device", "all", "info"}, two, 5},
        {{"config"}, "", 0},
        {{"help", "wrtie"}, "", 2},
        {{"completion", "tcsh"}, "", 2},
    };
    if (std::getenv("SHFW_WIRING") == nullptr) {
        // No bridge at all (the Linux bridge's wiring always has one).
        cases.push_back({{"info"}, "dravex = 0\n", 3});
    }
    std::vector<std::string> files;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> args = cases[i].args;
        args.emplace_back("--json");
        const ProgramRun run = shfw(args, cases[i].scenario);
        std::string label;
        for (const std::string &arg : args) {
            label += arg + " ";
        }
        EXPECT_EQ(run.exit_code, cases[i].exit_code) << label << describe(run);
        const std::vector<nlohmann::json> lines = json_lines(run.out);
        ASSERT_FALSE(lines.empty()) << label;
        const nlohmann::json &last = lines.back();
        EXPECT_EQ(last.at("exit"), run.exit_code) << label;
        // Results of workers pass through; the run's own is the last, and
        // the only one that names no bridge or carries the hubs.
        for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
            if (lines[k].at("event") == "result") {
                EXPECT_TRUE(lines[k].at("index").is_number_integer()) << label;
                EXPECT_TRUE(lines[k].at("hubs").is_null()) << label;
            }
        }
        const std::string name = "result-" + std::to_string(i) + ".json";
        std::ofstream(scratch_dir() / name) << last.dump();
        files.push_back((scratch_dir() / name).string());
    }
    std::string command = "/usr/bin/python3 " + std::string(SHFW_SOURCE_DIR) +
                          "/tests/support/check_schema.py " + SHFW_SOURCE_DIR +
                          "/docs/result.schema.json";
    for (const std::string &file : files) {
        command += " " + file;
    }
    command += " > " + (scratch_dir() / "schema.txt").string() + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream said(scratch_dir() / "schema.txt");
    const std::string why((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << why;
}

} // namespace
