// What -v, -vv and --trace add: frames and replies, then bridge calls, on
// standard error; every bridge call into the trace file, whatever bridge
// library is loaded. None of it changes standard output or the JSON stream.
#include "tests/cli/cli_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

using namespace shfw_cli_test;
using shfw_test::pattern;
using shfw_test::read_text;
using shfw_test::scratch_dir;
using shfw_test::write_file;

namespace {

class Verbose : public ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Buses, Verbose, ::testing::ValuesIn(buses));

// Standard output with what differs from run to run (the seconds a command
// took, when it started and ended, its run, and the rate) taken out.
std::string steady(const std::string &out) {
    static const std::regex seconds(R"re("seconds":[0-9.e+-]+|"(started|ended|run)":"[^"]*")re");
    static const std::regex elapsed(R"re( \([0-9.]+ s, [0-9.]+ [kM]?B/s\)\n)re");
    return std::regex_replace(std::regex_replace(out, seconds, "\"seconds\":S"), elapsed, " (T)\n");
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST_P(Verbose, LeavesStandardOutputAndTheJsonStreamAsTheyWere) {
    write_file("fw.bin", pattern(1200, 4));
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"write", "fw.bin"},
          std::vector<std::string>{"--json", "write", "fw.bin"},
          std::vector<std::string>{"--json", "dump", "page", "128"}}) {
        std::vector<std::string> args{"--bus", GetParam()};
        args.insert(args.end(), command.begin(), command.end());
        const ProgramRun plain = shfw(args, flash_scenario);
        ASSERT_EQ(plain.exit_code, 0) << describe(plain);
        EXPECT_EQ(plain.err, "");
        for (const char *level : {"-v", "-vv"}) {
            std::vector<std::string> loud = args;
            loud.insert(loud.begin(), level);
            const ProgramRun run = shfw(loud, flash_scenario);
            ASSERT_EQ(run.exit_code, 0) << describe(run);
            EXPECT_EQ(steady(run.out), steady(plain.out)) << level << " " << command.back();
            const bool dump = command[1] == "dump";
            const std::string frame = dump ? "READ_PAGE 128" : "WRITE_BLOCK 16";
            EXPECT_NE(run.err.find("shfw: sent " + frame + " (attempt 1 of 3)\n"),
                      std::string::npos)
                << level << run.err;
            EXPECT_NE(run.err.find("shfw: reply to " + frame + ": ok, " +
                                   (dump ? "CRC 0x" : "result 0x00000000\n")),
                      std::string::npos)
                << level << run.err;
            const std::string call = GetParam() == "spi" ? "shfw: bridge SPI_Transfer(spi_port="
                                                         : "shfw: bridge I2C_FastXfer(i2c_port=";
            EXPECT_EQ(run.err.find(call) != std::string::npos, std::string(level) == "-vv")
                << level << run.err;
        }
    }
}

TEST_P(Verbose, ARetriedFrameShowsEachAttemptAndItsReply) {
    write_file("fw.bin", pattern(512, 6));
    const ProgramRun run =
        shfw({"-v", "--bus", GetParam(), "write", "fw.bin"}, flash_scenario + "fail = 3 -32\n");
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    static const std::regex retried(
        R"re(shfw: reply to ([A-Z_]+[ 0-9]*): retried, [^\n]*\(-32\)\nshfw: retry 1 of 2 [^\n]*\nshfw: sent \1 \(attempt 2 of 3\)\n)re");
    EXPECT_TRUE(std::regex_search(run.err, retried)) << run.err;
}

// Every line: the time since the start, the operation with its arguments,
// its result and the microseconds the library took.
TEST_P(Verbose, TheTraceHoldsEveryBridgeCall) {
    const std::vector<std::uint8_t> image = pattern(1024, 9);
    write_file("fw.bin", image);
    const ProgramRun run = shfw(
        {"--bus", GetParam(), "--trace", "calls.txt", "--json", "write", "fw.bin"}, flash_scenario);
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    const std::vector<std::string> lines = lines_of(read_text(scratch_dir() / "calls.txt"));
    ASSERT_GT(lines.size(), 10U);
    static const std::regex line(R"re([0-9]+\.[0-9]{6} [A-Za-z0-9_]+\(.*\) = .* [0-9]+ us)re");
    std::size_t frames = 0;
    const std::string transfer = GetParam() == "spi" ? "SPI_Transfer(" : "I2C_FastXfer(";
    for (const std::string &text : lines) {
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        // The write frames of blocks 16 and 17, their data as sent.
        for (const char *header : {"tx=a6001000", "tx=a6001100"}) {
            frames +=
                text.find(transfer) != std::string::npos && text.find(header) != std::string::npos
                    ? 1U
                    : 0U;
        }
    }
    EXPECT_EQ(frames, 2U);
    EXPECT_NE(lines.front().find("QELVORTAN_GetNumPorts(vendor_id=0x1209, product_id=0x0001)"),
              std::string::npos)
        << lines.front();
    EXPECT_NE(lines.back().find("QELVORTAN_Close(device=0x"), std::string::npos) << lines.back();
}

// The trace and the simulator's own record of the calls it was given name
// the same calls in the same order: no call passes the trace by.
TEST_P(Verbose, TheTraceMissesNoCallTheLibraryWasGiven) {
    write_file("fw.bin", pattern(700, 2));
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"write", "fw.bin"}, std::vector<std::string>{"irq", "sample"},
          std::vector<std::string>{"irq", "release"}, std::vector<std::string>{"list"}}) {
        std::filesystem::remove(scratch_dir() / "sim.txt");
        std::vector<std::string> args{"--bus", GetParam(), "--trace", "calls.txt"};
        args.insert(args.end(), command.begin(), command.end());
        const ProgramRun run = shfw(args, flash_scenario + "trace = sim.txt\n");
        ASSERT_EQ(run.exit_code, 0) << describe(run);
        // The operation of each line (ours after the time it was called at).
        const auto names = [](const std::string &text, bool stamped) {
            std::vector<std::string> found;
            for (std::string call : lines_of(text)) {
                call = stamped ? call.substr(call.find(' ') + 1) : call;
                found.push_back(call.substr(0, call.find('(')));
            }
            return found;
        };
        const std::vector<std::string> ours = names(read_text(scratch_dir() / "calls.txt"), true);
        EXPECT_FALSE(ours.empty());
        // The simulator writes a run of identical calls once, with " *N".
        std::string given;
        for (const std::string &one :
             shfw_test::expand_runs(lines_of(read_text(scratch_dir() / "sim.txt")))) {
            given += one + "\n";
        }
        EXPECT_EQ(ours, names(given, false)) << command[0];
    }
}

TEST(Trace, AFileThatCannotBeWrittenIsExitFiveBeforeAnyBridge) {
    std::filesystem::create_directories(scratch_dir() / "folder");
    for (const std::string name : {"folder", "no-such-folder/calls.txt"}) {
        const ProgramRun run = shfw({"--json", "--trace", name, "info"}, "trace = sim.txt\n");
        EXPECT_EQ(run.exit_code, 5) << describe(run);
        const auto lines = json_lines(run.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().at("exit"), 5);
        EXPECT_NE(lines.back().at("message").get<std::string>().find(name), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "sim.txt")) << "no bridge touched";
    }
}

} // namespace
