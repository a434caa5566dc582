// Every command's main path and exit status on both buses, the write /
// verify / read round trip, the choice of a bridge, the JSON lines and the
// refusal of bad arguments.
#include "tests/cli/cli_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <filesystem>

using namespace shfw_cli_test;
using shfw_test::pattern;
using shfw_test::read_file;
using shfw_test::scratch_dir;
using shfw_test::write_file;

namespace {

class OnBus : public ::testing::TestWithParam<std::string> {
protected:
    ProgramRun run(std::vector<std::string> args, const std::string &scenario = flash_scenario) {
        args.insert(args.begin(), {"--bus", GetParam()});
        return shfw(args, scenario);
    }
};
INSTANTIATE_TEST_SUITE_P(Buses, OnBus, ::testing::ValuesIn(buses));

TEST_P(OnBus, InfoNamesTheBridgeAndTheLoader) {
    const ProgramRun info = run({"info"});
    ASSERT_EQ(info.exit_code, 0) << describe(info);
    EXPECT_NE(info.out.find("Dravex SIM00001"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("version 1.0.0-sim"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("who-am-I 53485542, version 010002000000"), std::string::npos);
    EXPECT_EQ(info.out.find('\r'), std::string::npos) << "line ends are \\n";
    EXPECT_EQ(info.err, "");
}

TEST_P(OnBus, WriteThenVerifyThenReadGivesTheImageBack) {
    const std::vector<std::uint8_t> image = pattern(3000, 5);
    write_file("fw.bin", image);

    const ProgramRun write = run({"write", "fw.bin"});
    ASSERT_EQ(write.exit_code, 0) << describe(write);
    EXPECT_NE(write.out.find("Wrote 6 blocks."), std::string::npos) << write.out;
    EXPECT_EQ(write.err, "") << "no progress line without a terminal";
    EXPECT_NE(write.out.find("Verified 6 blocks"), std::string::npos) << write.out;
    // From block 16 on; the rest of the last block is the erased value.
    EXPECT_EQ(flash(), flash_with(0x2000, image));

    const ProgramRun verify = run({"verify", "fw.bin"});
    EXPECT_EQ(verify.exit_code, 0) << describe(verify);

    const ProgramRun read1 = run({"read", "app1", "app1.bin"});
    ASSERT_EQ(read1.exit_code, 0) << describe(read1);
    const std::vector<std::uint8_t> want = flash_with(0x2000, image);
    EXPECT_EQ(read_file(scratch_dir() / "app1.bin"),
              std::vector<std::uint8_t>(want.begin() + 0x2000, want.begin() + 0x9000));
    const ProgramRun read2 = run({"read", "app2", "app2.bin"});
    ASSERT_EQ(read2.exit_code, 0) << describe(read2);
    EXPECT_EQ(read_file(scratch_dir() / "app2.bin"),
              std::vector<std::uint8_t>(want.begin() + 0x5800, want.begin() + 0xC800));
    EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "app2.bin.partial"));
    // An existing file is replaced whole.
    ASSERT_EQ(run({"read", "app1", "app2.bin"}).exit_code, 0);
    EXPECT_EQ(read_file(scratch_dir() / "app2.bin"), read_file(scratch_dir() / "app1.bin"));
}

TEST_P(OnBus, NoVerifyWritesWithoutReadingBack) {
    write_file("fw.bin", pattern(600, 2));
    const ProgramRun write = run({"write", "fw.bin", "--no-verify", "--json", "--i2c-clock",
                                  "400000", "--spi-clock", "4000000"});
    ASSERT_EQ(write.exit_code, 0) << describe(write);
    const auto lines = json_lines(write.out);
    ASSERT_FALSE(lines.empty()) << describe(write);
    EXPECT_TRUE(events(lines, "progress").size() == 2);
    for (const auto &progress : events(lines, "progress")) {
        EXPECT_EQ(progress["phase"], "write");
    }
    EXPECT_EQ(lines.back()["blocks_written"], 2);
    EXPECT_TRUE(lines.back().at("blocks_verified").is_null());
    // The Linux bridge cannot set the I2C clock (i2c-dev has no call for
    // it): the clock asked for is then said to be not applied.
    const bool clock_set = GetParam() == "spi" || std::getenv("SHFW_WIRING") == nullptr;
    const nlohmann::json bridge = events(lines, "bridge").at(0);
    EXPECT_EQ(bridge["clock_set"], clock_set);
    EXPECT_EQ(bridge["clock_hz"], clock_set ? nlohmann::json(GetParam() == "spi" ? 4000000 : 400000)
                                            : nlohmann::json());
}

TEST_P(OnBus, EraseAndDumpShowWhatTheFlashHolds) {
    const std::vector<std::uint8_t> image = pattern(8192, 9);
    write_file("fw.bin", image);
    ASSERT_EQ(run({"write", "fw.bin", "--no-verify"}).exit_code, 0);

    const ProgramRun dump = run({"dump", "block", "16"});
    ASSERT_EQ(dump.exit_code, 0) << describe(dump);
    std::string first_line = "0x2000:";
    for (int i = 0; i < 16; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, " %02x", image[static_cast<std::size_t>(i)]);
        first_line += byte;
    }
    EXPECT_NE(dump.out.find(first_line + "\n"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("0x21f0:"), std::string::npos) << "32 lines of 16 bytes";

    const ProgramRun page = run({"dump", "page", "0x81", "--json"});
    ASSERT_EQ(page.exit_code, 0) << describe(page);
    const auto dumped = events(json_lines(page.out), "dump");
    ASSERT_EQ(dumped.size(), 1u);
    EXPECT_EQ(dumped[0]["address"], "0x2040");
    EXPECT_EQ(dumped[0]["data"].get<std::string>().size(), 128u);

    const ProgramRun sector = run({"erase", "sector", "2"});
    ASSERT_EQ(sector.exit_code, 0) << describe(sector);
    std::vector<std::uint8_t> want = flash_with(0x2000, image);
    std::fill(want.begin() + 0x2000, want.begin() + 0x3000, 0xFF);
    const ProgramRun page_erase = run({"erase", "page", "200"});
    ASSERT_EQ(page_erase.exit_code, 0) << describe(page_erase);
    std::fill(want.begin() + 200 * 64, want.begin() + 201 * 64, 0xFF);
    EXPECT_EQ(flash(), want);

    // The loader's own area is refused, and a refusal is not retried.
    const ProgramRun refused = run({"erase", "page", "3", "--json"});
    EXPECT_EQ(refused.exit_code, 1) << describe(refused);
    const auto lines = json_lines(refused.out);
    ASSERT_FALSE(lines.empty()) << describe(refused);
    EXPECT_TRUE(events(lines, "retry").empty());
    EXPECT_NE(lines.back()["message"].get<std::string>().find("refused"), std::string::npos);
}

TEST_P(OnBus, ResetBootAndTheIrqLine) {
    const ProgramRun reset = run({"reset"});
    EXPECT_EQ(reset.exit_code, 0) << describe(reset);
    EXPECT_NE(reset.out.find("version 010002000000"), std::string::npos) << reset.out;
    EXPECT_EQ(run({"boot"}).exit_code, 0);

    const ProgramRun high = run({"irq", "sample", "--json"});
    ASSERT_EQ(high.exit_code, 0) << describe(high);
    EXPECT_EQ(events(json_lines(high.out), "irq").at(0)["level"], "high");
    const ProgramRun low = run({"irq", "sample"}, "irq = low\n");
    EXPECT_NE(low.out.find("is low"), std::string::npos) << low.out;

    const ProgramRun drive = run({"irq", "low"}, "trace = trace.txt\n");
    ASSERT_EQ(drive.exit_code, 0) << describe(drive);
    const ProgramRun release = run({"irq", "release"}, "trace = trace.txt\n");
    ASSERT_EQ(release.exit_code, 0) << describe(release);
    const std::vector<std::uint8_t> trace_bytes = read_file(scratch_dir() / "trace.txt");
    const std::string trace(trace_bytes.begin(), trace_bytes.end());
    EXPECT_EQ(shfw_test::calls(trace, "GPIO_ClearPin(dev, 0, 6)"), 1u) << trace;
    EXPECT_EQ(shfw_test::calls(trace, "GPIO_SetPin(dev, 0, 6)"), 1u) << trace;
    // Neither drives the loader.
    EXPECT_EQ(shfw_test::calls(trace, "I2C_FastXfer") + shfw_test::calls(trace, "SPI_Transfer"),
              0u);
}

TEST_P(OnBus, JsonLinesTellTheWholeWrite) {
    // SHA-256 of "abc", as sha256sum prints it. Text, so sent as raw bytes
    // only with --format bin.
    write_file("abc.bin", {'a', 'b', 'c'});
    const ProgramRun write = run({"write", "abc.bin", "--format", "bin", "--json"});
    ASSERT_EQ(write.exit_code, 0) << describe(write);
    EXPECT_EQ(write.err, "");
    const auto lines = json_lines(write.out);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0]["event"], "bridge");
    EXPECT_EQ(lines[0]["bus"], GetParam());
    EXPECT_EQ(lines[0]["index"], 0);
    EXPECT_EQ(lines[1]["event"], "hub");
    EXPECT_EQ(lines[1]["whoami"], "53485542");
    EXPECT_EQ(lines[1]["loader_version"], "010002000000");
    EXPECT_EQ(lines[2]["event"], "image");
    EXPECT_EQ(lines[2]["blocks"], 1);
    EXPECT_EQ(lines[2]["data_bytes"], 3);
    for (const auto &line : lines) {
        EXPECT_EQ(line["serial"], "SIM00001") << line.dump();
    }
    const auto progress = events(lines, "progress");
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0]["phase"], "write");
    EXPECT_EQ(progress[1]["phase"], "verify");
    EXPECT_EQ(progress[1]["block"], 16);
    EXPECT_EQ(progress[1]["done"], 1);
    EXPECT_EQ(progress[1]["total"], 1);

    const nlohmann::json &result = lines.back();
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["exit"], 0);
    EXPECT_EQ(result["command"], "write");
    EXPECT_EQ(result["product"], "VORTAN Dravex (simulated)");
    EXPECT_EQ(result["image"], "abc.bin");
    EXPECT_EQ(result["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(result["blocks_written"], 1);
    EXPECT_EQ(result["blocks_verified"], 1);
    EXPECT_EQ(result["retries"], 0);
    EXPECT_TRUE(result["seconds"].is_number());
}

// Without a scenario the simulator's hub keeps its flash in the user's state
// folder (the test's), so that a write and a later verify meet the same
// flash, and `info` names the file, on its bridge line and in its JSON.
TEST(Cli, TheDefaultHubKeepsItsFlashBetweenRuns) {
    write_file("app.bin", pattern(3 * 512, 12));
    const ProgramRun write = shfw_test::run_program_with_args("", {"write", "app.bin"});
    ASSERT_EQ(write.exit_code, 0) << describe(write);
    const ProgramRun verify = shfw_test::run_program_with_args("", {"verify", "app.bin"});
    EXPECT_EQ(verify.exit_code, 0) << describe(verify);
    const std::string folder = scratch_dir().string();
    const ProgramRun info = shfw_test::run_program_with_args("", {"info"});
    EXPECT_NE(info.out.find("version 1.0.0-sim (flash kept in " + folder), std::string::npos)
        << info.out;
    const ProgramRun json = shfw_test::run_program_with_args("", {"--json", "info"});
    const auto bridges = events(json_lines(json.out), "bridge");
    ASSERT_EQ(bridges.size(), 1U) << describe(json);
    const std::string version = bridges[0].at("version").get<std::string>();
    EXPECT_EQ(version.rfind("1.0.0-sim (flash kept in " + folder, 0), 0U) << version;
    EXPECT_NE(version.find("sim-flash.bin)"), std::string::npos) << version;
}

TEST(Cli, ListShowsEveryBridgeAndDeviceChoosesOne) {
    const std::string two = "dravex = 2\nflash = flash%d.bin\n";
    const ProgramRun list = shfw({"list", "--json"}, two);
    ASSERT_EQ(list.exit_code, 0) << describe(list);
    const auto bridges = events(json_lines(list.out), "bridge");
    ASSERT_EQ(bridges.size(), 2u);
    EXPECT_EQ(bridges[0]["serial"], "SIM00001");
    EXPECT_EQ(bridges[1]["serial"], "SIM00002");
    EXPECT_EQ(bridges[1]["index"], 1);
    EXPECT_EQ(bridges[1]["model"], "Dravex");

    const std::vector<std::uint8_t> one = pattern(700, 1);
    const std::vector<std::uint8_t> other = pattern(900, 2);
    write_file("one.bin", one);
    write_file("other.bin", other);
    // By index, with the option after the command; by serial, before it.
    const ProgramRun by_index = shfw({"write", "one.bin", "-d", "1"}, two);
    ASSERT_EQ(by_index.exit_code, 0) << describe(by_index);
    EXPECT_NE(by_index.out.find("SIM00002"), std::string::npos);
    const ProgramRun by_serial =
        shfw({"--device", "SIM00001", "--json", "write", "other.bin"}, two);
    ASSERT_EQ(by_serial.exit_code, 0) << describe(by_serial);
    EXPECT_EQ(last_event(by_serial.out)["serial"], "SIM00001");
    EXPECT_EQ(flash("flash1.bin"), flash_with(0x2000, one));
    EXPECT_EQ(flash("flash0.bin"), flash_with(0x2000, other));

    // Tolmer bridges follow the Dravex ones in the indexes.
    const ProgramRun tolmer = shfw({"info", "--device", "2", "--json"}, "dravex = 2\ntolmer = 1\n");
    ASSERT_EQ(tolmer.exit_code, 0) << describe(tolmer);
    EXPECT_EQ(events(json_lines(tolmer.out), "bridge").at(0)["model"], "Tolmer");

    for (const char *unknown : {"SIM00009", "2"}) {
        const ProgramRun none = shfw({"info", "--device", unknown}, two);
        EXPECT_EQ(none.exit_code, 3) << describe(none);
        EXPECT_NE(none.err.find("no attached bridge has the index or serial number"),
                  std::string::npos)
            << none.err;
        EXPECT_NE(none.err.find("#0 Dravex SIM00001, #1 Dravex SIM00002"), std::string::npos)
            << none.err;
    }
}

TEST(Cli, ABridgeWithoutDeviceInformationHasANullSerial) {
    const ProgramRun info = shfw({"info", "--json"}, "device_info = no\n");
    ASSERT_EQ(info.exit_code, 0) << describe(info);
    const auto lines = json_lines(info.out);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto &line : lines) {
        ASSERT_TRUE(line.contains("serial")) << line.dump();
        EXPECT_TRUE(line["serial"].is_null()) << line.dump();
    }
    EXPECT_TRUE(lines[0]["product"].is_null());
    const ProgramRun list = shfw({"list"}, "device_info = no\n");
    EXPECT_NE(list.out.find("(no device information)"), std::string::npos) << list.out;
}

TEST(Cli, BridgeAndHubFailuresSayWhatToCheck) {
    struct Case {
        const char *scenario;
        std::vector<std::string> args;
        int exit_code;
        const char *says;
    };
    const std::vector<Case> cases{
        {"dravex = 0\n", {"info"}, 3, "no VORTAN bridge found"},
        {"open = no\n", {"write", "fw.bin"}, 3, "cannot be opened"},
        {"hub_bus = spi\n", {"info"}, 1, "does not answer who-am-I on I2C"},
        {"hub_bus = spi\n", {"info"}, 1, "try --bus spi"},
        {"irq = never\n", {"info", "--bus", "spi", "--retries", "0"}, 1, "IRQ line"},
    };
    write_file("fw.bin", pattern(100));
    for (const Case &c : cases) {
        const ProgramRun run = shfw(c.args, c.scenario);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.scenario << describe(run);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.scenario << run.err;
        EXPECT_EQ(run.out.find("shfw:"), std::string::npos) << "errors go to standard error";
    }
    // The list of no bridges is an answer, not a failure.
    const ProgramRun empty = shfw({"list"}, "dravex = 0\n");
    EXPECT_EQ(empty.exit_code, 0) << describe(empty);
    EXPECT_NE(empty.out.find("no VORTAN bridge attached"), std::string::npos);
}

TEST(Cli, FilesThatCannotBeReadOrWrittenExitFive) {
    write_file("big.bin", pattern(0xE001));
    const std::vector<std::vector<std::string>> cases{
        {"write", "missing.bin"},
        {"verify", "big.bin"},
        {"read", "app1", "no-such-folder/out.bin"},
    };
    for (const auto &args : cases) {
        const ProgramRun run = shfw(args, flash_scenario + "trace = trace.txt\n");
        EXPECT_EQ(run.exit_code, 5) << args[1] << describe(run);
        EXPECT_NE(run.err.find(args.back()), std::string::npos) << "names the file: " << run.err;
        // Nothing was sent to the hub.
        EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "flash.bin"));
    }
}

TEST(Cli, BadArgumentsExitTwoWithTheUsage) {
    const std::vector<std::vector<std::string>> cases{
        {"frobnicate"},
        {"--json"},
        {"--json", "dump", "block", "999"},
        {"write"},
        {"--bus", "usb", "info"},
        {"read", "app3", "out.bin"},
        {"read", "app1"},
        {"erase", "block", "3"},
        {"erase", "page", "1024"},
        {"erase", "sector", "16"},
        {"dump", "block", "128"},
        {"dump", "page", "12x"},
        {"irq", "high"},
        {"--retries", "-1", "info"},
        {"--retries", "many", "info"},
        {"--i2c-clock", "0", "info"},
        {"info", "--device"},
        {"write", "fw.bin", "--format", "zip"},
        {"write", "fw.bin", "--base", "0x"},
        {"info", "extra"},
        {"info", "reset"},
    };
    for (const auto &args : cases) {
        const ProgramRun run = shfw(args, "trace = trace.txt\n");
        std::string joined;
        for (const auto &arg : args) {
            joined += arg + " ";
        }
        EXPECT_EQ(run.exit_code, 2) << joined << describe(run);
        EXPECT_NE(run.err.find("usage: shfw [OPTIONS] COMMAND"), std::string::npos) << joined;
        if (std::find(args.begin(), args.end(), "--json") == args.end()) {
            EXPECT_EQ(run.out, "") << joined;
        } else {
            // With --json the refusal still ends with the result.
            const auto lines = json_lines(run.out);
            ASSERT_FALSE(lines.empty()) << joined;
            EXPECT_EQ(lines.back().at("event"), "result") << joined;
            EXPECT_EQ(lines.back().at("exit"), 2) << joined;
        }
        EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "trace.txt"))
            << joined << ": no bridge is touched";
    }
}

TEST(Cli, HelpAndVersion) {
    const ProgramRun help = shfw({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char *line : {"list ",
                             "info ",
                             "write IMAGE",
                             "verify IMAGE",
                             "read app1|app2|all FILE",
                             "erase page|sector|app1|app2|all [N]",
                             "dump page|block N",
                             "reset ",
                             "boot ",
                             "irq low|release|sample",
                             "--retries N",
                             "--json",
                             "-q, --quiet",
                             "--i2c-clock HZ",
                             "--spi-clock HZ",
                             "--format",
                             "--base ADDR",
                             "--dry-run",
                             "--label KEY=VALUE",
                             "station IMAGE",
                             "--units N",
                             "exit status"}) {
        EXPECT_NE(help.out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(help.out.find("--worker"), std::string::npos) << "a worker's options are hidden";
    EXPECT_EQ(help.out.find("station-slot"), std::string::npos) << "so is a station's worker";
    EXPECT_EQ(shfw({"help"}).out, help.out);

    const ProgramRun version = shfw({"-V"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(version.out.rfind("shfw ", 0) == 0 && version.out.back() == '\n') << version.out;
    EXPECT_EQ(version.out.find_first_not_of("shfw 0123456789.\n"), std::string::npos)
        << version.out;
}

// Each command's help: `help COMMAND` and `COMMAND --help` (wherever the
// flag stands) give the same text, with the synopsis, the options of that
// command only, an example and the exit statuses it can give. The command's
// own options and its example come before the options of every command.
TEST(Cli, EachCommandHasItsOwnHelp) {
    struct HelpCase {
        std::string command;
        std::vector<std::string> has;
        std::vector<std::string> lacks;
    };
    const std::vector<HelpCase> cases{
        {"write",
         {"usage: shfw write IMAGE", "--no-verify", "--format", "--bus", "example:\n  shfw write",
          "\n  4  ", "\n  6  ", "128+N"},
         {"--worker"}},
        {"verify",
         {"usage: shfw verify IMAGE", "--format", "\n  4  "},
         {"--no-verify", "--dry-run"}},
        {"read",
         {"usage: shfw read app1|app2|all FILE", "- for standard output", "--format"},
         {"--no-verify", "\n  4  "}},
        {"erase", {"usage: shfw erase page|sector|app1|app2|all [N]"}, {"--format", "\n  4  "}},
        {"irq", {"usage: shfw irq low|release|sample"}, {"\n  1  "}},
        {"list", {"usage: shfw list [OPTIONS]", "\n  0  "}, {"\n  3  ", "128+N"}},
        {"station",
         {"usage: shfw station IMAGE", "--units N", "--slot-name SERIAL=NAME", "--after",
          "\n  7  "},
         {"station-slot", "--no-verify", "--dry-run"}},
    };
    for (const HelpCase &c : cases) {
        const ProgramRun help = shfw({"help", c.command});
        ASSERT_EQ(help.exit_code, 0) << c.command << describe(help);
        for (const std::string &text : c.has) {
            EXPECT_NE(help.out.find(text), std::string::npos) << c.command << ": " << text << "\n"
                                                              << help.out;
        }
        for (const std::string &text : c.lacks) {
            EXPECT_EQ(help.out.find(text), std::string::npos) << c.command << ": " << text;
        }
        const std::size_t example = help.out.find("\nexample:\n  shfw " + c.command);
        const std::size_t every = help.out.find("\noptions of every command:\n  -b, --bus");
        ASSERT_NE(every, std::string::npos) << help.out;
        EXPECT_LT(example, every) << help.out;
        EXPECT_LT(every, help.out.find("\nexit status:\n")) << help.out;
        // A command with options of its own lists them first.
        if (const std::size_t own = help.out.find("\noptions of "); own != every) {
            EXPECT_LT(own, example) << help.out;
        }
        EXPECT_EQ(shfw({c.command, "--help"}).out, help.out) << c.command;
        EXPECT_EQ(shfw({"-h", "--bus", "spi", c.command}).out, help.out) << c.command;
        EXPECT_EQ(help.err, "");
    }
}

// What a mistyped command line is told, on standard error, exit 2.
TEST(Cli, MistakesAreNamedWithWhatWasMeant) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"wrtie", "fw.bin"}, "unknown command 'wrtie'; did you mean 'write'?"},
        {{"--bus", "spi", "veriyf", "fw.bin"}, "unknown command 'veriyf'; did you mean 'verify'?"},
        {{"frobnicate"}, "unknown command 'frobnicate' (shfw help lists them)"},
        {{"help", "dupm"}, "help: unknown command 'dupm'; did you mean 'dump'?"},
        {{"help", "station-slot"}, "help: unknown command 'station-slot' (shfw help lists them)"},
        {{"--jsno", "info"}, "unknown option '--jsno'; did you mean '--json'?"},
        {{"write"}, "write: IMAGE is required"},
        {{"read", "app1"}, "read: FILE is required"},
        {{"info", "extra"}, "info: unexpected argument 'extra'"},
        {{"--device=", "info"}, "--device: an empty name matches no bridge"},
        {{"info", "--device="}, "--device: an empty name matches no bridge"},
        {{"completion", "tcsh"}, "completion: the shell is bash, zsh or fish, not 'tcsh'"},
        {{"write", "--", "fw.bin", "--dry-run"}, "write: unexpected argument '--dry-run'"},
        {{"--bus", "spi", "--bus", "i2c", "info"}, "--bus given twice"},
        {{"info", "--bus"}, "--bus needs a value (i2c or spi)"},
        {{"-v=2", "info"}, "-v takes no value"},
    };
    for (const auto &[args, message] : cases) {
        const ProgramRun run = shfw(args);
        EXPECT_EQ(run.exit_code, 2) << message << describe(run);
        EXPECT_EQ(run.err.rfind("shfw: " + message + "\n", 0), 0U) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

// Options stand before or after the command, the image's options too.
TEST(Cli, OptionsStandBeforeOrAfterTheCommand) {
    // Four bytes at 0x08002000: block 16 once --base takes 0x08000000 off.
    shfw_test::write_text(scratch_dir() / "fw.hex",
                          ":020000040800F2\n:0420000001020304D2\n:00000001FF\n");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--format", "hex", "--base", "0x08000000", "write", "--dry-run",
                                   "fw.hex"},
          std::vector<std::string>{"write", "fw.hex", "--dry-run", "--base=0x08000000", "--format",
                                   "hex"}}) {
        const ProgramRun run = shfw(args);
        EXPECT_EQ(run.exit_code, 0) << describe(run);
        EXPECT_NE(run.out.find("blocks  16 to  16"), std::string::npos) << run.out;
    }
}

} // namespace
