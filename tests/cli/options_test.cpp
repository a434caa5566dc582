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
#include <string>
#include <vector>

using shfw::cli::Command;
using shfw::cli::Options;

namespace {

// An empty settings file for --config (which is read), under a name that
// starts with '-' and holds a blank; its folder goes when the tests end.
struct SettingsFile {
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("shfw-options-test-" + std::to_string(::getpid()));
    std::filesystem::path path = folder / "-settings file.toml";
    SettingsFile() {
        std::filesystem::create_directories(folder);
        std::ofstream(path) << "# empty\n";
    }
    ~SettingsFile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    SettingsFile(const SettingsFile &) = delete;
    SettingsFile &operator=(const SettingsFile &) = delete;
};

std::string settings_file() {
    static const SettingsFile file;
    return file.path.string();
}

// Each option set away from its default; the commands it belongs to are
// those the program's tables give it. Texts that a hand-made argument list
// would get wrong: a serial with a comma or equal to `all`, names that start
// with '-', blanks.
const std::map<std::string, std::function<void(Options &)>> option_cases{
    {"--bus", [](Options &o) { o.spi = true; }},
    {"--i2c-clock", [](Options &o) { o.i2c_clock_hz = 400000; }},
    {"--spi-clock", [](Options &o) { o.spi_clock_hz = 12000000; }},
    {"--device", [](Options &o) { o.device = "SIM00002,3"; }},
    {"--retries", [](Options &o) { o.retries = 0; }},
    {"--json", [](Options &o) { o.json = true; }},
    {"--quiet", [](Options &o) { o.quiet = true; }},
    {"--report", [](Options &o) { o.report = "-station report.jsonl"; }},
    {"--label",
     [](Options &o) {
         o.labels = {{"unit", "SN-0042"}, {"order.line", "=a,b c"}, {"empty", ""}};
     }},
    {"--config", [](Options &o) { o.config = settings_file(); }},
    {"--verbose", [](Options &o) { o.verbose = 2; }},
    {"--trace", [](Options &o) { o.trace = "--calls.txt"; }},
    {"--worker-index",
     [](Options &o) {
         o.worker = shfw::core::Pinned{7, std::nullopt};
     }},
    {"--worker-serial",
     [](Options &o) {
         o.worker = shfw::core::Pinned{1, "all"};
     }},
    {"--worker-parent", [](Options &o) { o.worker_parent = 4242; }},
    {"--format", [](Options &o) { o.format = shfw::ImageFormat::srec; }},
    {"--base", [](Options &o) { o.base = 0x08000000; }},
    {"--no-verify", [](Options &o) { o.no_verify = true; }},
    {"--dry-run", [](Options &o) { o.dry_run = true; }},
    {"--expect-whoami", [](Options &o) { o.expect_whoami = "5348abcd"; }},
    {"--expect-loader-version", [](Options &o) { o.expect_loader_version = "010002000000"; }},
    {"--expect-sha256", [](Options &o) { o.expect_sha256 = std::string(64, 'e'); }},
    {"--erase", [](Options &o) { o.erase_first = true; }},
    {"--diff", [](Options &o) { o.diff = true; }},
    {"--keep-unwritten", [](Options &o) { o.keep_unwritten = true; }},
    {"--after", [](Options &o) { o.after = shfw::cli::After::reset; }},
    {"--units", [](Options &o) { o.units = 40; }},
    {"--slot-name",
     [](Options &o) {
         o.slot_names = {{"SIM00001", "left, top"}, {"SAME@3", "=right"}};
     }},
    {"--stop-after-failures", [](Options &o) { o.stop_after_failures = 0; }},
    {"--operator", [](Options &o) { o.operator_name = "--Ann O'Neil, line 3"; }},
    {"--run-id", [](Options &o) { o.run_id = "01a2d6f1-3aba-764a-a35b-1dfafb64ef3e"; }},
    {"--settings-used", [](Options &o) { o.settings_used = "/st/line 4.toml"; }},
    {"--settings-used-sha256", [](Options &o) { o.settings_used_sha256 = std::string(64, 'c'); }},
    {"--no-report", [](Options &o) { o.no_report = true; }},
    {"--http", [](Options &o) { o.http = "0.0.0.0:8080"; }},
    {"--http-token", [](Options &o) { o.http_token = "line3-token.txt"; }},
    {"--worker-slot", [](Options &o) { o.slot = "--left, top"; }},
    {"--slot-units", [](Options &o) { o.slot_units = 7; }},
    {"--unit-recorded", [](Options &o) { o.unit_recorded = true; }},
    {"--trace-append", [](Options &o) { o.trace_append = true; }},
    {"--image-from", [](Options &o) { o.image_from = "-copy/fw.bin"; }},
    {"--serial-at", [](Options &o) { o.serial_at = 0x3F00; }},
    {"--serial-format", [](Options &o) { o.serial_format = "text:-SH,{n:06}="; }},
    {"--serial-start", [](Options &o) { o.serial_start = 18446744073709551615U; }},
    {"--serial-step", [](Options &o) { o.serial_step = 7; }},
    {"--serial-pool", [](Options &o) { o.serial_pool = "-line A, pool=1"; }},
    {"--serial-overwrite", [](Options &o) { o.serial_overwrite = true; }},
    {"--keep-serial", [](Options &o) { o.keep_serial = true; }},
    {"--unit-data", [](Options &o) { o.unit_data = "-units, A.csv"; }},
    {"--unit-field",
     [](Options &o) {
         o.unit_fields = {{"mac", "0x3f00,hex:6"}, {"key.2", "0xfff0,text:K={n:02},"}};
     }},
    {"--unit-data-from", [](Options &o) { o.unit_data_from = "-copy/units.csv"; }},
    {"--scan", [](Options &o) { o.scan = true; }},
    {"--scan-from", [](Options &o) { o.scan_from = "-scanner fifo"; }},
    {"--worker-image-sha256", [](Options &o) { o.image_sha256 = std::string(64, 'a'); }},
    {"--records", [](Options &o) { o.records = "sqlite:--line 3/records.db"; }},
    {"--station", [](Options &o) { o.station_name = "-line 3, left"; }},
    {"--serial", [](Options &o) { o.query_serial = "--SIM,00001"; }},
    {"--unit-serial", [](Options &o) { o.query_unit_serial = "-SH-000042,"; }},
    {"--image-sha256", [](Options &o) { o.query_sha256 = std::string(64, 'b'); }},
    {"--slot", [](Options &o) { o.query_slot = "-SIM00001 #0"; }},
    {"--result", [](Options &o) { o.query_result = "interrupted"; }},
    {"--since", [](Options &o) { o.query_since = "2026-12-21T18:00+01:00"; }},
    {"--until", [](Options &o) { o.query_until = "8h"; }},
    {"--limit", [](Options &o) { o.query_limit = 25; }},
    {"--by", [](Options &o) { o.summary_by = "hour"; }},
    {"--csv", [](Options &o) { o.csv = true; }},
};

// A command with its own arguments given.
Options command(Command which) {
    Options o;
    o.command = which;
    switch (which) {
    case Command::station_slot:
        o.worker_parent = 4242; // a station starts its slots so
        o.image = "-img with blanks,all.bin";
        break;
    case Command::write:
    case Command::verify:
    case Command::station:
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
    case Command::records:
        o.what = "import";
        o.file = "--old report.jsonl";
        break;
    default:
        break;
    }
    return o;
}

void expect_round_trip(const Options &options, const std::string &label) {
    const std::vector<std::string> args = shfw::cli::to_arguments(options);
    const shfw::cli::Parsed parsed = shfw::cli::parse_arguments(args);
    ASSERT_TRUE(parsed.options.has_value()) << label << ": " << parsed.error;
    EXPECT_TRUE(*parsed.options == options) << label;
}

TEST(Arguments, EveryOptionOfEveryCommandComesBackFromItsArguments) {
    // Every option the parser knows has its case here: an option added
    // without one fails this test instead of being dropped for workers.
    for (const shfw::cli::OptionRow &row : shfw::cli::option_rows()) {
        const std::string name = shfw::cli::long_name(row);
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
    // Every command of the program's table that runs (help and completion
    // are answered as the arguments are read), each with every option it
    // takes: a command added without its arguments' case above fails here.
    for (const shfw::cli::CommandInfo &info : shfw::cli::command_rows()) {
        if (info.run == nullptr) {
            continue;
        }
        const Command which = info.id;
        const std::string name = info.name;
        expect_round_trip(command(which), name);
        Options every = command(which);
        for (const shfw::cli::OptionRow &row : shfw::cli::option_rows()) {
            const std::string option = shfw::cli::long_name(row);
            const auto c = option_cases.find(option);
            if (c == option_cases.end() ||
                !shfw::cli::in_scope(shfw::cli::option_scope(row), which)) {
                continue;
            }
            if (option == "--dry-run" && every.no_verify) {
                continue; // the two do not go together
            }
            Options one = command(which);
            c->second(one);
            expect_round_trip(one, name + " " + option);
            // --device excludes --worker-index, --erase excludes --diff and
            // --keep-unwritten, --csv excludes --json: each is tested alone.
            if (option != "--device" && option != "--dry-run" && option != "--erase" &&
                option != "--csv") {
                c->second(every);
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

shfw::cli::Parsed parse(const std::vector<std::string> &args,
                        const shfw::cli::Surroundings &around = {}) {
    return shfw::cli::parse_arguments(args, around);
}

// What a command line is refused with (exit 2, nothing to run), and
// whether the refusal is a JSON run: --json among the options, never as
// an option's value, after `--` or with a value of its own.
TEST(Arguments, RefusedCommandLinesSayWhatIsWrongInTheirOwnWords) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
        bool json;
    };
    const std::vector<Case> cases{
        // The program's own worker command is not for typing.
        {{"station-slot", "fw.bin"},
         "unknown command 'station-slot' (shfw help lists them)",
         false},
        // A read-back is never written as raw bytes under an ELF name.
        {{"read", "app1", "backup.elf"},
         "read: backup.elf: the area is written as bin, hex or srec, not ELF; name the file "
         ".bin, .hex or .srec, or give --format",
         false},
        // A flag takes no value: never is it switched on by `=false`.
        {{"--json", "write", "fw.bin", "--erase=false"}, "--erase takes no value", true},
        {{"write", "fw.bin", "--no-verify=false"}, "--no-verify takes no value", false},
        {{"write", "fw.bin", "--dry-run=0"}, "--dry-run takes no value", false},
        {{"--json=false", "info"}, "--json takes no value", false},
        {{"--json=true", "wrtie"}, "--json takes no value", false},
        {{"--json=", "info"}, "--json takes no value", false},
        {{"--json", "--json=x", "info"}, "--json takes no value", true},
        {{"--verbose=0", "info"}, "--verbose takes no value", false},
        {{"-v=2", "info"}, "-v takes no value", false},
        {{"-q=false", "info"}, "-q takes no value", false},
        {{"-qv=1", "info"}, "-v takes no value", false},
        {{"--help=yes"}, "--help takes no value", false},
        // After `--` every word is an argument of the command.
        {{"write", "--", "fw.bin", "--dry-run"}, "write: unexpected argument '--dry-run'", false},
        {{"write", "fw.bin", "--", "--json"}, "write: unexpected argument '--json'", false},
        {{"info", "--", "--json", "--retries", "2000"},
         "info: unexpected argument '--json'",
         false},
        {{"info", "--", "--bus", "usb"}, "info: unexpected argument '--bus'", false},
        {{"--", "--json"}, "unknown command '--json' (shfw help lists them)", false},
        // An option's value is the next word whatever it looks like.
        {{"--trace", "--json", "wrtie"}, "unknown command 'wrtie'; did you mean 'write'?", false},
        // The first fault by place; --json after it still makes it JSON.
        {{"--bsu", "spi", "--json", "info"}, "unknown option '--bsu'; did you mean '--bus'?", true},
        {{"-x", "info"}, "unknown option '-x'", false},
        {{"-qx", "info"}, "unknown option '-x' in '-qx'", false},
        // A long option's name with one dash.
        {{"-dry-run", "write", "fw.bin"},
         "unknown option '-dry-run'; did you mean '--dry-run'?",
         false},
        {{"-bus=spi", "info"}, "unknown option '-bus'; did you mean '--bus'?", false},
        // Given twice, or without its value.
        {{"--bus", "spi", "--bus", "i2c", "info"}, "--bus given twice", false},
        {{"-d", "0", "info", "--device=1"}, "--device given twice", false},
        {{"info", "--bus"}, "--bus needs a value (i2c or spi)", false},
        {{"--json", "info", "--trace"}, "--trace needs a value (FILE)", true},
        {{"info", "--format", "--"}, "--format needs a value (bin, hex, srec or elf)", false},
        {{"--bus", "info"}, "--bus needs a value (i2c or spi); 'info' is a command", false},
        {{"--json", "-d", "list"}, "--device needs a value (WHICH); 'list' is a command", true},
        {{"--bus", "spi"}, "no command given", false},
        // The base moves the whole flash (0 to 0xFFFF) within 32 bits.
        {{"read", "app1", "r.hex", "--base", "0x100000000"},
         "--base: '0x100000000' is not an address from 0 to 0xffff0000",
         false},
        {{"read", "app1", "r.hex", "--base=0xFFFF0001"},
         "--base: '0xFFFF0001' is not an address from 0 to 0xffff0000",
         false},
        {{"write", "low.hex", "--base", "0xFFFFFFFFFFFFE000"},
         "--base: '0xFFFFFFFFFFFFE000' is not an address",
         false},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &arg : c.args) {
            label += arg + " ";
        }
        const shfw::cli::Parsed parsed = parse(c.args);
        EXPECT_FALSE(parsed.options.has_value()) << label;
        EXPECT_EQ(parsed.exit_code, 2) << label;
        EXPECT_EQ(parsed.error.rfind("shfw: " + c.message, 0), 0U) << label << "\n" << parsed.error;
        EXPECT_EQ(parsed.json, c.json) << label;
    }
}

// The forms that are read: words after `--` as arguments, short options
// grouped or with their value attached, numbers as arguments, values that
// start with '-', the largest base.
TEST(Arguments, ShortFormsValuesAndArgumentsAfterTheEndOfTheOptions) {
    const shfw::cli::Parsed after_end = parse({"--dry-run", "write", "--", "-h"});
    ASSERT_TRUE(after_end.options.has_value()) << after_end.error;
    EXPECT_EQ(after_end.options->image, "-h");
    EXPECT_TRUE(after_end.out.empty()) << "-h after -- asks for no help";
    const shfw::cli::Parsed read = parse({"read", "--", "all", "--json"});
    ASSERT_TRUE(read.options.has_value()) << read.error;
    EXPECT_EQ(read.options->file, "--json");
    EXPECT_FALSE(read.options->json);
    EXPECT_FALSE(read.json);

    const shfw::cli::Parsed grouped = parse({"-qvv", "-bspi", "-d0", "info"});
    ASSERT_TRUE(grouped.options.has_value()) << grouped.error;
    EXPECT_TRUE(grouped.options->quiet);
    EXPECT_EQ(grouped.options->verbose, 2U);
    EXPECT_TRUE(grouped.options->spi);
    EXPECT_EQ(grouped.options->device, "0");
    const shfw::cli::Parsed equals = parse({"-d=SIM1", "-v", "--verbose", "info"});
    ASSERT_TRUE(equals.options.has_value()) << equals.error;
    EXPECT_EQ(equals.options->device, "SIM1");
    EXPECT_EQ(equals.options->verbose, 2U);

    const shfw::cli::Parsed value = parse({"--trace", "--json", "info", "--json"});
    ASSERT_TRUE(value.options.has_value()) << value.error;
    EXPECT_EQ(value.options->trace, "--json");
    EXPECT_TRUE(value.options->json);
    EXPECT_TRUE(value.json);

    // A negative number is an argument, refused by the command.
    const shfw::cli::Parsed negative = parse({"dump", "page", "-1"});
    EXPECT_EQ(negative.error.rfind("shfw: page number '-1' is not one of 0 to 1023", 0), 0U)
        << negative.error;

    const shfw::cli::Parsed top = parse({"read", "all", "r.hex", "--base", "0xFFFF0000"});
    ASSERT_TRUE(top.options.has_value()) << top.error;
    EXPECT_EQ(top.options->base, 0xFFFF0000U);

    const shfw::cli::Parsed help = parse({"write", "-h", "--bus"});
    EXPECT_FALSE(help.out.empty()) << "help is asked for, whatever else is wrong";
    EXPECT_TRUE(help.error.empty()) << help.error;
}

// A settings file's `json = true` makes its own refusal, and a refusal of
// the command line, a JSON run, whatever else is wrong in it and wherever
// the key stands; the fault named is the first by line.
TEST(Arguments, TheSettingsFilesJsonHoldsForItsOwnRefusal) {
    struct Case {
        std::string text;
        std::vector<std::string> args;
        std::string message;
        bool json;
    };
    const std::vector<Case> cases{
        {"json = true\nbus = \"usb\"\n", {"info"}, "2: bus: 'usb' is neither i2c nor spi", true},
        {"retries = \"x\"\nbus = 3.5\njson = true\n",
         {"info"},
         "1: retries: 'x' is not a number from 0 to 1000",
         true},
        {"zz = 1\nbus = \"usb\"\njson = true\n", {"info"}, "1: unknown key 'zz'", true},
        {"json = true\n[labels]\nunit = true\n", {"info"}, "2: labels: a table", true},
        {"base = 1\n\n\njson = true\nbase_x = 2\n", {"info"}, "5: unknown key 'base_x'", true},
        {"json = \"yes\"\nbus = \"usb\"\n",
         {"info"},
         "1: json: true or false, not a string",
         false},
        {"json = false\nbus = \"usb\"\n", {"info"}, "2: bus: 'usb'", false},
        // The command line's own faults.
        {"json = true\n", {"wrtie"}, "unknown command 'wrtie'", true},
        {"json = true\n", {"--bus"}, "--bus needs a value", true},
        {"json = true\nbus = 3.5\n", {"info", "--retries=x"}, "2: bus: a string or a number", true},
        // help and a worker take the command line alone.
        {"json = true\n", {"help", "wrtie"}, "help: unknown command 'wrtie'", false},
        {"json = true\n", {"--worker-index", "0", "--bus", "usb", "info"}, "--bus: 'usb'", false},
    };
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("shfw-options-json-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string name = (folder / "shfw.toml").string();
    for (const Case &c : cases) {
        std::ofstream(name) << c.text;
        const shfw::cli::Parsed parsed = parse(c.args, {{}, {name}});
        EXPECT_EQ(parsed.exit_code, 2) << c.text;
        const std::string prefix =
            c.message.find(": ") == 1 ? "shfw: " + name + ":" + c.message : "shfw: " + c.message;
        EXPECT_EQ(parsed.error.rfind(prefix, 0), 0U) << c.text << "\n" << parsed.error;
        EXPECT_EQ(parsed.json, c.json) << c.text << parsed.error;
    }
    // The same file named by --config, the command line refused.
    std::ofstream(name) << "json = true\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--config", name, "wrtie"},
          std::vector<std::string>{"info", "--bogus", "--config=" + name}}) {
        const shfw::cli::Parsed parsed = parse(args, {{}, {}});
        EXPECT_EQ(parsed.exit_code, 2) << args.back();
        EXPECT_TRUE(parsed.json) << args.back() << parsed.error;
    }
    std::filesystem::remove_all(folder);
}

// Values a worker must get as they were given, whatever they look like:
// the end of the options, a dash, an equals sign.
TEST(Arguments, ValuesThatLookLikeOptionsComeBackToTheWorkers) {
    Options odd = command(Command::write);
    odd.report = "--";
    odd.trace = "-x=1";
    odd.labels = {{"k", "--"}};
    expect_round_trip(odd, "odd values");
}

} // namespace
