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
// error both), the program run in the scratch folder with a default scenario.
std::string on_terminal(const std::string &args, const std::string &scenario = "# default\n") {
    const std::filesystem::path dir = scratch_dir();
    std::ofstream(dir / "scenario.txt") << scenario;
    const std::string command = "cd '" + dir.string() +
                                "' && VORTAN_SIM=scenario.txt script -qec '" +
                                shfw_test::program_under_test() + " " + args + "' /dev/null 2>&1";
    const shfw_test::ShellRun run = shfw_test::run_shell(command);
    EXPECT_EQ(run.status, 0) << command << "\n" << shfw_test::escaped(run.out);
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
    // The final line ends with the time and the rate of the image's bytes.
    static const std::regex final_line(
        R"re(wrote and verified 4 blocks of fw.bin: the flash holds the image \([0-9]+\.[0-9]{2} s, [0-9.]+ [kM]?B/s\)\r\n)re");
    EXPECT_TRUE(std::regex_search(shown, final_line)) << shfw_test::escaped(shown);
    EXPECT_NE(shown.find("\x1b[K\r\x1b[KWrote 4 blocks.\r\n"), std::string::npos)
        << "erased before the next line: " << shfw_test::escaped(shown);

    for (const char *args : {"-q --bus spi write fw.bin", "--json write fw.bin"}) {
        const std::string quiet = on_terminal(args);
        EXPECT_EQ(quiet.find('\x1b'), std::string::npos) << args << shfw_test::escaped(quiet);
        EXPECT_TRUE(quiet.find("\"event\":\"result\"") != std::string::npos ||
                    quiet.find("wrote and verified 4 blocks") != std::string::npos)
            << args << shfw_test::escaped(quiet);
    }
}

} // namespace
