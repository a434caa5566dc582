// Every single fault at every bus transfer of a clean run: a full image update
// (112 frames), a full read-back (56 blocks) and each single command, on both
// buses. The faults: each failure result, a transfer that moves fewer bytes
// than asked, one that reports every byte but moves none (its reply never
// arrives), line noise, and a hub that stops raising its IRQ line. For each
// fault the test knows what the hub accepted and checks that the tool neither
// crashes nor hangs, prints the error line the fault calls for, never claims
// a success it did not have, leaves the flash holding exactly the frames
// accepted, and goes on or ends as the menu's judging says.
#include "tests/support/expect.h"
#include "tests/support/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace shfw_test;

namespace {

constexpr std::size_t block = 512;
constexpr std::size_t image_blocks = 112;

// fail: a failure result; short_transfer: a byte count below the transfer's
// size; no_data: the whole size reported, nothing moved. All three are made
// by a `fail` line: the transfer returns the code without reaching the hub.
enum class Kind {
    fail,
    short_transfer,
    no_data,
    corrupt_at,
    irq_never_after,
    refuse,
    corrupt_block
};

struct Fault {
    Kind kind;
    std::int64_t code = 0; // for fail, short_transfer, no_data
    std::string scenario_line(std::size_t at) const {
        switch (kind) {
        case Kind::fail:
        case Kind::short_transfer:
        case Kind::no_data:
            return "fail = " + std::to_string(at) + " " + std::to_string(code) + "\n";
        case Kind::corrupt_at:
            return "corrupt_at = " + std::to_string(at) + "\n";
        case Kind::irq_never_after:
            return "irq_never_after = " + std::to_string(at) + "\n";
        case Kind::refuse:
            return "refuse = " + std::to_string(at) + " 7\n";
        case Kind::corrupt_block:
            return "corrupt = " + std::to_string(at) + "\n";
        }
        return {};
    }
};

// The failures the library can report: the bus error that asks for a reset,
// the HID failure that ends judged keys, the zero that is a failure too, and
// another negative code.
const std::vector<std::int64_t> failure_codes = {-32, -1, 0, -1000};

std::string error_text(std::int64_t code) {
    switch (code) {
    case -32:
        return "bus error";
    case -1:
        return "USB HID request failed";
    case 0:
        return "no data transferred";
    default:
        // A byte count is no failure to the library: its text stays the one
        // set when the device was opened.
        return code > 0 ? "no error" : "error " + std::to_string(code);
    }
}

std::string error_line(bool spi, std::int64_t code) {
    return std::string(spi ? "SPI" : "I2C") + " transfer error:  " + error_text(code) + "\r\n";
}

// Position of transfer `at` (from 1) in a run of exchanges of one or two
// transfers: the exchange it belongs to (from 0) and whether it is the reply
// transfer of an SPI exchange.
struct Position {
    std::size_t exchange;
    bool reply;
};

Position position(bool spi, std::size_t at) {
    return spi ? Position{(at - 1) / 2, (at - 1) % 2 == 1} : Position{at - 1, false};
}

std::string bus(bool spi) {
    return spi ? "1\n" : "0\n";
}

// The byte count each transfer of a run reported, in order (its size).
std::vector<std::int64_t> transfer_sizes(const std::string &trace, bool spi) {
    std::vector<std::int64_t> sizes;
    for (const std::string &line :
         expand_runs(trace_lines(trace, spi ? "SPI_Transfer" : "I2C_FastXfer"))) {
        sizes.push_back(std::stoll(line.substr(line.rfind(" = ") + 3)));
    }
    return sizes;
}

// Every fault that can strike one transfer, at each transfer of a run whose
// transfers had these sizes. A one-byte transfer cannot be short.
std::vector<std::pair<Fault, std::size_t>> transfer_faults(const std::vector<std::int64_t> &sizes) {
    std::vector<std::pair<Fault, std::size_t>> cases;
    for (std::size_t at = 1; at <= sizes.size(); ++at) {
        for (const std::int64_t code : failure_codes) {
            cases.push_back({Fault{Kind::fail, code}, at});
        }
        if (sizes[at - 1] > 1) {
            cases.push_back({Fault{Kind::short_transfer, sizes[at - 1] - 1}, at});
        }
        cases.push_back({Fault{Kind::no_data, sizes[at - 1]}, at});
        cases.push_back({Fault{Kind::corrupt_at}, at});
        cases.push_back({Fault{Kind::irq_never_after}, at});
    }
    return cases;
}

const std::string update_dialogue_head = startup_text + "Input file name: ";

// ---- Image update ------------------------------------------------------------

struct UpdateOutcome {
    std::size_t frames_written; // frames the hub accepted, from the first on
    bool done;                  // "done!" printed
    std::string refusal;        // the refusal or stop line, if any
    std::string error;          // the transfer error line, if any
};

unsigned block_of(std::size_t exchange) {
    return static_cast<unsigned>(16 + exchange);
}

UpdateOutcome expected_update(bool spi, const Fault &f, std::size_t at) {
    const Position p = position(spi, at);
    switch (f.kind) {
    case Kind::fail:
    case Kind::short_transfer:
        // A failed command transfer never reached the hub; a failed reply
        // transfer comes after the hub carried the frame out.
        return {p.exchange + (p.reply ? 1 : 0), false, "", error_line(spi, f.code)};
    case Kind::no_data:
        if (spi && !p.reply) {
            // The frame never reached the hub, so its line never goes low.
            return {p.exchange, false, update_no_answer_text(block_of(p.exchange)), ""};
        }
        // On I2C the frame never reached the hub; on SPI its reply never
        // came. Either way the cleared reply area holds no reply.
        return {p.exchange + (p.reply ? 1 : 0), false,
                update_no_valid_reply_text(block_of(p.exchange)), ""};
    case Kind::corrupt_at:
        if (spi && !p.reply) {
            // What the hub clocks back during a command is filler: no effect.
            return {image_blocks, true, "", ""};
        }
        // The inverted reply no longer echoes the frame: not a valid reply.
        return {p.exchange + 1, false, update_no_valid_reply_text(block_of(p.exchange)), ""};
    case Kind::irq_never_after:
        if (!spi) {
            // I2C never waits for the line; the loader still carries the frame
            // out, but its reply is missing (zeros), so the update stops.
            return {p.exchange + 1, false, update_no_valid_reply_text(block_of(p.exchange)), ""};
        }
        // The wait for the frame whose command is at or after `at` times out,
        // after the hub carried that frame out.
        {
            const std::size_t timed_out = p.exchange + (p.reply ? 1 : 0);
            if (timed_out >= image_blocks) {
                return {image_blocks, true, "", ""};
            }
            return {timed_out + 1, false, update_no_answer_text(block_of(timed_out)), ""};
        }
    case Kind::refuse: {
        const std::size_t frame = at - 16;
        char line[96];
        std::snprintf(line, sizeof line, "Error!! resp[0]:0x%08x resp[1]:0x00000007 %zu/\r\n",
                      0xA6u | static_cast<unsigned>(at) << 16, frame + 1);
        return {frame, false, line + update_refused_text(static_cast<unsigned>(at)), ""};
    }
    case Kind::corrupt_block:
        break;
    }
    return {};
}

class UpdateSweep : public testing::TestWithParam<bool> {};

TEST_P(UpdateSweep, EveryFaultAtEveryTransfer) {
    const bool spi = GetParam();
    const std::vector<std::uint8_t> image = pattern(image_blocks * block, 21);
    const auto path = write_file("image.bin", image);
    const std::string typed = bus(spi) + "1\n" + path.string() + "\nq\n";

    const Session clean = run_session("", typed);
    const std::vector<std::int64_t> sizes = transfer_sizes(clean.trace, spi);
    ASSERT_EQ(sizes.size(), spi ? 2 * image_blocks : image_blocks);
    ASSERT_EQ(clean.out, update_dialogue_head + "done!\r\n" + exiting_text);

    std::vector<std::pair<Fault, std::size_t>> cases = transfer_faults(sizes);
    for (std::size_t b = 16; b < 16 + image_blocks; ++b) {
        cases.push_back({Fault{Kind::refuse}, b});
    }

    for (const auto &[fault, at] : cases) {
        const std::string line = fault.scenario_line(at);
        SCOPED_TRACE(line);
        const UpdateOutcome want = expected_update(spi, fault, at);
        const Session s = run_session(line, typed);
        std::string expected = update_dialogue_head + want.error + want.refusal;
        if (want.done) {
            expected += "done!\r\n";
        }
        expected += exiting_text;
        // The update is not judged: the program always goes on to the 'q'.
        EXPECT_EQ(s.exit_code, 0);
        EXPECT_EQ(escaped(s.out), escaped(expected));
        EXPECT_TRUE(s.flash == flashed(image, want.frames_written))
            << "the flash does not hold exactly the " << want.frames_written << " frames accepted";
        EXPECT_EQ(calls(s.trace, spi ? "SPI_Reset" : "I2C_Reset"),
                  fault.kind == Kind::fail && fault.code == -32 ? 1u : 0u);
        if (testing::Test::HasFailure()) {
            break; // one case's failures are enough to read
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Buses, UpdateSweep, testing::Bool(),
                         [](const auto &tp) { return std::string(tp.param ? "spi" : "i2c"); });

// ---- Image read-back -----------------------------------------------------------

struct ReadBackOutcome {
    std::vector<bool> bad;  // per block of the area
    std::string errors;     // the transfer error line, if any
    bool ends = false;      // the menu ends the program (last block's result -1)
    unsigned timed_out = 0; // blocks whose IRQ wait timed out
};

ReadBackOutcome expected_read_back(bool spi, const Fault &f, std::size_t at) {
    ReadBackOutcome o;
    o.bad.assign(56, false);
    const Position p = position(spi, at);
    switch (f.kind) {
    case Kind::fail:
    case Kind::short_transfer:
        o.bad[p.exchange] = true;
        o.errors = error_line(spi, f.code);
        o.ends = f.code == -1 && p.exchange == 55;
        break;
    case Kind::no_data:
        // Nothing arrived: the cleared frame fails its CRC. On SPI a command
        // that never reached the hub also leaves its line high.
        o.bad[p.exchange] = true;
        o.timed_out = spi && !p.reply ? 1 : 0;
        break;
    case Kind::corrupt_at:
        o.bad[p.exchange] = !(spi && !p.reply);
        break;
    case Kind::irq_never_after: {
        // Every block whose command comes at or after `at` gets no reply.
        const std::size_t first = spi && p.reply ? p.exchange + 1 : p.exchange;
        for (std::size_t b = first; b < 56; ++b) {
            o.bad[b] = true;
        }
        // On SPI each of them times out; I2C never waits.
        o.timed_out = spi ? static_cast<unsigned>(56 - first) : 0;
        break;
    }
    case Kind::corrupt_block:
        o.bad[at - 16] = true;
        break;
    case Kind::refuse:
        break;
    }
    return o;
}

class ReadBackSweep : public testing::TestWithParam<bool> {};

TEST_P(ReadBackSweep, EveryFaultAtEveryTransfer) {
    const bool spi = GetParam();
    const std::vector<std::uint8_t> flash = pattern(65536, 33);
    write_file("flash.bin", flash);
    const std::string out = (scratch_dir() / "out.bin").string();
    const std::string typed = bus(spi) + "2\n1\n" + out + "\nq\n";
    const std::string head =
        startup_text + "Read App1 or App2? Press 1 - App1, 2 - App2\n" + "Input target file name: ";
    const std::vector<std::uint8_t> area(flash.begin() + 16 * block, flash.begin() + 72 * block);

    const Session clean = run_session("flash = flash.bin\n", typed);
    const std::vector<std::int64_t> sizes = transfer_sizes(clean.trace, spi);
    ASSERT_EQ(sizes.size(), spi ? 112u : 56u);
    ASSERT_EQ(read_file(out), area);

    std::vector<std::pair<Fault, std::size_t>> cases = transfer_faults(sizes);
    for (std::size_t b = 16; b < 72; ++b) {
        cases.push_back({Fault{Kind::corrupt_block}, b});
    }

    for (const auto &[fault, at] : cases) {
        const std::string line = fault.scenario_line(at);
        SCOPED_TRACE(line);
        const ReadBackOutcome want = expected_read_back(spi, fault, at);
        const Session s = run_session("flash = flash.bin\n" + line, typed);
        const std::vector<std::uint8_t> file = read_file(out);
        ASSERT_EQ(file.size(), 56 * block) << "the file always holds 56 blocks";
        std::size_t bad = 0;
        for (std::size_t b = 0; b < 56; ++b) {
            if (want.bad[b]) {
                ++bad;
            } else {
                EXPECT_TRUE(std::equal(area.begin() + static_cast<long>(b * block),
                                       area.begin() + static_cast<long>((b + 1) * block),
                                       file.begin() + static_cast<long>(b * block)))
                    << "good block " << b << " differs";
            }
        }
        EXPECT_EQ(s.exit_code, want.ends ? 1 : 0);
        EXPECT_EQ(count_of(s.out, "CRC error: Received:"), bad);
        if (bad == 0) {
            EXPECT_TRUE(s.out.ends_with("done!\r\nThe firmware is writen to " + out + " file\r\n" +
                                        exiting_text))
                << escaped(s.out.substr(head.size()));
        } else {
            EXPECT_EQ(s.out.find("done!"), std::string::npos) << "a bad copy is never called done";
            EXPECT_EQ(s.out.find("The firmware is writen"), std::string::npos);
            EXPECT_TRUE(s.out.ends_with(
                "\r\n" + std::to_string(bad) + " of 56 blocks were not read correctly: " + out +
                " is not a faithful copy\r\n" +
                (want.timed_out > 0 ? read_back_no_answer_text(want.timed_out) : "") +
                (want.ends ? fatal_text : exiting_text)))
                << escaped(s.out.substr(head.size()));
        }
        if (!want.errors.empty()) {
            EXPECT_EQ(count_of(s.out, want.errors), 1u);
        }
        EXPECT_EQ(s.flash, flash) << "a read-back never changes the flash";
        if (testing::Test::HasFailure()) {
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Buses, ReadBackSweep, testing::Bool(),
                         [](const auto &tp) { return std::string(tp.param ? "spi" : "i2c"); });

// ---- Single commands -----------------------------------------------------------

namespace single {

// The dump a read prints for the frame it received (header word, CRC
// complaint, data four words a line, received CRC), written out here from the
// frame's bytes the way an operator reads it.
std::string dump_of(const std::vector<std::uint8_t> &frame) {
    const std::size_t n = frame.size() - 8;
    auto word = [&](std::size_t at) {
        return static_cast<std::uint32_t>(frame[at]) |
               static_cast<std::uint32_t>(frame[at + 1]) << 8 |
               static_cast<std::uint32_t>(frame[at + 2]) << 16 |
               static_cast<std::uint32_t>(frame[at + 3]) << 24;
    };
    char buf[80];
    std::snprintf(buf, sizeof buf, "Resp: 0x%x \r\n", word(0));
    std::string text = buf;
    const std::uint32_t received = word(4 + n);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < 4 + n; ++i) {
        crc ^= frame[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    crc = ~crc;
    if (crc != received) {
        std::snprintf(buf, sizeof buf, "CRC error: Received:0x%08x expected:0x%08x", received, crc);
        text += buf;
    }
    for (std::size_t i = 1; i <= n / 4; ++i) {
        if ((i - 1) % 4 == 0) {
            text += "\r\n";
        }
        std::snprintf(buf, sizeof buf, "0x%08x ", word(4 * i));
        text += buf;
    }
    std::snprintf(buf, sizeof buf, "\r\nCRC32: 0x%08x \r\n", received);
    return text + buf;
}

std::vector<std::uint8_t> inverted(std::vector<std::uint8_t> bytes) {
    for (auto &b : bytes) {
        b = static_cast<std::uint8_t>(~b);
    }
    return bytes;
}

// A read reply frame from the patterned flash: start byte, echo, length, data, CRC.
std::vector<std::uint8_t> read_reply(const std::vector<std::uint8_t> &flash, std::uint8_t code,
                                     std::size_t offset, std::size_t n) {
    std::vector<std::uint8_t> frame(4 + n);
    frame[0] = 0x55;
    frame[1] = code;
    frame[2] = static_cast<std::uint8_t>(n);
    frame[3] = static_cast<std::uint8_t>(n >> 8);
    std::copy_n(flash.begin() + static_cast<long>(offset), n, frame.begin() + 4);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t byte : frame) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    crc = ~crc;
    for (int i = 0; i < 4; ++i) {
        frame.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    }
    return frame;
}

struct Command {
    const char *name;
    std::string typed;
    bool judged;
    bool spi_two_transfers;
    std::string prompt;  // printed before the exchange
    std::string clean;   // what it prints on success
    std::string nothing; // what it prints when no reply arrived (its reply area as at start)
    std::string noise;   // what it prints when the reply arrived inverted
    std::size_t offset;  // flash bytes it changes when carried out
    std::size_t length;
    std::uint8_t fill; // what they become
};

std::string res(const std::vector<std::uint8_t> &bytes) {
    std::string text = "res";
    char buf[8];
    for (const std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, " 0x%x", b);
        text += buf;
    }
    return text + " \r\n";
}

std::string resp(std::uint32_t word0, std::uint32_t word1) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "Resp: 0x%x 0x%08x\r\n", word0, word1);
    return buf;
}

std::vector<Command> commands(const std::vector<std::uint8_t> &flash) {
    const std::vector<std::uint8_t> who = {0x53, 0x48, 0x55, 0x42};
    const std::vector<std::uint8_t> version = {0x01, 0x00, 0x02, 0x00, 0x00, 0x00};
    const auto page = read_reply(flash, 0xAB, 200 * 64, 64);
    const auto blk = read_reply(flash, 0xA7, 20 * 512, 512);
    const std::uint32_t erase_page_word = 0xA9u | 200u << 16;
    const std::uint32_t erase_sector_word = 0xA8u | 3u << 16;
    const std::uint32_t write_page_word = 0xAAu | 300u << 16;
    const std::uint32_t write_block_word = 0xA6u | 40u << 16;
    return {
        {"whoami", "7\n", false, true, "", res(who), res({0, 0, 0, 0}), res(inverted(who)), 0, 0,
         0},
        {"version", "8\n", true, true, "", res(version), res({0, 0, 0, 0, 0, 0}),
         res(inverted(version)), 0, 0, 0},
        {"reset", "9\n", true, true, "", res(version), res({0, 0, 0, 0, 0, 0}),
         res(inverted(version)), 0, 0, 0},
        {"boot", "b\n", false, false, "", "", "", "", 0, 0, 0},
        {"erase_page", "3\n200\n", true, true, "Erase page number: ", resp(erase_page_word, 0),
         resp(0, 0), resp(~erase_page_word, ~0u), 200 * 64, 64, 0xFF},
        {"erase_sector", "6\n3\n", false, true, "Erase sector number: ", resp(erase_sector_word, 0),
         resp(0, 0), resp(~erase_sector_word, ~0u), 3 * 4096, 4096, 0xFF},
        {"read_page", "4\n200\n", true, true, "Page number: ", dump_of(page),
         dump_of(std::vector<std::uint8_t>(72, 0)), dump_of(inverted(page)), 0, 0, 0},
        {"write_page", "5\n300\n", true, true, "Page number: ", resp(write_page_word, 0),
         resp(0, 0), resp(~write_page_word, ~0u), 300 * 64, 64, 0},
        {"read_block", "d\n20\n", false, true, "Block number: ", dump_of(blk),
         dump_of(std::vector<std::uint8_t>(520, 0)), dump_of(inverted(blk)), 0, 0, 0},
        {"write_block", "e\n40\n", false, true, "Block number: ", resp(write_block_word, 0),
         resp(0, 0), resp(~write_block_word, ~0u), 40 * 512, 512, 0},
    };
}

} // namespace single

class CommandSweep : public testing::TestWithParam<bool> {};

TEST_P(CommandSweep, EveryFaultAtEachTransferOfEachCommand) {
    using namespace single;
    const bool spi = GetParam();
    const std::vector<std::uint8_t> flash = pattern(65536, 44);
    // Each session starts from the same flash file: the commands change it.
    auto run = [&](const std::string &scenario, const std::string &typed) {
        write_file("flash.bin", flash);
        return run_session("flash = flash.bin\n" + scenario, typed);
    };
    for (const Command &c : commands(flash)) {
        SCOPED_TRACE(c.name);
        const std::string typed = bus(spi) + c.typed + "q\n";
        std::vector<std::uint8_t> changed = flash;
        std::fill_n(changed.begin() + static_cast<long>(c.offset), c.length, c.fill);

        const Session clean = run("", typed);
        ASSERT_EQ(escaped(clean.out), escaped(startup_text + c.prompt + c.clean + exiting_text));
        ASSERT_EQ(clean.flash, changed);
        const std::vector<std::int64_t> sizes = transfer_sizes(clean.trace, spi);
        ASSERT_EQ(sizes.size(), spi && c.spi_two_transfers ? 2u : 1u);

        for (std::size_t at = 1; at <= sizes.size(); ++at) {
            const bool reply = spi && at == 2;
            // Failures, short transfers included: the error line and no
            // reply, and the flash changed only if the command reached the
            // hub.
            std::vector<Fault> failures;
            for (const std::int64_t code : failure_codes) {
                failures.push_back(Fault{Kind::fail, code});
            }
            if (sizes[at - 1] > 1) {
                failures.push_back(Fault{Kind::short_transfer, sizes[at - 1] - 1});
            }
            for (const Fault &f : failures) {
                const std::string line = f.scenario_line(at);
                SCOPED_TRACE(line);
                const Session s = run(line, typed);
                const bool ends = c.judged && f.code == -1;
                EXPECT_EQ(escaped(s.out),
                          escaped(startup_text + c.prompt + error_line(spi, f.code) +
                                  (ends ? fatal_text : exiting_text)));
                EXPECT_EQ(s.exit_code, ends ? 1 : 0);
                EXPECT_EQ(s.flash, reply ? changed : flash);
                EXPECT_EQ(calls(s.trace, spi ? "SPI_Reset" : "I2C_Reset"),
                          f.kind == Kind::fail && f.code == -32 ? 1u : 0u);
            }
            // Every byte reported, none moved: on I2C and for an SPI reply the
            // reply area holds what it held (nothing the hub sent); an SPI
            // command that never reached the hub leaves its line high.
            {
                const std::string line = Fault{Kind::no_data, sizes[at - 1]}.scenario_line(at);
                SCOPED_TRACE(line);
                const Session s = run(line, typed);
                const bool lost_command = spi && !reply;
                EXPECT_EQ(escaped(s.out),
                          escaped(startup_text + c.prompt +
                                  (lost_command ? no_answer_text : c.nothing) + exiting_text));
                EXPECT_EQ(s.exit_code, 0);
                EXPECT_EQ(s.flash, reply ? changed : flash);
            }
            // Line noise on what the hub sent: on SPI only the reply carries
            // anything; the command was carried out either way.
            {
                const std::string line = Fault{Kind::corrupt_at}.scenario_line(at);
                SCOPED_TRACE(line);
                const Session s = run(line, typed);
                const bool noisy = !spi || reply;
                EXPECT_EQ(escaped(s.out), escaped(startup_text + c.prompt +
                                                  (noisy ? c.noise : c.clean) + exiting_text));
                EXPECT_EQ(s.flash, changed);
            }
            // The loader stops raising its line: on SPI a timeout, said in a
            // line of its own, when it hits the command; nothing when the line
            // was already low; on I2C the reply reads as zeros.
            {
                const std::string line = Fault{Kind::irq_never_after}.scenario_line(at);
                SCOPED_TRACE(line);
                const Session s = run(line, typed);
                const std::string after = reply ? c.clean : spi ? no_answer_text : c.nothing;
                EXPECT_EQ(escaped(s.out), escaped(startup_text + c.prompt + after + exiting_text));
                EXPECT_EQ(s.exit_code, 0);
                EXPECT_EQ(s.flash, changed);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Buses, CommandSweep, testing::Bool(),
                         [](const auto &tp) { return std::string(tp.param ? "spi" : "i2c"); });

} // namespace
