// The hub's scenario keys act the same through both bridges: each case runs
// the real shfw once against the simulated bridge and once through the Linux
// bridge and the fake kernel (with the wiring of the scenario's bridges), and
// both runs must end alike: the same exit status, the same counts in the
// final result event and the same flash left behind. A key that one side
// forgets shows here first.
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace shfw_test;

namespace {

struct Case {
    const char *name;
    std::string scenario;
    std::vector<std::string> args; // after --json
    int exit_code;                 // what both must give
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

// What a run leaves that both bridges must agree on.
struct Outcome {
    int exit_code = -1;
    nlohmann::json result; // the final event, without what names the bridge
    std::vector<std::vector<std::uint8_t>> flash;
    std::string describe;
};

enum class Through { simulator, fake_kernel };

Outcome run_case(const Case &c, Through through) {
    const std::filesystem::path dir = scratch_dir();
    for (const char *file : {"hub-0.bin", "hub-1.bin"}) {
        std::filesystem::remove(dir / file);
    }
    if (through == Through::fake_kernel) {
        setenv("SHFW_LAUNCHER", SHFW_SOURCE_DIR "/tools/fake-kernel", 1);
        setenv("SHFW_FAKE_KERNEL_BUILD", SHFW_BINARY_DIR, 1);
    }
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run =
        run_program_with_args("dravex = 2\nflash = hub-%d.bin\n" + c.scenario, args, {}, 60,
                              "SHFW_WIRING=/dev/fake-kernel/bridges.conf");
    unsetenv("SHFW_LAUNCHER");
    unsetenv("SHFW_FAKE_KERNEL_BUILD");

    Outcome o;
    o.exit_code = run.exit_code;
    o.describe =
        "exit " + std::to_string(run.exit_code) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "result") {
            o.result = event;
        }
    }
    // The bridge's own texts, the clock (the Linux bridge's I2C clock is the
    // adapter's) and the times differ by design.
    for (const char *field : {"product", "seconds", "message", "clock_hz", "started", "ended"}) {
        o.result.erase(field);
    }
    for (const char *file : {"hub-0.bin", "hub-1.bin"}) {
        o.flash.push_back(read_file(dir / file));
    }
    return o;
}

class SameHub : public testing::TestWithParam<Case> {};

TEST_P(SameHub, BothBridgesEndAlike) {
    const Case &c = GetParam();
    write_file("fw.bin", pattern(3000, 5));
    const Outcome sim = run_case(c, Through::simulator);
    const Outcome kernel = run_case(c, Through::fake_kernel);
    EXPECT_EQ(sim.exit_code, c.exit_code) << sim.describe;
    EXPECT_EQ(kernel.exit_code, c.exit_code) << kernel.describe;
    EXPECT_FALSE(sim.result.is_null()) << sim.describe;
    EXPECT_EQ(kernel.result, sim.result) << kernel.describe << sim.describe;
    EXPECT_TRUE(kernel.flash == sim.flash) << "the hubs' flash differs";
}

// The first block write is transfer 3 on I2C (who-am-I and the version go
// first, one transfer each) and transfer 5 on SPI (two each).
const Case cases[] = {
    {"plain_write", "", {"--bus", "spi", "write", "fw.bin"}, 0},
    {"miswrite", "miswrite = 18\n", {"--bus", "i2c", "write", "fw.bin"}, 4},
    {"refuse_aimed_here", "refuse@0 = 16 5\n", {"--bus", "spi", "write", "fw.bin"}, 1},
    {"refuse_aimed_elsewhere", "refuse@1 = 16 5\n", {"--bus", "spi", "write", "fw.bin"}, 0},
    {"refuse_on_the_second_bridge",
     "refuse@1 = 17 2\n",
     {"--bus", "i2c", "--device", "1", "write", "fw.bin"},
     1},
    {"miswrite_aimed",
     "miswrite@1 = 20\n",
     {"--bus", "spi", "--device", "1", "write", "fw.bin"},
     4},
    {"corrupt", "corrupt = 17\n", {"--bus", "i2c", "write", "fw.bin"}, 1},
    {"fail_retried", "fail = 3 -32\n", {"--bus", "i2c", "write", "fw.bin"}, 0},
    {"fail_aimed_final",
     "fail@0 = 5 -110\n",
     {"--bus", "spi", "write", "fw.bin", "--retries", "0"},
     1},
    {"corrupt_at", "corrupt_at = 3\n", {"--bus", "i2c", "write", "fw.bin"}, 0},
    {"irq_never", "irq = never\n", {"--bus", "spi", "info", "--retries", "0"}, 1},
    {"irq_never_after",
     "irq_never_after = 9\n",
     {"--bus", "spi", "write", "fw.bin", "--retries", "0"},
     1},
    {"hub_on_the_other_bus", "hub_bus = spi\n", {"--bus", "i2c", "info", "--retries", "0"}, 1},
    {"own_loader_answers",
     "whoami = 1 2 3 4\nloader_version = 9 8 7 6 5 4\n",
     {"--bus", "i2c", "info"},
     0},
    // A hub that takes longer to program a block than the program waits for
    // its IRQ line on SPI (at most two seconds); on I2C it stretches the
    // clock, and the write goes through.
    {"program_us_past_the_irq_wait",
     "program_us = 2100000\n",
     {"--bus", "spi", "write", "fw.bin", "--retries", "0"},
     1},
    {"program_us_stretching_i2c", "program_us = 30000\n", {"--bus", "i2c", "write", "fw.bin"}, 0},
};

INSTANTIATE_TEST_SUITE_P(Keys, SameHub, testing::ValuesIn(cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

} // namespace
