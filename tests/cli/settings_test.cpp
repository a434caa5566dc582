// Where the settings come from: the command line over the environment over
// the settings file over the defaults, as `shfw config` shows them and as
// the commands use them; the settings file's faults named by file, line and
// key.
#include "tests/cli/cli_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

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
    const auto shown =
        config({"--retries", "1", "--label", "unit=SN-42", "--slot-name", "SIM00002=right"},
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

// --config names the file; without it shfw.toml in the working folder is
// read, else shfw/config.toml in the user's configuration folder.
TEST(Settings, TheSettingsFileIsNamedOrFoundInItsPlaces) {
    std::filesystem::create_directories(scratch_dir() / "xdg" / "shfw");
    write_text(scratch_dir() / "xdg" / "shfw" / "config.toml", "retries = 7\n");
    const std::string xdg = "XDG_CONFIG_HOME=" + (scratch_dir() / "xdg").string() + "\n";
    EXPECT_EQ(config({}, xdg).at("retries").from,
              (scratch_dir() / "xdg" / "shfw" / "config.toml").string() + " line 1");
    write_text(scratch_dir() / "shfw.toml", "\nretries = 8\n");
    EXPECT_EQ(config({}, xdg).at("retries").from, "shfw.toml line 2");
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
    const auto shown = config({"--trace", "trace.txt"});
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
    const ProgramRun write = shfw({"--json", "write"}, flash_scenario);
    ASSERT_EQ(write.exit_code, 0) << describe(write);
    const auto lines = json_lines(write.out);
    ASSERT_FALSE(lines.empty()) << describe(write);
    EXPECT_EQ(events(lines, "bridge").at(0).at("bus"), "spi");
    EXPECT_EQ(lines.back().at("image"), "fw.bin");
    EXPECT_TRUE(lines.back().at("blocks_verified").is_null()) << "no_verify = true";
    EXPECT_EQ(flash(), flash_with(0x2000, image));
    // `format` and `no_verify` belong to other commands than info.
    EXPECT_EQ(shfw({"info"}).exit_code, 0);
}

// A worker of a run on several bridges takes its parent's settings alone:
// neither the environment nor the settings file speaks to it again.
TEST(Settings, WorkersTakeTheirParentsSettingsAlone) {
    write_text(scratch_dir() / "shfw.toml", "retries = 0\n");
    const ProgramRun run = shfw_test::run_program_with_args(
        "dravex = 2\n", {"--bus", "i2c", "--retries", "2", "--device", "all", "--json", "info"}, {},
        60, "SHFW_BUS=spi\n");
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

} // namespace
