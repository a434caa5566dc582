// The progress line as a terminal receives it: the program runs on a
// pseudo-terminal (script(1)), whose bytes are read back. The line is drawn
// on standard error only there, erased before the next text, and never with
// -q or --json.
#include "tests/cli/cli_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

using namespace shfw_cli_test;
using shfw_test::pattern;
using shfw_test::scratch_dir;
using shfw_test::write_file;

namespace {

// What a terminal receives from `shfw ARGS` (standard output and standard
// error both), the program run in the scratch folder with a scenario, NO_COLOR
// unset unless `environment` (NAME=value words) sets it, ending with `status`
// as the shell's wait status gives it.
std::string on_terminal(const std::string &args, const std::string &scenario = "# default\n",
                        const std::string &environment = {}, int status = 0) {
    const std::filesystem::path dir = scratch_dir();
    std::ofstream(dir / "scenario.txt") << scenario;
    // The configuration and state folders are the test's own (the scenario
    // file gives the bridge a lock of its own).
    const std::string command = "cd '" + dir.string() + "' && env -u NO_COLOR XDG_CONFIG_HOME='" +
                                dir.string() + "' XDG_STATE_HOME='" + dir.string() +
                                "' VORTAN_SIM=scenario.txt " + environment + " script -qec '" +
                                shfw_test::program_under_test() + " " + args + "' /dev/null 2>&1";
    const shfw_test::ShellRun run = shfw_test::run_shell(command);
    EXPECT_EQ(run.status, status) << command << "\n" << shfw_test::escaped(run.out);
    return run.out;
}

TEST(Terminal, TheProgressLineIsDrawnAndErasedOnlyWhereItBelongs) {
    write_file("fw.bin", pattern(4 * 512, 8));

    // Each block's write takes long enough for the line to be drawn again.
    const std::string shown = on_terminal("--bus spi write fw.bin", "program_us = 150000\n");
    // The terminal turns \n into \r\n; the line is redrawn after \r and
    // cleared to the end of the row.
    EXPECT_NE(shown.find("\rwrite: block 16, 1 of 4 (25%)\x1b[K"), std::string::npos)
        << shfw_test::escaped(shown);
    // Once blocks are done, the rate and the time left; the last block's
    // line has the rate alone.
    static const std::regex middle(
        R"re(\rwrite: block 1[78], [23] of 4 \([57]\d%\), [0-9.]+ [kM]?B/s, \d+ s left\x1b\[K)re");
    EXPECT_TRUE(std::regex_search(shown, middle)) << shfw_test::escaped(shown);
    static const std::regex last(
        R"re(\rverify: block 19, 4 of 4 \(100%\), [0-9.]+ [kM]?B/s\x1b\[K)re");
    EXPECT_TRUE(std::regex_search(shown, last)) << shfw_test::escaped(shown);
    // The final line ends with the time and the rate of the image's bytes,
    // in green.
    static const std::regex final_line(
        R"re(\x1b\[32mwrote and verified 4 blocks of fw.bin: the flash holds the image \([0-9]+\.[0-9]{2} s, [0-9.]+ [kM]?B/s\)\x1b\[0m\r\n)re");
    EXPECT_TRUE(std::regex_search(shown, final_line)) << shfw_test::escaped(shown);
    EXPECT_NE(shown.find("\x1b[K\r\x1b[KWrote 4 blocks.\r\n"), std::string::npos)
        << "erased before the next line: " << shfw_test::escaped(shown);

    for (const char *args : {"-q --bus spi write fw.bin", "--json write fw.bin"}) {
        const std::string quiet = on_terminal(args);
        // No progress line (-q leaves the final line's colour; JSON has none).
        const bool json = std::string(args).rfind("--json", 0) == 0;
        EXPECT_EQ(quiet.find(json ? "\x1b" : "\x1b[K"), std::string::npos)
            << args << shfw_test::escaped(quiet);
        EXPECT_TRUE(quiet.find("\"event\":\"result\"") != std::string::npos ||
                    quiet.find("wrote and verified 4 blocks") != std::string::npos)
            << args << shfw_test::escaped(quiet);
    }
}

// Success green and failure red, on a terminal only, never with NO_COLOR:
// the final line of a command, and the summary of a run on several bridges.
TEST(Terminal, SuccessAndFailureInColourOnlyOnATerminal) {
    write_file("fw.bin", pattern(512, 3));
    const std::string failed = on_terminal("--retries 0 info", "hub_bus = spi\n", {}, 1 << 8);
    EXPECT_NE(failed.find("\x1b[31mshfw: "), std::string::npos) << shfw_test::escaped(failed);

    const std::string several =
        on_terminal("-q --device all write fw.bin", "dravex = 3\nrefuse@1 = 16 3\n", {}, 6 << 8);
    for (const char *row :
         {"\x1b[32m#0 SIM00001", "\x1b[31m#1 SIM00002", "\x1b[32m#2 SIM00003",
          "\x1b[31m#1 SIM00002 failed (exit status 1)", "\x1b[31m2 of 3 hubs succeeded\x1b[0m"}) {
        EXPECT_NE(several.find(row), std::string::npos) << row << "\n"
                                                        << shfw_test::escaped(several);
    }

    for (const std::string &quiet :
         {on_terminal("-q --device all write fw.bin", "dravex = 2\n", "NO_COLOR=1"),
          on_terminal("-q write fw.bin", "# default\n", "NO_COLOR=yes"),
          on_terminal("--retries 0 info", "hub_bus = spi\n", "NO_COLOR=1", 1 << 8)}) {
        EXPECT_EQ(quiet.find('\x1b'), std::string::npos) << shfw_test::escaped(quiet);
    }
    // Without a terminal, none.
    for (const ProgramRun &run :
         {shfw({"--device", "all", "write", "fw.bin"}, "dravex = 2\nrefuse@1 = 16 3\n"),
          shfw({"--retries", "0", "info"}, "hub_bus = spi\n")}) {
        EXPECT_NE(run.exit_code, 0);
        EXPECT_EQ((run.out + run.err).find('\x1b'), std::string::npos) << describe(run);
    }
}

} // namespace
