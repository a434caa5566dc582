// The timing model and the stats it reports: modeled values only, never the
// wall clock.
#include "sim_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using simtest::Bus;
using simtest::Bytes;
using simtest::data_frame;
using simtest::header;

class Timing : public simtest::SimTest {};

TEST_F(Timing, CountsRequestsAndStandsStillWithTheKnobsOff) {
    start();
    EXPECT_EQ(send(Bus::i2c, {0xA0}), 1);
    read(Bus::i2c, 4);
    read(Bus::spi, 4);
    I2C_Reset(i2c_);
    SPI_Reset(spi_);
    GPIO_SetPortOutDir(dev_, 0, 20);
    GPIO_ClearPin(dev_, 0, 20);
    for (int i = 0; i < 3; ++i) {
        port();
    }
    // Calls that fail before any request count for nothing.
    EXPECT_EQ(SPI_Transfer(nullptr, nullptr), VORTAN_ERR_HANDLE);
    EXPECT_EQ(I2C_FastXfer(i2c_, nullptr), VORTAN_ERR_INVALID);
    EXPECT_EQ(GPIO_SetPin(dev_, 0, 40), VORTAN_ERR_INVALID);
    EXPECT_EQ(GPIO_ReadPort(dev_, 0, nullptr), VORTAN_ERR_INVALID);

    const vortan_sim::Stats s = vortan_sim::stats();
    EXPECT_EQ(s.transfers, 3U);
    EXPECT_EQ(s.resets, 2U);
    EXPECT_EQ(s.gpio_calls, 2U);
    EXPECT_EQ(s.port_reads, 3U);
    EXPECT_EQ(s.usb_requests, 10U);
    // Each a request and an answer of one report.
    EXPECT_EQ(s.usb_reports_out, 10U);
    EXPECT_EQ(s.usb_reports_in, 10U);
    EXPECT_EQ(s.bus_ns, 0U);
    EXPECT_EQ(s.usb_ns, 0U);
    EXPECT_EQ(s.program_ns, 0U);
    EXPECT_EQ(s.total_ns, 0U);
}

TEST_F(Timing, BusTimeFollowsTheBytesAndTheClock) {
    // The flat model without request_us: the bus alone.
    start("bus_timing = yes\nrequest_model = flat\n");
    // A read command at the front of a buffer that the longest write fits.
    Bytes command(520, 0x00);
    const Bytes head = header(0xA7, 16);
    std::copy(head.begin(), head.end(), command.begin());
    Bytes rx(520);
    struct Case {
        const char *what;
        std::function<void()> run;
        std::uint64_t ns;
    };
    const auto i2c = [&](std::uint16_t tx, std::uint16_t rx_size, std::uint16_t address) {
        return [&, tx, rx_size, address] {
            I2cXferParam x{tx, rx_size, 0, address, command.data(), rx.data()};
            I2C_FastXfer(i2c_, &x);
        };
    };
    const auto spi = [&](std::uint16_t length) {
        return [&, length] {
            SpiXferParam x{length, 0, 0x14, rx.data(), rx.data()};
            SPI_Transfer(spi_, &x);
        };
    };
    const auto reopen_i2c = [&](std::uint32_t hz) {
        return [&, hz] {
            const I2cPortConfig config{hz, 0};
            ASSERT_EQ(I2C_Open(dev_, &config, 0), i2c_);
        };
    };
    const auto reopen_spi = [&](std::uint32_t hz) {
        return [&, hz] {
            const SpiPortConfig config{hz, 0};
            ASSERT_EQ(SPI_Open(dev_, &config, 0), spi_);
        };
    };
    const Case cases[] = {
        // I2C: 9 clocks a byte, an address byte for each phase that moves bytes.
        {"I2C write 4 at 100 kHz", i2c(4, 0, 0x18), 450'000},
        {"I2C read 520", i2c(0, 520, 0x18), 46'890'000},
        {"I2C write 4 and read 520", i2c(4, 520, 0x18), 47'340'000},
        {"I2C write 520 and read 8", i2c(520, 8, 0x18), 47'700'000},
        {"I2C, no acknowledge", i2c(1, 4, 0x33), 90'000},
        {"reopened at 400 kHz", reopen_i2c(400'000), 0},
        {"I2C write 4 at 400 kHz", i2c(4, 0, 0x18), 112'500},
        // SPI: 8 clocks a byte, rounded up to the nanosecond.
        {"SPI 520 at 1 MHz", spi(520), 4'160'000},
        {"reopened at 3 MHz", reopen_spi(3'000'000), 0},
        {"SPI 7 at 3 MHz", spi(7), 18'667},
    };
    std::uint64_t total = 0;
    for (const Case &c : cases) {
        c.run();
        total += c.ns;
        EXPECT_EQ(vortan_sim::stats().bus_ns, total) << c.what;
        EXPECT_EQ(vortan_sim::stats().total_ns, total) << c.what;
    }
    EXPECT_EQ(vortan_sim::stats().usb_ns, 0U);
}

// The USB HID model: a call costs one interval for each report it needs
// each way (at least one each: the request and its answer; a report carries
// hid_report_bytes - hid_report_header bytes of data), plus its bus time.
// The values are worked out by hand, at two report sizes, intervals and bus
// clocks.
TEST_F(Timing, HidRequestsCostTheirReportsAndTheBus) {
    struct Setup {
        const char *scenario;
        std::uint32_t i2c_hz, spi_hz;
    };
    const Setup setups[] = {
        // 60 data bytes a report, 1 ms an interval.
        {"bus_timing = yes\n", 100'000, 1'000'000},
        // 30 data bytes a report, 2 ms an interval.
        {"bus_timing = yes\nhid_report_bytes = 32\nhid_report_header = 2\nhid_interval_us = "
         "2000\n",
         400'000, 12'000'000},
    };
    struct Case {
        const char *what;
        std::uint16_t tx, rx; // I2C; an SPI transfer of tx bytes when rx is 0 and spi is set
        bool spi;
        bool gpio; // a GPIO call instead
        // For each setup: reports out and in, and the modeled time in ns.
        std::uint64_t out[2], in[2], ns[2];
    };
    const Case cases[] = {
        // 1 + 1 reports; 9 x 9 clocks.
        // 2 x 1 ms + 81 / 100 kHz = 2.81 ms; 2 x 2 ms + 81 / 400 kHz = 4.2025 ms.
        {"I2C write of 8 bytes", 8, 0, false, false, {1, 1}, {1, 1}, {2'810'000, 4'202'500}},
        // ceil(520 / 60) = 9 and ceil(520 / 30) = 18 reports out, one back;
        // 9 x 521 = 4689 clocks: 46.89 ms at 100 kHz, 11.7225 ms at 400 kHz.
        {"I2C write of 520 bytes",
         520,
         0,
         false,
         false,
         {9, 18},
         {1, 1},
         {10'000'000 + 46'890'000, 38'000'000 + 11'722'500}},
        // The read-back's exchange: one report out, the 520 bytes back;
        // 9 x (5 + 521) = 4734 clocks.
        {"I2C write 4, read 520",
         4,
         520,
         false,
         false,
         {1, 1},
         {9, 18},
         {10'000'000 + 47'340'000, 38'000'000 + 11'835'000}},
        // Full duplex: the 520 bytes both ways; 4160 clocks, 4.16 ms at
        // 1 MHz, 346.667 us (rounded up to the ns) at 12 MHz.
        {"SPI transfer of 520 bytes",
         520,
         0,
         true,
         false,
         {9, 18},
         {9, 18},
         {18'000'000 + 4'160'000, 72'000'000 + 346'667}},
        {"GPIO call", 0, 0, false, true, {1, 1}, {1, 1}, {2'000'000, 4'000'000}},
    };
    for (std::size_t k = 0; k < 2; ++k) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", setup " + std::to_string(k));
            start(setups[k].scenario);
            const I2cPortConfig i2c_config{setups[k].i2c_hz, 0};
            const SpiPortConfig spi_config{setups[k].spi_hz, 0};
            ASSERT_EQ(I2C_Open(dev_, &i2c_config, 0), i2c_);
            ASSERT_EQ(SPI_Open(dev_, &spi_config, 0), spi_);
            Bytes tx(c.tx, 0x00); // no command: the hub takes the bytes in and does nothing
            Bytes rx(std::max(c.rx, c.tx), 0xEE);
            if (c.gpio) {
                EXPECT_EQ(GPIO_SetPin(dev_, 0, 3), VORTAN_OK);
            } else if (c.spi) {
                SpiXferParam x{c.tx, 0, 0x14, tx.data(), rx.data()};
                EXPECT_EQ(SPI_Transfer(spi_, &x), c.tx);
            } else {
                I2cXferParam x{c.tx, c.rx, 0, 0x18, tx.data(), rx.data()};
                EXPECT_EQ(I2C_FastXfer(i2c_, &x), c.tx + c.rx);
            }
            const vortan_sim::Stats st = vortan_sim::stats();
            EXPECT_EQ(st.usb_reports_out, c.out[k]);
            EXPECT_EQ(st.usb_reports_in, c.in[k]);
            EXPECT_EQ(st.total_ns, c.ns[k]);
            EXPECT_EQ(st.usb_ns + st.bus_ns + st.program_ns, st.total_ns);
            ASSERT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);
        }
    }
}

// The calls of one update frame as the menu makes them (docs/performance.md
// counts them from its trace): on I2C one transfer of the 520-byte frame
// and the 8-byte reply; on SPI the chip select driven low (two GPIO calls),
// the frame, an IRQ sample, the chip select again and the reply's transfer.
void update_frame(Bus bus, std::uint16_t block, VORTAN_HANDLE dev, VORTAN_HANDLE i2c,
                  VORTAN_HANDLE spi) {
    const Bytes frame = data_frame(0xA6, block, Bytes(512, 0x5A));
    Bytes reply(520, 0);
    if (bus == Bus::i2c) {
        I2cXferParam x{520, 8, 0, 0x18, frame.data(), reply.data()};
        EXPECT_EQ(I2C_FastXfer(i2c, &x), 528);
        return;
    }
    const auto select = [&] {
        EXPECT_EQ(GPIO_SetPortOutDir(dev, 0, 20), VORTAN_OK);
        EXPECT_EQ(GPIO_ClearPin(dev, 0, 20), VORTAN_OK);
    };
    select();
    SpiXferParam command{520, 0, 0x14, frame.data(), reply.data()};
    EXPECT_EQ(SPI_Transfer(spi, &command), 520);
    std::uint32_t port = 0;
    EXPECT_EQ(GPIO_ReadPort(dev, 0, &port), VORTAN_OK);
    EXPECT_EQ(port & 0x40U, 0U) << "the reply is ready at the first sample";
    select();
    const Bytes filler(8, 0);
    SpiXferParam answer{8, 0, 0x14, filler.data(), reply.data()};
    EXPECT_EQ(SPI_Transfer(spi, &answer), 8);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), simtest::write_reply(0xA6, block, 0));
}

// The flat model gives the figures published before the HID one came: with
// bus_timing = yes, request_us = 2000 and no programming time, the 112
// frames of an update are 5566.4 ms on I2C at 100 kHz and 2041.088 ms on SPI
// at 1 MHz. The HID model charges the same calls as their reports: on I2C 9
// out and 1 back a frame (10 ms) instead of 2 ms; on SPI 9 + 9 for the frame
// and 1 + 1 for each of the six other calls (30 ms) instead of 14 ms. With
// the flash's default times an I2C block write also waits 20 ms for the hub,
// which stretches the clock while it programs.
TEST_F(Timing, TheFlatModelGivesTheEarlierFiguresAndTheHidModelItsOwn) {
    struct Case {
        const char *scenario;
        Bus bus;
        std::uint64_t total_ns;
    };
    const Case cases[] = {
        // 112 x (2 ms + 9 x 530 clocks at 100 kHz = 47.7 ms).
        {"request_model = flat\nrequest_us = 2000\nprogram_us = 0\n", Bus::i2c,
         112ULL * 49'700'000},
        // 112 x (7 x 2 ms + 4.16 ms + 64 us).
        {"request_model = flat\nrequest_us = 2000\nprogram_us = 0\n", Bus::spi,
         112ULL * 18'224'000},
        // 112 x (10 ms + 47.7 ms).
        {"program_us = 0\n", Bus::i2c, 112ULL * 57'700'000},
        // 112 x (30 ms + 4.224 ms).
        {"program_us = 0\n", Bus::spi, 112ULL * 34'224'000},
        // 112 x (10 ms + 47.7 ms + 20 ms).
        {"", Bus::i2c, 112ULL * 77'700'000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + simtest::bus_name(c.bus));
        start(std::string("bus_timing = yes\n") + c.scenario);
        for (std::uint16_t block = 16; block < 16 + 112; ++block) {
            update_frame(c.bus, block, dev_, i2c_, spi_);
        }
        EXPECT_EQ(vortan_sim::stats().total_ns, c.total_ns);
        ASSERT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);
    }
}

// request_us alone (without bus_timing) is the same in both models: the time
// every request takes, whatever it carries.
TEST_F(Timing, EveryUsbRequestCostsTheRequestTime) {
    for (const char *model : {"hid", "flat"}) {
        SCOPED_TRACE(model);
        start(std::string("request_us = 125\nfail = 2 -1\nrequest_model = ") + model + "\n");
        EXPECT_EQ(send(Bus::i2c, {0xA0}), 1);             // request
        EXPECT_EQ(read(Bus::spi, 4), Bytes(4, 0xEE));     // injected failure: still a request
        I2C_Reset(i2c_);                                  // request
        GPIO_ConfigIOPin(dev_, 0, 3, 0x100);              // request
        port();                                           // request
        QELVORTAN_GetVersion(dev_);                       // no request
        QELVORTAN_Error(dev_);                            // no request
        QELVORTAN_GetNumPorts(0x1209, 0x0001);            // no request
        EXPECT_EQ(I2C_Reset(nullptr), VORTAN_ERR_HANDLE); // no request
        const vortan_sim::Stats s = vortan_sim::stats();
        EXPECT_EQ(s.usb_requests, 5U);
        EXPECT_EQ(s.usb_ns, 625'000U);
        EXPECT_EQ(s.total_ns, 625'000U);
        EXPECT_EQ(s.bus_ns, 0U);
        ASSERT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);
    }
}

TEST_F(Timing, ProgrammingStretchesTheI2cTransaction) {
    start("bus_timing = yes\nprogram_us = 3000\nrequest_model = flat\n");
    EXPECT_EQ(send(Bus::i2c, data_frame(0xA6, 16, Bytes(512, 1))), 520);
    EXPECT_TRUE(irq_low()) << "the reply is ready when the transaction ends";
    vortan_sim::Stats s = vortan_sim::stats();
    EXPECT_EQ(s.bus_ns, 46'890'000U);
    EXPECT_EQ(s.program_ns, 3'000'000U);
    EXPECT_EQ(s.hub_program_ns, 3'000'000U);
    EXPECT_EQ(s.total_ns, 49'890'000U);

    // A rejected write programs nothing; a read changes nothing.
    EXPECT_EQ(send(Bus::i2c, data_frame(0xA6, 3, Bytes(512, 1))), 520);
    EXPECT_EQ(send(Bus::i2c, header(0xA7, 16)), 4);
    s = vortan_sim::stats();
    EXPECT_EQ(s.program_ns, 3'000'000U);
    EXPECT_EQ(s.total_ns, 49'890'000U + 46'890'000U + 450'000U);
}

// Each write and erase takes the flash's time for it, the hub stretching an
// I2C transaction by it: the flash's own times with bus_timing (defaults or
// keys), program_us for every one when given (with or without bus_timing),
// and none without either. Worked out by hand, I2C at 100 kHz.
TEST_F(Timing, EachWriteAndEraseTakesItsOwnTime) {
    struct Setup {
        const char *scenario;
        bool bus_timing;
        // The programming of a block write, a page write, a page erase and a
        // sector erase, in us.
        std::uint64_t program_us[4];
    };
    const Setup setups[] = {
        // The defaults: 20 ms a block, an eighth of it a page, 6 ms and
        // 87.5 ms the erases.
        {"bus_timing = yes\n", true, {20'000, 2'500, 6'000, 87'500}},
        {"bus_timing = yes\nblock_program_us = 8000\npage_erase_us = 0\nsector_erase_us = 0x3e8\n",
         true,
         {8'000, 1'000, 0, 1'000}},
        {"bus_timing = yes\nprogram_us = 3000\nblock_program_us = 8000\n",
         true,
         {3'000, 3'000, 3'000, 3'000}},
        {"bus_timing = yes\nprogram_us = 0\n", true, {0, 0, 0, 0}},
        // Without bus_timing the flash's keys take no time, program_us still
        // does.
        {"block_program_us = 8000\nsector_erase_us = 1000\n", false, {0, 0, 0, 0}},
        {"program_us = 3000\n", false, {3'000, 3'000, 3'000, 3'000}},
    };
    struct Case {
        const char *what;
        Bytes command;
        int work; // which of program_us, -1 for none
        // Its USB reports (out + in, 1 ms each) and bytes on the bus (9
        // clocks each and an address byte), with bus_timing.
        std::uint64_t wire_ns;
    };
    const Case cases[] = {
        // 9 + 1 reports; 9 x 521 clocks.
        {"block write", data_frame(0xA6, 16, Bytes(512, 1)), 0, 10'000'000 + 46'890'000},
        // 2 + 1 reports; 9 x 73 clocks.
        {"page write", data_frame(0xAA, 200, Bytes(64, 1)), 1, 3'000'000 + 6'570'000},
        // 1 + 1 reports; 9 x 5 clocks.
        {"page erase", header(0xA9, 200), 2, 2'000'000 + 450'000},
        {"sector erase", header(0xA8, 3), 3, 2'000'000 + 450'000},
        // Refused (the loader's area) or reading: the flash does nothing.
        {"block write refused", data_frame(0xA6, 3, Bytes(512, 1)), -1, 10'000'000 + 46'890'000},
        {"sector erase refused", header(0xA8, 1), -1, 2'000'000 + 450'000},
        {"block read", header(0xA7, 16), -1, 2'000'000 + 450'000},
    };
    for (const Setup &setup : setups) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(setup.scenario) + c.what);
            start(setup.scenario);
            EXPECT_EQ(send(Bus::i2c, c.command), static_cast<std::int32_t>(c.command.size()));
            EXPECT_TRUE(irq_low()) << "the reply is ready when the transaction ends";
            const vortan_sim::Stats s = vortan_sim::stats();
            const std::uint64_t program_ns =
                c.work < 0 ? 0 : setup.program_us[static_cast<std::size_t>(c.work)] * 1000;
            EXPECT_EQ(s.program_ns, program_ns);
            EXPECT_EQ(s.hub_program_ns, program_ns);
            // The IRQ sample: 1 + 1 reports.
            const std::uint64_t sample_ns = setup.bus_timing ? 2'000'000 : 0;
            EXPECT_EQ(s.total_ns, (setup.bus_timing ? c.wire_ns : 0) + program_ns + sample_ns);
            ASSERT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);
        }
    }
}

// On SPI a sector erase keeps the IRQ line high for its 87.5 ms while the
// program samples it: the command's transfer is a report each way and 32
// clocks at 1 MHz (2.032 ms, the bus ending at 1.032 ms), each sample reads
// the line 1 ms into its 2 ms, so the 44th, at 3.032 + 43 x 2 = 89.032 ms,
// is the first after 1.032 + 87.5 = 88.532 ms to find it low.
TEST_F(Timing, OnSpiASectorEraseHoldsTheLineForItsTime) {
    start("bus_timing = yes\n");
    EXPECT_EQ(send(Bus::spi, header(0xA8, 3)), 4);
    int samples = 1;
    while (!irq_low() && samples < 100) {
        ++samples;
    }
    EXPECT_EQ(samples, 44);
    const vortan_sim::Stats s = vortan_sim::stats();
    EXPECT_EQ(s.hub_program_ns, 87'500'000U);
    EXPECT_EQ(s.program_ns, 0U) << "the samples filled the erase";
    EXPECT_EQ(s.total_ns, 2'032'000U + 44U * 2'000'000);
}

TEST_F(Timing, OnSpiTheIrqStaysHighWhileTheHubPrograms) {
    start("request_us = 100\nprogram_us = 1000\n");
    EXPECT_EQ(send(Bus::spi, data_frame(0xAA, 300, Bytes(64, 1))), 72); // ends at 100 us
    // Not ready yet: the filler reads zeros and leaves the reply waiting.
    EXPECT_EQ(read(Bus::spi, 8), Bytes(8, 0x00)); // 200 us
    int polls = 1;
    while (!irq_low() && polls < 100) { // each poll 100 us
        ++polls;
    }
    // Ready at 1100 us: the ninth poll ends at 1100 us.
    EXPECT_EQ(polls, 9);
    EXPECT_EQ(read(Bus::spi, 8), simtest::write_reply(0xAA, 300, 0));
    const vortan_sim::Stats s = vortan_sim::stats();
    // The polls filled the programming: none of the total waited on it alone.
    EXPECT_EQ(s.hub_program_ns, 1'000'000U);
    EXPECT_EQ(s.program_ns, 0U);
    EXPECT_EQ(s.usb_ns, 1'200'000U);
    EXPECT_EQ(s.total_ns, 1'200'000U);
}

TEST_F(Timing, FreePollsStillLetTheHubFinish) {
    start("program_us = 500\n");
    EXPECT_EQ(send(Bus::spi, header(0xA9, 300)), 4);
    EXPECT_FALSE(irq_low()) << "programming took no time";
    EXPECT_TRUE(irq_low()) << "the modeled clock never reached the end of programming";
    EXPECT_EQ(vortan_sim::stats().total_ns, 500'000U);
    EXPECT_EQ(vortan_sim::stats().program_ns, 500'000U) << "all of it waiting on the hub";
}

TEST_F(Timing, TheStatsFileIsWrittenAtClose) {
    start("stats = stats.txt\nbus_timing = yes\nrequest_us = 10\n");
    EXPECT_EQ(send(Bus::spi, {0xA0}), 1);
    port();
    GPIO_SetPin(dev_, 0, 1);
    I2C_Reset(i2c_);
    EXPECT_FALSE(std::filesystem::exists(dir() / "stats.txt"));
    ASSERT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);
    // Four requests of a report each way, 1 ms each, and 10 us of the host
    // each; one byte on SPI at 1 MHz.
    EXPECT_EQ(simtest::read_text(dir() / "stats.txt"), "request_model hid\n"
                                                       "transfers 1\n"
                                                       "resets 1\n"
                                                       "gpio_calls 1\n"
                                                       "port_reads 1\n"
                                                       "usb_requests 4\n"
                                                       "usb_reports_out 4\n"
                                                       "usb_reports_in 4\n"
                                                       "usb_us 8040.000\n"
                                                       "bus_us 8.000\n"
                                                       "program_us 0.000\n"
                                                       "total_us 8048.000\n"
                                                       "hub_program_us 0.000\n"
                                                       "caller_us 0.000\n");
}

// A clock of the test's own for the pacing: reading it takes no time, and a
// wait records its deadline and moves the clock past it by `late_ns`, as a
// sleep that wakes late would.
struct FakeClock {
    static inline std::uint64_t now = 0;
    static inline std::uint64_t late_ns = 0;
    static inline std::uint64_t reads = 0;
    static inline std::vector<std::uint64_t> deadlines;
    static std::uint64_t read() {
        ++reads;
        return now;
    }
    static void wait(std::uint64_t deadline_ns) {
        deadlines.push_back(deadline_ns);
        now = std::max(now, deadline_ns) + late_ns;
    }
};

class Pacing : public simtest::SimTest {
protected:
    static constexpr std::uint64_t t0 = 1'000'000'000;

    void SetUp() override {
        simtest::SimTest::SetUp();
        FakeClock::now = t0;
        FakeClock::late_ns = 0;
        FakeClock::reads = 0;
        FakeClock::deadlines.clear();
        vortan_sim::use_clock(FakeClock::read, FakeClock::wait);
        vortan_sim::pace_real_time(true);
    }
    void TearDown() override {
        simtest::SimTest::TearDown();
        vortan_sim::pace_real_time(false);
        vortan_sim::use_clock(nullptr, nullptr);
    }
};

TEST_F(Pacing, TheCallersTimeAddsToTheScheduleAndLateWakeUpsDoNot) {
    start("request_us = 2000\n"); // the set-up's calls cost nothing and wait for nothing
    ASSERT_TRUE(FakeClock::deadlines.empty());
    struct PaceStep {
        const char *what;
        std::uint64_t caller_ns;   // the caller's own time before the call
        std::uint64_t late_ns;     // how late the wait wakes up
        std::uint64_t deadline_ns; // the wait's deadline after t0; 0: no wait
    };
    const PaceStep steps[] = {
        {"a first request", 0, 0, 2'000'000},
        {"after 1 ms of the caller's own", 1'000'000, 300'000, 5'000'000},
        {"the late wake-up before it is not the caller's", 0, 0, 7'000'000},
        {"after 0.5 ms of the caller's own", 500'000, 3'000'000, 9'500'000},
        {"3 ms late before a 2 ms request: no wait", 0, 0, 0},
        {"back on schedule", 0, 0, 13'500'000},
    };
    std::size_t waits = 0;
    for (const PaceStep &step : steps) {
        FakeClock::now += step.caller_ns;
        FakeClock::late_ns = step.late_ns;
        port();
        if (step.deadline_ns == 0) {
            EXPECT_EQ(FakeClock::deadlines.size(), waits) << step.what;
            continue;
        }
        ASSERT_EQ(FakeClock::deadlines.size(), ++waits) << step.what;
        EXPECT_EQ(FakeClock::deadlines.back() - t0, step.deadline_ns) << step.what;
    }
    // The modeled clock holds the requests alone; the caller's time is
    // reported beside it.
    EXPECT_EQ(vortan_sim::stats().total_ns, 12'000'000U);
    EXPECT_EQ(vortan_sim::stats().caller_ns, 1'500'000U);
}

TEST_F(Pacing, WithTheKnobsOffOrPacingStoppedTheClockIsNeverRead) {
    for (const bool knobs_on : {false, true}) {
        SCOPED_TRACE(knobs_on ? "pacing stopped" : "knobs off");
        vortan_sim::pace_real_time(!knobs_on);
        start(knobs_on ? "bus_timing = yes\nrequest_us = 100\nprogram_us = 100\n" : "");
        EXPECT_EQ(exchange(Bus::spi, {0xA0}, 4), Bytes({0x53, 0x48, 0x55, 0x42}));
        EXPECT_EQ(exchange(Bus::i2c, {0xA1}, 6).size(), 6U);
        FakeClock::now += 1'000'000;
        port();
        EXPECT_EQ(FakeClock::reads, 0U);
        EXPECT_TRUE(FakeClock::deadlines.empty());
        EXPECT_EQ(vortan_sim::stats().caller_ns, 0U);
    }
}

class TimingAtExit : public simtest::SimTest {
protected:
    void SetUp() override {
        simtest::SimTest::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

[[noreturn]] void run_and_exit_without_close(const std::filesystem::path &dir) {
    if (vortan_sim::reset("stats = stats.txt\ntrace = trace.txt\nrequest_us = 1\n", dir) != "") {
        std::exit(10);
    }
    QELVORTAN_GetNumPorts(0x1209, 0x0001);
    VORTAN_HANDLE dev = QELVORTAN_Open(0);
    std::uint32_t value = 0;
    GPIO_ReadPort(dev, 0, &value);
    GPIO_ReadPort(dev, 0, &value);
    std::exit(0);
}

TEST_F(TimingAtExit, ProcessExitFlushesTheTraceAndWritesTheStats) {
    EXPECT_EXIT(run_and_exit_without_close(dir()), ::testing::ExitedWithCode(0), "^$");
    EXPECT_EQ(simtest::read_text(dir() / "trace.txt"), "QELVORTAN_GetNumPorts(0x1209, 0x0001) = 1\n"
                                                       "QELVORTAN_Open(0) = dev\n"
                                                       "GPIO_ReadPort(dev, 0) = 0x40 *2\n");
    const std::string stats = simtest::read_text(dir() / "stats.txt");
    EXPECT_NE(stats.find("port_reads 2\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("total_us 2.000\n"), std::string::npos) << stats;
}

} // namespace
