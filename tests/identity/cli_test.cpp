// Each unit its own, through the built shfw and the simulator: write puts
// the serial it takes from the record store into the unit's flash (covered
// by the verify), one a hub with -d all; a unit holding one keeps it with
// --keep-serial; a list's rows go to one unit each, then the list is used
// up; what is refused (no store, a field over the image's bytes, a bad
// list) says why, with its exit status, and nothing is written.
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

using namespace shfw_test;

namespace {

// The %d stands for the hub's number, giving hub-0.bin and hub-1.bin; flash_at builds the same
// names by itself, so a change here needs one there.
constexpr const char *two_hubs = "dravex = 2\nflash = hub-%d.bin\n";

// The path is the same on each call within a test, so a second run finds the numbers that the
// first one used up. The tests that run the program twice rest on this.
std::string store() {
    return "sqlite:" + (scratch_dir() / "line.db").string();
}

ProgramRun shfw(const std::vector<std::string> &args, const char *scenario = two_hubs) {
    return run_program_with_args(scenario, args);
}

// Gives an empty string when the file is too short for the range, so that a comparison with the
// expected bytes fails instead of substr throwing.
std::string flash_at(int hub, std::uint32_t address, std::size_t size) {
    const std::string flash = read_text(scratch_dir() / ("hub-" + std::to_string(hub) + ".bin"));
    return flash.size() >= address + size ? flash.substr(address, size) : std::string();
}

// The result line of --json output.
nlohmann::json result_of(const std::string &out) {
    std::istringstream lines(out);
    nlohmann::json result;
    for (std::string line; std::getline(lines, line);) {
        // The false turns exceptions off: a line that is not JSON becomes a discarded value, which
        // is_object() turns down, and the search goes on.
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "result") {
            result = event;
        }
    }
    // With several result lines the last one wins. With none this is null, and a caller's at()
    // throws, which fails the test.
    return result;
}

class Identity : public testing::Test {
protected:
    void SetUp() override {
        // At the base 0x2000 these 4096 bytes fill 0x2000 to 0x2FFF, so the serial's place at
        // 0x3000 is the first address after the image. A larger image would run into it and the
        // writes would be refused.
        std::vector<std::uint8_t> image(4096);
        for (std::size_t i = 0; i < image.size(); ++i) {
            // Because 37 is odd, any 256 bytes in a row hold each byte value once, so the image is
            // neither blank nor constant.
            image[i] = static_cast<std::uint8_t>(i * 37 + 11);
        }
        write_file("app.bin", image);
    }
};

TEST_F(Identity, WriteTakesEachUnitsSerialFromTheStoreIntoItsFlash) {
    // The format makes eight bytes, "SH-" and five digits, so the start of 41 becomes SH-00041.
    const std::vector<std::string> args{
        "--json",         "--records",      store(),       "write",  "app.bin",
        "--base",         "0x2000",         "--serial-at", "0x3000", "--serial-format",
        "text:SH-{n:05}", "--serial-start", "41"};
    ProgramRun run = shfw(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Nine bytes are read for a serial of eight: the last must still be erased, which shows that
    // no terminator is written after the text.
    EXPECT_EQ(flash_at(0, 0x3000, 9), "SH-00041\xFF");
    EXPECT_EQ(result_of(run.out).at("unit_serial"), "SH-00041");
    // The arguments still say --serial-start 41, yet the next serial is 42: once the store has
    // handed out a number, it counts on from there.
    run = shfw(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(flash_at(0, 0x3000, 8), "SH-00042");
    // Each hub of -d all its own.
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-d", "all"});
    run = shfw(all);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string a = flash_at(0, 0x3000, 8);
    const std::string b = flash_at(1, 0x3000, 8);
    EXPECT_NE(a, b);
    // Which hub gets which number is left open, so the pair is compared as a set. It goes on from
    // the two runs before, hence 43 and 44.
    EXPECT_EQ(std::set<std::string>({a, b}), std::set<std::string>({"SH-00043", "SH-00044"}));
    // Found by it.
    const ProgramRun found =
        shfw({"--json", "--records", store(), "records", "--unit-serial", "SH-00042"});
    ASSERT_EQ(found.exit_code, 0) << found.err;
    EXPECT_NE(found.out.find("\"unit_serial\":\"SH-00042\""), std::string::npos) << found.out;
    // Four units have been written by now, 41 to 44. A single newline means a single record was
    // printed, so the search did filter.
    EXPECT_EQ(std::count(found.out.begin(), found.out.end(), '\n'), 1) << found.out;
}

TEST_F(Identity, AUnitHoldingASerialKeepsItWithKeepSerial) {
    // There is no --serial-start here, and the first number comes out as 1. In u32be that is the
    // bytes 00 00 00 01.
    const std::vector<std::string> args{"--json",  "--records",       store(),  "write",
                                        "app.bin", "--base",          "0x2000", "--serial-at",
                                        "0x3000",  "--serial-format", "u32be",  "--keep-serial"};
    ProgramRun run = shfw(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The length is needed: without it the string would end at the first zero byte and be empty.
    EXPECT_EQ(flash_at(0, 0x3000, 4), std::string("\0\0\0\1", 4));
    // The option alone does not make a serial kept. This unit was blank, so it took a new one and
    // says so.
    EXPECT_EQ(result_of(run.out).at("unit_serial_kept"), false);
    run = shfw(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const nlohmann::json result = result_of(run.out);
    // The record shows the number in decimal, not the four bytes that are in the flash.
    EXPECT_EQ(result.at("unit_serial"), "1");
    EXPECT_EQ(result.at("unit_serial_kept"), true);
    EXPECT_EQ(flash_at(0, 0x3000, 4), std::string("\0\0\0\1", 4)) << "kept, and verified";
}

TEST_F(Identity, AListGivesEachRowToOneUnitThenIsUsedUp) {
    // The list has a byte order mark and CRLF line ends, and writes one MAC with colons and the
    // other without. Both must come out as six plain bytes.
    write_text(scratch_dir() / "units.csv",
               "\xEF\xBB\xBFserial,mac\r\n000100,00:11:22:33:44:55\r\n000101,001122334456\r\n");
    const std::vector<std::string> args{
        "--records",   store(),       "write",        "app.bin",          "--base",
        "0x2000",      "--serial-at", "0x3000",       "--serial-format",  "ascii:6",
        "--unit-data", "units.csv",   "--unit-field", "mac=0x3010,hex:6", "-d",
        "all"};
    ProgramRun run = shfw(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Serial and MAC are joined for each hub before the comparison, so a unit with the serial of
    // one row and the MAC of the other would fail. The set leaves open which hub took which row.
    const std::set<std::string> given{flash_at(0, 0x3000, 6) + flash_at(0, 0x3010, 6),
                                      flash_at(1, 0x3000, 6) + flash_at(1, 0x3010, 6)};
    // The 12 is six digits and six MAC bytes; it must be given because the MAC begins with a zero
    // byte.
    EXPECT_EQ(given, std::set<std::string>({std::string("000100\x00\x11\x22\x33\x44\x55", 12),
                                            std::string("000101\x00\x11\x22\x33\x44\x56", 12)}));
    // Read after the good run and before the refused one, so that the comparison at the end shows
    // the second run left the flash alone.
    const std::string before = read_text(scratch_dir() / "hub-0.bin");
    run = shfw(args);
    EXPECT_EQ(run.exit_code, 5);
    EXPECT_NE(run.err.find("every unit of the list units.csv has had its serial"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(read_text(scratch_dir() / "hub-0.bin"), before) << "nothing was written";
}

// One refused command line: args is added to a write command that all cases share, and says is a
// part of the error text that must appear.
struct Refusal {
    const char *what;
    std::vector<std::string> args;
    const char *list; // the list file's text, when there is one
    int exit;
    const char *says;
};

TEST_F(Identity, WhatIsRefusedSaysWhyAndWritesNothing) {
    const std::string with = store();
    // The image covers 0x2000 to 0x2FFF, so 0x2100 falls on it and 0x1000 lies below it. Two
    // digits end at 99, so a start of 100 is too large. Faults in the options exit with 2, faults
    // in the list with 5. The value that is too long has seven bytes for a field of six.
    const Refusal cases[] = {
        {"no store",
         {"--serial-at", "0x3000"},
         nullptr,
         2,
         "--serial-at: every unit's serial is handed out by the record store"},
        {"over the image", {"--records", with, "--serial-at", "0x2100"}, nullptr, 2, "0x2100"},
        {"outside the area", {"--records", with, "--serial-at", "0x1000"}, nullptr, 2, "0x1000"},
        {"a start too large",
         {"--records", with, "--serial-at", "0x3000", "--serial-format", "ascii:2",
          "--serial-start", "100"},
         nullptr,
         2,
         "--serial-start 100"},
        {"a step of 0",
         {"--records", with, "--serial-at", "0x3000", "--serial-step", "0"},
         nullptr,
         2,
         "--serial-step"},
        {"a serial twice",
         {"--records", with, "--serial-at", "0x3000", "--serial-format", "ascii:4", "--unit-data",
          "bad.csv"},
         "serial\n0001\n0002\n0001\n",
         5,
         "bad.csv"},
        {"a missing column",
         {"--records", with, "--serial-at", "0x3000", "--serial-format", "ascii:4", "--unit-data",
          "bad.csv", "--unit-field", "mac=0x3010,hex:6"},
         "serial\n0001\n",
         5,
         "mac"},
        {"a value too long",
         {"--records", with, "--serial-at", "0x3000", "--serial-format", "ascii:4", "--unit-data",
          "bad.csv", "--unit-field", "mac=0x3010,hex:6"},
         "serial,mac\n0001,00112233445566\n",
         5,
         "line 2"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.list != nullptr) {
            // Each case with a list overwrites the same file, so none sees the list of an earlier
            // one.
            write_text(scratch_dir() / "bad.csv", c.list);
        }
        std::vector<std::string> args{"write", "app.bin", "--base", "0x2000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramRun run = shfw(args);
        EXPECT_EQ(run.exit_code, c.exit) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // The cases share one directory: if one of them wrote, the file would stay and the later
        // ones would fail too, so look at the first failure.
        EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "hub-0.bin")) << "nothing was written";
    }
}

} // namespace
