// Start-up and the menu loop of the real program: every start-up situation
// the simulated bridge can produce, byte for byte, with its exit code.
#include "tests/support/expect.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

using namespace shfw_test;

namespace {

const std::string id_line = "Using device #0 Qelvortan VORTAN Dravex (simulated) SIM00001\n";
const std::string version_and_question =
    "Device version: 1.0.0-sim \n What is the port used for bridging? Press 0 - I2C, 1 - SPI\n";

struct StartCase {
    const char *name;
    std::string scenario; // a trace line is added to each
    std::string typed;
    std::string out;
    int exit_code;
};

// Names the case in test listings.
void PrintTo(const StartCase &c, std::ostream *os) {
    *os << c.name;
}

class Startup : public testing::TestWithParam<StartCase> {};

TEST_P(Startup, PrintsExactlyItsDialogue) {
    const StartCase &c = GetParam();
    const ProgramRun run = run_program(c.scenario + "\ntrace = trace.txt\n", c.typed);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(escaped(run.out), escaped(c.out));
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Situations, Startup,
    testing::Values(
        StartCase{"no_bridge", "dravex = 0", "0\nq\n",
                  "No VORTAN bridge device found\nError: No free ports. \nExiting \n", 0},
        StartCase{"second_model_only", "dravex = 0\ntolmer = 2", "q",
                  "Total Tolmer devices: 2\n"
                  "Using device #0 Qelvortan VORTAN Tolmer (simulated) SIM00001\n" +
                      version_and_question + menu_text + exiting_text,
                  0},
        // Control characters from the device (C0, DEL, C1) never reach the
        // terminal: each is printed as '?'.
        StartCase{"control_characters_in_device_texts",
                  "manufacturer = Evil\x1b[2J\nproduct = P\x7f\xC2\x9B"
                  "1m\xC2\xA0\nserial = "
                  "S\x07\x08"
                  "9\nversion = 1.0\x1b]0;x\x07\x85\xE9",
                  "q",
                  "Total Dravex devices: 1\nUsing device #0 Evil?[2J P??1m\xA0 S??9\n"
                  "Device version: 1.0?]0;x??\xE9 \n What is the port used for bridging? Press 0 - "
                  "I2C, 1 - SPI\n" +
                      menu_text + exiting_text,
                  0},
        StartCase{"no_device_info", "device_info = no", "0\nq\n",
                  "Total Dravex devices: 1\nUsing device #0  (no HID_API information)\n" +
                      version_and_question + menu_text + exiting_text,
                  0},
        StartCase{"open_fails", "open = no", "0\nq\n",
                  "Total Dravex devices: 1\n" + id_line +
                      "Could not open HID device (check access rights)\n",
                  1},
        StartCase{"own_texts",
                  "manufacturer = M\xC3\xBCller & Co\nproduct = Hub \xE2\x82\xAC\nserial = "
                  "42\nversion = v9 beta",
                  "q",
                  "Total Dravex devices: 1\nUsing device #0 M\xFCller & Co Hub ? 42\n"
                  "Device version: v9 beta \n What is the port used for bridging? Press 0 - I2C, 1 "
                  "- SPI\n" +
                      menu_text + exiting_text,
                  0},
        StartCase{"i2c", "", "0\nq\n", startup_text + exiting_text, 0},
        StartCase{"spi", "", "1\nq\n", startup_text + exiting_text, 0},
        // No port is open: the transfer fails, and no reply is printed.
        StartCase{"wrong_answer", "", "2\n7\nq\n",
                  startup_text + "I2C transfer error:  invalid handle\r\n" + exiting_text, 0},
        StartCase{"help_and_ignored_keys", "", "0\n?\n0achijklmnoxQZ\xFF\r\t \nq\n",
                  startup_text + menu_text + exiting_text, 0},
        StartCase{"end_of_input", "", "0\n", startup_text + exiting_text, 0},
        StartCase{"end_of_input_at_the_bus_question", "", "", startup_text + exiting_text, 0},
        StartCase{"q_ends_at_once", "", "0q7\n", startup_text + exiting_text, 0}),
    [](const auto &tp) { return std::string(tp.param.name); });

TEST(Startup, FirstModelPresentMeansTheSecondIsNeverCounted) {
    const ProgramRun run = run_program("dravex = 1\ntolmer = 3\ntrace = trace.txt\n", "0\nq\n");
    ASSERT_EQ(run.exit_code, 0);
    const std::string trace = read_text(scratch_dir() / "trace.txt");
    EXPECT_EQ(trace.rfind("QELVORTAN_GetNumPorts(0x1209, 0x0001) = 1\n"
                          "QELVORTAN_GetDeviceInfo(0) = 0\n"
                          "QELVORTAN_Open(0) = dev\n"
                          "QELVORTAN_GetVersion(dev)\n"
                          "I2C_Open(dev, {100000, 0x0}, 0) = i2c\n"
                          "QELVORTAN_Close(dev)\n",
                          0),
              0u)
        << trace;
}

TEST(Startup, NoBridgeCountsBothModelsAndOpensNothing) {
    const ProgramRun run = run_program("dravex = 0\ntrace = trace.txt\n", "");
    EXPECT_EQ(
        read_text(scratch_dir() / "trace.txt"),
        "QELVORTAN_GetNumPorts(0x1209, 0x0001) = 0\nQELVORTAN_GetNumPorts(0x1209, 0x0002) = 0\n");
}

TEST(Startup, AnOpenFailureClosesNothing) {
    const ProgramRun run = run_program("open = no\ntrace = trace.txt\n", "");
    EXPECT_EQ(run.exit_code, 1);
    const std::string trace = read_text(scratch_dir() / "trace.txt");
    EXPECT_NE(trace.find("QELVORTAN_Open(0) = null\n"), std::string::npos);
    EXPECT_EQ(trace.find("QELVORTAN_Close"), std::string::npos);
}

TEST(Startup, TheDeviceIsClosedOnceAtTheEndOfEveryRun) {
    for (const char *typed : {"0\nq\n", "1\n", "0\n?\n?\n"}) {
        const ProgramRun run = run_program("trace = trace.txt\n", typed);
        const std::string trace = read_text(scratch_dir() / "trace.txt");
        EXPECT_TRUE(trace.ends_with("QELVORTAN_Close(dev)\n")) << trace;
        EXPECT_EQ(trace.find("QELVORTAN_Close"), trace.rfind("QELVORTAN_Close"));
        std::filesystem::remove(scratch_dir() / "trace.txt");
    }
}

// The default simulated hub keeps its flash in the user's state folder (the
// test's) and its version text says where; the Linux bridge has no such hub.
TEST(Startup, WithoutAScenarioTheDefaultBridgeAnswers) {
    const ProgramRun run = run_program("", "0\n7\nq\n");
    EXPECT_EQ(run.exit_code, 0);
    std::string expected = startup_text + "res 0x53 0x48 0x55 0x42 \r\n" + exiting_text;
    if (!through_linux_bridge()) {
        // Windows joins the file to the folder with its own separator.
        const std::string folder = scratch_dir().string();
        const std::string file = run.out.find(folder + "\\shfw") != std::string::npos
                                     ? folder + "\\shfw\\sim-flash.bin"
                                     : folder + "/shfw/sim-flash.bin";
        const std::string plain = "Device version: 1.0.0-sim \n";
        expected.replace(expected.find(plain), plain.size(),
                         "Device version: 1.0.0-sim (flash kept in " + file + ") \n");
    }
    EXPECT_EQ(escaped(run.out), escaped(expected));
}

TEST(Startup, ABadScenarioEndsTheProcessWithCodeTwoAndOneLine) {
    const ProgramRun run = run_program("dravex = 1\nflsh = x.bin\n", "0\nq\n");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vortan-sim: " + (scratch_dir() / "scenario.txt").string() +
                           ":2: unknown key 'flsh'\n");
}

} // namespace
