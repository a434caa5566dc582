// The single commands (keys '3' to '9', 'b', 'd', 'e', 'f', 'g', 'p') in
// whole in-process sessions against the simulated hub, on both buses: what
// they print, what goes over the bus, and what lands in the flash.
#include "tests/support/expect.h"
#include "tests/support/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace shfw_test;

namespace {

std::string repeat(const std::string &text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

// A frame dump of erased flash: `lines` lines of four 0xffffffff words.
std::string erased_dump(int lines) {
    return repeat("\r\n" + repeat("0xffffffff ", 4), lines);
}

const std::string bus_i2c = "0\n";
const std::string bus_spi = "1\n";

// The transfers of a session, as "size" strings: "tx 1, rx 4" on I2C and
// "len 1" on SPI.
std::vector<std::string> transfers(const Session &s) {
    std::vector<std::string> sizes;
    for (const std::string &line : expand_runs(trace_lines(s.trace))) {
        for (const char *prefix : {"I2C_FastXfer(i2c, {", "SPI_Transfer(spi, {"}) {
            const std::string p = prefix;
            if (line.compare(0, p.size(), p) == 0) {
                sizes.push_back(line.substr(p.size(), line.find(", opt") - p.size()));
            }
        }
    }
    return sizes;
}

struct KeyCase {
    const char *name;
    std::string typed;   // after the bus answer
    std::string printed; // between the menu and "Exiting"
    std::vector<std::string> i2c;
    std::vector<std::string> spi;
};

// Names the case in test listings.
void PrintTo(const KeyCase &c, std::ostream *os) {
    *os << c.name;
}

const std::vector<KeyCase> key_cases = {
    {"whoami", "7\n", "res 0x53 0x48 0x55 0x42 \r\n", {"tx 1, rx 4"}, {"len 1", "len 4"}},
    {"version", "8\n", "res 0x1 0x0 0x2 0x0 0x0 0x0 \r\n", {"tx 1, rx 6"}, {"len 1", "len 6"}},
    {"reset", "9\n", "res 0x1 0x0 0x2 0x0 0x0 0x0 \r\n", {"tx 1, rx 6"}, {"len 1", "len 6"}},
    {"boot", "b\n", "", {"tx 1, rx 0"}, {"len 1"}},
    {"erase_page",
     "3\n200\n",
     "Erase page number: Resp: 0xc800a9 0x00000000\r\n",
     {"tx 4, rx 8"},
     {"len 4", "len 8"}},
    {"erase_page_protected",
     "3\n5\n",
     "Erase page number: Resp: 0x500a9 0x00000002\r\n",
     {"tx 4, rx 8"},
     {"len 4", "len 8"}},
    {"erase_sector",
     "6\n3\n",
     "Erase sector number: Resp: 0x300a8 0x00000000\r\n",
     {"tx 4, rx 8"},
     {"len 4", "len 8"}},
    {"read_page",
     "4\n200\n",
     "Page number: Resp: 0x40ab55 \r\n" + erased_dump(4) + "\r\nCRC32: 0xd6de18bb \r\n",
     {"tx 4, rx 72"},
     {"len 4", "len 72"}},
    {"write_page",
     "5\n300\n",
     "Page number: Resp: 0x12c00aa 0x00000000\r\n",
     {"tx 72, rx 8"},
     {"len 72", "len 8"}},
    {"read_block",
     "d\n20\n",
     "Block number: Resp: 0x200a755 \r\n" + erased_dump(32) + "\r\nCRC32: 0x9c5569be \r\n",
     {"tx 4, rx 520"},
     {"len 4", "len 520"}},
    {"write_block",
     "e\n20\n",
     "Block number: Resp: 0x1400a6 0x00000000\r\n",
     {"tx 520, rx 8"},
     {"len 520", "len 8"}},
};

class SingleCommand : public testing::TestWithParam<KeyCase> {};

TEST_P(SingleCommand, PrintsTheReplyOnI2C) {
    const KeyCase &c = GetParam();
    const Session s = run_session("", bus_i2c + c.typed + "q\n");
    EXPECT_EQ(s.exit_code, 0);
    EXPECT_EQ(escaped(s.out), escaped(startup_text + c.printed + exiting_text));
    EXPECT_EQ(transfers(s), c.i2c);
    EXPECT_EQ(calls(s.trace, "QELVORTAN_Close"), 1u);
    EXPECT_EQ(calls(s.trace, "GPIO_"), 0u) << "I2C never samples the IRQ line";
}

TEST_P(SingleCommand, PrintsTheSameReplyOnSPI) {
    const KeyCase &c = GetParam();
    const Session s = run_session("", bus_spi + c.typed + "q\n");
    EXPECT_EQ(s.exit_code, 0);
    EXPECT_EQ(escaped(s.out), escaped(startup_text + c.printed + exiting_text));
    EXPECT_EQ(transfers(s), c.spi);
    // Chip select is prepared before every transfer, the reply read included.
    const std::vector<std::string> lines = expand_runs(trace_lines(s.trace));
    int transfers_seen = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("SPI_Transfer", 0) == 0) {
            ++transfers_seen;
            ASSERT_GE(i, 2u);
            EXPECT_EQ(lines[i - 2], "GPIO_SetPortOutDir(dev, 0, 20)");
            EXPECT_EQ(lines[i - 1], "GPIO_ClearPin(dev, 0, 20)");
        }
    }
    EXPECT_EQ(transfers_seen, static_cast<int>(c.spi.size()));
    EXPECT_EQ(calls(s.trace, "QELVORTAN_Close"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Keys, SingleCommand, testing::ValuesIn(key_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST(SingleCommand, SpiExchangeIsCommandIrqSampleReply) {
    const Session s = run_session("", bus_spi + "7\nq\n");
    const std::vector<std::string> lines = expand_runs(trace_lines(s.trace));
    const auto open =
        std::find(lines.begin(), lines.end(), "SPI_Open(dev, {1000000, 0xf0f07}, 0) = spi");
    ASSERT_NE(open, lines.end());
    const std::vector<std::string> exchange(open + 1, lines.end());
    const std::vector<std::string> expected = {
        "GPIO_SetPortOutDir(dev, 0, 20)",
        "GPIO_ClearPin(dev, 0, 20)",
        "SPI_Transfer(spi, {len 1, opt 0, dev 0x14}) = 1",
        "GPIO_ReadPort(dev, 0) = 0x0",
        "GPIO_SetPortOutDir(dev, 0, 20)",
        "GPIO_ClearPin(dev, 0, 20)",
        "SPI_Transfer(spi, {len 4, opt 0, dev 0x14}) = 4",
        "QELVORTAN_Close(dev)",
    };
    EXPECT_EQ(exchange, expected);
}

TEST(IrqKeys, DriveLowReleaseAndSampleMakeExactlyTheirCalls) {
    const Session s = run_session("", bus_i2c + "f\ng\np\nq\n");
    EXPECT_EQ(s.out, startup_text + exiting_text);
    const std::vector<std::string> gpio = expand_runs(trace_lines(s.trace, "GPIO_"));
    const std::vector<std::string> expected = {
        "GPIO_ConfigIOPin(dev, 0, 6, 0x10)",  "GPIO_SetPortOutDir(dev, 0, 6)",
        "GPIO_ClearPin(dev, 0, 6)",           "GPIO_ConfigIOPin(dev, 0, 6, 0x20)",
        "GPIO_SetPortOutDir(dev, 0, 6)",      "GPIO_SetPin(dev, 0, 6)",
        "GPIO_ConfigIOPin(dev, 0, 6, 0x120)", "GPIO_SetPortInDir(dev, 0, 6)",
        "GPIO_ReadPort(dev, 0) = 0x40",
    };
    EXPECT_EQ(gpio, expected);
}

TEST(IrqKeys, ALineDrivenLowEndsTheSpiWaitAtOnce) {
    // With the pin driven low by key 'f' and the loader never raising its
    // line, the wait still ends at the first sample: the reply read finds the
    // zeros of a loader that prepared nothing.
    const Session s = run_session("irq = never\n", bus_spi + "f\n7\nq\n");
    EXPECT_EQ(s.out, startup_text + "res 0x0 0x0 0x0 0x0 \r\n" + exiting_text);
    EXPECT_EQ(s.clock_reads, 1);
    EXPECT_EQ(transfers(s), (std::vector<std::string>{"len 1", "len 4"}));
}

TEST(Dumps, ACorruptedBlockSaysCrcErrorOnTheDumpsFirstLine) {
    const Session s = run_session("corrupt = 20\n", bus_i2c + "d\n20\nq\n");
    const std::string expected_head = "Block number: Resp: 0x200a755 \r\n"
                                      "CRC error: Received:0x63aa9641 expected:0x9c5569be\r\n"
                                      "0xffffffff 0xffffffff 0xffffffff 0xffffffff \r\n";
    ASSERT_GT(s.out.size(), startup_text.size());
    EXPECT_EQ(escaped(s.out.substr(startup_text.size(), expected_head.size())),
              escaped(expected_head));
    EXPECT_NE(s.out.find("\r\nCRC32: 0x63aa9641 \r\n"), std::string::npos);
}

TEST(Dumps, ReadThenWriteCopiesABlockWithTheEchoByte) {
    std::vector<std::uint8_t> flash(65536, 0xFF);
    const std::vector<std::uint8_t> data = pattern(512, 7);
    std::copy(data.begin(), data.end(), flash.begin() + 30 * 512);
    write_file("flash.bin", flash);
    const Session s = run_session("flash = flash.bin\n", bus_spi + "d\n30\ne\n40\nq\n");
    ASSERT_EQ(s.exit_code, 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), s.flash.begin() + 40 * 512));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), s.flash.begin() + 30 * 512));
    EXPECT_NE(s.out.find("Block number: Resp: 0x2800a6 0x00000000\r\n"), std::string::npos);
    // The flash file follows every change.
    EXPECT_EQ(read_file(scratch_dir() / "flash.bin"), s.flash);
}

TEST(Dumps, WritePageRightAfterStartSendsZeros) {
    std::vector<std::uint8_t> flash(65536, 0xFF);
    write_file("flash.bin", flash);
    const Session s = run_session("flash = flash.bin\n", bus_i2c + "5\n130\nq\n");
    ASSERT_EQ(s.exit_code, 0);
    EXPECT_TRUE(std::all_of(s.flash.begin() + 130 * 64, s.flash.begin() + 131 * 64,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(s.flash[131 * 64], 0xFF);
}

// ---- Entries that cannot be used -------------------------------------------

struct EntryCase {
    const char *name;
    std::string typed;
    std::string printed;
    std::size_t transfers;
};

// Names the case in test listings.
void PrintTo(const EntryCase &c, std::ostream *os) {
    *os << c.name;
}

class Entries : public testing::TestWithParam<EntryCase> {};

TEST_P(Entries, AreRefusedWithoutSendingOrRunningTheRestAsKeys) {
    const EntryCase &c = GetParam();
    std::vector<std::uint8_t> flash = pattern(65536, 3);
    write_file("flash.bin", flash);
    const Session s = run_session("flash = flash.bin\n", bus_i2c + c.typed + "q\n");
    EXPECT_EQ(s.exit_code, 0);
    EXPECT_EQ(escaped(s.out), escaped(startup_text + c.printed + exiting_text));
    EXPECT_EQ(transfers(s).size(), c.transfers);
    EXPECT_EQ(s.flash, flash);
}

const std::string refused = "Invalid number: enter 0 to 65535; nothing was sent\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Entries,
    testing::Values(
        // A letter where a number was asked: nothing erased, and the 7 after
        // it is not run as the who-am-I key.
        EntryCase{"erase_page_letter", "3\nx7\n", "Erase page number: " + refused, 0},
        EntryCase{"erase_page_too_big", "3\n70000\n", "Erase page number: " + refused, 0},
        EntryCase{"erase_page_negative", "3\n-1\n", "Erase page number: " + refused, 0},
        EntryCase{"erase_sector_letter", "6\nz\n", "Erase sector number: " + refused, 0},
        EntryCase{"write_page_empty_line", "5\n\nk\n", "Page number: " + refused, 0},
        EntryCase{"write_block_too_big", "e\n65536 7\n", "Block number: " + refused, 0},
        EntryCase{"read_block_too_big", "d\n99999\n", "Block number: " + refused, 0},
        EntryCase{"read_page_negative", "4\n-5\n", "Page number: " + refused, 0},
        // Anything after the number makes the whole line unreadable; none of
        // it runs as keys (b would boot, 1 would start an update).
        EntryCase{"number_then_key", "3\n5b\n", "Erase page number: " + refused, 0},
        EntryCase{"number_then_letters", "3\n200abc\n", "Erase page number: " + refused, 0},
        EntryCase{"hex_number", "3\n0x1000\n", "Erase page number: " + refused, 0},
        EntryCase{"number_blank_key", "6\n2 b\n", "Erase sector number: " + refused, 0},
        EntryCase{"number_lone_cr_key", "e\n20\r7\n", "Block number: " + refused, 0},
        // The rest of a file name's line is dropped, never run as keys.
        EntryCase{"file_name_then_word", "1\nnew boot.bin\n",
                  "Input file name: Unable to open file new \n\r", 0},
        EntryCase{"target_name_then_word", "2\n1\n/no/such/dir/x.bin b\n",
                  "Read App1 or App2? Press 1 - App1, 2 - App2\nInput target file name: Unable to "
                  "open file /no/such/dir/x.bin \n\r",
                  0}));

// Blanks around a number, and a CRLF line end, are an entry like any other.
TEST(Entries, BlanksAndCrLfAroundANumberAreAccepted) {
    const Session s = run_session("", bus_i2c + "4\r\n \t200 \r\n7\r\n");
    EXPECT_EQ(transfers(s), (std::vector<std::string>{"tx 4, rx 72", "tx 1, rx 4"}));
    EXPECT_NE(s.out.find("Page number: Resp: 0x40ab55 \r\n"), std::string::npos);
    EXPECT_TRUE(s.out.ends_with("res 0x53 0x48 0x55 0x42 \r\n" + exiting_text));
}

TEST(Entries, KeyFourReadsThePreviousPageAgainForALetterAndKeepsItOnARefusal) {
    const Session s = run_session("", bus_i2c + "4\n200\n4\nx\n4\n70000\n4\n\n\nq\n");
    const std::vector<std::string> reads = expand_runs(trace_lines(s.trace, "I2C_FastXfer"));
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(count_of(s.out, "Resp: 0x40ab55 \r\n"), 3u);
    EXPECT_EQ(count_of(s.out, refused), 1u);
}

TEST(Entries, KeyDReadsBlockZeroForAnUnreadableLine) {
    // 17e20 is no number: block 0 is read, and the e is not run as a write.
    for (const char *typed : {"d\nx\nq\n", "d\n17e20\nq\n"}) {
        const Session s = run_session("", bus_i2c + typed);
        EXPECT_NE(s.out.find("Block number: Resp: 0x200a755 \r\n"), std::string::npos) << typed;
        EXPECT_EQ(transfers(s), (std::vector<std::string>{"tx 4, rx 520"})) << typed;
        EXPECT_EQ(count_of(s.out, "Block number: "), 1u) << typed;
    }
}

} // namespace
