// The steps around a production write, end to end through the simulator on
// both buses: the command after a write, the checks of the target and the
// image before anything is sent, the erase of an area, a read of any range
// in any of the output formats, writing only what differs, keeping the bytes
// an image leaves out, and the record of it all.
#include "tests/cli/cli_support.h"
#include "tests/support/image_writers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

using namespace shfw_cli_test;
using shfw_test::pattern;
using shfw_test::read_file;
using shfw_test::read_text;
using shfw_test::scratch_dir;
using shfw_test::write_file;

namespace {

constexpr std::size_t block = 512;

// The lines of the report, each one JSON object.
std::vector<nlohmann::json> report_lines() {
    std::vector<nlohmann::json> lines;
    std::ifstream in(scratch_dir() / "report.jsonl");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

class Production : public testing::TestWithParam<std::string> {
protected:
    bool spi() const { return GetParam() == "spi"; }
    ProgramRun run(std::vector<std::string> args, const std::string &scenario = {}) const {
        args.insert(args.begin(), {"--bus", GetParam()});
        return shfw(args, flash_scenario + "trace = trace.txt\n" + scenario);
    }
    // Block writes in the trace: on I2C a 520-byte write with an 8-byte
    // reply, on SPI the 8-byte reply transfer of each write (no erase runs
    // where this is counted).
    std::size_t block_writes() const {
        const std::string trace = read_text(scratch_dir() / "trace.txt");
        return spi() ? shfw_test::calls(trace, "SPI_Transfer(spi, {len 8,")
                     : shfw_test::calls(trace, "I2C_FastXfer(i2c, {tx 520, rx 8,");
    }
    // Whether the last transfer of the run was a boot command: the one
    // command of one byte with no reply (on SPI no reply transfer follows).
    bool ended_with_boot() const {
        std::string last;
        for (const std::string &line :
             shfw_test::trace_lines(read_text(scratch_dir() / "trace.txt"))) {
            if (line.rfind("I2C_FastXfer", 0) == 0 || line.rfind("SPI_Transfer", 0) == 0) {
                last = line;
            }
        }
        return last.rfind(spi() ? "SPI_Transfer(spi, {len 1," : "I2C_FastXfer(i2c, {tx 1, rx 0,",
                          0) == 0;
    }
};

INSTANTIATE_TEST_SUITE_P(Buses, Production, testing::ValuesIn(buses));

// --after boot starts the application once the image is written and
// verified (its loader then answers no more), --after reset resets the
// loader; after a failed write neither is sent.
TEST_P(Production, TheCommandAfterAWriteOnlyAfterSuccess) {
    write_file("fw.bin", pattern(3 * block, 1));
    std::filesystem::remove(scratch_dir() / "trace.txt");
    const ProgramRun booted = run({"--json", "write", "fw.bin", "--after", "boot"});
    ASSERT_EQ(booted.exit_code, 0) << describe(booted);
    EXPECT_EQ(events(json_lines(booted.out), "after").at(0).at("command"), "boot");
    EXPECT_EQ(last_event(booted.out).at("after"), "boot");
    EXPECT_TRUE(ended_with_boot());

    std::filesystem::remove(scratch_dir() / "trace.txt");
    const ProgramRun reset = run({"write", "fw.bin", "--after", "reset"});
    ASSERT_EQ(reset.exit_code, 0) << describe(reset);
    EXPECT_NE(reset.out.find("then reset the loader"), std::string::npos) << reset.out;
    EXPECT_FALSE(ended_with_boot());

    std::filesystem::remove(scratch_dir() / "trace.txt");
    const ProgramRun refused =
        run({"--json", "write", "fw.bin", "--after", "boot"}, "refuse = 17 5\n");
    EXPECT_EQ(refused.exit_code, 1) << describe(refused);
    EXPECT_TRUE(events(json_lines(refused.out), "after").empty());
    EXPECT_FALSE(ended_with_boot()) << "no boot after a failed write";
}

// A wrong who-am-I, loader version or image digest sends nothing (the
// digest is checked before any bridge is opened) and exits 7, naming what
// was expected and what was found.
TEST_P(Production, AWrongTargetOrImageSendsNothing) {
    write_file("fw.bin", pattern(2 * block, 2));
    const std::string sha = "0000000000000000000000000000000000000000000000000000000000000000";
    struct Case {
        std::vector<std::string> args;
        const char *found;
        bool opens;
    };
    const std::vector<Case> cases{
        {{"--expect-whoami", "12345678"}, "53485542", true},
        {{"--expect-loader-version", "0x010003000000"}, "010002000000", true},
        {{"--expect-sha256", sha}, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::filesystem::remove(scratch_dir() / "trace.txt");
        std::vector<std::string> args{"write", "fw.bin"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramRun wrong = run(args);
        EXPECT_EQ(wrong.exit_code, 7) << describe(wrong);
        EXPECT_NE(wrong.err.find("wrong target or image"), std::string::npos) << wrong.err;
        EXPECT_NE(wrong.err.find(c.found), std::string::npos) << wrong.err;
        EXPECT_EQ(block_writes(), 0U);
        const std::string trace = read_text(scratch_dir() / "trace.txt");
        EXPECT_EQ(trace.find("QELVORTAN_Open") != std::string::npos, c.opens) << trace;
    }
    const ProgramRun right = run({"--json", "write", "fw.bin", "--expect-whoami", "53485542",
                                  "--expect-loader-version", "010002000000"});
    ASSERT_EQ(right.exit_code, 0) << describe(right);
    EXPECT_EQ(last_event(right.out).at("expected"),
              (nlohmann::json{{"whoami", "53485542"}, {"loader_version", "010002000000"}}));
}

// An area is erased exactly: sectors where it covers them, pages at its
// edges, not a byte outside it (application 2 shares sectors with 1).
TEST_P(Production, EraseClearsExactlyTheArea) {
    struct Case {
        const char *area;
        std::size_t begin;
        std::size_t end;
    };
    for (const Case &c : {Case{"app1", 0x2000, 0x9000}, Case{"app2", 0x5800, 0xC800},
                          Case{"all", 0x2000, 0x10000}}) {
        SCOPED_TRACE(c.area);
        std::vector<std::uint8_t> before = pattern(0x10000, 3);
        write_file("flash.bin", before);
        const ProgramRun erased = run({"erase", c.area});
        ASSERT_EQ(erased.exit_code, 0) << describe(erased);
        std::vector<std::uint8_t> want = before;
        std::fill(want.begin() + static_cast<long>(c.begin),
                  want.begin() + static_cast<long>(c.end), 0xFF);
        EXPECT_TRUE(flash() == want) << "erased outside " << c.area << " or not all of it";
    }
}

// write --erase leaves no block of an older, longer image behind, and its
// verify reads every block of the application area.
TEST_P(Production, WriteEraseLeavesNoStaleBlock) {
    write_file("flash.bin", pattern(0x10000, 4));
    const std::vector<std::uint8_t> image = pattern(3 * block, 5);
    write_file("fw.bin", image);
    const ProgramRun written = run({"--json", "write", "fw.bin", "--erase"});
    ASSERT_EQ(written.exit_code, 0) << describe(written);
    const nlohmann::json result = last_event(written.out);
    EXPECT_EQ(result.at("blocks_verified"), 112);
    EXPECT_EQ(result.at("erase"), true);
    // The loader's area keeps what it held; the application area holds the
    // image and is erased everywhere else.
    std::vector<std::uint8_t> want = pattern(0x10000, 4);
    std::fill(want.begin() + 0x2000, want.end(), 0xFF);
    std::copy(image.begin(), image.end(), want.begin() + 0x2000);
    EXPECT_TRUE(flash() == want) << "a block of the older image was left";
}

// read of any area or range, as raw binary, Intel HEX or S-record by the
// file's name or --format, at the hub's addresses (shifted by --base):
// what it writes, write takes back to the same flash.
TEST_P(Production, ReadAnyRangeInAnyFormatAndWriteItBack) {
    const std::vector<std::uint8_t> original = pattern(0x10000, 6);
    for (const std::vector<std::string> &how :
         {std::vector<std::string>{"image.hex"}, std::vector<std::string>{"image.srec"},
          std::vector<std::string>{"image.bin"},
          std::vector<std::string>{"image.txt", "--format", "srec"},
          std::vector<std::string>{"image.hex", "--base", "0x08000000"}}) {
        SCOPED_TRACE(how[0] + (how.size() > 1 ? " " + how[1] + " " + how[2] : ""));
        write_file("flash.bin", original);
        std::vector<std::string> read_args{"read", "all", how[0]};
        read_args.insert(read_args.end(), how.begin() + 1, how.end());
        const ProgramRun read = run(read_args);
        ASSERT_EQ(read.exit_code, 0) << describe(read);
        ASSERT_EQ(run({"erase", "all"}).exit_code, 0);
        std::vector<std::string> write_args{"write", how[0]};
        write_args.insert(write_args.end(), how.begin() + 1, how.end());
        const ProgramRun written = run(write_args);
        ASSERT_EQ(written.exit_code, 0) << describe(written);
        EXPECT_TRUE(flash() == original) << "the flash did not come back";
    }
    write_file("flash.bin", original);
    ASSERT_EQ(run({"read", "0x2400+1024", "part.bin"}).exit_code, 0);
    EXPECT_EQ(read_file(scratch_dir() / "part.bin"),
              std::vector<std::uint8_t>(original.begin() + 0x2400, original.begin() + 0x2800));
    for (const char *bad :
         {"0x2001:0x4000", "0x1000:0x3000", "0x2000:0x10200", "0x4000:0x2000", "app3", "0x2000"}) {
        EXPECT_EQ(run({"read", bad, "x.bin"}).exit_code, 2) << bad;
    }
}

// --diff reads the blocks the image touches and writes only those that
// differ; the result and the report count the blocks skipped.
TEST_P(Production, DiffWritesOnlyTheBlocksThatDiffer) {
    std::vector<std::uint8_t> image = pattern(10 * block, 7);
    write_file("fw.bin", image);
    ASSERT_EQ(run({"write", "fw.bin"}).exit_code, 0);
    image[3 * block + 5] ^= 0xFF;
    image[8 * block] ^= 0x01;
    write_file("fw.bin", image);
    std::filesystem::remove(scratch_dir() / "trace.txt");
    const ProgramRun diff =
        run({"--json", "--report", "report.jsonl", "write", "fw.bin", "--diff"});
    ASSERT_EQ(diff.exit_code, 0) << describe(diff);
    EXPECT_EQ(block_writes(), 2U);
    EXPECT_EQ(last_event(diff.out).at("blocks_skipped"), 8);
    EXPECT_EQ(last_event(diff.out).at("blocks_written"), 2);
    EXPECT_EQ(flash(), flash_with(0x2000, image));
    const auto report = report_lines();
    ASSERT_EQ(report.size(), 1U);
    EXPECT_EQ(report[0].at("blocks_skipped"), 8);
    EXPECT_EQ(report[0].at("diff"), true);

    std::filesystem::remove(scratch_dir() / "trace.txt");
    ASSERT_EQ(run({"write", "fw.bin", "--diff"}).exit_code, 0);
    EXPECT_EQ(block_writes(), 0U) << "an identical image writes nothing";
}

// A 4-byte patch: by default its block is filled with 0xFF around it (the
// dry run says how much); --keep-unwritten keeps the bytes around it.
TEST_P(Production, KeepUnwrittenKeepsTheNeighboursOfAPatch) {
    const std::vector<std::uint8_t> before = pattern(0x10000, 8);
    const std::vector<std::uint8_t> patch{0xDE, 0xAD, 0xBE, 0xEF};
    std::ofstream(scratch_dir() / "patch.hex") << shfw_test::to_ihex({{0x2100, patch}});
    const ProgramRun plan = run({"--json", "write", "patch.hex", "--dry-run"});
    ASSERT_EQ(plan.exit_code, 0) << describe(plan);
    EXPECT_EQ(events(json_lines(plan.out), "plan").at(0).at("filled"),
              (nlohmann::json::array({{{"block", 16}, {"bytes", 508}}})));

    write_file("flash.bin", before);
    ASSERT_EQ(run({"write", "patch.hex", "--keep-unwritten"}).exit_code, 0);
    std::vector<std::uint8_t> kept = before;
    std::copy(patch.begin(), patch.end(), kept.begin() + 0x2100);
    EXPECT_TRUE(flash() == kept) << "the neighbours of the patch changed";

    write_file("flash.bin", before);
    ASSERT_EQ(run({"write", "patch.hex"}).exit_code, 0);
    std::vector<std::uint8_t> filled = before;
    std::fill(filled.begin() + 0x2000, filled.begin() + 0x2200, 0xFF);
    std::copy(patch.begin(), patch.end(), filled.begin() + 0x2100);
    EXPECT_TRUE(flash() == filled);
}

// The record of a unit: version, bus and clock, bridge, start and end, the
// options that changed what was written.
TEST_P(Production, TheReportLineIsTheUnitsRecord) {
    write_file("fw.bin", pattern(2 * block, 9));
    const ProgramRun written = run({"--report", "report.jsonl", "write", "fw.bin", "--after",
                                    "reset", "--label", "unit=SN-0042", "--label", "order=7"});
    ASSERT_EQ(written.exit_code, 0) << describe(written);
    const auto lines = report_lines();
    ASSERT_EQ(lines.size(), 1U);
    const nlohmann::json &line = lines[0];
    EXPECT_EQ(line.at("version"), SHFW_VERSION);
    EXPECT_EQ(line.at("bus"), GetParam());
    EXPECT_EQ(line.at("index"), 0);
    EXPECT_TRUE(line.at("started").is_string());
    EXPECT_TRUE(line.at("ended").is_string());
    EXPECT_GE(line.at("ended").get<std::string>(), line.at("started").get<std::string>());
    EXPECT_EQ(line.at("after"), "reset");
    EXPECT_EQ(line.at("erase"), false);
    EXPECT_EQ(line.at("keep_unwritten"), false);
    EXPECT_EQ(line.at("labels"), (nlohmann::json{{"unit", "SN-0042"}, {"order", "7"}}));
}

// boot, reset and erase on every bridge of a list, each hub's outcome its
// own.
TEST(Production, SeveralBridgesBootResetAndErase) {
    const std::string two = "dravex = 2\nflash = hub-%d.bin\n";
    write_file("hub-0.bin", pattern(0x10000, 1));
    write_file("hub-1.bin", pattern(0x10000, 2));
    const ProgramRun erased = shfw({"--device", "all", "--json", "erase", "app1"}, two);
    ASSERT_EQ(erased.exit_code, 0) << describe(erased);
    EXPECT_EQ(last_event(erased.out).at("succeeded"), 2);
    for (const char *file : {"hub-0.bin", "hub-1.bin"}) {
        const std::vector<std::uint8_t> hub = flash(file);
        EXPECT_TRUE(std::all_of(hub.begin() + 0x2000, hub.begin() + 0x9000, [](std::uint8_t b) {
            return b == 0xFF;
        })) << file;
    }
    EXPECT_EQ(shfw({"--device", "all", "reset"}, two).exit_code, 0);
    const ProgramRun booted = shfw({"--device", "all", "--json", "boot"}, two);
    EXPECT_EQ(booted.exit_code, 0) << describe(booted);
    EXPECT_EQ(last_event(booted.out).at("hubs").size(), 2U);
}

} // namespace
