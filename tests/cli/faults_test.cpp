// Faults through the command line on both buses: a block the hub stores
// wrongly is caught by verify; transient failures are retried and reported,
// up to --retries; refusals are final; a read that fails leaves no file.
#include "tests/cli/cli_support.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace shfw_cli_test;
using shfw_test::pattern;
using shfw_test::scratch_dir;
using shfw_test::write_file;

namespace {

bool spi(const std::string &bus) {
    return bus == "spi";
}

// The number of the transfer that carries the first block write: who-am-I
// and the version go first, one transfer each on I2C, two on SPI (command
// and reply).
int first_write_transfer(const std::string &bus) {
    return spi(bus) ? 5 : 3;
}

class FaultsOnBus : public ::testing::TestWithParam<std::string> {
protected:
    ProgramRun run(std::vector<std::string> args, const std::string &scenario) {
        args.insert(args.begin(), {"--bus", GetParam(), "--json"});
        return shfw(args, flash_scenario + scenario);
    }
};
INSTANTIATE_TEST_SUITE_P(Buses, FaultsOnBus, ::testing::ValuesIn(buses));

TEST_P(FaultsOnBus, VerifyCatchesABlockStoredWrongly) {
    write_file("fw.bin", pattern(3000, 3));
    const ProgramRun write = run({"write", "fw.bin"}, "miswrite = 18\n");
    EXPECT_EQ(write.exit_code, 4) << describe(write);
    const auto lines = json_lines(write.out);
    const auto mismatch = events(lines, "mismatch");
    ASSERT_EQ(mismatch.size(), 1u) << write.out;
    EXPECT_EQ(mismatch[0]["block"], 18);
    EXPECT_EQ(mismatch[0]["address"].get<std::string>().substr(0, 4), "0x24");
    EXPECT_EQ(mismatch[0]["serial"], "SIM00001");
    const nlohmann::json &result = lines.back();
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["exit"], 4);
    EXPECT_EQ(result["blocks_written"], 6);
    EXPECT_EQ(result["blocks_verified"], 5);
    EXPECT_NE(result["message"].get<std::string>().find("block 18"), std::string::npos);

    // A later verify of the same flash finds it too, in text on standard error.
    const ProgramRun verify = shfw({"--bus", GetParam(), "verify", "fw.bin"}, flash_scenario);
    EXPECT_EQ(verify.exit_code, 4) << describe(verify);
    EXPECT_NE(verify.err.find("at block 18, address 0x24"), std::string::npos) << verify.err;
}

// A verify that finds nothing of the image in an erased flash says so; any
// other difference keeps the warning about the flash and the loader.
TEST(Verify, AnErasedFlashIsToldApartFromAWrongOne) {
    const std::vector<std::uint8_t> image = pattern(4 * 512, 8);
    std::vector<std::uint8_t> half = flash_with(0x2000, image);
    std::fill(half.begin() + 0x2000 + 2 * 512, half.end(), 0xFF);
    std::vector<std::uint8_t> other = flash_with(0x2000, pattern(4 * 512, 9));
    std::vector<std::uint8_t> one_erased = other;
    std::fill_n(one_erased.begin() + 0x2000, 512, 0xFF);
    struct Case {
        const char *what;
        std::vector<std::uint8_t> flash; // empty: no flash file, erased flash
        std::string says;
    };
    const std::string worn = "if it still differs, the flash may be worn or the loader faulty";
    const std::vector<Case> cases{
        {"erased",
         {},
         "verify: nothing of fw.bin is in the flash: all 4 blocks it covers read "
         "erased (every byte 0xFF); was it written?"},
        {"half written", half,
         "at block 18, address 0x2400 (the first difference); 2 of 4 "
         "blocks differ. Write the image again; " +
             worn},
        {"another image", other, "4 of 4 blocks differ. Write the image again; " + worn},
        {"another image, one block erased", one_erased, "4 of 4 blocks differ. "},
    };
    write_file("fw.bin", image);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(scratch_dir() / "flash.bin");
        if (!c.flash.empty()) {
            write_file("flash.bin", c.flash);
        }
        const ProgramRun verify = shfw({"verify", "fw.bin"}, flash_scenario);
        EXPECT_EQ(verify.exit_code, 4) << describe(verify);
        EXPECT_NE(verify.err.find(c.says), std::string::npos) << verify.err;
        EXPECT_EQ(verify.err.find("nothing of") == std::string::npos, !c.flash.empty())
            << verify.err;
    }
}

TEST_P(FaultsOnBus, TransientFailuresAreRetriedUpToTheLimit) {
    write_file("fw.bin", pattern(1024, 4));
    const int first = first_write_transfer(GetParam());
    auto fails = [](int from, int count) {
        std::string lines;
        for (int n = from; n < from + count; ++n) {
            lines += "fail = " + std::to_string(n) + " -32\n";
        }
        return lines;
    };
    struct Case {
        int failures;
        std::string retries;
        int exit_code;
        std::size_t retry_events;
    };
    // After a failed command transfer nothing else is sent, so the retry's
    // command is the next transfer on either bus.
    for (const Case &c : {Case{1, "2", 0, 1}, Case{2, "2", 0, 2}, Case{3, "2", 1, 2},
                          Case{1, "0", 1, 0}, Case{4, "5", 0, 4}}) {
        std::filesystem::remove(scratch_dir() / "flash.bin");
        const ProgramRun write =
            run({"write", "fw.bin", "--retries", c.retries}, fails(first, c.failures));
        EXPECT_EQ(write.exit_code, c.exit_code) << c.failures << describe(write);
        const auto lines = json_lines(write.out);
        ASSERT_FALSE(lines.empty()) << describe(write);
        const auto retries = events(lines, "retry");
        ASSERT_EQ(retries.size(), c.retry_events) << write.out;
        for (std::size_t i = 0; i < retries.size(); ++i) {
            EXPECT_EQ(retries[i]["phase"], "write");
            EXPECT_EQ(retries[i]["block"], 16);
            EXPECT_EQ(retries[i]["attempt"], i + 1);
            EXPECT_EQ(retries[i]["of"], std::stoi(c.retries));
            EXPECT_EQ(retries[i]["reason"], std::string(spi(GetParam()) ? "SPI" : "I2C") +
                                                " transfer failed: bus error (-32)");
        }
        EXPECT_EQ(lines.back()["retries"], c.retry_events);
        if (c.exit_code == 0) {
            EXPECT_EQ(flash(), flash_with(0x2000, pattern(1024, 4)));
        } else {
            EXPECT_NE(lines.back()["message"].get<std::string>().find("block 16"),
                      std::string::npos);
            EXPECT_EQ(events(lines, "error").size(), 1u);
        }
    }
}

TEST_P(FaultsOnBus, ARetryInTextGoesToStandardError) {
    write_file("fw.bin", pattern(512, 4));
    const ProgramRun write = shfw(
        {"--bus", GetParam(), "write", "fw.bin"},
        flash_scenario + "fail = " + std::to_string(first_write_transfer(GetParam())) + " -32\n");
    EXPECT_EQ(write.exit_code, 0) << describe(write);
    EXPECT_NE(write.err.find("retry 1 of 2 (write of block 16): "), std::string::npos) << write.err;
    EXPECT_EQ(write.out.find("retry"), std::string::npos);
}

TEST_P(FaultsOnBus, AReplyThatDoesNotCheckIsRetriedARefusalIsNot) {
    write_file("fw.bin", pattern(2048, 6));
    // Every read of block 17 carries a wrong CRC: verify retries, then fails.
    const ProgramRun crc = run({"write", "fw.bin"}, "corrupt = 17\n");
    EXPECT_EQ(crc.exit_code, 1) << describe(crc);
    auto lines = json_lines(crc.out);
    auto retries = events(lines, "retry");
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(retries[0]["phase"], "verify");
    EXPECT_EQ(retries[0]["block"], 17);
    EXPECT_NE(retries[0]["reason"].get<std::string>().find("CRC"), std::string::npos);
    EXPECT_EQ(lines.back()["blocks_written"], 4);

    // The loader refuses block 18: no retry, the write stops there.
    const ProgramRun refused = run({"write", "fw.bin"}, "refuse = 18 2\n");
    EXPECT_EQ(refused.exit_code, 1) << describe(refused);
    lines = json_lines(refused.out);
    ASSERT_FALSE(lines.empty()) << describe(refused);
    EXPECT_TRUE(events(lines, "retry").empty());
    EXPECT_EQ(lines.back()["blocks_written"], 2);
    EXPECT_NE(lines.back()["message"].get<std::string>().find("refused block 18"),
              std::string::npos);

    // A write reply inverted on the way back does not answer its command:
    // retried, and the write completes.
    const ProgramRun noisy = run(
        {"write", "fw.bin"},
        "corrupt_at = " +
            std::to_string(first_write_transfer(GetParam()) + (spi(GetParam()) ? 1 : 0)) + "\n");
    EXPECT_EQ(noisy.exit_code, 0) << describe(noisy);
    retries = events(json_lines(noisy.out), "retry");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_NE(retries[0]["reason"].get<std::string>().find("does not answer the write"),
              std::string::npos);
}

TEST_P(FaultsOnBus, AReadThatFailsLeavesNoFile) {
    const ProgramRun read = run({"read", "app1", "app1.bin"}, "corrupt = 40\n");
    EXPECT_EQ(read.exit_code, 1) << describe(read);
    EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "app1.bin"));
    EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "app1.bin.partial"));
    EXPECT_NE(last_event(read.out)["message"].get<std::string>().find("block 40"),
              std::string::npos);
}

} // namespace
