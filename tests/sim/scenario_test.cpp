// The scenario file: every key, the faults it reports, and how the library
// reads it from VORTAN_SIM.
#include "sim/scenario.h"
#include "sim_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using vortan_sim::HubBus;
using vortan_sim::IrqMode;
using vortan_sim::Scenario;

Scenario parsed(std::string_view text, const std::filesystem::path &base = "/base") {
    Scenario s;
    const std::string fault = vortan_sim::parse_scenario(text, base, "s.txt", s);
    EXPECT_EQ(fault, "");
    return s;
}

std::string fault_of(std::string_view text) {
    Scenario s;
    return vortan_sim::parse_scenario(text, "/base", "s.txt", s);
}

TEST(SimScenario, DefaultsWhenEmpty) {
    const Scenario s = parsed("");
    EXPECT_EQ(s.dravex, 1);
    EXPECT_EQ(s.tolmer, 0);
    EXPECT_TRUE(s.device_info);
    EXPECT_TRUE(s.open);
    EXPECT_EQ(s.version, "1.0.0-sim");
    EXPECT_FALSE(s.error_text);
    EXPECT_EQ(s.hub_bus, HubBus::both);
    EXPECT_FALSE(s.flash);
    EXPECT_EQ(s.whoami, (std::array<std::uint8_t, 4>{0x53, 0x48, 0x55, 0x42}));
    EXPECT_EQ(s.loader_version, (std::array<std::uint8_t, 6>{1, 0, 2, 0, 0, 0}));
    EXPECT_FALSE(s.faults.irq) << "normal";
    EXPECT_FALSE(s.faults.irq_never_after);
    EXPECT_TRUE(s.faults.fail.empty());
    EXPECT_TRUE(s.faults.corrupt_at.empty());
    EXPECT_TRUE(s.faults.refuse.empty());
    EXPECT_TRUE(s.faults.corrupt.empty());
    EXPECT_FALSE(s.trace);
    EXPECT_FALSE(s.bus_timing);
    EXPECT_EQ(s.request_model, vortan_sim::RequestModel::hid);
    EXPECT_EQ(s.hid_report_bytes, 64U);
    EXPECT_EQ(s.hid_report_header, 4U);
    EXPECT_EQ(s.hid_interval_us, 1000U);
    EXPECT_EQ(s.request_us, 0U);
    EXPECT_FALSE(s.program_us);
    EXPECT_EQ(s.flash_times.block_program_us, 20'000U);
    EXPECT_EQ(s.flash_times.page_erase_us, 6'000U);
    EXPECT_EQ(s.flash_times.sector_erase_us, 87'500U);
    EXPECT_FALSE(s.shared_tt);
    EXPECT_FALSE(s.shared_tt_file);
    EXPECT_FALSE(s.stats);
}

TEST(SimScenario, ReadsEveryKey) {
    const Scenario s = parsed("# a bench with two adapters\n"
                              "dravex = 2\n"
                              "tolmer=0x3\n"
                              "device_info = no\n"
                              "manufacturer = ACME Ltd\n"
                              "product = Bench bridge\n"
                              "serial = B-0042\n"
                              "open = no\n"
                              "version = 3.1\n"
                              "error_text = it broke\n"
                              "hub_bus = spi\n"
                              "flash = images/hub.bin\n"
                              "whoami = 1 2 0x3 0XfF\n"
                              "loader_version = 9 8 7 6 5 4\n"
                              "irq = low\n"
                              "irq_never_after = 12\n"
                              "fail = 3 -32\n"
                              "corrupt_at = 5\n"
                              "refuse = 40 3\n"
                              "corrupt = 41\n"
                              "trace = /abs/trace.txt\n"
                              "bus_timing = yes\n"
                              "request_us = 125\n"
                              "program_us = +2000\n"
                              "stats = stats.txt\n"
                              "request_model = flat\n"
                              "hid_report_bytes = 0x40\n"
                              "hid_report_header = 63\n"
                              "hid_interval_us = 125\n"
                              "block_program_us = 0\n"
                              "page_erase_us = 0x10\n"
                              "sector_erase_us = 4294967295\n"
                              "shared_tt = 13\n"
                              "shared_tt_file = run/tt\n");
    EXPECT_EQ(s.dravex, 2);
    EXPECT_EQ(s.tolmer, 3);
    EXPECT_FALSE(s.device_info);
    EXPECT_EQ(s.manufacturer, vortan_sim::ascii_to_wide("ACME Ltd"));
    EXPECT_EQ(s.product, vortan_sim::ascii_to_wide("Bench bridge"));
    EXPECT_EQ(s.serial, vortan_sim::ascii_to_wide("B-0042"));
    EXPECT_FALSE(s.open);
    EXPECT_EQ(s.version, "3.1");
    EXPECT_EQ(s.error_text, vortan_sim::ascii_to_wide("it broke"));
    EXPECT_EQ(s.hub_bus, HubBus::spi);
    ASSERT_TRUE(s.flash);
    EXPECT_EQ(s.flash->path, std::filesystem::path("/base/images/hub.bin"));
    EXPECT_EQ(s.flash->line, 12);
    EXPECT_EQ(s.whoami, (std::array<std::uint8_t, 4>{1, 2, 3, 0xFF}));
    EXPECT_EQ(s.loader_version, (std::array<std::uint8_t, 6>{9, 8, 7, 6, 5, 4}));
    EXPECT_EQ(s.faults.irq, IrqMode::low);
    EXPECT_EQ(s.faults.irq_never_after, 12U);
    EXPECT_EQ(s.faults.fail, (std::map<std::uint64_t, std::int32_t>{{3, -32}}));
    EXPECT_EQ(s.faults.corrupt_at, (std::set<std::uint64_t>{5}));
    EXPECT_EQ(s.faults.refuse, (std::map<std::uint16_t, std::uint32_t>{{40, 3}}));
    EXPECT_EQ(s.faults.corrupt, (std::set<std::uint16_t>{41}));
    ASSERT_TRUE(s.trace);
    EXPECT_EQ(s.trace->path, std::filesystem::path("/abs/trace.txt"));
    EXPECT_TRUE(s.bus_timing);
    EXPECT_EQ(s.request_us, 125U);
    EXPECT_EQ(s.program_us, 2000U);
    ASSERT_TRUE(s.stats);
    EXPECT_EQ(s.stats->path, std::filesystem::path("/base/stats.txt"));
    EXPECT_EQ(s.request_model, vortan_sim::RequestModel::flat);
    EXPECT_EQ(s.hid_report_bytes, 64U);
    EXPECT_EQ(s.hid_report_header, 63U);
    EXPECT_EQ(s.hid_interval_us, 125U);
    EXPECT_EQ(s.flash_times.block_program_us, 0U);
    EXPECT_EQ(s.flash_times.page_erase_us, 16U);
    EXPECT_EQ(s.flash_times.sector_erase_us, 4294967295U);
    EXPECT_EQ(s.shared_tt, 13U);
    ASSERT_TRUE(s.shared_tt_file);
    EXPECT_EQ(s.shared_tt_file->path, std::filesystem::path("/base/run/tt"));
    EXPECT_EQ(s.shared_tt_file->line, 34);
}

TEST(SimScenario, TrimsCommentsAndBlankLines) {
    const Scenario s = parsed("\n"
                              "   \t\n"
                              "# only a comment\n"
                              "  version   =   two words  # and a comment\n"
                              "product =#empty\r\n"
                              "serial=x#y\n"
                              "dravex = 4 # four\n");
    EXPECT_EQ(s.version, "two words");
    EXPECT_EQ(s.product, vortan_sim::ascii_to_wide(""));
    EXPECT_EQ(s.serial, vortan_sim::ascii_to_wide("x"));
    EXPECT_EQ(s.dravex, 4);
}

TEST(SimScenario, LaterLinesReplaceEarlierOnesAndRepeatableKeysAddUp) {
    const Scenario s = parsed("dravex = 2\n"
                              "dravex = 5\n"
                              "irq = never\n"
                              "irq = normal\n"
                              "fail = 3 -32\n"
                              "fail = 9 0\n"
                              "fail = 3 -6\n"
                              "corrupt_at = 1\n"
                              "corrupt_at = 7\n"
                              "refuse = 20 1\n"
                              "refuse = 21 0xFFFFFFFF\n"
                              "corrupt = 30\n"
                              "corrupt = 31\n");
    EXPECT_EQ(s.dravex, 5);
    EXPECT_EQ(s.faults.irq, IrqMode::normal);
    EXPECT_EQ(s.faults.fail, (std::map<std::uint64_t, std::int32_t>{{3, -6}, {9, 0}}));
    EXPECT_EQ(s.faults.corrupt_at, (std::set<std::uint64_t>{1, 7}));
    EXPECT_EQ(s.faults.refuse, (std::map<std::uint16_t, std::uint32_t>{{20, 1}, {21, 0xFFFFFFFF}}));
    EXPECT_EQ(s.faults.corrupt, (std::set<std::uint16_t>{30, 31}));
}

TEST(SimScenario, ResultCodesTakeAny32BitValue) {
    struct Case {
        const char *text;
        std::int32_t code;
    };
    const Case cases[] = {
        {"fail = 1 -2147483648", -2147483647 - 1},
        {"fail = 1 2147483647", 2147483647},
        {"fail = 1 0xFFFFFFE0", -32},
        {"fail = 1 0x7", 7},
        {"fail = 1 +5", 5},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(parsed(c.text).faults.fail.at(1), c.code) << c.text;
    }
}

TEST(SimScenario, RelativePathsAreTakenAgainstTheBaseFolder) {
    EXPECT_EQ(parsed("flash = a/../b/f.bin", "/x/y").flash->path,
              std::filesystem::path("/x/y/b/f.bin"));
    EXPECT_EQ(parsed("trace = /t.txt", "/x/y").trace->path, std::filesystem::path("/t.txt"));
    EXPECT_EQ(parsed("stats = s.txt", "").stats->path, std::filesystem::path("s.txt"));
}

TEST(SimScenario, ReportsTheLineAndTheFault) {
    struct Case {
        std::string text;
        std::string fault;
    };
    const Case cases[] = {
        {"dravex = 1\n\n# x\nflsh = a\n", "s.txt:4: unknown key 'flsh'"},
        {"Dravex = 1", "s.txt:1: unknown key 'Dravex'"},
        {"just words", "s.txt:1: expected 'key = value'"},
        {" = 3", "s.txt:1: expected 'key = value'"},
        {"dravex = -1", "s.txt:1: bad value '-1' for 'dravex' (expected a count)"},
        {"tolmer = 2147483648", "s.txt:1: bad value '2147483648' for 'tolmer' (expected a count)"},
        {"dravex = 1x", "s.txt:1: bad value '1x' for 'dravex' (expected a count)"},
        {"dravex = 0x", "s.txt:1: bad value '0x' for 'dravex' (expected a count)"},
        {"dravex =", "s.txt:1: bad value '' for 'dravex' (expected a count)"},
        {"dravex = 99999999999999999999999",
         "s.txt:1: bad value '99999999999999999999999' for 'dravex' (expected a count)"},
        {"device_info = maybe",
         "s.txt:1: bad value 'maybe' for 'device_info' (expected yes or no)"},
        {"open = Yes", "s.txt:1: bad value 'Yes' for 'open' (expected yes or no)"},
        {"bus_timing = 1", "s.txt:1: bad value '1' for 'bus_timing' (expected yes or no)"},
        {"product = \xC3\x28", "s.txt:1: bad value '\xC3\x28' for 'product' (expected UTF-8 text)"},
        {"serial = \xED\xA0\x80",
         "s.txt:1: bad value '\xED\xA0\x80' for 'serial' (expected UTF-8 text)"},
        {"manufacturer = \xC0\xAF",
         "s.txt:1: bad value '\xC0\xAF' for 'manufacturer' (expected UTF-8 text)"},
        {"error_text = \xF4\x90\x80\x80",
         "s.txt:1: bad value '\xF4\x90\x80\x80' for 'error_text' (expected UTF-8 text)"},
        {"hub_bus = usb", "s.txt:1: bad value 'usb' for 'hub_bus' (expected i2c, spi or both)"},
        {"flash =", "s.txt:1: bad value '' for 'flash' (expected a path)"},
        {"trace = # none", "s.txt:1: bad value '' for 'trace' (expected a path)"},
        {"whoami = 1 2 3", "s.txt:1: bad value '1 2 3' for 'whoami' (expected 4 bytes)"},
        {"whoami = 1 2 3 256", "s.txt:1: bad value '1 2 3 256' for 'whoami' (expected 4 bytes)"},
        {"loader_version = 1 2 3 4 5 6 7",
         "s.txt:1: bad value '1 2 3 4 5 6 7' for 'loader_version' (expected 6 bytes)"},
        {"irq = off", "s.txt:1: bad value 'off' for 'irq' (expected normal, never or low)"},
        {"irq_never_after = 0",
         "s.txt:1: bad value '0' for 'irq_never_after' (expected a transfer number from 1)"},
        {"corrupt_at = -3",
         "s.txt:1: bad value '-3' for 'corrupt_at' (expected a transfer number from 1)"},
        {"fail = 3", "s.txt:1: bad value '3' for 'fail' (expected a transfer number from 1 and a "
                     "32-bit result)"},
        {"fail = 0 -1", "s.txt:1: bad value '0 -1' for 'fail' (expected a transfer number from 1 "
                        "and a 32-bit result)"},
        {"fail = 1 0x100000000", "s.txt:1: bad value '1 0x100000000' for 'fail' (expected a "
                                 "transfer number from 1 and a 32-bit result)"},
        {"fail = 1 -2147483649", "s.txt:1: bad value '1 -2147483649' for 'fail' (expected a "
                                 "transfer number from 1 and a 32-bit result)"},
        {"fail = 1 2 3", "s.txt:1: bad value '1 2 3' for 'fail' (expected a transfer number from 1 "
                         "and a 32-bit result)"},
        {"refuse = 20 0", "s.txt:1: bad value '20 0' for 'refuse' (expected a block 0..127 and a "
                          "non-zero 32-bit result)"},
        {"refuse = 128 1", "s.txt:1: bad value '128 1' for 'refuse' (expected a block 0..127 and a "
                           "non-zero 32-bit result)"},
        {"corrupt = 128", "s.txt:1: bad value '128' for 'corrupt' (expected a block 0..127)"},
        {"miswrite = 128", "s.txt:1: bad value '128' for 'miswrite' (expected a block 0..127)"},
        {"miswrite = 3 4", "s.txt:1: bad value '3 4' for 'miswrite' (expected a block 0..127)"},
        {"fail@1 = 0 1", "s.txt:1: bad value '0 1' for 'fail@1' (expected a transfer number "
                         "from 1 and a 32-bit result)"},
        {"irq@0 = off", "s.txt:1: bad value 'off' for 'irq@0' (expected normal, never or low)"},
        {"flash@1 = f.bin", "s.txt:1: key 'flash@1' cannot be aimed at one bridge"},
        {"@1 = 3", "s.txt:1: key '@1' cannot be aimed at one bridge"},
        {"fail@ = 1 2", "s.txt:1: bad bridge index '' in 'fail@' (expected 0 to 2147483647)"},
        {"fail@-1 = 1 2", "s.txt:1: bad bridge index '-1' in 'fail@-1' (expected 0 to "
                          "2147483647)"},
        {"corrupt@0x1 = 2", "s.txt:1: bad bridge index '0x1' in 'corrupt@0x1' (expected 0 to "
                            "2147483647)"},
        {"refuse@2147483648 = 20 1", "s.txt:1: bad bridge index '2147483648' in "
                                     "'refuse@2147483648' (expected 0 to 2147483647)"},
        {"fail@1@2 = 1 2", "s.txt:1: bad bridge index '1@2' in 'fail@1@2' (expected 0 to "
                           "2147483647)"},
        {"request_us = -1", "s.txt:1: bad value '-1' for 'request_us' (expected microseconds)"},
        {"program_us = 4294967296",
         "s.txt:1: bad value '4294967296' for 'program_us' (expected microseconds)"},
        {"request_model = usb",
         "s.txt:1: bad value 'usb' for 'request_model' (expected hid or flat)"},
        {"hid_report_bytes = 1",
         "s.txt:1: bad value '1' for 'hid_report_bytes' (expected 2 to 4096 bytes)"},
        {"hid_report_header = -1", "s.txt:1: bad value '-1' for 'hid_report_header' (expected 0 "
                                   "to 4095 bytes, fewer than a report)"},
        {"hid_interval_us = 0",
         "s.txt:1: bad value '0' for 'hid_interval_us' (expected microseconds from 1)"},
        {"block_program_us = -1",
         "s.txt:1: bad value '-1' for 'block_program_us' (expected microseconds)"},
        {"sector_erase_us = 1 ms",
         "s.txt:1: bad value '1 ms' for 'sector_erase_us' (expected microseconds)"},
        {"shared_tt = 0",
         "s.txt:1: bad value '0' for 'shared_tt' (expected 1 to 1000 transactions a frame)"},
        {"shared_tt = 1001",
         "s.txt:1: bad value '1001' for 'shared_tt' (expected 1 to 1000 transactions a frame)"},
        {"shared_tt@1 = 13", "s.txt:1: key 'shared_tt@1' cannot be aimed at one bridge"},
        {"version = 2\nshared_tt_file = tt",
         "s.txt:2: 'shared_tt_file' needs 'shared_tt', the transactions a frame"},
        // A header that fills the report, whichever key comes last.
        {"hid_report_header = 64\nversion = 2",
         "s.txt:1: hid_report_header 64 leaves no data in a report of 64 bytes"},
        {"hid_report_header = 8\nhid_report_bytes = 8",
         "s.txt:2: hid_report_header 8 leaves no data in a report of 8 bytes"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fault_of(c.text), c.fault) << c.text;
    }
}

TEST(SimScenario, FaultsAimedAtOneBridgeComeOnTopOfThoseForEvery) {
    const Scenario s = parsed("fail = 3 -32\nfail = 4 -1\nfail@1 = 4 -110\nfail@1 = 9 7\n"
                              "corrupt_at = 2\ncorrupt_at@2 = 5\n"
                              "refuse = 20 4\nrefuse@1 = 20 5\nrefuse@1 = 21 6\n"
                              "corrupt = 30\ncorrupt@1 = 31\nmiswrite = 40\nmiswrite@0 = 41\n"
                              "irq = low\nirq@1 = never\nirq_never_after@2 = 8\n");
    struct Case {
        std::uint32_t bridge;
        std::map<std::uint64_t, std::int32_t> fail;
        std::set<std::uint64_t> corrupt_at;
        std::map<std::uint16_t, std::uint32_t> refuse;
        std::set<std::uint16_t> corrupt;
        std::set<std::uint16_t> miswrite;
        IrqMode irq;
        std::optional<std::uint64_t> irq_never_after;
    };
    const Case cases[] = {
        {0, {{3, -32}, {4, -1}}, {2}, {{20, 4}}, {30}, {40, 41}, IrqMode::low, std::nullopt},
        {1,
         {{3, -32}, {4, -110}, {9, 7}},
         {2},
         {{20, 5}, {21, 6}},
         {30, 31},
         {40},
         IrqMode::never,
         std::nullopt},
        {2, {{3, -32}, {4, -1}}, {2, 5}, {{20, 4}}, {30}, {40}, IrqMode::low, 8},
        {7, {{3, -32}, {4, -1}}, {2}, {{20, 4}}, {30}, {40}, IrqMode::low, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bridge);
        const vortan_sim::HubFaults f = s.faults_for(c.bridge);
        EXPECT_EQ(f.fail, c.fail);
        EXPECT_EQ(f.corrupt_at, c.corrupt_at);
        EXPECT_EQ(f.refuse, c.refuse);
        EXPECT_EQ(f.corrupt, c.corrupt);
        EXPECT_EQ(f.miswrite, c.miswrite);
        EXPECT_EQ(f.irq, c.irq);
        EXPECT_EQ(f.irq_never_after, c.irq_never_after);
    }
    // The plain keys keep their own fields.
    EXPECT_EQ(s.faults.fail, (std::map<std::uint64_t, std::int32_t>{{3, -32}, {4, -1}}));
    EXPECT_EQ(s.faults.miswrite, (std::set<std::uint16_t>{40}));
}

TEST(SimScenario, PercentDNamesTheBridgesIndex) {
    EXPECT_EQ(vortan_sim::with_index("/x/hub-%d.bin", 0), std::filesystem::path("/x/hub-0.bin"));
    EXPECT_EQ(vortan_sim::with_index("/x%d/%d-%d.bin", 12),
              std::filesystem::path("/x12/12-12.bin"));
    EXPECT_EQ(vortan_sim::with_index("/x/100%/hub.bin", 3),
              std::filesystem::path("/x/100%/hub.bin"));
    EXPECT_TRUE(vortan_sim::names_each_bridge("/x/t%d.txt"));
    EXPECT_FALSE(vortan_sim::names_each_bridge("/x/t%D.txt"));

    EXPECT_EQ(simtest::wide(parsed("").serial_for(0).data()), u"SIM00001");
    EXPECT_EQ(simtest::wide(parsed("").serial_for(41).data()), u"SIM00042");
    EXPECT_EQ(simtest::wide(parsed("serial = B%d-\xC3\xA9").serial_for(7).data()), u"B7-\u00e9");
    EXPECT_EQ(simtest::wide(parsed("serial = ONE").serial_for(2).data()), u"ONE");
}

TEST(SimScenario, ResetReportsTheFaultAndKeepsTheSimulatorAsItWas) {
    ASSERT_EQ(vortan_sim::reset("dravex = 3\n"), "");
    EXPECT_EQ(vortan_sim::reset("dravex = 1\nopen = perhaps\n", {}, "bench.txt"),
              "bench.txt:2: bad value 'perhaps' for 'open' (expected yes or no)");
    EXPECT_EQ(vortan_sim::reset("flsh = x"), "scenario:1: unknown key 'flsh'");
    EXPECT_EQ(QELVORTAN_GetNumPorts(0x1209, 0x0001), 3);
    ASSERT_EQ(vortan_sim::reset(""), "");
}

// ---- Read from VORTAN_SIM by the first call ---------------------------------------
// These run in a child process of their own, where no call has been made yet.

class SimScenarioFile : public simtest::SimTest {
protected:
    void SetUp() override {
        simtest::SimTest::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

void use_scenario(const std::filesystem::path &file) {
#if defined(_WIN32)
    _putenv_s("VORTAN_SIM", file.string().c_str());
#else
    setenv("VORTAN_SIM", file.c_str(), 1);
#endif
}

TEST_F(SimScenarioFile, AFaultEndsTheProcessAtTheFirstCall) {
    const auto file = dir() / "bad.txt";
    simtest::write_text(file, "dravex = 1\n# fine so far\nflsh = f.bin\n");
    const std::string expected = "^vortan-sim: " + file.string() + ":3: unknown key 'flsh'\n$";
    EXPECT_EXIT(
        {
            use_scenario(file);
            QELVORTAN_GetNumPorts(0x1209, 0x0001);
        },
        ::testing::ExitedWithCode(2), expected);
}

TEST_F(SimScenarioFile, AnUnreadableFileEndsTheProcess) {
    const auto file = dir() / "missing.txt";
    const std::string expected =
        "^vortan-sim: " + file.string() + ": cannot read the scenario file\n$";
    EXPECT_EXIT(
        {
            use_scenario(file);
            QELVORTAN_Open(0);
        },
        ::testing::ExitedWithCode(2), expected);
}

TEST_F(SimScenarioFile, OnlyARegularFileIsReadAsTheScenario) {
    const auto fifo = dir() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto big = dir() / "big.txt";
    simtest::write_text(big, std::string((1 << 20) + 1, '#'));
    struct Case {
        std::filesystem::path file;
        std::string why;
    };
    const Case cases[] = {
        {fifo, " (not a regular file)"},
        {"/dev/zero", " (not a regular file)"},
        {dir(), ""},
        {big, " (larger than 1 MiB)"},
    };
    for (const Case &c : cases) {
        std::string why;
        for (char ch : c.why) {
            why += ch == '(' ? "[(]" : ch == ')' ? "[)]" : std::string(1, ch);
        }
        const std::string expected =
            "^vortan-sim: " + c.file.string() + ": cannot read the scenario file" + why + "\n$";
        EXPECT_EXIT(
            {
                use_scenario(c.file);
                QELVORTAN_GetNumPorts(0x1209, 0x0001);
            },
            ::testing::ExitedWithCode(2), expected)
            << c.file;
    }
    // Just under the limit is a scenario still.
    simtest::write_text(big, std::string(1 << 20, '#'));
    EXPECT_EXIT(
        {
            use_scenario(big);
            std::exit(QELVORTAN_GetNumPorts(0x1209, 0x0001));
        },
        ::testing::ExitedWithCode(1), "^$");
}

// Writes a page through the library and ends the process with the count of
// Dravex bridges (100 when the write fails).
[[noreturn]] void count_and_write_a_page() {
    const std::int32_t count = QELVORTAN_GetNumPorts(0x1209, 0x0001);
    VORTAN_HANDLE dev = QELVORTAN_Open(static_cast<std::uint32_t>(count - 1));
    const I2cPortConfig config{100000, 0};
    VORTAN_HANDLE i2c = I2C_Open(dev, &config, 0);
    const simtest::Bytes frame = simtest::data_frame(0xAA, 500, simtest::Bytes(64, 0x42));
    I2cXferParam x{72, 0, 0, 0x18, frame.data(), nullptr};
    std::exit(I2C_FastXfer(i2c, &x) == 72 ? count : 100);
}

TEST_F(SimScenarioFile, TheFileSetsUpTheBridgeWithPathsBesideIt) {
    const auto file = dir() / "bench.txt";
    simtest::write_text(file, "dravex = 5\nflash = hub.bin\n");
    EXPECT_EXIT(
        {
            use_scenario(file);
            count_and_write_a_page();
        },
        ::testing::ExitedWithCode(5), "^$");
    const simtest::Bytes flash = simtest::read_file(dir() / "hub.bin");
    ASSERT_EQ(flash.size(), 65536U);
    EXPECT_EQ(flash[500 * 64], 0x42);
    EXPECT_EQ(flash[500 * 64 - 1], 0xFF);
}

// Without VORTAN_SIM: one Dravex bridge, whose version text says where its
// flash is kept (`kept`, or, when empty, that it is in memory because of
// `why`). The process ends with 3 when all is as said and its flash as
// `erased` says, then writes a page into the flash; 4 otherwise.
[[noreturn]] void check_the_default_bridge(const std::filesystem::path &state,
                                           const std::string &version, bool erased) {
#if defined(_WIN32)
    _putenv_s("VORTAN_SIM", "");
    _putenv_s("XDG_STATE_HOME", state.string().c_str());
#else
    unsetenv("VORTAN_SIM");
    setenv("XDG_STATE_HOME", state.c_str(), 1);
#endif
    const bool one =
        QELVORTAN_GetNumPorts(0x1209, 0x0002) == 0 && QELVORTAN_GetNumPorts(0x1209, 0x0001) == 1;
    VORTAN_HANDLE dev = QELVORTAN_Open(0);
    const std::string said = dev != nullptr ? QELVORTAN_GetVersion(dev) : "";
    const auto flash = vortan_sim::flash_image();
    const bool as_it_was =
        flash.size() == 65536 &&
        erased == std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; });
    const I2cPortConfig config{100000, 0};
    VORTAN_HANDLE i2c = I2C_Open(dev, &config, 0);
    const simtest::Bytes frame = simtest::data_frame(0xAA, 500, simtest::Bytes(64, 0x42));
    I2cXferParam x{72, 0, 0, 0x18, frame.data(), nullptr};
    const bool written = I2C_FastXfer(i2c, &x) == 72 && QELVORTAN_Close(dev) == VORTAN_OK;
    if (!(one && said == version && as_it_was && written)) {
        std::fprintf(stderr, "one %d, version '%s', as it was %d, written %d\n", one, said.c_str(),
                     as_it_was, written);
        std::exit(4);
    }
    std::exit(3);
}

// The default hub keeps its flash in the user's state folder, made for this
// user alone: a page written by one process is there for the next. (The
// state folder lies beside the test's, which each death test's child sets up
// afresh.)
TEST_F(SimScenarioFile, WithoutTheVariableOneDravexKeepsItsFlashInTheStateFolder) {
    const std::filesystem::path state = dir().string() + "-state";
    const std::filesystem::path file = state / "shfw" / "sim-flash.bin";
    const std::string version = "1.0.0-sim (flash kept in " + file.string() + ")";
    EXPECT_EXIT(check_the_default_bridge(state, version, true), ::testing::ExitedWithCode(3), "^$");
    ASSERT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_EQ(simtest::read_file(file)[500 * 64], 0x42);
    EXPECT_EXIT(check_the_default_bridge(state, version, false), ::testing::ExitedWithCode(3),
                "^$");
#if !defined(_WIN32)
    EXPECT_EQ(std::filesystem::status(state).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(state / "shfw").permissions(),
              std::filesystem::perms::owner_all);
#endif
    std::filesystem::remove_all(state);
}

#if !defined(_WIN32)
// A state folder that is not safe to keep the flash in leaves it in memory,
// and the version text says why.
TEST_F(SimScenarioFile, AStateFolderOthersMayChangeLeavesTheFlashInMemory) {
    const std::filesystem::path open = dir() / "open";
    std::filesystem::create_directories(open / "shfw");
    std::filesystem::permissions(open / "shfw", std::filesystem::perms::all);
    std::filesystem::create_directories(dir() / "elsewhere");
    std::filesystem::create_directories(dir() / "linked");
    std::filesystem::create_directory_symlink(dir() / "elsewhere", dir() / "linked" / "shfw");
    struct Case {
        std::filesystem::path state;
        std::string why;
    };
    const Case cases[] = {
        {open, (open / "shfw").string() + " may be written by other users"},
        {dir() / "linked", (dir() / "linked" / "shfw").string() + " is not a folder"},
    };
    for (const Case &c : cases) {
        const std::string version = "1.0.0-sim (flash in memory: " + c.why + ")";
        EXPECT_EXIT(check_the_default_bridge(c.state, version, true), ::testing::ExitedWithCode(3),
                    "^$")
            << c.why;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir() / "elsewhere"));
    EXPECT_TRUE(std::filesystem::is_empty(open / "shfw"));
    // Neither XDG_STATE_HOME nor HOME absolute: no folder at all.
    EXPECT_EXIT(
        {
            setenv("HOME", "relative", 1);
            check_the_default_bridge(
                "relative/state",
                "1.0.0-sim (flash in memory: neither XDG_STATE_HOME nor HOME is an absolute path)",
                true);
        },
        ::testing::ExitedWithCode(3), "^$");
}
#endif

} // namespace

namespace {

// The `names` in backticks of `text`.
std::vector<std::string> quoted_names(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t at = text.find('`'); at != std::string_view::npos;
         at = text.find('`', at + 1)) {
        const std::size_t end = text.find('`', at + 1);
        if (end == std::string_view::npos) {
            break;
        }
        out.emplace_back(text.substr(at + 1, end - at - 1));
        at = end;
    }
    return out;
}

// The text of `doc` from `from` up to the next `to`.
std::string between(const std::string &doc, std::string_view from, std::string_view to) {
    const std::size_t start = doc.find(from);
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t end = doc.find(to, start + from.size());
    return doc.substr(start + from.size(), end - start - from.size());
}

// sim/README.md tells the keys the parser takes: the rows of its key table in
// the table's order (⁺ marking those that can be aimed at one bridge), the
// keys it names as the hub's, and those it names as aimed faults.
TEST(SimScenario, TheReadmeNamesEveryKeyOfTheTable) {
    const std::string readme = simtest::read_text(VORTAN_SIM_README);
    ASSERT_FALSE(readme.empty()) << VORTAN_SIM_README;
    std::vector<std::string> rows;
    std::set<std::string> marked;
    const std::string table = between(readme, "| key | value | default | meaning |\n", "\n\n");
    std::size_t lines = 0;
    for (std::size_t at = 0; at < table.size();) {
        const std::size_t end = std::min(table.find('\n', at), table.size());
        const std::string row = table.substr(at, end - at);
        at = end + 1;
        if (++lines == 1) {
            continue; // |---|---|
        }
        const std::string cell = between(row, "| ", " |");
        for (const std::string &name : quoted_names(cell)) {
            rows.push_back(name);
            if (cell.find("\u207a") != std::string::npos) {
                marked.insert(name);
            }
        }
    }
    std::vector<std::string> keys;
    std::set<std::string> aimable;
    std::set<std::string> hub;
    for (const vortan_sim::ScenarioKey &key : vortan_sim::scenario_keys()) {
        keys.emplace_back(key.name);
        if (key.aimable) {
            aimable.emplace(key.name);
        }
        if (key.side == vortan_sim::KeySide::hub) {
            hub.emplace(key.name);
        }
    }
    EXPECT_EQ(rows, keys) << "the key table's rows";
    EXPECT_EQ(marked, aimable) << "the rows marked as aimed at one bridge";
    const std::vector<std::string> hub_names =
        quoted_names(between(readme, "The keys of the hub and of the wire (", ")"));
    EXPECT_EQ(std::set<std::string>(hub_names.begin(), hub_names.end()), hub)
        << "the keys HubSide carries out";
    const std::vector<std::string> aimed = quoted_names(between(readme, "- Faults: ", "`@INDEX`"));
    EXPECT_EQ(std::set<std::string>(aimed.begin(), aimed.end()), aimable)
        << "the faults that can be aimed at one bridge";
}

TEST(SimScenario, TheExampleScenariosParse) {
    const std::filesystem::path folder = VORTAN_SIM_SCENARIO_DIR;
    int seen = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".txt") {
            continue;
        }
        ++seen;
        vortan_sim::Scenario s;
        EXPECT_EQ(vortan_sim::load_scenario_file(entry.path(), s), "") << entry.path();
    }
    EXPECT_GT(seen, 0) << "no example scenarios in " << folder;
}

} // namespace
