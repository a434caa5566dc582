// The real shfw through tools/fake-kernel: what a user sees when the wiring
// is missing or wrong, a device cannot be opened, or the adapter goes away
// in the middle of a session.
#include "linuxbridge/wiring.h"
#include "tests/support/expect.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace shfw_test;

namespace {

// Runs the complete program as a child process on the fake kernel, types keys into it, and
// compares its exit code, standard output and standard error with what a user should see. The
// fixture names the launcher in the environment; each run adds its own wiring, faults or log as
// variables. A wrong wiring ends the program with code 2 before it prints anything, a device that
// fails with code 1, and a bus error the session survives with 0.
const std::string test_wiring = SHFW_SOURCE_DIR "/tests/fakekernel/wiring.conf";
// Printed before the bridge is opened, so it also precedes the message of a failed open. The hub's
// name in the wiring appears as the device's name.
const std::string linux_startup = "Total Dravex devices: 1\n"
                                  "Using device #0 Linux kernel bridge fake0\n";

// Makes the runs start through the fake-kernel launcher. The variables are removed afterwards so
// that other tests in the same binary do not start their programs that way.
class Program : public testing::Test {
protected:
    void SetUp() override {
        setenv("SHFW_LAUNCHER", SHFW_SOURCE_DIR "/tools/fake-kernel", 1);
        setenv("SHFW_FAKE_KERNEL_BUILD", SHFW_BINARY_DIR, 1);
    }
    void TearDown() override {
        unsetenv("SHFW_LAUNCHER");
        unsetenv("SHFW_FAKE_KERNEL_BUILD");
    }
};

TEST_F(Program, AWiringFileThatIsNoneEndsAtOnceWithOneLineAndCodeTwo) {
    // A missing file, a folder, a device that never ends, a named pipe that
    // nobody writes, a file over the size cap.
    const auto dir = scratch_dir();
    const std::string missing = (dir / "wiring.conf").string();
    const std::string fifo = (dir / "wiring.fifo").string();
    // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody
    // does here. The program has to recognise the pipe without waiting on it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = (dir / "big.conf").string();
    std::ofstream(big) << "[hub a]\ni2c = /dev/fake-kernel/i2c-1\n";
    // Grows the file to one byte over the cap, 65537 bytes. Its first lines are a valid wiring, so
    // only the size can be the reason for the refusal.
    std::filesystem::resize_file(big, vortan_linux::max_wiring_size + 1);
    const std::string not_regular =
        ", not a regular file; name the file itself in SHFW_WIRING (see linux-bridge.md)";
    const struct {
        std::string path;
        std::string line;
    } cases[] = {
        {missing, missing + ": cannot read the wiring file (No such file or directory); write one "
                            "or name it in SHFW_WIRING (see linux-bridge.md)"},
        {dir.string(), dir.string() + ": the wiring file is a folder" + not_regular},
        {"/dev/zero", "/dev/zero: the wiring file is a character device" + not_regular},
        {fifo, fifo + ": the wiring file is a named pipe" + not_regular},
        {big, big + ": the wiring file is larger than 65536 bytes; is SHFW_WIRING the right "
                    "file?"},
    };
    for (const auto &c : cases) {
        // The time limit is shorter than the 60 used elsewhere: a program that waits on the pipe
        // or reads /dev/zero without end shows up as timed out.
        const ProgramRun run = run_program("", "0\nq\n", 20, "SHFW_WIRING=" + c.path);
        EXPECT_FALSE(run.timed_out) << c.path;
        EXPECT_EQ(run.exit_code, 2) << c.path;
        // No startup line and no menu: the wiring is judged before the keys are read.
        EXPECT_EQ(run.out, "") << c.path;
        EXPECT_EQ(run.err, "vortan-linux: " + c.line + "\n");
        // The command line with --json still ends with its result.
        const ProgramRun json =
            run_program_with_args("", {"--json", "list"}, {}, 20, "SHFW_WIRING=" + c.path);
        EXPECT_EQ(json.exit_code, 2) << c.path;
        // The last argument turns off exceptions, so malformed output gives a value that is not an
        // object and the ASSERT below prints it.
        const nlohmann::json result = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_TRUE(result.is_object()) << json.out;
        EXPECT_EQ(result.at("event"), "result");
        EXPECT_EQ(result.at("exit"), 2);
        EXPECT_EQ(result.at("command"), "list");
        EXPECT_EQ(json.err, "vortan-linux: " + c.line + "\n");
    }
}

TEST_F(Program, AWrongWiringNamesItsLine) {
    const std::string file = (scratch_dir() / "wiring.conf").string();
    // The bad entry is the third line, the number the message must give. It lacks the ":LINE" part
    // that an irq needs.
    std::ofstream(file) << "[hub a]\ni2c = /dev/fake-kernel/i2c-1\nirq = /dev/fake-kernel/x\n";
    const ProgramRun run = run_program("", "0\nq\n", 60, "SHFW_WIRING=" + file);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, "vortan-linux: " + file +
                           ":3: bad value '/dev/fake-kernel/x' for 'irq' (expected CHIP:LINE such "
                           "as /dev/gpiochip0:17)\n");
}

TEST_F(Program, ADeviceWithoutAccessSaysWhichGroup) {
    const ProgramRun run =
        run_program("", "0\nq\n", 60, "SHFW_FAKE_OPEN=/dev/fake-kernel/spidev0.0:EACCES");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, linux_startup + "Could not open HID device (check access rights)\n");
    EXPECT_EQ(run.err, "vortan-linux: " + test_wiring +
                           ":7: hub 'fake0': cannot open /dev/fake-kernel/spidev0.0: Permission "
                           "denied (no access: add the user to group 'spi' or grant it by a udev "
                           "rule (see linux-bridge.md))\n");
}

TEST_F(Program, AnAdapterUnpluggedDuringASessionEndsAJudgedKey) {
    // WHOAMI goes through (one transfer on I2C, two on SPI), GET_VERSION finds
    // the adapter gone: -1, which ends the program on key 8.
    for (const bool spi : {false, true}) {
        // The first key picks the bus, 0 for I2C and 1 for SPI; 7 sends WHOAMI and 8 GET_VERSION.
        // On SPI, WHOAMI uses up transfers 1 and 2, so the adapter has to vanish at the third; on
        // I2C at the second.
        const ProgramRun run = run_program("", spi ? "1\n7\n8\n7\nq\n" : "0\n7\n8\n7\nq\n", 60,
                                           spi ? "SHFW_FAKE_UNPLUG=3" : "SHFW_FAKE_UNPLUG=2");
        EXPECT_EQ(run.exit_code, 1);
        const std::string failed =
            spi ? "SPI transfer error:  /dev/fake-kernel/spidev0.0: No such device\r\n"
                : "I2C transfer error:  /dev/fake-kernel/i2c-1: No such device\r\n";
        // Compares what follows the first menu to the very end, so the second 7 and the q must
        // leave no trace. escaped() makes the carriage returns visible in a failure.
        EXPECT_EQ(escaped(run.out.substr(run.out.find(menu_text) + menu_text.size())),
                  escaped("res 0x53 0x48 0x55 0x42 \r\n" + failed + fatal_text));
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(Program, ABusErrorResetsThePortAndTheSessionGoesOn) {
    const std::string log = (scratch_dir() / "kernel.log").string();
    // Only the first transfer fails, so the first 7 prints an error and the second one the reply.
    // The newline in the last argument separates two variables.
    const ProgramRun run =
        run_program("", "0\n7\n7\nq\n", 60, "SHFW_FAKE_FAIL=1:EIO\nSHFW_FAKE_LOG=" + log);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("I2C transfer error:  /dev/fake-kernel/i2c-1: Input/output error\r\n"
                           "res 0x53 0x48 0x55 0x42 \r\n"),
              std::string::npos)
        << escaped(run.out);
    std::ifstream in(log);
    // The extra parentheses keep this from being parsed as the declaration of a function.
    const std::string kernel((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    // The reset is visible only here: the node is closed and opened again with nothing in between.
    EXPECT_NE(kernel.find("close /dev/fake-kernel/i2c-1\nopen /dev/fake-kernel/i2c-1\n"),
              std::string::npos)
        << kernel;
}

TEST_F(Program, TheProgramLoadsTheLinuxBridgeNotTheSimulatorOfItsRunPath) {
    // LD_DEBUG=libs makes the dynamic loader report on standard error which libraries it searches
    // for and initialises.
    const ProgramRun run = run_program("", "q\n", 60, "LD_DEBUG=libs");
    EXPECT_NE(run.err.find("calling init: " SHFW_BINARY_DIR "/linuxbridge/libvortan.so"),
              std::string::npos)
        << run.err;
    // Both libraries have the same file name, so the path alone tells them apart. The simulator's
    // must not even be tried.
    EXPECT_EQ(run.err.find(SHFW_BINARY_DIR "/sim/libvortan.so"), std::string::npos);
}

} // namespace
