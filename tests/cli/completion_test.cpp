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
        {"shfw station --un", "--units --unit-data --unit-field\n"},
        {"shfw station --uni", "--units --unit-data --unit-field\n"},
        {"shfw station --unit-", "--unit-data --unit-field\n"},
        {"shfw write --un", "--unit-data --unit-field\n"}, // not the station's --units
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
        // bash splits --bus=spi, unit=SN1 and 0x2000:0x4000 at the '=' and ':'
        {"shfw --bus = spi wr", "write\n"},
        {"shfw --label unit = SN1 wri", "write\n"},
        {"shfw --device = 0 dump \"\"", "page block\n"},
        {"shfw --json = true read app1 fw.h", "fw.hex\n"},
        {"shfw read 0x2000 : 0x4000 fw.h", "fw.hex\n"},
        {"shfw --trace = fw.h", "fw.hex\n"},
        {"shfw --label unit = w", "\n"},     // a label's value, not a command
        {"shfw write -- --d", "\n"},         // after --, no option
        {"shfw config --for", "--format\n"}, // config takes every option
        {"shfw config --uni", "--units --unit-data --unit-field --unit-serial\n"},
    };
    for (const auto &[words, offered] : cases) {
        EXPECT_EQ(bash_offers(file, words), offered) << words;
    }
}

// Completes a command line in an interactive zsh under zpty, its fpath
// holding FOLDER/_shfw, and prints each word offered once, sorted (the words
// every compadd call was given that fit the line). The line and its Tab go
// alone, so that zsh sees no typeahead; a file written by the next command
// says the completion has ended.
const char *const zsh_driver = R"zsh(zmodload zsh/zpty
folder=$1
rm -f $folder/offered $folder/done
zpty z zsh -f -i
zpty -w z "PS1='> '; fpath=($folder \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z "compadd() { local -a m; builtin compadd -O m \"\$@\"; print -rl -- \$m >> $folder/offered; builtin compadd \"\$@\"; }"
zpty -w z "print > $folder/done"
for i in {1..100}; do [[ -e $folder/done ]] && break; sleep 0.1; done
rm -f $folder/done
zpty -w -n z "$2"$'\t'
for i in {1..100}; do [[ -e $folder/offered ]] && break; sleep 0.1; done
zpty -w z $'\x15'"print > $folder/done"
for i in {1..100}; do [[ -e $folder/done ]] && break; sleep 0.1; done
zpty -d z
[[ -e $folder/done ]] || { print "no answer"; exit 1; }
if [[ -e $folder/offered ]]; then print -rl -- ${(ou)${(f)"$(<$folder/offered)"}}; fi
)zsh";

std::string zsh_offers(const std::filesystem::path &folder, const std::string &line) {
    const shfw_test::ShellRun run = shfw_test::run_shell(
        "zsh '" + (folder / "drive.zsh").string() + "' '" + folder.string() + "' '" + line + "'");
    EXPECT_EQ(run.status, 0) << line << ": " << run.out;
    return run.out;
}

TEST(Completion, ZshCompletesFromTheTables) {
    ASSERT_TRUE(have("zsh"))
        << "zsh is missing: tools/install-deps installs it (tools/packages.txt)";
    const std::filesystem::path folder = scratch_dir() / "zsh";
    std::filesystem::create_directories(folder);
    write_text(folder / "_shfw", shfw_test::read_text(script("zsh")));
    write_text(folder / "drive.zsh", zsh_driver);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"shfw wr", "write\n"},
        {"shfw --bus spi wr", "write\n"},
        {"shfw -d 0 dump ", "block\npage\n"},
        {"shfw --bus ", "i2c\nspi\n"},
        {"shfw info --fo", "\n"},           // --format belongs to write, verify, read, station
        {"shfw config --fo", "--format\n"}, // config takes every option
        {"shfw config --uni", "--unit-data\n--unit-field\n--unit-serial\n--units\n"},
    };
    for (const auto &[line, offered] : cases) {
        EXPECT_EQ(zsh_offers(folder, line), offered) << line;
    }
}

TEST(Completion, ZshAndFishParseTheirScripts) {
    ASSERT_TRUE(have("zsh") && have("fish"))
        << "zsh or fish is missing: tools/install-deps installs both (tools/packages.txt)";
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

// The words fish offers for a command line (without their descriptions),
// one a line.
TEST(Completion, FishCompletesFromTheTables) {
    ASSERT_TRUE(have("fish"))
        << "fish is missing: tools/install-deps installs it (tools/packages.txt)";
    const std::string fish = script("fish");
    write_text(scratch_dir() / "fw.hex", "");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"shfw wri", "write\n"},
        {"shfw --bus spi wri", "write\n"},
        {"shfw -d 0 in", "info\n"},
        {"shfw --bus=spi wri", "write\n"},
        {"shfw --label unit=SN1 wri", "write\n"},
        {"shfw -v --retries 3 dump ", "block\npage\n"},
        {"shfw dump page ", ""}, // the unit is given: a number follows
        {"shfw read app1 fw.h", "fw.hex\n"},
        {"shfw read app1 ap", ""},
        {"shfw read app1 write.hex --no-v", ""}, // --no-verify belongs to write
        {"shfw write fw.hex --no-v", "--no-verify\n"},
        {"shfw config --for", "--format\n"}, // config takes every option
        {"shfw help ve", "verify\n"},
    };
    for (const auto &[line, offered] : cases) {
        const shfw_test::ShellRun run = shfw_test::run_shell(
            "cd '" + scratch_dir().string() + "' && fish -c 'source " + fish + "; complete -C \"" +
            line + "\" | string replace -r \"\\t.*\" \"\"' 2>&1");
        EXPECT_EQ(run.out, offered) << line;
    }
}

} // namespace
