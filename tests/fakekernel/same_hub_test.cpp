// The hub's scenario keys act the same through both bridges: each case runs
// the real shfw once against the simulated bridge and once through the Linux
// bridge and the fake kernel (with the wiring of the scenario's bridges), and
// both runs must end alike: the same exit status, the same counts in the
// final result event and the same flash left behind. A key that one side
// forgets shows here first.
#include "sim/scenario.h"
#include "tests/support/files.h"
#include "tests/support/json_lines.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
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
struct RunOutcome {
    int exit_code = -1;
    nlohmann::json result; // the final event, without what names the bridge
    std::vector<std::vector<std::uint8_t>> flash;
    std::string describe;
};

enum class Through { simulator, fake_kernel };

RunOutcome run_case(const Case &c, Through through) {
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

    RunOutcome o;
    o.exit_code = run.exit_code;
    o.describe =
        "exit " + std::to_string(run.exit_code) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
    for (const nlohmann::json &event : json_lines(run.out)) {
        if (event["event"] == "result") {
            o.result = event;
        }
    }
    // The bridge's own texts, the clock (the Linux bridge's I2C clock is the
    // adapter's) and the times differ by design.
    for (const char *field :
         {"product", "seconds", "message", "clock_hz", "started", "ended", "run"}) {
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
    const RunOutcome sim = run_case(c, Through::simulator);
    const RunOutcome kernel = run_case(c, Through::fake_kernel);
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

// Every key of the hub in the simulator's key table, run on each bus as the
// table says (its parity lines and arguments): the two bridges must end
// alike, whatever the end is. A key the table adds is run here with no
// line of this file to write.
struct KeyRun {
    std::string name; // the key and the bus
    std::string scenario;
    std::vector<std::string> args;
};

void PrintTo(const KeyRun &r, std::ostream *os) {
    *os << r.name;
}

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) {
            out.emplace_back(text.substr(at, end - at));
        }
        at = end + 1;
    }
    return out;
}

std::vector<KeyRun> hub_key_runs() {
    std::vector<KeyRun> runs;
    for (const vortan_sim::ScenarioKey &key : vortan_sim::scenario_keys()) {
        if (key.side != vortan_sim::KeySide::hub || key.parity_lines.empty()) {
            continue;
        }
        for (const char *bus : {"i2c", "spi"}) {
            KeyRun run{std::string(key.name) + "_" + bus,
                       std::string(key.parity_lines) + "\n",
                       {"--bus", bus}};
            for (std::string &arg : split(key.parity_args)) {
                run.args.push_back(std::move(arg));
            }
            runs.push_back(std::move(run));
        }
    }
    return runs;
}

class SameHubKey : public testing::TestWithParam<KeyRun> {};

TEST_P(SameHubKey, BothBridgesEndAlike) {
    const KeyRun &r = GetParam();
    write_file("fw.bin", pattern(3000, 5));
    const Case c{r.name.c_str(), r.scenario, r.args, 0};
    const RunOutcome sim = run_case(c, Through::simulator);
    const RunOutcome kernel = run_case(c, Through::fake_kernel);
    EXPECT_EQ(kernel.exit_code, sim.exit_code) << kernel.describe << sim.describe;
    EXPECT_FALSE(sim.result.is_null()) << sim.describe;
    EXPECT_EQ(kernel.result, sim.result) << kernel.describe << sim.describe;
    EXPECT_TRUE(kernel.flash == sim.flash) << "the hubs' flash differs";
}

INSTANTIATE_TEST_SUITE_P(Table, SameHubKey, testing::ValuesIn(hub_key_runs()),
                         [](const auto &tp) { return tp.param.name; });

TEST(SameHubKey, EveryHubKeyOfTheTableIsRunOrTheSetUpsOwn) {
    std::vector<std::string> unrun;
    for (const vortan_sim::ScenarioKey &key : vortan_sim::scenario_keys()) {
        if (key.side == vortan_sim::KeySide::hub && key.parity_lines.empty()) {
            unrun.emplace_back(key.name);
        }
    }
    // `flash` every run of this file gives; `plug` the SamePlug tests run.
    EXPECT_EQ(unrun, (std::vector<std::string>{"flash", "plug"}));
    EXPECT_GE(hub_key_runs().size(), 2U * 12);
}

// Bridges plugged and units swapped through the plug file: the same steps
// through both bridges, each ending alike and as it must.
struct PlugStep {
    const char *plug; // the plug file's text for this step
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> serials; // of `list`, when the step is one
};

// Runs the steps in a fresh folder through one bridge; the exit codes, the
// serials of the bridge events and what the units' flash files hold at the
// end (the image at block 16, or nothing but erased flash).
std::vector<std::string> run_plug_steps(const std::vector<PlugStep> &steps,
                                        const std::vector<std::uint8_t> &image, Through through) {
    const std::filesystem::path dir = scratch_dir();
    for (const char *file : {"unit-a.bin", "unit-b.bin", "plug.txt"}) {
        std::filesystem::remove(dir / file);
    }
    if (through == Through::fake_kernel) {
        setenv("SHFW_LAUNCHER", SHFW_SOURCE_DIR "/tools/fake-kernel", 1);
        setenv("SHFW_FAKE_KERNEL_BUILD", SHFW_BINARY_DIR, 1);
    }
    std::vector<std::string> seen;
    for (const PlugStep &step : steps) {
        { std::ofstream(dir / "plug.new") << step.plug; }
        std::filesystem::rename(dir / "plug.new", dir / "plug.txt");
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), step.args.begin(), step.args.end());
        const ProgramRun run = run_program_with_args("dravex = 3\nplug = plug.txt\n", args, {}, 60,
                                                     "SHFW_WIRING=/dev/fake-kernel/bridges.conf");
        std::string line = step.args.back() + ": exit " + std::to_string(run.exit_code);
        for (const nlohmann::json &event : json_lines(run.out)) {
            if (event["event"] == "bridge") {
                line += " " + event.value("serial", "?");
            }
        }
        seen.push_back(line);
    }
    unsetenv("SHFW_LAUNCHER");
    unsetenv("SHFW_FAKE_KERNEL_BUILD");
    for (const char *file : {"unit-a.bin", "unit-b.bin"}) {
        const auto bytes = read_file(dir / file);
        const bool erased =
            bytes.size() == 0x10000 && std::count(bytes.begin(), bytes.end(), 0xFF) == 0x10000;
        const bool image_there = bytes.size() == 0x10000 &&
                                 std::equal(image.begin(), image.end(), bytes.begin() + 0x2000);
        seen.push_back(std::string(file) + (erased        ? ": erased"
                                            : image_there ? ": the image"
                                                          : ": something else"));
    }
    return seen;
}

TEST(SamePlug, BridgesAndUnitsComeAndGoAlikeThroughBothBridges) {
    const auto image = pattern(1500, 8);
    write_file("fw.bin", image);
    const std::vector<PlugStep> steps = {
        // Bridge 1 alone, with unit a: listed as the first, under its own serial.
        {"1 unit-a.bin\n", {"list"}, 0, {"SIM00002"}},
        {"1 unit-a.bin\n", {"--bus", "spi", "write", "fw.bin"}, 0, {"SIM00002"}},
        // Unit a taken off: nothing answers on the bridge.
        {"# empty fixture\n1\n", {"--bus", "i2c", "info", "--retries", "0"}, 1, {"SIM00002"}},
        // Bridges 0 and 2 with units, in index order; unit a back on bridge 2.
        {"2 unit-a.bin\n0 unit-b.bin\n", {"list"}, 0, {"SIM00001", "SIM00003"}},
        {"2 unit-a.bin\n0 unit-b.bin\n",
         {"--device", "1", "--bus", "i2c", "verify", "fw.bin"},
         0,
         {"SIM00003"}},
        // Unit b is new and erased.
        {"2 unit-a.bin\n0 unit-b.bin\n",
         {"--device", "0", "--bus", "spi", "verify", "fw.bin"},
         4,
         {"SIM00001"}},
    };
    const std::vector<std::string> sim = run_plug_steps(steps, image, Through::simulator);
    const std::vector<std::string> kernel = run_plug_steps(steps, image, Through::fake_kernel);
    EXPECT_EQ(kernel, sim);
    ASSERT_EQ(sim.size(), steps.size() + 2);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::string want = steps[i].args.back() + ": exit " + std::to_string(steps[i].exit_code);
        for (const std::string &serial : steps[i].serials) {
            want += " " + serial;
        }
        EXPECT_EQ(sim[i], want);
    }
    EXPECT_EQ(sim[steps.size()], "unit-a.bin: the image");
    EXPECT_EQ(sim[steps.size() + 1], "unit-b.bin: erased") << "made erased when placed";
}

// A bridge unplugged in the middle of a write: on both bridges the write
// fails at the next transfer and says how far it got, and the unit's flash
// file holds exactly the blocks the hub accepted.
TEST(SamePlug, ABridgeUnpluggedWhileWritingFailsAlike) {
    const auto image = pattern(12 * 512, 9);
    write_file("fw.bin", image);
    for (const Through through : {Through::simulator, Through::fake_kernel}) {
        SCOPED_TRACE(through == Through::simulator ? "simulator" : "fake kernel");
        const std::filesystem::path dir = scratch_dir();
        std::filesystem::remove(dir / "unit.bin");
        std::ofstream(dir / "plug.txt") << "0 unit.bin\n1\n";
        if (through == Through::fake_kernel) {
            setenv("SHFW_LAUNCHER", SHFW_SOURCE_DIR "/tools/fake-kernel", 1);
            setenv("SHFW_FAKE_KERNEL_BUILD", SHFW_BINARY_DIR, 1);
        }
        // Each block write takes 50 ms of programming, the hub stretching
        // the clock.
        const Started writer = start_program_with_args(
            "dravex = 2\nplug = plug.txt\nprogram_us = 50000\n", {"--json", "write", "fw.bin"}, {},
            "SHFW_WIRING=/dev/fake-kernel/bridges.conf",
            // Output files of their own: the first run's must not be read
            // as the second's.
            through == Through::simulator ? "simulator" : "kernel");
        unsetenv("SHFW_LAUNCHER");
        unsetenv("SHFW_FAKE_KERNEL_BUILD");
        bool writing = false;
        for (int i = 0; i < 1000 && !writing; ++i) {
            std::ifstream out(writer.out);
            const std::string text((std::istreambuf_iterator<char>(out)),
                                   std::istreambuf_iterator<char>());
            writing = text.find("\"progress\"") != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(writing);
        {
            // Bridge 1 stays: the Linux bridge refuses a wiring without a
            // hub, so through the fake kernel the last bridge cannot go.
            std::ofstream(dir / "plug.new") << "# bridge 0 pulled out\n1\n";
        }
        std::filesystem::rename(dir / "plug.new", dir / "plug.txt");
        const ProgramRun run = finish_program(writer);
        EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
        nlohmann::json result;
        for (const nlohmann::json &event : json_lines(run.out)) {
            if (event["event"] == "result") {
                result = event;
            }
        }
        ASSERT_TRUE(result.contains("blocks_written")) << run.out;
        const int written = result["blocks_written"].get<int>();
        EXPECT_GT(written, 0);
        EXPECT_LT(written, 12);
        const auto flash = read_file(dir / "unit.bin");
        ASSERT_EQ(flash.size(), 0x10000U);
        const auto end = static_cast<std::ptrdiff_t>(written) * 512;
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + end, flash.begin() + 0x2000));
        EXPECT_EQ(flash[static_cast<std::size_t>(0x2000 + end)], 0xFF) << "a block past them";
    }
}

} // namespace
