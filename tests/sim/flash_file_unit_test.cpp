// The flash-file unit on its own: one user at a time, only regular files of
// the flash's size, and saves that replace the file through a temporary of
// their own.
#include "sim/flash_file.h"

#include "sim_test_support.h"

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using simtest::Bytes;

class FlashFileUnit : public ::testing::Test {
protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ =
            std::filesystem::temp_directory_path() /
            (std::string("vortan-flash-unit-") + info->name() + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::filesystem::path file() const { return dir_ / "hub.bin"; }
    const std::filesystem::path &dir() const { return dir_; }

    // Every name in the folder but the flash file and its lock file.
    std::vector<std::string> strays() const {
        std::vector<std::string> out;
        for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name != "hub.bin" && name != "hub.bin.lock") {
                out.push_back(name);
            }
        }
        return out;
    }

private:
    std::filesystem::path dir_;
};

TEST_F(FlashFileUnit, AMissingFileIsErasedAndTheSaveCreatesIt) {
    vortan_sim::FlashFile flash;
    Bytes image(1024, 0x12);
    ASSERT_EQ(flash.open(file(), image), "");
    EXPECT_EQ(image, Bytes(1024, 0xFF));
    EXPECT_FALSE(std::filesystem::exists(file()));
    const Bytes written = simtest::pattern(1024, 3);
    ASSERT_EQ(flash.save(written), "");
    EXPECT_EQ(simtest::read_file(file()), written);
    EXPECT_TRUE(strays().empty()) << strays().front();

    flash.close();
    vortan_sim::FlashFile again;
    Bytes loaded(1024, 0);
    ASSERT_EQ(again.open(file(), loaded), "");
    EXPECT_EQ(loaded, written);
}

TEST_F(FlashFileUnit, OneUserAtATimeUntilClose) {
    Bytes image(64);
    vortan_sim::FlashFile first;
    ASSERT_EQ(first.open(file(), image), "");
    vortan_sim::FlashFile second;
    EXPECT_EQ(second.open(file(), image),
              "flash file '" + file().string() + "' is in use by another simulator");
    EXPECT_FALSE(second.is_open());
    EXPECT_EQ(second.save(image), "cannot rewrite flash file '" + file().string() + "'")
        << "a file that was refused was written";

    // Closing gives it up.
    first.close();
    EXPECT_EQ(second.open(file(), image), "");
}

TEST_F(FlashFileUnit, ALockOfAKilledProcessDoesNotBlock) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Bytes image(64);
        vortan_sim::FlashFile held;
        const bool ok = held.open(file(), image).empty();
        const char byte = ok ? 'y' : 'n';
        (void)::write(ready[1], &byte, 1);
        ::pause();
        std::_Exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    Bytes image(64);
    vortan_sim::FlashFile mine;
    EXPECT_NE(mine.open(file(), image), "") << "the other process's lock was not seen";
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(mine.open(file(), image), "");
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(FlashFileUnit, OnlyARegularFileOfTheFlashSizeIsRead) {
    ASSERT_EQ(::mkfifo((dir() / "pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(dir() / "folder");
    simtest::write_file(dir() / "short", Bytes(63, 0));
    simtest::write_file(dir() / "long", Bytes(65, 0));
    simtest::write_file(dir() / "huge", Bytes(1 << 20, 0));
    struct Case {
        std::filesystem::path path;
        std::string fault;
    };
    const auto quoted = [](const std::filesystem::path &p) {
        return "flash file '" + p.string() + "'";
    };
    const Case cases[] = {
        {dir() / "pipe", quoted(dir() / "pipe") + " is not a regular file"},
        {"/dev/zero", quoted("/dev/zero") + " is not a regular file"},
        {"/dev/null", quoted("/dev/null") + " is not a regular file"},
        {dir() / "folder", "cannot read " + quoted(dir() / "folder")},
        {dir() / "short", quoted(dir() / "short") + " holds 63 bytes, not 64"},
        {dir() / "long", quoted(dir() / "long") + " holds 65 bytes, not 64"},
        {dir() / "huge", quoted(dir() / "huge") + " holds 1048576 bytes, not 64"},
    };
    for (const Case &c : cases) {
        Bytes image(64, 0x5A);
        vortan_sim::FlashFile flash;
        EXPECT_EQ(flash.open(c.path, image), c.fault);
        EXPECT_FALSE(flash.is_open()) << c.path;
        EXPECT_EQ(image, Bytes(64, 0x5A)) << c.path << ": the image was changed";
    }
    // A refused file holds nothing: the next user takes it at once.
    std::filesystem::resize_file(dir() / "long", 64);
    Bytes image(64);
    vortan_sim::FlashFile flash;
    EXPECT_EQ(flash.open(dir() / "long", image), "");
}

TEST_F(FlashFileUnit, SavesGoThroughTemporariesOfTheirOwnNames) {
    Bytes image(256);
    vortan_sim::FlashFile flash;
    ASSERT_EQ(flash.open(file(), image), "");
    // What an older simulator left under the old fixed name is never
    // written into.
    simtest::write_file(dir() / "hub.bin.tmp", {1, 2, 3});
    for (std::uint8_t seed = 0; seed < 5; ++seed) {
        const Bytes next = simtest::pattern(256, seed);
        ASSERT_EQ(flash.save(next), "");
        EXPECT_EQ(simtest::read_file(file()), next);
    }
    EXPECT_EQ(simtest::read_file(dir() / "hub.bin.tmp"), (Bytes{1, 2, 3}));
    EXPECT_EQ(strays().size(), 1U) << "a temporary file was left behind";

    // The new file is made as any other file of the user's, not private.
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(FlashFileUnit, AFailedReplaceLeavesTheTargetAndNoTemporary) {
    // A folder where the file should go: the rename fails.
    std::filesystem::create_directory(file());
    simtest::write_file(file() / "keep", {1});
    EXPECT_FALSE(vortan_sim::replace_file(file(), Bytes(8, 0)));
    EXPECT_TRUE(std::filesystem::is_directory(file()));
    EXPECT_TRUE(strays().empty()) << strays().front();
    EXPECT_FALSE(vortan_sim::replace_file(dir() / "no-such-folder" / "x", Bytes(8, 0)));
}

} // namespace
