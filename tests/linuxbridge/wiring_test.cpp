// The wiring file's parser: what a good file gives, and the one line each
// kind of mistake gets, naming the file's line.
#include "linuxbridge/wiring.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using vortan_linux::Wiring;

namespace {

// One text tries the accepted spellings together: a comment on its own line and one after a value,
// a blank line, spaces and a tab around headers and keys, and '=' with no spaces. parse_wiring
// returns an empty string for success and the message for a fault, so comparing with "" also
// prints the fault when this breaks.
TEST(Wiring, ABenchOfTwoHubs) {
    Wiring w;
    ASSERT_EQ(vortan_linux::parse_wiring("# the bench\n"
                                         "[hub left]\n"
                                         "i2c = /dev/i2c-1   # on the header\n"
                                         "i2c_address = 0x2A\n"
                                         "spi = /dev/spidev0.0\n"
                                         "irq = /dev/gpiochip0:17\n"
                                         "cs = gpiochip1:8\n"
                                         "\n"
                                         "  [ hub  right.2 ]  \n"
                                         "\ti2c=/dev/i2c-7\n",
                                         "w", w),
              "");
    // The test stops here if a hub is missing, since hubs[0] and hubs[1] below would be out of
    // range. Hubs stay in file order.
    ASSERT_EQ(w.hubs.size(), 2u);
    const auto &left = w.hubs[0];
    EXPECT_EQ(left.name, "left");
    EXPECT_EQ(left.line, 2);
    EXPECT_EQ(left.i2c->path, "/dev/i2c-1");
    EXPECT_EQ(left.i2c->line, 3);
    EXPECT_EQ(left.i2c_address, 0x2A);
    EXPECT_EQ(left.spi->path, "/dev/spidev0.0");
    EXPECT_EQ(left.irq->chip, "/dev/gpiochip0");
    EXPECT_EQ(left.irq->offset, 17u);
    EXPECT_EQ(left.irq->line, 6);
    EXPECT_EQ(left.cs->chip, "/dev/gpiochip1") << "a bare chip name is taken under /dev";
    EXPECT_EQ(left.cs->offset, 8u);
    const auto &right = w.hubs[1];
    EXPECT_EQ(right.name, "right.2");
    EXPECT_EQ(right.i2c->path, "/dev/i2c-7");
    EXPECT_EQ(right.i2c_address, 0x18) << "the default address";
    // Keys that a section leaves out stay empty optionals and take nothing from the hub before it.
    EXPECT_FALSE(right.spi || right.irq || right.cs);
}

TEST(Wiring, ChipSelectSpiMeansTheControllersOwn) {
    Wiring w;
    ASSERT_EQ(vortan_linux::parse_wiring(
                  "[hub a]\nspi = /dev/spidev1.2\nirq = /dev/gpiochip2:3\ncs = spi\n", "w", w),
              "");
    // The word spi is a valid value but leaves cs empty, as leaving the key out does. A value in
    // cs therefore means a GPIO line was named.
    EXPECT_FALSE(w.hubs[0].cs.has_value());
    EXPECT_FALSE(w.hubs[0].i2c.has_value());
}

// One faulty text and the whole message expected for it. Messages are compared in full, so a
// change of wording in the parser needs a change here too.
struct Bad {
    const char *text;
    const char *fault;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of Bad. Without it
// a failing case would be shown as the raw bytes of two pointers.
void PrintTo(const Bad &b, std::ostream *os) {
    *os << b.fault;
}

class WiringFaults : public testing::TestWithParam<Bad> {};

// The path is just the name put before the line number; the text parsed is the parameter's.
TEST_P(WiringFaults, NameTheLineAndWhat) {
    Wiring w;
    EXPECT_EQ(vortan_linux::parse_wiring(GetParam().text, "/etc/w.conf", w), GetParam().fault);
}

// A fault seen on a line names that line. One that shows only when a section is complete, such as
// no i2c or spi, names the section's header. A text with no section names its last line: "" gives
// 1, and "# nothing\n\n" gives 3, the empty line after the second newline. Cases are named by
// index because GoogleTest accepts only letters, digits and underscores there; inserting a case in
// the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Lines, WiringFaults,
    testing::Values(
        Bad{"", "/etc/w.conf:1: no [hub NAME] section"},
        Bad{"# nothing\n\n", "/etc/w.conf:3: no [hub NAME] section"},
        Bad{"i2c = /dev/i2c-1\n", "/etc/w.conf:1: 'i2c' before the first [hub NAME]"},
        Bad{"[hub a]\ni2cc = /dev/i2c-1\n", "/etc/w.conf:2: unknown key 'i2cc'"},
        Bad{"[hub a]\ni2c /dev/i2c-1\n", "/etc/w.conf:2: expected key = value"},
        Bad{"[hub a\n", "/etc/w.conf:1: a section header ends in ']'"},
        Bad{"[bus a]\n", "/etc/w.conf:1: expected [hub NAME]"},
        Bad{"[hub a b]\n", "/etc/w.conf:1: bad hub name 'a b' (1 to 32 of A-Z a-z 0-9 - _ .)"},
        Bad{"[hub a]\ni2c = /dev/i2c-1\n[hub a]\n", "/etc/w.conf:3: a second hub named 'a'"},
        Bad{"[hub a]\ni2c = /dev/i2c-1\ni2c = /dev/i2c-2\n",
            "/etc/w.conf:3: 'i2c' given twice for hub 'a'"},
        Bad{"[hub a]\ni2c = i2c-1\n", "/etc/w.conf:2: bad value 'i2c-1' for 'i2c' (expected a "
                                      "device path such as /dev/i2c-1 or /dev/spidev0.0)"},
        Bad{"[hub a]\ni2c = /dev/i2c-1\ni2c_address = 0x78\n",
            "/etc/w.conf:3: bad value '0x78' for 'i2c_address' (expected a 7-bit address from "
            "0x03 to 0x77)"},
        Bad{"[hub a]\ni2c = /dev/i2c-1\ni2c_address = 24x\n",
            "/etc/w.conf:3: bad value '24x' for 'i2c_address' (expected a 7-bit address from "
            "0x03 to 0x77)"},
        Bad{"[hub a]\nspi = /dev/spidev0.0\nirq = /dev/gpiochip0\n",
            "/etc/w.conf:3: bad value '/dev/gpiochip0' for 'irq' (expected CHIP:LINE such as "
            "/dev/gpiochip0:17)"},
        Bad{"[hub a]\nspi = /dev/spidev0.0\nirq = /dev/gpiochip0:x\n",
            "/etc/w.conf:3: bad value '/dev/gpiochip0:x' for 'irq' (expected CHIP:LINE such as "
            "/dev/gpiochip0:17)"},
        Bad{"[hub a]\nspi = /dev/spidev0.0\nirq = gpiochip0:1\ncs = controller\n",
            "/etc/w.conf:4: bad value 'controller' for 'cs' (expected spi, or CHIP:LINE such as "
            "/dev/gpiochip0:8)"},
        Bad{"[hub a]\n[hub b]\ni2c = /dev/i2c-1\n",
            "/etc/w.conf:1: hub 'a' names neither i2c nor spi"},
        Bad{"[hub a]\nspi = /dev/spidev0.0\n",
            "/etc/w.conf:1: hub 'a' has spi but no irq line (the SPI replies are paced by it)"},
        Bad{"[hub a]\ni2c = /dev/i2c-1\ncs = gpiochip0:8\n", "/etc/w.conf:3: cs without spi"},
        Bad{"[hub a]\nspi = /dev/spidev0.0\nirq = gpiochip0:8\ncs = /dev/gpiochip0:8\n",
            "/etc/w.conf:4: cs is the irq line"}),
    [](const auto &tp) { return "case" + std::to_string(tp.index); });

TEST(Wiring, AFileThatCannotBeReadSaysWhyAndWhereToLook) {
    Wiring w;
    const std::string missing = (shfw_test::scratch_dir() / "none.conf").string();
    // The words in brackets are the system's own text for a file that does not exist.
    EXPECT_EQ(vortan_linux::load_wiring_file(missing, w),
              missing + ": cannot read the wiring file (No such file or directory); write one or "
                        "name it in SHFW_WIRING (see linux-bridge.md)");
    const std::string file = (shfw_test::scratch_dir() / "w.conf").string();
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the loader reads it.
    std::ofstream(file) << "[hub a]\nfoo = 1\n";
    EXPECT_EQ(vortan_linux::load_wiring_file(file, w), file + ":2: unknown key 'foo'");
}

// A wrong SHFW_WIRING (a folder, a device, a named pipe nobody writes, a
// huge file) is refused at once, before a byte of it is read.
TEST(Wiring, OnlyARegularFileUpToTheCapIsRead) {
    const auto dir = shfw_test::scratch_dir();
    const std::string folder = (dir / "conf.d").string();
    std::filesystem::create_directory(folder);
    const std::string fifo = (dir / "wiring.fifo").string();
    // Opening a pipe for reading normally blocks until someone opens it for writing, so a loader
    // that opened it that way would hang here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = (dir / "big.conf").string();
    std::ofstream(big) << "[hub a]\ni2c = /dev/i2c-1\n";
    // Growing the file by resizing keeps its two valid lines at the front, so size is the one
    // reason left to refuse it. One byte over the cap, 65537, is the smallest size refused.
    std::filesystem::resize_file(big, vortan_linux::max_wiring_size + 1);
    const std::string not_regular =
        ", not a regular file; name the file itself in SHFW_WIRING (see linux-bridge.md)";
    const struct {
        std::string path;
        std::string fault;
    } cases[] = {
        {folder, folder + ": the wiring file is a folder" + not_regular},
        {"/dev/zero", "/dev/zero: the wiring file is a character device" + not_regular},
        {fifo, fifo + ": the wiring file is a named pipe" + not_regular},
        {big, big + ": the wiring file is larger than 65536 bytes; is SHFW_WIRING the right "
                    "file?"},
    };
    for (const auto &c : cases) {
        // A fresh Wiring for each case, so no case starts with what an earlier one left.
        Wiring w;
        EXPECT_EQ(vortan_linux::load_wiring_file(c.path, w), c.fault);
    }
}

TEST(Wiring, AFileOfExactlyTheCapIsRead) {
    const std::string file = (shfw_test::scratch_dir() / "full.conf").string();
    std::string text = "[hub a]\ni2c = /dev/i2c-1\n#";
    // The text ends in '#', so the padding only lengthens that comment and the file stays valid at
    // any size. With the case one byte larger in the test before, this fixes the cap as inclusive.
    text.resize(vortan_linux::max_wiring_size, '#');
    std::ofstream(file, std::ios::binary) << text;
    Wiring w;
    ASSERT_EQ(vortan_linux::load_wiring_file(file, w), "");
    ASSERT_EQ(w.hubs.size(), 1u);
    EXPECT_EQ(w.hubs[0].i2c->path, "/dev/i2c-1");
}

TEST(Wiring, ThePathComesFromShfwWiringOrTheDefault) {
    const char *saved = std::getenv("SHFW_WIRING");
    // The value is copied because setenv and unsetenv may invalidate the pointer from getenv.
    // Afterwards saved is only compared with null, which tells an unset variable from an empty
    // one.
    const std::string keep = saved != nullptr ? saved : "";
    unsetenv("SHFW_WIRING");
    EXPECT_EQ(vortan_linux::wiring_path(), "/etc/shfw/wiring.conf");
    // A variable that is set but empty counts as unset.
    setenv("SHFW_WIRING", "", 1);
    EXPECT_EQ(vortan_linux::wiring_path(), "/etc/shfw/wiring.conf");
    // The path comes back as given, without a check that the file exists.
    setenv("SHFW_WIRING", "/x/y.conf", 1);
    EXPECT_EQ(vortan_linux::wiring_path(), "/x/y.conf");
    // The environment belongs to the whole process, so later tests would see a value left here.
    // The checks above are EXPECTs, which let the test go on to this restore even when one fails.
    if (saved != nullptr) {
        setenv("SHFW_WIRING", keep.c_str(), 1);
    } else {
        unsetenv("SHFW_WIRING");
    }
}

} // namespace
