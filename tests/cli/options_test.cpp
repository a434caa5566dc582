// The command line's arguments in-process: the options a worker of a
// parallel run is given are to_arguments() of the parsed options, so every
// option of every command must come back from them as it was.
#include "app/cli/options.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using shfw::cli::Command;
using shfw::cli::Options;

namespace {

// An empty station file for --config (which is read), under a name that
// starts with '-' and holds a blank; its folder goes when the tests end.
struct StationFile {
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("shfw-options-test-" + std::to_string(::getpid()));
    std::filesystem::path path = folder / "-station file.toml";
    StationFile() {
        std::filesystem::create_directories(folder);
        std::ofstream(path) << "# empty\n";
    }
    ~StationFile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    StationFile(const StationFile &) = delete;
    StationFile &operator=(const StationFile &) = delete;
};

std::string station_file() {
    static const StationFile file;
    return file.path.string();
}

// The commands that talk to the hub.
const std::set<Command> hub_commands{
    Command::info, Command::write, Command::verify, Command::read,    Command::erase,
    Command::dump, Command::reset, Command::boot,   Command::station, Command::station_slot};
// The station programs as write does; its worker takes the same options.
const std::set<Command> writing_commands{Command::write, Command::station, Command::station_slot};
const std::set<Command> image_commands{Command::write, Command::verify, Command::station,
                                       Command::station_slot};
const std::set<Command> file_commands{Command::write, Command::verify, Command::read,
                                      Command::station, Command::station_slot};

// Each option set away from its default, with the commands it belongs to
// (none listed: every command). Texts that a hand-made argument list would
// get wrong: a serial with a comma or equal to `all`, names that start
// with '-', blanks.
struct OptionCase {
    std::function<void(Options &)> set;
    std::set<Command> only;
};

const std::map<std::string, OptionCase> option_cases{
    {"--bus", {[](Options &o) { o.spi = true; }, {}}},
    {"--i2c-clock", {[](Options &o) { o.i2c_clock_hz = 400000; }, {}}},
    {"--spi-clock", {[](Options &o) { o.spi_clock_hz = 12000000; }, {}}},
    {"--device", {[](Options &o) { o.device = "SIM00002,3"; }, {}}},
    {"--retries", {[](Options &o) { o.retries = 0; }, {}}},
    {"--json", {[](Options &o) { o.json = true; }, {}}},
    {"--quiet", {[](Options &o) { o.quiet = true; }, {}}},
    {"--report", {[](Options &o) { o.report = "-station report.jsonl"; }, {}}},
    {"--label",
     {[](Options &o) {
          o.labels = {{"unit", "SN-0042"}, {"order.line", "=a,b c"}, {"empty", ""}};
      },
      {}}},
    {"--config", {[](Options &o) { o.config = station_file(); }, {}}},
    {"--verbose", {[](Options &o) { o.verbose = 2; }, {}}},
    {"--trace", {[](Options &o) { o.trace = "--calls.txt"; }, {}}},
    {"--worker-index",
     {[](Options &o) {
          o.worker = shfw::station::Pinned{7, std::nullopt};
      },
      {}}},
    {"--worker-serial",
     {[](Options &o) {
          o.worker = shfw::station::Pinned{1, "all"};
      },
      {}}},
    {"--worker-parent", {[](Options &o) { o.worker_parent = 4242; }, {}}},
    {"--format", {[](Options &o) { o.format = shfw::ImageFormat::srec; }, file_commands}},
    {"--base", {[](Options &o) { o.base = 0x08000000; }, file_commands}},
    {"--no-verify", {[](Options &o) { o.no_verify = true; }, {Command::write}}},
    {"--dry-run", {[](Options &o) { o.dry_run = true; }, {Command::write}}},
    {"--expect-whoami", {[](Options &o) { o.expect_whoami = "5348abcd"; }, hub_commands}},
    {"--expect-loader-version",
     {[](Options &o) { o.expect_loader_version = "010002000000"; }, hub_commands}},
    {"--expect-sha256",
     {[](Options &o) { o.expect_sha256 = std::string(64, 'e'); }, image_commands}},
    {"--erase", {[](Options &o) { o.erase_first = true; }, writing_commands}},
    {"--diff", {[](Options &o) { o.diff = true; }, writing_commands}},
    {"--keep-unwritten", {[](Options &o) { o.keep_unwritten = true; }, writing_commands}},
    {"--after", {[](Options &o) { o.after = shfw::cli::After::reset; }, writing_commands}},
    {"--units", {[](Options &o) { o.units = 40; }, {Command::station}}},
    {"--slot-name",
     {[](Options &o) {
          o.slot_names = {{"SIM00001", "left, top"}, {"SAME@3", "=right"}};
      },
      {Command::station}}},
};

// A command with its own arguments given.
Options command(Command which) {
    Options o;
    o.command = which;
    switch (which) {
    case Command::write:
    case Command::verify:
    case Command::station:
    case Command::station_slot:
        o.image = "-img with blanks,all.bin";
        break;
    case Command::read:
        o.what = "0x2000+8192";
        o.file = "--out.bin";
        break;
    case Command::erase:
        o.what = "sector";
        o.number = 15;
        break;
    case Command::dump:
        o.what = "page";
        o.number = 1023;
        break;
    case Command::irq:
        o.what = "release";
        break;
    case Command::completion:
        o.what = "fish";
        break;
    default:
        break;
    }
    return o;
}

const std::vector<Command> all_commands{
    Command::list,   Command::info,    Command::write,       Command::verify, Command::read,
    Command::erase,  Command::dump,    Command::reset,       Command::boot,   Command::irq,
    Command::config, Command::station, Command::station_slot};

void expect_round_trip(const Options &options, const std::string &label) {
    const std::vector<std::string> args = shfw::cli::to_arguments(options);
    const shfw::cli::Parsed parsed = shfw::cli::parse_arguments(args);
    ASSERT_TRUE(parsed.options.has_value()) << label << ": " << parsed.error;
    EXPECT_TRUE(*parsed.options == options) << label;
}

TEST(Arguments, EveryOptionOfEveryCommandComesBackFromItsArguments) {
    // Every option the parser knows has its case here: an option added
    // without one fails this test instead of being dropped for workers.
    for (const std::string &name : shfw::cli::option_names()) {
        EXPECT_TRUE(option_cases.count(name) == 1) << name << " has no round-trip case";
    }
    // The other forms of a command's own arguments.
    Options whole_area = command(Command::erase);
    whole_area.what = "app2";
    whole_area.number = 0;
    expect_round_trip(whole_area, "erase app2");
    Options named_read = command(Command::read);
    named_read.what = "all";
    expect_round_trip(named_read, "read all");
    for (const Command which : all_commands) {
        const std::string name = shfw::cli::command_name(which);
        expect_round_trip(command(which), name);
        Options every = command(which);
        for (const auto &[option, c] : option_cases) {
            if (!c.only.empty() && c.only.count(which) == 0) {
                continue;
            }
            if (option == "--dry-run" && every.no_verify) {
                continue; // the two do not go together
            }
            Options one = command(which);
            c.set(one);
            expect_round_trip(one, name + " " + option);
            // --device excludes --worker-index, --erase excludes --diff and
            // --keep-unwritten: each is tested alone.
            if (option != "--device" && option != "--dry-run" && option != "--erase") {
                c.set(every);
            }
        }
        expect_round_trip(every, name + " with every option");
    }
}

// Options stand before or after the command, image options included.
TEST(Arguments, OptionsStandOnEitherSideOfTheCommand) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--format", "hex", "write", "x.hex"},
          std::vector<std::string>{"write", "x.hex", "--format", "hex"},
          std::vector<std::string>{"write", "--format=hex", "--", "x.hex"}}) {
        const shfw::cli::Parsed parsed = shfw::cli::parse_arguments(args);
        ASSERT_TRUE(parsed.options.has_value()) << parsed.error;
        EXPECT_EQ(parsed.options->image, "x.hex");
        EXPECT_EQ(parsed.options->format, shfw::ImageFormat::hex);
    }
    // An option of another command is refused, naming it.
    const shfw::cli::Parsed wrong = shfw::cli::parse_arguments({"--format", "hex", "info"});
    EXPECT_EQ(wrong.exit_code, 2);
    EXPECT_NE(wrong.error.find("--format"), std::string::npos) << wrong.error;
}

} // namespace
