// The flash file: loaded at open, rewritten atomically after every change.
#include "sim_test_support.h"

#include <algorithm>

namespace {

using simtest::Bus;
using simtest::Bytes;
using simtest::data_frame;
using simtest::header;
using simtest::pattern;

class SimFlashFile : public simtest::SimTest {
protected:
    std::filesystem::path flash() const { return dir() / "hub.bin"; }

    void reopen() {
        ASSERT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);
        ASSERT_EQ(QELVORTAN_GetNumPorts(0x1209, 0x0001), 1);
        dev_ = QELVORTAN_Open(0);
        ASSERT_NE(dev_, nullptr);
        const I2cPortConfig config{100000, 0};
        i2c_ = I2C_Open(dev_, &config, 0);
    }
};

TEST_F(SimFlashFile, AMissingFileIsErasedFlashAndTheFirstChangeCreatesIt) {
    start("flash = hub.bin\n");
    EXPECT_FALSE(std::filesystem::exists(flash())) << "opening alone wrote the file";
    EXPECT_EQ(vortan_sim::flash_image(), Bytes(65536, 0xFF));
    EXPECT_EQ(send(Bus::i2c, data_frame(0xA6, 16, pattern(512, 1))), 520);
    EXPECT_EQ(simtest::read_file(flash()), vortan_sim::flash_image());
    EXPECT_FALSE(std::filesystem::exists(dir() / "hub.bin.tmp")) << "the temporary file stayed";
}

TEST_F(SimFlashFile, EveryAcceptedChangeIsInTheFileBeforeTheReply) {
    start("flash = hub.bin\n");
    const Bytes commands[] = {
        data_frame(0xA6, 20, pattern(512, 2)),
        data_frame(0xAA, 400, pattern(64, 3)),
        header(0xA9, 161),
        header(0xA8, 2),
    };
    for (const Bytes &command : commands) {
        EXPECT_EQ(send(Bus::spi, command), static_cast<std::int32_t>(command.size()));
        EXPECT_TRUE(irq_low());
        EXPECT_EQ(simtest::read_file(flash()), vortan_sim::flash_image())
            << "after command 0x" << std::hex << int{command[0]};
        read(Bus::spi, 8);
    }
}

TEST_F(SimFlashFile, OpeningLoadsTheFile) {
    Bytes image(65536, 0xFF);
    std::copy_n(pattern(512, 7).begin(), 512, image.begin() + 30 * 512);
    simtest::write_file(flash(), image);
    start("flash = hub.bin\n");
    EXPECT_EQ(vortan_sim::flash_image(), image);
    const Bytes frame = exchange(Bus::i2c, header(0xA7, 30), 520);
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 516), pattern(512, 7));

    // A change made to the file while the device is closed is seen at the
    // next open.
    image[40 * 512] = 0x00;
    simtest::write_file(flash(), image);
    reopen();
    EXPECT_EQ(vortan_sim::flash_image()[40 * 512], 0x00);
}

TEST_F(SimFlashFile, WithoutAFileTheFlashLastsAcrossOpens) {
    start();
    EXPECT_EQ(send(Bus::i2c, data_frame(0xAA, 900, pattern(64, 4))), 72);
    reopen();
    const Bytes frame = exchange(Bus::i2c, header(0xAB, 900), 72);
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 68), pattern(64, 4));
}

TEST_F(SimFlashFile, ARejectedCommandLeavesTheFileAlone) {
    start("flash = hub.bin\nrefuse = 50 4\n");
    EXPECT_EQ(send(Bus::i2c, data_frame(0xA6, 16, pattern(512, 1))), 520);
    // Mark the file: a rewrite would replace the mark with the flash.
    const Bytes mark(65536, 0x3C);
    simtest::write_file(flash(), mark);
    Bytes bad_crc = data_frame(0xA6, 17, pattern(512, 1));
    bad_crc.back() ^= 0xFF;
    const Bytes rejected[] = {
        bad_crc,
        data_frame(0xA6, 2, pattern(512, 1)),
        data_frame(0xA6, 50, pattern(512, 1)),
        header(0xA8, 0),
        header(0xA9, 1024),
        {0xA7, 0x00, 0x10, 0x00}, // a read changes nothing either
        {0xA4},
    };
    for (const Bytes &command : rejected) {
        EXPECT_EQ(send(Bus::i2c, command), static_cast<std::int32_t>(command.size()));
    }
    EXPECT_EQ(simtest::read_file(flash()), mark);
    EXPECT_EQ(send(Bus::i2c, header(0xA9, 200)), 4);
    EXPECT_EQ(simtest::read_file(flash()), vortan_sim::flash_image());
}

TEST_F(SimFlashFile, TheRewriteReplacesTheFileInsteadOfWritingIntoIt) {
    start("flash = hub.bin\n");
    EXPECT_EQ(send(Bus::i2c, data_frame(0xAA, 300, pattern(64, 1))), 72);
    const Bytes first = simtest::read_file(flash());
    // A second name for the file as it stands: a rename over the file leaves
    // it with the old content, a write into the file would change it too.
    std::filesystem::create_hard_link(flash(), dir() / "old.bin");
    EXPECT_EQ(send(Bus::i2c, data_frame(0xAA, 301, pattern(64, 2))), 72);
    EXPECT_EQ(simtest::read_file(dir() / "old.bin"), first);
    EXPECT_EQ(simtest::read_file(flash()), vortan_sim::flash_image());
    EXPECT_NE(first, vortan_sim::flash_image());
}

// ---- Faults that end the process ------------------------------------------------

class SimFlashFileDeath : public SimFlashFile {
protected:
    void SetUp() override {
        SimFlashFile::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

void open_with(const std::filesystem::path &dir, std::string_view scenario) {
    if (vortan_sim::reset(scenario, dir, "bench.txt") != "") {
        std::exit(10);
    }
    QELVORTAN_GetNumPorts(0x1209, 0x0001);
    QELVORTAN_Open(0);
    std::exit(0);
}

TEST_F(SimFlashFileDeath, AFileOfTheWrongSizeEndsTheProcessAtOpen) {
    for (std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65537}}) {
        simtest::write_file(flash(), Bytes(size, 0xFF));
        const std::string expected = "^vortan-sim: bench.txt:2: flash file '" + flash().string() +
                                     "' holds " + std::to_string(size) + " bytes, not 65536\n$";
        EXPECT_EXIT(open_with(dir(), "dravex = 1\nflash = hub.bin\n"), ::testing::ExitedWithCode(2),
                    expected)
            << size << " bytes";
    }
}

TEST_F(SimFlashFileDeath, AnUnreadableFileEndsTheProcessAtOpen) {
    std::filesystem::create_directory(flash());
    const std::string expected =
        "^vortan-sim: bench.txt:1: cannot read flash file '" + flash().string() + "'\n$";
    EXPECT_EXIT(open_with(dir(), "flash = hub.bin\n"), ::testing::ExitedWithCode(2), expected);
}

void write_after_the_file_is_blocked(const std::filesystem::path &dir) {
    if (vortan_sim::reset("flash = hub.bin\n", dir, "bench.txt") != "") {
        std::exit(10);
    }
    QELVORTAN_GetNumPorts(0x1209, 0x0001);
    VORTAN_HANDLE dev = QELVORTAN_Open(0);
    const I2cPortConfig config{100000, 0};
    VORTAN_HANDLE i2c = I2C_Open(dev, &config, 0);
    // A folder where the file should go: the rename over it fails.
    std::filesystem::create_directory(dir / "hub.bin");
    simtest::write_file(dir / "hub.bin" / "keep", {1});
    const Bytes frame = data_frame(0xAA, 300, pattern(64, 1));
    I2cXferParam x{72, 0, 0, 0x18, frame.data(), nullptr};
    I2C_FastXfer(i2c, &x);
    std::exit(0);
}

TEST_F(SimFlashFileDeath, AFileThatCannotBeRewrittenEndsTheProcess) {
    const std::string expected =
        "^vortan-sim: bench.txt:1: cannot rewrite flash file '" + flash().string() + "'\n$";
    EXPECT_EXIT(write_after_the_file_is_blocked(dir()), ::testing::ExitedWithCode(2), expected);
}

} // namespace
