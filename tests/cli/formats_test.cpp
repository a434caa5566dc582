// Image formats through the command line and the simulated hub: an image
// written by the test in each format lands in the flash as its addresses
// say, the same image in every format gives the same flash, --base moves
// it, and a dry run shows the plan without opening a bridge.
#include "tests/cli/cli_support.h"
#include "tests/support/image_writers.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace shfw_cli_test;
using shfw_test::pattern;
using shfw_test::scratch_dir;
using shfw_test::Segment;
using shfw_test::write_file;

namespace {

// Two segments with a gap: 100 bytes at 0x2010 (block 16) and 700 at 0x2400
// (blocks 18 and 19); block 17 holds nothing.
std::vector<Segment> two_segments(std::uint64_t offset = 0) {
    return {Segment{0x2010 + offset, pattern(100, 11)}, Segment{0x2400 + offset, pattern(700, 12)}};
}

std::vector<std::uint8_t> expected_flash() {
    std::vector<std::uint8_t> want(0x10000, 0xFF);
    for (const Segment &segment : two_segments()) {
        std::copy(segment.bytes.begin(), segment.bytes.end(),
                  want.begin() + static_cast<std::ptrdiff_t>(segment.address));
    }
    return want;
}

// The image as a raw binary: from 0x2000 to its last byte, 0xFF between.
std::vector<std::uint8_t> as_binary() {
    const std::vector<std::uint8_t> flat = expected_flash();
    return {flat.begin() + 0x2000, flat.begin() + 0x2400 + 700};
}

struct Format {
    const char *name;
    const char *file;
    std::vector<std::uint8_t> (*make)(const std::vector<Segment> &);
};

const std::vector<Format> &formats() {
    static const std::vector<Format> all{
        {"bin", "image.bin", [](const std::vector<Segment> &) { return as_binary(); }},
        {"hex", "image.hex",
         [](const std::vector<Segment> &s) { return shfw_test::to_bytes(shfw_test::to_ihex(s)); }},
        {"srec", "image.s19",
         [](const std::vector<Segment> &s) {
             return shfw_test::to_bytes(shfw_test::to_srec(s, 16));
         }},
        {"srec", "image.s37",
         [](const std::vector<Segment> &s) {
             return shfw_test::to_bytes(shfw_test::to_srec(s, 32));
         }},
        {"elf", "image32.elf", shfw_test::to_elf32},
        {"elf", "image64.elf", shfw_test::to_elf64},
    };
    return all;
}

class FormatsOnBus : public ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Buses, FormatsOnBus, ::testing::ValuesIn(buses));

TEST_P(FormatsOnBus, EveryFormatGivesTheSameFlash) {
    for (const Format &format : formats()) {
        std::filesystem::remove(scratch_dir() / "flash.bin");
        write_file(format.file, format.make(two_segments()));
        const ProgramRun write =
            shfw({"--bus", GetParam(), "write", format.file, "--json"}, flash_scenario);
        ASSERT_EQ(write.exit_code, 0) << format.file << describe(write);
        const auto lines = json_lines(write.out);
        const auto image = events(lines, "image");
        ASSERT_EQ(image.size(), 1u);
        EXPECT_EQ(image[0]["format"], format.name) << format.file;
        // The hex, S-record and ELF images give blocks 16, 18 and 19; the
        // binary gives block 17 too (as 0xFF bytes).
        EXPECT_EQ(image[0]["blocks"], std::string(format.name) == "bin" ? 4 : 3) << format.file;
        EXPECT_EQ(image[0]["data_bytes"],
                  std::string(format.name) == "bin" ? 0x2400 + 700 - 0x2000 : 800);
        EXPECT_EQ(flash(), expected_flash()) << format.file;
        EXPECT_EQ(shfw({"--bus", GetParam(), "verify", format.file}, flash_scenario).exit_code, 0)
            << format.file;
    }
}

TEST(Formats, BaseMovesAnImageByItsAddressesAndFormatForcesOne) {
    write_file("mapped.elf", shfw_test::to_elf32(two_segments(0x08000000)));
    const ProgramRun unplaced = shfw({"write", "mapped.elf"}, flash_scenario);
    EXPECT_EQ(unplaced.exit_code, 5) << describe(unplaced);
    EXPECT_NE(unplaced.err.find("mapped.elf"), std::string::npos) << unplaced.err;
    EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "flash.bin")) << "nothing was sent";

    const ProgramRun placed = shfw({"write", "--base", "0x08000000", "mapped.elf"}, flash_scenario);
    ASSERT_EQ(placed.exit_code, 0) << describe(placed);
    EXPECT_EQ(flash(), expected_flash());
    EXPECT_EQ(shfw({"verify", "mapped.elf", "--base", "134217728"}, flash_scenario).exit_code, 0);

    // A hex file sent as a raw binary: its text at block 16.
    const std::string text = shfw_test::to_ihex({Segment{0x2000, pattern(16)}});
    write_file("text.hex", shfw_test::to_bytes(text));
    std::filesystem::remove(scratch_dir() / "flash.bin");
    const ProgramRun forced = shfw({"write", "text.hex", "--format", "bin"}, flash_scenario);
    ASSERT_EQ(forced.exit_code, 0) << describe(forced);
    EXPECT_EQ(flash(), flash_with(0x2000, shfw_test::to_bytes(text)));

    // A bad record is refused before anything is sent.
    std::string bad = text;
    bad[bad.find('\n') - 1] ^= 1; // the first record's checksum
    write_file("bad.hex", shfw_test::to_bytes(bad));
    std::filesystem::remove(scratch_dir() / "flash.bin");
    const ProgramRun refused = shfw({"write", "bad.hex"}, flash_scenario);
    EXPECT_EQ(refused.exit_code, 5) << describe(refused);
    EXPECT_NE(refused.err.find("bad.hex"), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "flash.bin"));
}

TEST(Formats, ADryRunShowsThePlanAndOpensNoBridge) {
    write_file("image.hex", shfw_test::to_bytes(shfw_test::to_ihex(two_segments())));
    // A bridge that cannot be opened, and a trace of every library call.
    const std::string scenario = "open = no\ntrace = trace.txt\n";

    const ProgramRun text = shfw({"write", "--dry-run", "image.hex"}, scenario);
    ASSERT_EQ(text.exit_code, 0) << describe(text);
    EXPECT_NE(text.out.find("blocks  16 to  16  0x2000 to 0x21ff  100 bytes of data\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("blocks  18 to  19  0x2400 to 0x27ff  700 bytes of data\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("no bridge was opened"), std::string::npos);

    const ProgramRun json = shfw({"--json", "write", "image.hex", "--dry-run"}, scenario);
    ASSERT_EQ(json.exit_code, 0) << describe(json);
    const auto lines = json_lines(json.out);
    const auto plan = events(lines, "plan");
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0]["format"], "hex");
    EXPECT_EQ(plan[0]["blocks"], 3);
    EXPECT_EQ(plan[0]["data_bytes"], 800);
    EXPECT_EQ(plan[0]["sha256"].get<std::string>().size(), 64u);
    ASSERT_EQ(plan[0]["ranges"].size(), 2u);
    EXPECT_EQ(plan[0]["ranges"][1]["first"], 18);
    EXPECT_EQ(plan[0]["ranges"][1]["last"], 19);
    EXPECT_EQ(plan[0]["ranges"][1]["begin"], "0x2400");
    EXPECT_EQ(plan[0]["ranges"][1]["end"], "0x2800");
    EXPECT_EQ(plan[0]["ranges"][1]["data_bytes"], 700);
    EXPECT_EQ(lines.back()["event"], "result");
    EXPECT_EQ(lines.back()["ok"], true);
    EXPECT_EQ(lines.back()["sha256"], plan[0]["sha256"]);

    EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "trace.txt"))
        << "the bridge library was called";
}

} // namespace
