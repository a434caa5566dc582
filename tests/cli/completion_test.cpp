// The completion scripts as the shells take them: bash loads its script
// and completes command lines with it; zsh and fish parse theirs, and fish
// completes with its own too.
#include "tests/cli/cli_support.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace shfw_cli_test;
using shfw_test::scratch_dir;
using shfw_test::write_text;

namespace {

std::string script(const std::string &shell) {
    const ProgramRun run = shfw({"completion", shell});
    EXPECT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_EQ(run.err, "");
    const std::filesystem::path path = scratch_dir() / ("completion." + shell);
    write_text(path, run.out);
    return path.string();
}

bool have(const std::string &program) {
    return shfw_test::run_shell("command -v " + program + " >/dev/null").status == 0;
}

// The words bash offers for a command line that ends with `cur` (empty:
// after a blank).
std::string bash_offers(const std::string &file, const std::string &words) {
    const shfw_test::ShellRun run =
        shfw_test::run_shell("cd '" + scratch_dir().string() + "' && bash -c 'source " + file +
                             " && COMP_WORDS=(" + words +
                             ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && { _shfw; true; } && "
                             "echo \"${COMPREPLY[*]}\"'");
    EXPECT_EQ(run.status, 0) << words;
    return run.out;
}

TEST(Completion, BashLoadsItsScriptAndCompletesFromTheTables) {
    const std::string file = script("bash");
    const shfw_test::ShellRun loaded =
        shfw_test::run_shell("bash -c 'source " + file + " && complete -p shfw'");
    EXPECT_EQ(loaded.status, 0);
    EXPECT_EQ(loaded.out, "complete -o filenames -F _shfw shfw\n");
    write_text(scratch_dir() / "fw.hex", "");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"shfw wr", "write\n"},
        {"shfw st", "station\n"}, // not the station's worker
        {"shfw station --un", "--units\n"},
        {"shfw co", "config completion\n"},
        {"shfw --bus \"\"", "i2c spi\n"},
        {"shfw --bus = s", "spi\n"},
        {"shfw -b spi read \"\"", "app1 app2 all\n"},
        {"shfw read app1 fw.h", "fw.hex\n"},
        {"shfw erase \"\"", "page sector app1 app2 all\n"},
        {"shfw dump \"\"", "page block\n"},
        {"shfw write --dr", "--dry-run\n"},
        {"shfw read --no", "\n"}, // --no-verify belongs to write
        {"shfw --retries 3 write fw", "fw.hex\n"},
        {"shfw write fw.hex --format \"\"", "bin hex srec elf\n"},
        {"shfw help ve", "verify\n"},
        {"shfw completion \"\"", "bash zsh fish\n"},
        {"shfw --tr", "--trace\n"},
    };
    for (const auto &[words, offered] : cases) {
        EXPECT_EQ(bash_offers(file, words), offered) << words;
    }
}

TEST(Completion, ZshAndFishParseTheirScripts) {
    if (!have("zsh") || !have("fish")) {
        GTEST_SKIP() << "zsh or fish is not installed (tools/packages.txt lists both)";
    }
    const std::string zsh = script("zsh");
    EXPECT_EQ(shfw_test::run_shell("zsh -n " + zsh + " 2>&1").out, "");
    const std::string fish = script("fish");
    const shfw_test::ShellRun parsed = shfw_test::run_shell("fish --no-execute " + fish + " 2>&1");
    EXPECT_EQ(parsed.status, 0) << parsed.out;
    const shfw_test::ShellRun offered =
        shfw_test::run_shell("fish -c 'source " + fish +
                             "; complete -C \"shfw --bus \"; complete -C \"shfw wri\"' 2>&1");
    EXPECT_EQ(offered.out, "i2c\tthe bus the hub is wired to\nspi\tthe bus the hub is wired to\n"
                           "write\tupdate the application from the image, then verify it\n");
}

} // namespace
