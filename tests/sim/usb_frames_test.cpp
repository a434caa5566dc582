// The transaction translator's frames (shared_tt): the places a USB report
// takes, worked out by hand, in one process and through the file that
// simulators of several processes share; and the faults of that file.
#include "sim/usb_frames.h"
#include "sim_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using simtest::Bus;
using simtest::Bytes;
using simtest::data_frame;
using vortan_sim::TtFrames;

constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t us = 1'000;

class SharedTt : public simtest::SimTest {};

// Calls on frames of two places each: when each call's transactions end and
// how long they waited for room, in the order they come.
TEST_F(SharedTt, EachTransactionTakesTheFirstFrameWithRoom) {
    struct Carry {
        const char *what;
        std::uint64_t at_ns, count, interval_ns;
        std::uint64_t end_ns, waited_ns;
    };
    const Carry calls[] = {
        {"two in frame 5", 5 * ms, 2, 250 * us, 5 * ms + 500 * us, 0},
        // Frame 5 is full: it waits 0.6 ms for frame 6.
        {"a third in frame 5", 5 * ms + 400 * us, 1, 1 * ms, 7 * ms, 600 * us},
        // Frame 6 has one place left; frame 7 is free.
        // Frame 6 has one place left: the second waits 0.5 ms for frame 7,
        // which takes the third too; the fourth goes in frame 8.
        {"four, 0.5 ms apart, from frame 6", 6 * ms, 4, 500 * us, 8 * ms + 500 * us, 500 * us},
        // Frames 6 and 7 are full, frame 8 has a place left: the first waits
        // 1.9 ms for it, the others go in frames 9 and 10.
        {"three from frame 6", 6 * ms + 100 * us, 3, 1 * ms, 11 * ms, 1 * ms + 900 * us},
        // A frame long over counts afresh.
        {"frame 5 + a whole ring", 5 * ms + TtFrames::ring_frames * ms, 3, 100 * us,
         (5 + TtFrames::ring_frames + 1) * ms + 100 * us, 800 * us},
    };
    TtFrames frames(2);
    for (const Carry &c : calls) {
        std::uint64_t waited = 7;
        EXPECT_EQ(frames.carry(c.at_ns, c.count, c.interval_ns, waited), c.end_ns) << c.what;
        EXPECT_EQ(waited, c.waited_ns) << c.what;
    }
}

// Frames in a file are shared by whoever names it: another simulator of the
// same process here, or of another process as the fork below shows; frames
// in memory are a process's own.
TEST_F(SharedTt, AFileSharesTheFramesAndMemoryKeepsThemApart) {
    const auto file = dir() / "tt";
    TtFrames a(1);
    TtFrames b(1);
    TtFrames own(1);
    ASSERT_EQ(a.share(file), "");
    ASSERT_EQ(b.share(file), "");
    std::uint64_t waited = 0;
    EXPECT_EQ(a.carry(3 * ms, 1, 1 * ms, waited), 4 * ms);
    EXPECT_EQ(b.carry(3 * ms + 10 * us, 1, 1 * ms, waited), 5 * ms) << "frame 3 is taken";
    EXPECT_EQ(waited, 990 * us);
    EXPECT_EQ(own.carry(3 * ms, 1, 1 * ms, waited), 4 * ms) << "frames in memory are apart";
    EXPECT_EQ(waited, 0U);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TtFrames other(1);
        std::uint64_t w = 0;
        // Frames 3 and 4 are taken: frame 5 is this process's.
        _exit(other.share(file).empty() && other.carry(3 * ms, 1, 1 * ms, w) == 6 * ms ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "frames 3 and 4 are taken for another process";
    EXPECT_EQ(a.carry(3 * ms, 1, 1 * ms, waited), 7 * ms) << "and frame 5 by that process";
}

TEST_F(SharedTt, RefusesAFileThatHoldsAnythingElse) {
    simtest::write_text(dir() / "other", "shfw-tt0 and more");
    struct Case {
        std::filesystem::path file;
        std::string fault;
    };
    const Case cases[] = {
        {dir(), "shared_tt_file '" + dir().string() + "' is not a regular file"},
        {"/dev/null", "shared_tt_file '/dev/null' is not a regular file"},
        {dir() / "other", "shared_tt_file '" + (dir() / "other").string() +
                              "' holds something other than the frames of a shared_tt"},
        {dir() / "no" / "tt",
         "cannot open shared_tt_file '" + (dir() / "no" / "tt").string() + "'"},
    };
    for (const Case &c : cases) {
        TtFrames frames(13);
        EXPECT_EQ(frames.share(c.file), c.fault);
        EXPECT_FALSE(frames.shared());
    }
}

// Through the bridge, with reports four to a millisecond (250 us an
// interval) and two places a frame: a 520-byte I2C write's nine reports take
// frames 0 to 4, two each, waiting 0.5 ms at the end of frames 0 to 3
// (4.25 ms instead of 2.25); its 46.89 ms on the bus and the reply's report
// follow.
TEST_F(SharedTt, ReportsWaitForAFrameWithRoom) {
    const char *scenario = "bus_timing = yes\nhid_interval_us = 250\nprogram_us = 0\n"
                           "stats = stats.txt\n";
    struct Case {
        const char *tt;
        std::uint64_t total_ns, tt_wait_ns;
    };
    const Case cases[] = {
        {"", 2'250'000 + 46'890'000 + 250'000, 0},
        {"shared_tt = 2\n", 4'250'000 + 46'890'000 + 250'000, 2'000'000},
        // Thirteen places: one bridge never fills a frame.
        {"shared_tt = 13\n", 2'250'000 + 46'890'000 + 250'000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tt);
        start(std::string(scenario) + c.tt);
        EXPECT_EQ(send(Bus::i2c, data_frame(0xA6, 16, Bytes(512, 1))), 520);
        const vortan_sim::Stats s = vortan_sim::stats();
        EXPECT_EQ(s.total_ns, c.total_ns);
        EXPECT_EQ(s.tt_wait_ns, c.tt_wait_ns);
        EXPECT_EQ(s.usb_ns + s.bus_ns + s.program_ns, s.total_ns);
        ASSERT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);
        // The stats file tells the wait only when there is a TT to wait for.
        const std::string stats = simtest::read_text(dir() / "stats.txt");
        EXPECT_EQ(stats.find("tt_wait_us ") != std::string::npos, *c.tt != '\0') << stats;
    }
}

// A clock of the test's own for the pacing, which the simulators of two
// processes would read alike.
struct Clock {
    static inline std::uint64_t now = 0;
    static std::uint64_t read() { return now; }
    static void wait(std::uint64_t deadline_ns) { now = std::max(now, deadline_ns); }
};

// Two simulators naming the same file, paced on one clock, take their places
// in the same frames: the second, started 0.5 ms after the first made a GPIO
// call (frames 1000 and 1001, one place each), finds both taken.
class SharedTtPaced : public simtest::SimTest {
protected:
    void SetUp() override {
        simtest::SimTest::SetUp();
        vortan_sim::use_clock(Clock::read, Clock::wait);
        vortan_sim::pace_real_time(true);
    }
    void TearDown() override {
        simtest::SimTest::TearDown();
        vortan_sim::pace_real_time(false);
        vortan_sim::use_clock(nullptr, nullptr);
    }
};

TEST_F(SharedTtPaced, SimulatorsSharingTheFileCountFramesOnTheRealClock) {
    const std::string scenario = "bus_timing = yes\nshared_tt = 1\nprogram_us = 0\n";
    struct Case {
        const char *file;
        std::uint64_t second_total_ns, second_wait_ns;
    };
    const Case cases[] = {
        // Its request waits from 1000.5 to 1002 ms, its answer goes in 1003.
        {"shared_tt_file = tt\n", 3'500'000, 1'500'000},
        {"", 2'000'000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::filesystem::remove(dir() / "tt");
        Clock::now = 1000 * ms;
        start(scenario + c.file);
        EXPECT_EQ(GPIO_SetPin(dev_, 0, 3), VORTAN_OK);
        EXPECT_EQ(vortan_sim::stats().total_ns, 2 * ms);
        Clock::now = 1000 * ms + 500 * us; // the second process's time
        start(scenario + c.file);
        EXPECT_EQ(GPIO_SetPin(dev_, 0, 3), VORTAN_OK);
        EXPECT_EQ(vortan_sim::stats().total_ns, c.second_total_ns);
        EXPECT_EQ(vortan_sim::stats().tt_wait_ns, c.second_wait_ns);
    }
}

class SharedTtFile : public simtest::SimTest {
protected:
    void SetUp() override {
        simtest::SimTest::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(SharedTtFile, AFileThatCannotBeUsedEndsTheProcessNamingItsLine) {
    simtest::write_text(dir() / "tt", "not frames");
    const std::string expected = "^vortan-sim: scenario:3: shared_tt_file '" +
                                 (dir() / "tt").string() +
                                 "' holds something other than the frames of a shared_tt\n$";
    EXPECT_EXIT(
        (void)vortan_sim::reset("bus_timing = yes\nshared_tt = 13\nshared_tt_file = tt\n", dir()),
        ::testing::ExitedWithCode(2), expected);
}

} // namespace
