// Where the settings come from: the command line over the environment over
// the settings file over the defaults, as `shfw config` shows them and as
// the commands use them; the settings file's faults named by file, line and
// key.
#include "tests/cli/cli_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

using namespace shfw_cli_test;
using shfw_test::pattern;
using shfw_test::scratch_dir;
using shfw_test::write_file;
using shfw_test::write_text;

namespace {

struct Shown {
    std::string value;
    std::string from;
};

// The lines of a report file in the scratch folder.
std::vector<nlohmann::json> report_lines(const std::string &name) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(shfw_test::read_text(scratch_dir() / name));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

// `shfw config --json` with the environment's extra lines: each setting's
// value and origin by key.
std::map<std::string, Shown> config(const std::vector<std::string> &args,
                                    const std::string &environment = {}) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--json", "config"});
    const ProgramRun run =
        shfw_test::run_program_with_args("# default\n", all, {}, 60, environment);
    EXPECT_EQ(run.exit_code, 0) << describe(run);
    std::map<std::string, Shown> shown;
    for (const auto &setting : events(json_lines(run.out), "setting")) {
        shown[setting.at("key")] = {setting.at("value"), setting.at("from")};
    }
    return shown;
}

TEST(Settings, CommandLineOverEnvironmentOverSettingsFileOverDefaults) {
    write_text(scratch_dir() / "shfw.toml", "# the bench's settings (Pr\xC3\xBC"
                                            "fplatz)\n"
                                            "bus = \"spi\"\n"
                                            "i2c_clock = 400000\n"
                                            "retries = 5\n"
                                            "image = \"fw.bin\"\n"
                                            "[labels]\n"
                                            "station = \"Pr\xC3\xBC"
                                            "fplatz 3\"\n"
                                            "unit = \"from the file\"\n"
                                            "folder = \"C:\\\\Pr\xC3\xBC"
                                            "f\"\n"
                                            "[slot_names]\n"
                                            "\"SIM00001@1\" = \"left\"\n");
    const auto shown = config({"--config", "shfw.toml", "--retries", "1", "--label", "unit=SN-42",
                               "--slot-name", "SIM00002=right"},
                              "SHFW_I2C_CLOCK=200000\nSHFW_RETRIES=4\nSHFW_DEVICE=\n");
    const std::map<std::string, std::pair<std::string, std::string>> expected{
        {"bus", {"spi", "shfw.toml line 2"}},
        {"i2c_clock", {"200000", "environment SHFW_I2C_CLOCK"}},
        {"retries", {"1", "command line"}},
        {"spi_clock", {"1000000", "default"}},
        {"device", {"the first", "default"}}, // an empty variable counts as unset
        {"labels.station",
         {"Pr\xC3\xBC"
          "fplatz 3",
          "shfw.toml line 7"}},
        {"labels.unit", {"SN-42", "command line"}},
        {"image", {"fw.bin", "shfw.toml line 5"}},
        {"labels.folder",
         {"C:\\Pr\xC3\xBC"
          "f",
          "shfw.toml line 9"}},
        {"slot_names.SIM00001@1", {"left", "shfw.toml line 11"}},
        {"slot_names.SIM00002", {"right", "command line"}},
    };
    for (const auto &[key, want] : expected) {
        ASSERT_EQ(shown.count(key), 1U) << key;
        EXPECT_EQ(shown.at(key).value, want.first) << key;
        EXPECT_EQ(shown.at(key).from, want.second) << key;
    }
    EXPECT_EQ(shown.count("slot_names.unit"), 0U) << "each table holds its own pairs";
}

// --config names the file; without it shfw/config.toml in the user's
// configuration folder is read, never a shfw.toml that happens to lie in the
// working folder.
TEST(Settings, TheSettingsFileIsNamedOrFoundInItsPlaces) {
    std::filesystem::create_directories(scratch_dir() / "xdg" / "shfw");
    write_text(scratch_dir() / "xdg" / "shfw" / "config.toml", "retries = 7\n");
    const std::string xdg = "XDG_CONFIG_HOME=" + (scratch_dir() / "xdg").string() + "\n";
    EXPECT_EQ(config({}, xdg).at("retries").from,
              (scratch_dir() / "xdg" / "shfw" / "config.toml").string() + " line 1");
    write_text(scratch_dir() / "shfw.toml", "\nretries = 8\n");
    EXPECT_EQ(config({}, xdg).at("retries").from,
              (scratch_dir() / "xdg" / "shfw" / "config.toml").string() + " line 1");
    EXPECT_EQ(config({"--config", "shfw.toml"}, xdg).at("retries").from, "shfw.toml line 2");
    write_text(scratch_dir() / "other.toml", "\n\nretries = 9\n");
    const auto named = config({"--config", "other.toml"}, xdg);
    EXPECT_EQ(named.at("retries").value, "9");
    EXPECT_EQ(named.at("retries").from, "other.toml line 3");
    // As a Windows editor saves it: a byte-order mark first.
    write_text(scratch_dir() / "marked.toml", "\xEF\xBB\xBFretries = 4\n");
    EXPECT_EQ(config({"--config", "marked.toml"}, xdg).at("retries").value, "4");
}

// `config` shows the report and the trace in force and writes neither: it
// programs nothing to record.
TEST(Settings, ConfigShowsTheReportAndTheTraceWithoutWritingThem) {
    write_text(scratch_dir() / "shfw.toml", "report = \"station.jsonl\"\n");
    const auto shown = config({"--config", "shfw.toml", "--trace", "trace.txt"});
    EXPECT_EQ(shown.at("report").value, "station.jsonl");
    EXPECT_EQ(shown.at("trace").value, "trace.txt");
    EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "station.jsonl"));
    EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "trace.txt"));
}

// The settings file's settings act on the commands: its bus and image for
// a write, its settings of other commands left for them.
TEST(Settings, TheSettingsFileDrivesTheCommands) {
    const std::vector<std::uint8_t> image = pattern(700, 3);
    write_file("fw.bin", image);
    write_text(scratch_dir() / "shfw.toml", "bus = \"spi\"\nimage = \"fw.bin\"\nno_verify = true\n"
                                            "format = \"bin\"\n");
    const ProgramRun write = shfw({"--config", "shfw.toml", "--json", "write"}, flash_scenario);
    ASSERT_EQ(write.exit_code, 0) << describe(write);
    const auto lines = json_lines(write.out);
    ASSERT_FALSE(lines.empty()) << describe(write);
    EXPECT_EQ(events(lines, "bridge").at(0).at("bus"), "spi");
    EXPECT_EQ(lines.back().at("image"), "fw.bin");
    EXPECT_TRUE(lines.back().at("blocks_verified").is_null()) << "no_verify = true";
    EXPECT_EQ(flash(), flash_with(0x2000, image));
    // `format` and `no_verify` belong to other commands than info.
    EXPECT_EQ(shfw({"--config", "shfw.toml", "info"}).exit_code, 0);
}

// A worker of a run on several bridges takes its parent's settings alone:
// neither the environment nor the settings file speaks to it again.
TEST(Settings, WorkersTakeTheirParentsSettingsAlone) {
    write_text(scratch_dir() / "shfw.toml", "retries = 0\n");
    const ProgramRun run =
        shfw_test::run_program_with_args("dravex = 2\n",
                                         {"--config", "shfw.toml", "--bus", "i2c", "--retries", "2",
                                          "--device", "all", "--json", "info"},
                                         {}, 60, "SHFW_BUS=spi\n");
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    const auto bridges = events(json_lines(run.out), "bridge");
    ASSERT_EQ(bridges.size(), 2U) << run.out;
    for (const auto &bridge : bridges) {
        EXPECT_EQ(bridge.at("bus"), "i2c") << "the command line's bus, not SHFW_BUS";
    }
}

TEST(Settings, ASettingsFileFaultNamesTheFileTheLineAndTheKey) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"retries = 2\nbuss = \"spi\"\n", "bad.toml:2: unknown key 'buss'; did you mean 'bus'?"},
        {"\n\nbus = 3.5\n", "bad.toml:3: bus: a string or a number, not a fractional number"},
        {"bus = \"usb\"\n", "bad.toml:1: bus: 'usb' is neither i2c nor spi"},
        {"json = \"yes\"\n", "bad.toml:1: json: true or false, not a string"},
        {"retries = 1001\n", "bad.toml:1: retries: '1001' is not a number from 0 to 1000"},
        {"[labels]\nunit = true\n", "bad.toml:1: labels: a table of KEY = \"VALUE\" lines"},
        {"[labels]\n\"bad key\" = \"x\"\n", "bad.toml:2: labels: 'bad key=x' is not KEY=VALUE"},
        {"labels = \"x\"\n", "bad.toml:1: labels: a table of KEY = \"VALUE\" lines, not a string"},
        {"worker_index = 1\n", "bad.toml:1: unknown key 'worker_index'"},
        {"bus = \"spi\n", "bad.toml:1: "},
        // Characters outside ASCII where TOML takes none are named as the
        // TOML library names them (it is given them from plane 16: its test
        // for such white space fails on many of the Basic Multilingual
        // Plane), text that is not UTF-8 and plane 16 itself are refused.
        {"bus = \"spi\"\nretries = 2 \xC3\xA9\n",
         "bad.toml:2: Error while parsing key-value pair: expected a comment or whitespace, saw "
         "'\xC3\xA9'"},
        {"a = \"\"\"x\"\"\"\" \xEF\xB9\xB0\n", "bad.toml:1: Error while parsing key-value pair"},
        {"image = \"\"\"x\n\\ \xC3\xA9\"\"\"\n", "bad.toml:2: Error while parsing string"},
        {"bus = \"spi\"\nimage = \"x\xFF.bin\"\n", "bad.toml:2: the text is not UTF-8"},
        {"[labels]\nunit = \"\xF4\x80\x80\x80\"\n",
         "bad.toml:2: a character of plane 16 (private use), which is not taken"},
        {"bus = \"i2c\"\nbus = \"spi\"\n", "bad.toml:2: "},
    };
    for (const auto &[text, message] : cases) {
        write_text(scratch_dir() / "bad.toml", text);
        const ProgramRun run = shfw({"--config", "bad.toml", "info"}, "trace = trace.txt\n");
        EXPECT_EQ(run.exit_code, 2) << text << describe(run);
        EXPECT_EQ(run.err.rfind("shfw: " + message, 0), 0U) << text << "\n" << run.err;
        EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "trace.txt"))
            << text << ": no bridge is touched";
    }
    // Outside input: only a regular file, of a bounded size.
    write_text(scratch_dir() / "big.toml", std::string(70 * 1024, '#'));
    std::filesystem::create_directories(scratch_dir() / "folder.toml");
    for (const std::string name : {"big.toml", "folder.toml", "missing.toml"}) {
        const ProgramRun run = shfw({"--config", name, "info"});
        EXPECT_EQ(run.exit_code, 2) << name << describe(run);
        EXPECT_EQ(run.err.rfind("shfw: " + name + ": ", 0), 0U) << run.err;
    }
    // The environment's faults name the variable.
    const ProgramRun env =
        shfw_test::run_program_with_args("# default\n", {"info"}, {}, 60, "SHFW_SPI_CLOCK=fast\n");
    EXPECT_EQ(env.exit_code, 2);
    EXPECT_EQ(env.err.rfind("shfw: environment SHFW_SPI_CLOCK: 'fast' is not a clock", 0), 0U)
        << env.err;
}

// A shfw.toml that lies in the working folder changes nothing unless
// --config names it, and the command says it was not read: a bridge, an
// erase, a boot and a report elsewhere must never come from a file nobody
// named.
TEST(Settings, AFileHereIsReadOnlyWhenNamed) {
    write_file("app.bin", pattern(700, 5));
    write_text(scratch_dir() / "shfw.toml", "device = 1\nerase = true\nafter = \"boot\"\n"
                                            "report = \"elsewhere/log.jsonl\"\n");
    std::filesystem::create_directories(scratch_dir() / "elsewhere");
    const ProgramRun run = shfw({"--json", "write", "app.bin"}, "dravex = 2\n");
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    const nlohmann::json result = last_event(run.out);
    EXPECT_EQ(result.at("index"), 0);
    EXPECT_EQ(result.at("erase"), false);
    EXPECT_EQ(result.at("after"), "none");
    EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "elsewhere" / "log.jsonl"));
    const auto said = events(json_lines(run.out), "settings");
    ASSERT_EQ(said.size(), 1U) << run.out;
    EXPECT_EQ(said[0].at("unread"), "shfw.toml");
    const ProgramRun text = shfw({"write", "app.bin"}, "dravex = 2\n");
    EXPECT_NE(text.err.find("shfw.toml here is not read unless --config shfw.toml names it"),
              std::string::npos)
        << text.err;
}

// Whenever settings come from a file or the environment, one line on
// standard error says where from, the JSON stream has its event, and the
// record carries the file's path and the SHA-256 of its bytes.
// A path the program wrote, as this test's file system names it: under wine
// the program sees the root as drive Z: and joins with backslashes.
std::string as_seen_here(const nlohmann::json &path) {
    std::string text = path.get<std::string>();
    if (text.rfind("Z:\\", 0) == 0) {
        text.erase(0, 2);
        std::replace(text.begin(), text.end(), '\\', '/');
    }
    return text;
}

TEST(Settings, WhereTheSettingsCameFromIsSaid) {
    write_file("app.bin", pattern(700, 6));
    const std::string toml = "bus = \"spi\"\nreport = \"line.jsonl\"\n";
    write_text(scratch_dir() / "line4.toml", toml);
    const std::string digest =
        shfw_test::run_shell("sha256sum " + (scratch_dir() / "line4.toml").string())
            .out.substr(0, 64);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string environment;
        const char *said; // in the line on standard error
    };
    const std::vector<Case> cases{
        {"file", {"--config", "line4.toml"}, {}, "settings from line4.toml (SHA-256 "},
        {"environment", {}, "SHFW_RETRIES=3\n", "settings from the environment: SHFW_RETRIES"},
        {"both",
         {"--config", "line4.toml"},
         "SHFW_RETRIES=3\n",
         "; from the environment: SHFW_RETRIES"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"write", "app.bin"});
        const ProgramRun text =
            shfw_test::run_program_with_args(flash_scenario, args, {}, 60, c.environment);
        ASSERT_EQ(text.exit_code, 0) << describe(text);
        EXPECT_NE(text.err.find(c.said), std::string::npos) << text.err;
        args.insert(args.begin(), "--json");
        const ProgramRun json =
            shfw_test::run_program_with_args(flash_scenario, args, {}, 60, c.environment);
        const auto said = events(json_lines(json.out), "settings");
        ASSERT_EQ(said.size(), 1U) << json.out;
        const nlohmann::json result = last_event(json.out);
        if (c.args.empty()) {
            EXPECT_EQ(said[0].at("from_environment"), nlohmann::json::array({"SHFW_RETRIES"}));
            EXPECT_TRUE(result.at("settings_file").is_null());
            continue;
        }
        EXPECT_EQ(said[0].at("sha256"), digest);
        EXPECT_EQ(said[0].at("from_file"), nlohmann::json::array({"bus", "report"}));
        EXPECT_EQ(as_seen_here(result.at("settings_file")),
                  (scratch_dir() / "line4.toml").string());
        EXPECT_EQ(result.at("settings_sha256"), digest);
        const std::vector<nlohmann::json> lines = report_lines("line.jsonl");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().at("settings_sha256"), digest);
    }
}

// A settings file with `locked = true` is the whole truth for the keys it
// sets: neither the environment nor the command line may change one (exit
// 2, naming the key and the file); what it does not set stays free, and
// `config` shows it locked.
TEST(Settings, ALockedFileIsTheWholeTruthForItsKeys) {
    write_file("app.bin", pattern(700, 7));
    write_text(scratch_dir() / "line4.toml", "locked = true\nbus = \"spi\"\nreport = \"r.jsonl\"\n"
                                             "image = \"app.bin\"\n[labels]\nline = \"4\"\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string environment;
        const char *key; // refused for it, or null when it runs
    };
    const std::vector<Case> cases{
        {"environment", {"write"}, "SHFW_REPORT=other.jsonl\n", "SHFW_REPORT: report"},
        {"an option", {"--bus", "i2c", "write"}, {}, "--bus: bus"},
        {"a label", {"--label", "line=5", "write"}, {}, "--label: labels.line"},
        {"the image", {"write", "other.bin"}, {}, "IMAGE: image"},
        {"a key it does not set", {"--retries", "0", "--label", "unit=7", "write"}, {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--config", "line4.toml"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramRun run =
            shfw_test::run_program_with_args(flash_scenario, args, {}, 60, c.environment);
        if (c.key == nullptr) {
            EXPECT_EQ(run.exit_code, 0) << describe(run);
            continue;
        }
        EXPECT_EQ(run.exit_code, 2) << describe(run);
        EXPECT_NE(run.err.find(std::string(c.key) +
                               " is set by the locked settings file line4.toml (locked = true)"),
                  std::string::npos)
            << run.err;
    }
    const ProgramRun shown = shfw({"--config", "line4.toml", "config"});
    EXPECT_NE(shown.out.find("Settings file: line4.toml (locked)"), std::string::npos) << shown.out;
    write_text(scratch_dir() / "bad.toml", "locked = \"yes\"\n");
    const ProgramRun bad = shfw({"--config", "bad.toml", "info"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.err.rfind("shfw: bad.toml:1: locked: true or false, not a string", 0), 0U)
        << bad.err;
}

// The files a settings file names (the image, the report, the trace) are
// beside it, whatever the working folder; an absolute path stays as it is.
TEST(Settings, TheFilesASettingsFileNamesAreBesideIt) {
    std::filesystem::create_directories(scratch_dir() / "st");
    write_file("st/app.bin", pattern(700, 8));
    const std::string elsewhere = (scratch_dir() / "elsewhere.txt").string();
    write_text(scratch_dir() / "st" / "line4.toml",
               "image = \"app.bin\"\nreport = \"log.jsonl\"\ntrace = \"" + elsewhere + "\"\n");
    const ProgramRun run = shfw({"--config", "st/line4.toml", "write"}, flash_scenario);
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_TRUE(std::filesystem::exists(scratch_dir() / "st" / "log.jsonl"));
    EXPECT_TRUE(std::filesystem::exists(elsewhere));
    EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "st" / "elsewhere.txt"));
    EXPECT_EQ(flash(), flash_with(0x2000, pattern(700, 8)));
}

// Every record names its run (one identifier an invocation, shared by the
// workers of a run on several bridges), the machine and the operator.
TEST(Settings, RecordsNameTheirRunTheirMachineAndTheirOperator) {
    write_file("app.bin", pattern(700, 9));
    const ProgramRun many = shfw_test::run_program_with_args(
        "dravex = 2\n",
        {"--device", "all", "--operator", "Ann", "--report", "r.jsonl", "write", "app.bin"});
    ASSERT_EQ(many.exit_code, 0) << describe(many);
    const ProgramRun one = shfw_test::run_program_with_args(
        "dravex = 2\n", {"--report", "r.jsonl", "write", "app.bin"}, {}, 60, "SHFW_OPERATOR=Bo\n");
    ASSERT_EQ(one.exit_code, 0) << describe(one);
    const std::vector<nlohmann::json> lines = report_lines("r.jsonl");
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].at("run"), lines[1].at("run")) << "one run, two hubs";
    EXPECT_NE(lines[0].at("run"), lines[2].at("run")) << "two runs";
    EXPECT_EQ(lines[0].at("operator"), "Ann");
    EXPECT_EQ(lines[2].at("operator"), "Bo");
    for (const nlohmann::json &line : lines) {
        EXPECT_TRUE(line.at("host").is_string() && !line.at("host").get<std::string>().empty());
        EXPECT_EQ(line.at("run").get<std::string>().size(), 36U) << line.at("run");
    }
}

} // namespace
