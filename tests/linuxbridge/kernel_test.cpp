// The Linux bridge's operations against the fake kernel, in-process: this
// binary runs with the fake kernel preloaded (LD_PRELOAD), and each test sets
// the wiring, the hub's scenario and the kernel's faults, then reloads the
// fake kernel from them. What reaches the kernel is read back from the fake
// kernel's log.
#include "bridge/vortan.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Calls the bridge's C API directly and checks two things for each operation: what the caller gets
// back, and which system calls reached the fake kernel. The fixture carries the state: setup()
// writes the wiring file and the environment, reloads the fake kernel and counts the hubs; start()
// goes on to open hub 0 and its ports; the transfer helpers use those handles. log() closes the
// device before it reads the log, so it comes after the calls that need a handle. Environment
// variables outlive a test, which is why TearDown() clears the fault settings. The last tests skip
// the bridge and check the fake kernel's own strictness with raw ioctls.
const std::string i2c_node = "/dev/fake-kernel/i2c-1";
const std::string spi_node = "/dev/fake-kernel/spidev0.0";
const std::string chip_node = "/dev/fake-kernel/gpiochip0";

// One hub on both buses, its chip select on a GPIO line.
const std::string gpio_cs_wiring = "[hub h]\n"
                                   "i2c = " +
                                   i2c_node +
                                   "\n"
                                   "spi = " +
                                   spi_node +
                                   "\n"
                                   "irq = " +
                                   chip_node +
                                   ":6\n"
                                   "cs = " +
                                   chip_node + ":20\n";
// The same with the SPI controller's own chip select.
const std::string spi_cs_wiring = "[hub h]\n"
                                  "i2c = " +
                                  i2c_node +
                                  "\n"
                                  "spi = " +
                                  spi_node +
                                  "\n"
                                  "irq = " +
                                  chip_node + ":6\n";

// The log never shows this clock being set: on I2C the adapter's own clock holds, as the version
// test states.
constexpr I2cPortConfig i2c_config{100000, 0};
constexpr SpiPortConfig spi_config{1000000, 0x000F0F07};
// The variables that setup() sets only on request. TearDown() removes them so that one test's
// fault does not reach the next. SHFW_WIRING and SHFW_FAKE_LOG are not listed because setup()
// overwrites both each time. A new fault variable belongs in this list.
const char *const fake_variables[] = {"SHFW_FAKE_FAIL", "SHFW_FAKE_UNPLUG", "SHFW_FAKE_OPEN",
                                      "VORTAN_SIM"};

// Narrows each character to one byte, which keeps ASCII texts intact. A null pointer gives an
// empty string, so a comparison fails instead of crashing.
std::string text(const VORTAN_WCHAR *w) {
    std::string out;
    for (; w != nullptr && *w != 0; ++w) {
        out.push_back(static_cast<char>(*w));
    }
    return out;
}

// A file that cannot be opened gives an empty string. A check that some text is absent would then
// hold as well, so pair it with one that finds a text.
std::string slurp(const std::filesystem::path &path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Kernel : public testing::Test {
protected:
    void SetUp() override {
        // Looked up at run time, so the binary links without the fake kernel. The symbol is found
        // only when that library is preloaded.
        reload_ = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "shfw_fake_kernel_reload"));
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test calls a null
        // reload_ or reaches real devices. TearDown() still runs.
        ASSERT_NE(reload_, nullptr) << "these tests run with the fake kernel preloaded "
                                       "(LD_PRELOAD=.../tests/fakekernel/libfake-kernel.so)";
    }

    void TearDown() override {
        // A test that closes device_ itself sets it to null, so it is not closed twice. The ports
        // are not closed one by one: they die with their device.
        if (device_ != nullptr) {
            QELVORTAN_Close(device_);
        }
        for (const char *name : fake_variables) {
            unsetenv(name);
        }
    }

    // Writes the wiring and the scenario, sets the kernel's faults and
    // reloads the fake kernel; then counts the hubs.
    std::int32_t setup(const std::string &wiring, const std::string &scenario = {},
                       const std::vector<std::pair<const char *, std::string>> &faults = {}) {
        // log() calls scratch_dir() again and counts on getting the same directory within a test.
        const auto dir = shfw_test::scratch_dir();
        wiring_file_ = (dir / "wiring.conf").string();
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the reload below.
        std::ofstream(wiring_file_) << wiring;
        setenv("SHFW_WIRING", wiring_file_.c_str(), 1);
        // Without a scenario VORTAN_SIM is not touched; TearDown() has removed the value of an
        // earlier test.
        if (!scenario.empty()) {
            std::ofstream(dir / "scenario.txt") << scenario;
            setenv("VORTAN_SIM", (dir / "scenario.txt").c_str(), 1);
        }
        setenv("SHFW_FAKE_LOG", (dir / "kernel.log").c_str(), 1);
        for (const auto &[name, value] : faults) {
            setenv(name, value.c_str(), 1);
        }
        // Has to follow the setenv calls: the fake kernel takes its faults from the environment
        // when it reloads, not at each call.
        reload_();
        // Counts the hubs of the wiring without opening their devices, so the result is right even
        // when a fault will make the open fail.
        return QELVORTAN_GetNumPorts(0x1209, 0x0001);
    }

    // Sets up, opens hub 0 and both ports.
    void start(const std::string &wiring = gpio_cs_wiring, const std::string &scenario = {},
               const std::vector<std::pair<const char *, std::string>> &faults = {}) {
        // ASSERT macros return from the function they stand in, so start() has to be void. setup()
        // returns a count and therefore leaves the check to its caller.
        ASSERT_EQ(setup(wiring, scenario, faults), 1);
        device_ = QELVORTAN_Open(0);
        ASSERT_NE(device_, nullptr);
        i2c_ = I2C_Open(device_, &i2c_config, 0);
        ASSERT_NE(i2c_, nullptr);
        // SPI_Open returns null for a hub without SPI, so spi_ stays null for such a wiring. The
        // search is for this exact spelling, with one space before the equals sign.
        if (wiring.find("spi =") != std::string::npos) {
            spi_ = SPI_Open(device_, &spi_config, 0);
            ASSERT_NE(spi_, nullptr);
        }
    }

    // The kernel's log of the run so far (complete once the device is closed).
    std::string log() {
        // Closing here and clearing device_ keeps TearDown() from closing again. After log() the
        // device and both port handles are dead, so checks such as irq_low() come first.
        if (device_ != nullptr) {
            QELVORTAN_Close(device_);
            device_ = nullptr;
        }
        return slurp(shfw_test::scratch_dir() / "kernel.log");
    }

    // One combined transfer: writes tx, then reads rx_size bytes. On success the result counts
    // both directions, so one command byte and a four-byte reply give 5. tx is taken by value
    // because the transfer struct needs a pointer to writable bytes. The sizes are cut to 16 bits.
    std::int32_t i2c(Bytes tx, std::size_t rx_size, Bytes *rx = nullptr,
                     std::uint16_t address = 0x18) {
        Bytes in(rx_size);
        I2cXferParam x{static_cast<std::uint16_t>(tx.size()),
                       static_cast<std::uint16_t>(rx_size),
                       0,
                       address,
                       tx.data(),
                       in.data()};
        const std::int32_t result = I2C_FastXfer(i2c_, &x);
        if (rx != nullptr) {
            *rx = in;
        }
        return result;
    }

    // SPI clocks bytes in while it clocks bytes out, so the receive buffer is as long as tx and
    // the result counts the length once. A reply is read by sending as many zeros: four zeros
    // fetch a four-byte reply and return 4.
    std::int32_t spi(Bytes tx, Bytes *rx = nullptr) {
        Bytes in(tx.size());
        SpiXferParam x{static_cast<std::uint16_t>(tx.size()), 0, 0x14, tx.data(), in.data()};
        const std::int32_t result = SPI_Transfer(spi_, &x);
        if (rx != nullptr) {
            *rx = in;
        }
        return result;
    }

    // Tests bit 6 of port 0 (0x40 is 1 << 6), the line that both wirings above give as irq. The
    // read is checked with EXPECT, since ASSERT does not compile in a function that returns a
    // value. Each call adds a line read to the kernel's log, which matters where a test compares
    // the log's order.
    bool irq_low() {
        std::uint32_t value = 0;
        EXPECT_EQ(GPIO_ReadPort(device_, 0, &value), 0);
        return (value & 0x40U) == 0;
    }

    void (*reload_)() = nullptr;
    // Kept because the bridge's messages quote this path, followed in some by the number of the
    // wiring line.
    std::string wiring_file_;
    // Owned by the fixture while not null.
    VORTAN_HANDLE device_ = nullptr;
    // Valid only as long as device_ is open; the same goes for spi_.
    VORTAN_HANDLE i2c_ = nullptr;
    VORTAN_HANDLE spi_ = nullptr;
};

// The hub's reply to the one-byte command 0xA0, the same on both buses.
const Bytes whoami{0x53, 0x48, 0x55, 0x42};

// The basic round trip that the other tests vary: device info, one command on each bus, then the
// system calls behind them. The checks on the log come last because log() closes the device.
TEST_F(Kernel, OneHubOnBothBusesAnswersAsTheLoader) {
    start();
    BridgeDeviceInfo info{};
    ASSERT_EQ(QELVORTAN_GetDeviceInfo(0, &info), 0);
    EXPECT_EQ(text(info.serial_number), "h");
    // The hub has two device nodes; its I2C node is the one reported as the path.
    EXPECT_STREQ(info.path, i2c_node.c_str());
    EXPECT_EQ(info.vendor_id, 0x1209);
    EXPECT_EQ(info.product_id, 0x0001);
    EXPECT_EQ(QELVORTAN_GetNumPorts(0x1209, 0x0002), 0) << "every hub is a Dravex";

    Bytes rx;
    // 5 is the one byte written plus the four read.
    EXPECT_EQ(i2c({0xA0}, 4, &rx), 5);
    EXPECT_EQ(rx, whoami);
    // SPI: the command, the IRQ line going low, then the reply clocked out.
    EXPECT_EQ(spi({0xA0}), 1);
    EXPECT_TRUE(irq_low());
    EXPECT_EQ(spi(Bytes(4, 0), &rx), 4);
    EXPECT_EQ(rx, whoami);
    EXPECT_FALSE(irq_low()) << "the transfer to the hub releases the line";
    EXPECT_EQ(text(QELVORTAN_Error(device_)), "no error");

    const std::string kernel = log();
    // The order matters here: the I2C adapter is queried before the SPI node is opened.
    EXPECT_NE(kernel.find("I2C_FUNCS " + i2c_node +
                          "\n"
                          "open " +
                          spi_node + "\n"),
              std::string::npos)
        << kernel;
    EXPECT_NE(kernel.find("I2C_RDWR " + i2c_node + " w 0x18 1, r 0x18 4\n"), std::string::npos);
    // The program's SPI options: mode 0, 8-bit words; its clock; SPI_NO_CS,
    // since the chip select is a GPIO line, driven low around the transfer
    // only.
    EXPECT_NE(kernel.find("SPI_IOC_WR_MODE " + spi_node +
                          " 0x40\n"
                          "SPI_IOC_WR_BITS_PER_WORD " +
                          spi_node +
                          " 8\n"
                          "SPI_IOC_WR_MAX_SPEED_HZ " +
                          spi_node + " 1000000\n"),
              std::string::npos)
        << kernel;
    // The line is requested already high, so the hub is not selected between the request and the
    // first transfer.
    EXPECT_NE(kernel.find("GPIO_V2_GET_LINE_IOCTL " + chip_node + " line 20 output high\n"),
              std::string::npos);
    // The length of 4 picks the transfer that fetched the reply. The three entries must be
    // adjacent: the line goes low, the message runs while selected, and the line goes high again.
    EXPECT_NE(kernel.find("GPIO_V2_LINE_SET_VALUES_IOCTL " + chip_node +
                          ":20 low\n"
                          "SPI_IOC_MESSAGE(1) " +
                          spi_node +
                          " len 4 speed 1000000 bits 8 selected\n"
                          "GPIO_V2_LINE_SET_VALUES_IOCTL " +
                          chip_node + ":20 high\n"),
              std::string::npos)
        << kernel;
}

// The note about the clock depends on whether the hub has an I2C entry: the first wiring has one,
// the second has only SPI and gets the bare version.
TEST_F(Kernel, TheVersionSaysTheI2cClockIsTheAdaptersWhenTheHubIsOnI2c) {
    const struct {
        std::string wiring;
        std::string version;
    } cases[] = {
        {spi_cs_wiring, "linux " SHFW_VERSION ", I2C clock set by the adapter"},
        {"[hub h]\nspi = " + spi_node + "\nirq = " + chip_node + ":6\n", "linux " SHFW_VERSION},
    };
    // Each pass rewrites the wiring and reloads the fake kernel, so the device of the pass before
    // must be closed by then. It is set to null in case a later ASSERT leaves the test early.
    for (const auto &c : cases) {
        ASSERT_EQ(setup(c.wiring), 1);
        device_ = QELVORTAN_Open(0);
        ASSERT_NE(device_, nullptr);
        EXPECT_EQ(std::string(QELVORTAN_GetVersion(device_)), c.version);
        EXPECT_EQ(QELVORTAN_Close(device_), 0);
        device_ = nullptr;
    }
}

TEST_F(Kernel, TheControllersOwnChipSelectLeavesSpiNoCsOff) {
    start(spi_cs_wiring);
    Bytes rx;
    EXPECT_EQ(spi({0xA0}), 1);
    EXPECT_EQ(spi(Bytes(4, 0), &rx), 4);
    EXPECT_EQ(rx, whoami);
    const std::string kernel = log();
    // 0x0 where the GPIO wiring gives 0x40: the SPI_NO_CS bit is missing, so the controller drives
    // its own chip select. Finding this line also proves that the log is not empty, which the next
    // check needs.
    EXPECT_NE(kernel.find("SPI_IOC_WR_MODE " + spi_node + " 0x0\n"), std::string::npos) << kernel;
    EXPECT_EQ(kernel.find(":20"), std::string::npos) << "no chip-select line is touched";
}

TEST_F(Kernel, TheWiringsAddressStandsForTheProgramsHubAddress) {
    // This wiring has no SPI entry, so start() leaves spi_ null. The i2c() helper still sends to
    // 0x18, and the log below must show 0x2a in its place.
    start("[hub h]\ni2c = " + i2c_node + "\ni2c_address = 0x2a\n");
    Bytes rx;
    EXPECT_EQ(i2c({0xA0}, 4, &rx), 5);
    EXPECT_EQ(rx, whoami);
    // Only the hub's address is replaced: 0x50 goes out unchanged, and nobody answers there.
    EXPECT_EQ(i2c({0xA0}, 4, nullptr, 0x50), VORTAN_ERR_NACK) << "another address is its own";
    const std::string kernel = log();
    EXPECT_NE(kernel.find("w 0x2a 1, r 0x2a 4"), std::string::npos) << kernel;
    EXPECT_NE(kernel.find("w 0x50 1, r 0x50 4"), std::string::npos) << kernel;
}

// One kernel error and how the bridge reports it: errno_name goes into SHFW_FAKE_FAIL and into the
// test's name, code is the expected return value, and description is the system's text for the
// error.
struct Failure {
    const char *errno_name;
    std::int32_t code;
    const char *description;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Failure.
// Without it a failing test would print the parameter as raw bytes.
void PrintTo(const Failure &f, std::ostream *os) {
    *os << f.errno_name;
}

class KernelFailures : public Kernel, public testing::WithParamInterface<Failure> {};

// For EIO the fault string is "1:EIO,2:EIO". The numbers count transfers over both buses together,
// so the I2C call takes the first and the SPI call the second. Each fault hits once, and the third
// transfer succeeds without a reset.
TEST_P(KernelFailures, GiveTheirCodeAndTheKernelsDescription) {
    // Transfer 1 on I2C, transfer 2 on SPI fail; the hub never sees them.
    start(gpio_cs_wiring, {},
          {{"SHFW_FAKE_FAIL",
            std::string("1:") + GetParam().errno_name + ",2:" + GetParam().errno_name}});
    EXPECT_EQ(i2c({0xA0}, 4), GetParam().code);
    // The error text can be asked for through the device, as here, or through a port, as for SPI
    // below. Either way it starts with the node that failed.
    EXPECT_EQ(text(QELVORTAN_Error(device_)), i2c_node + ": " + GetParam().description);
    EXPECT_EQ(spi({0xA0}), GetParam().code);
    EXPECT_EQ(text(QELVORTAN_Error(spi_)), spi_node + ": " + GetParam().description);
    // Had the hub received the command 0xA0 over SPI, it would have pulled the line low to
    // announce its reply.
    EXPECT_FALSE(irq_low()) << "the failed command never reached the hub";
    // The next transfers go through.
    Bytes rx;
    EXPECT_EQ(i2c({0xA0}, 4, &rx), 5);
    EXPECT_EQ(rx, whoami);
}

// Several errors share a code, but each keeps its own text, so the description tells apart what
// the code does not. The last argument turns the errno name into the test's suffix, which
// GoogleTest requires to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Errnos, KernelFailures,
    testing::Values(Failure{"EREMOTEIO", VORTAN_ERR_NACK, "Remote I/O error"},
                    Failure{"ENXIO", VORTAN_ERR_NACK, "No such device or address"},
                    Failure{"ETIMEDOUT", VORTAN_ERR_TIMEOUT, "Connection timed out"},
                    Failure{"EIO", VORTAN_ERR_BUS, "Input/output error"},
                    Failure{"EPROTO", VORTAN_ERR_BUS, "Protocol error"},
                    Failure{"EAGAIN", VORTAN_ERR_BUS, "Resource temporarily unavailable"},
                    Failure{"ENODEV", VORTAN_ERR_IO, "No such device"}),
    [](const auto &tp) { return std::string(tp.param.errno_name); });

// Fails one transfer on each bus and resets that port. The second fault still applies after the
// I2C node was reopened, so the count of transfers runs on across a reopen.
TEST_F(Kernel, AResetReopensTheDevice) {
    start(gpio_cs_wiring, {}, {{"SHFW_FAKE_FAIL", "1:EIO,2:EIO"}});
    EXPECT_EQ(i2c({0xA0}, 4), VORTAN_ERR_BUS);
    EXPECT_EQ(I2C_Reset(i2c_), VORTAN_OK);
    EXPECT_EQ(spi({0xA0}), VORTAN_ERR_BUS);
    EXPECT_EQ(SPI_Reset(spi_), VORTAN_OK);
    Bytes rx;
    // The same spi_ handle works after the reset: the node behind the port is opened anew, but the
    // caller's handle stays valid.
    EXPECT_EQ(spi({0xA0}), 1);
    EXPECT_EQ(spi(Bytes(4, 0), &rx), 4);
    EXPECT_EQ(rx, whoami) << "the reopened spidev has its settings again";
    const std::string kernel = log();
    EXPECT_NE(kernel.find("close " + i2c_node + "\nopen " + i2c_node + "\nI2C_FUNCS " + i2c_node),
              std::string::npos)
        << kernel;
    // A freshly opened spidev does not have the port's settings, so the mode must be written right
    // after the open. The 0x40 shows that SPI_NO_CS is restored too.
    EXPECT_NE(kernel.find("close " + spi_node + "\nopen " + spi_node + "\nSPI_IOC_WR_MODE " +
                          spi_node + " 0x40\n"),
              std::string::npos)
        << kernel;
}

TEST_F(Kernel, AnUnpluggedAdapterFailsEveryCallWithNoSuchDevice) {
    // The value is the number of the first transfer that finds the adapter gone: the first call
    // below succeeds and the second fails.
    start(gpio_cs_wiring, {}, {{"SHFW_FAKE_UNPLUG", "2"}});
    EXPECT_EQ(i2c({0xA0}, 4), 5);
    EXPECT_EQ(i2c({0xA0}, 4), VORTAN_ERR_IO);
    EXPECT_EQ(text(QELVORTAN_Error(device_)), i2c_node + ": No such device");
    // An arbitrary non-zero pattern, so that a failed read that wrote to the value would show.
    std::uint32_t value = 0x12345678;
    EXPECT_EQ(GPIO_ReadPort(device_, 0, &value), VORTAN_ERR_IO);
    EXPECT_EQ(value, 0x12345678u) << "a failed read leaves the value";
    EXPECT_EQ(text(QELVORTAN_Error(device_)), chip_node + ": No such device");
    // Its device node is gone as well.
    EXPECT_EQ(I2C_Reset(i2c_), VORTAN_ERR_IO);
    // The text changes because a different call fails: the earlier errors came from nodes that
    // were open already, while the reset has to open one by its path.
    EXPECT_EQ(text(QELVORTAN_Error(device_)), i2c_node + ": No such file or directory");
}

// Steps the IRQ pin through drive low, release and input, then compares the whole sequence in the
// log. An added or removed pin call or irq_low() changes the expected text at the end.
TEST_F(Kernel, TheIrqPinDrivesAndReleasesTheLine) {
    start();
    EXPECT_FALSE(irq_low());
    // As the program drives it low, then releases it.
    EXPECT_EQ(GPIO_ConfigIOPin(device_, 0, 6, 0x10), 0);
    EXPECT_EQ(GPIO_SetPortOutDir(device_, 0, 6), 0);
    EXPECT_EQ(GPIO_ClearPin(device_, 0, 6), 0);
    EXPECT_TRUE(irq_low());
    // The pin is an output at this point, so the new configuration is applied at once and keeps
    // the low level: the log shows "output low". The SetPortOutDir that follows changes nothing
    // and adds no line.
    EXPECT_EQ(GPIO_ConfigIOPin(device_, 0, 6, 0x20), 0);
    EXPECT_EQ(GPIO_SetPortOutDir(device_, 0, 6), 0);
    EXPECT_EQ(GPIO_SetPin(device_, 0, 6), 0);
    EXPECT_EQ(GPIO_ConfigIOPin(device_, 0, 6, 0x120), 0);
    EXPECT_EQ(GPIO_SetPortInDir(device_, 0, 6), 0);
    EXPECT_FALSE(irq_low());
    // The chip-select pin is the bridge's during transfers: the program's
    // calls on it reach no line.
    EXPECT_EQ(GPIO_SetPortOutDir(device_, 0, 20), 0);
    EXPECT_EQ(GPIO_ClearPin(device_, 0, 20), 0);
    std::uint32_t value = 0;
    EXPECT_EQ(GPIO_ReadPort(device_, 0, &value), 0);
    // Bits 20 and 6 (0x100000 + 0x40). Bit 20 is still high although the program has just cleared
    // pin 20.
    EXPECT_EQ(value, 0x100040u);
    // Unlike pin 20, which the wiring names and whose calls succeed without effect, pin 7 is not
    // in the wiring at all, so the call is an error.
    EXPECT_EQ(GPIO_SetPin(device_, 0, 7), VORTAN_ERR_INVALID);
    EXPECT_EQ(text(QELVORTAN_Error(device_)),
              "port 0 pin 7 is not wired (" + wiring_file_ + ", hub 'h')");
    const std::string line = chip_node + ":6 ";
    // The values 0x10, 0x20 and 0x120 come out as open drain, plain output and pull-up. The final
    // "*2" stands for the reads by irq_low() and GPIO_ReadPort; a pin 20 call that reached the
    // kernel would show up between them.
    EXPECT_NE(log().find("GPIO_V2_LINE_SET_CONFIG_IOCTL " + line +
                         "output,open-drain high\n"
                         "GPIO_V2_LINE_SET_VALUES_IOCTL " +
                         line +
                         "low\n"
                         "GPIO_V2_LINE_GET_VALUES_IOCTL " +
                         line +
                         "= low\n"
                         "GPIO_V2_LINE_SET_CONFIG_IOCTL " +
                         line +
                         "output low\n"
                         "GPIO_V2_LINE_SET_VALUES_IOCTL " +
                         line +
                         "high\n"
                         "GPIO_V2_LINE_SET_CONFIG_IOCTL " +
                         line +
                         "output,pull-up high\n"
                         "GPIO_V2_LINE_SET_CONFIG_IOCTL " +
                         line +
                         "input,pull-up\n"
                         "GPIO_V2_LINE_GET_VALUES_IOCTL " +
                         line + "= high *2\n"),
              std::string::npos);
}

TEST_F(Kernel, ASpiConfigurationTheControllerRefusesOpensNoPort) {
    // start() cannot be used here, as it requires SPI_Open to succeed.
    ASSERT_EQ(setup(gpio_cs_wiring), 1);
    device_ = QELVORTAN_Open(0);
    ASSERT_NE(device_, nullptr);
    // Differs from spi_config in its last digits, 0x0F for 0x07, which makes the words 16 bits
    // long instead of 8.
    const SpiPortConfig sixteen_bits{1000000, 0x0F};
    // Must come before the call whose message is wanted, and be paired with GetCapturedStderr,
    // since GoogleTest allows one capture at a time.
    testing::internal::CaptureStderr();
    EXPECT_EQ(SPI_Open(device_, &sixteen_bits, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vortan-linux: " + wiring_file_ + ":3: hub 'h': " + spi_node +
                  " refuses mode 64, 16 bits, 1000000 Hz: Invalid argument\n");
    // Asked through the device, because the refused open returned no port handle.
    EXPECT_EQ(text(QELVORTAN_Error(device_)), spi_node + ": Invalid argument");
}

// A device node that cannot be opened, the error to inject for it, and the message the user must
// see.
struct OpenFailure {
    const char *node;
    const char *errno_name;
    int line; // of the wiring
    const char *message;
};

void PrintTo(const OpenFailure &f, std::ostream *os) {
    *os << f.node << " " << f.errno_name;
}

class OpenFailures : public Kernel, public testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailures, NameTheWiringLineTheDeviceAndWhy) {
    const OpenFailure &f = GetParam();
    // The hub still counts as present: the fault shows only when the bridge opens its devices.
    ASSERT_EQ(
        setup(gpio_cs_wiring, {}, {{"SHFW_FAKE_OPEN", std::string(f.node) + ":" + f.errno_name}}),
        1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(QELVORTAN_Open(0), nullptr);
    // For the SPI node this reads "PATH:3: hub 'h': cannot open /dev/fake-kernel/spidev0.0: " and
    // then the message. Standard error and the null handle give the same text, the former with the
    // program's prefix.
    const std::string cause = wiring_file_ + ":" + std::to_string(f.line) +
                              ": hub 'h': cannot open " + f.node + ": " + f.message;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vortan-linux: " + cause + "\n");
    // A failed open has no handle to ask: the null handle gives its cause.
    EXPECT_EQ(text(QELVORTAN_Error(nullptr)), cause);
    // Nothing stays open: the next try, without the fault, succeeds.
    unsetenv("SHFW_FAKE_OPEN");
    // Unsetting the variable has no effect until the fake kernel reads its environment again.
    reload_();
    device_ = QELVORTAN_Open(0);
    EXPECT_NE(device_, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, OpenFailures,
    testing::Values(
        OpenFailure{"/dev/fake-kernel/i2c-1", "ENOENT", 2,
                    "No such file or directory (no such I2C device: load the i2c-dev module "
                    "(modprobe i2c-dev), enable the bus or attach the adapter)"},
        OpenFailure{"/dev/fake-kernel/i2c-1", "EACCES", 2,
                    "Permission denied (no access: add the user to group 'i2c' or grant it by a "
                    "udev rule (see linux-bridge.md))"},
        OpenFailure{"/dev/fake-kernel/spidev0.0", "EACCES", 3,
                    "Permission denied (no access: add the user to group 'spi' or grant it by a "
                    "udev rule (see linux-bridge.md))"},
        OpenFailure{"/dev/fake-kernel/spidev0.0", "ENOENT", 3,
                    "No such file or directory (no such SPI device: enable the SPI controller "
                    "with a spidev node (device-tree overlay) or attach the adapter)"},
        OpenFailure{"/dev/fake-kernel/gpiochip0", "EACCES", 4,
                    "Permission denied (no access: add the user to group 'gpio' or grant it by "
                    "a udev rule (see linux-bridge.md))"}),
    [](const auto &tp) { return "case" + std::to_string(tp.index); });

// Uses its own handles instead of device_, so it closes both bridges itself. Hubs are numbered
// from 0 in the order of the wiring, which makes hub b number 1.
TEST_F(Kernel, TwoHubsAreTwoBridgesOpenAtOnce) {
    const std::string wiring = "[hub a]\ni2c = /dev/fake-kernel/i2c-1\n"
                               "[hub b]\ni2c = /dev/fake-kernel/i2c-2\n";
    ASSERT_EQ(setup(wiring), 2);
    BridgeDeviceInfo info{};
    ASSERT_EQ(QELVORTAN_GetDeviceInfo(1, &info), 0);
    EXPECT_EQ(text(info.serial_number), "b");
    VORTAN_HANDLE a = QELVORTAN_Open(0);
    VORTAN_HANDLE b = QELVORTAN_Open(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(QELVORTAN_Open(1), nullptr) << "a bridge opens once";
    // A failed open gives no handle, so its cause is read through the null handle. Each new
    // failure replaces the text, so it is checked right after the call.
    EXPECT_EQ(text(QELVORTAN_Error(nullptr)), "hub 'b' is open already");
    EXPECT_EQ(QELVORTAN_Open(2), nullptr);
    EXPECT_EQ(text(QELVORTAN_Error(nullptr)), "no bridge #2 (the wiring has 2 hubs)");
    EXPECT_EQ(QELVORTAN_GetDeviceInfo(7, &info), VORTAN_ERR_IO);
    EXPECT_EQ(text(QELVORTAN_Error(nullptr)), "no bridge #7 (the wiring has 2 hubs)");
    VORTAN_HANDLE port_b = I2C_Open(b, &i2c_config, 0);
    // Hub b's flash differs from hub a's after a page write to b.
    Bytes erase{0xA9, 0, 200, 0};
    Bytes rx(8);
    // Four bytes out and eight back, hence the result of 12. The reply begins with the four bytes
    // of the command.
    I2cXferParam x{4, 8, 0, 0x18, erase.data(), rx.data()};
    EXPECT_EQ(I2C_FastXfer(port_b, &x), 12);
    EXPECT_EQ(rx, (Bytes{0xA9, 0, 200, 0, 0, 0, 0, 0})) << "hub b erased page 200";
    EXPECT_EQ(QELVORTAN_Close(b), 0);
    EXPECT_EQ(I2C_FastXfer(port_b, &x), VORTAN_ERR_HANDLE) << "a closed bridge's port is dead";
    // Closing b has not touched a: its handle still works and gives a proper reason for the
    // refusal.
    EXPECT_EQ(SPI_Open(a, &spi_config, 0), nullptr) << "hub a has no SPI";
    EXPECT_EQ(text(QELVORTAN_Error(a)), "hub 'a' has no spi in " + wiring_file_);
    EXPECT_EQ(QELVORTAN_Close(a), 0);
    EXPECT_EQ(QELVORTAN_Close(a), VORTAN_ERR_HANDLE);
}

// The fake kernel itself: what a kernel would carry out but no correct
// bridge sends ends the process with a line saying what was wrong.
void bad_i2c_flags() {
    const int fd = open("/dev/fake-kernel/i2c-1", O_RDWR);
    std::uint8_t b[4]{};
    // I2C_M_TEN asks for ten-bit addressing and is the flag 0x10 named in the expected message.
    i2c_msg m{0x18, I2C_M_TEN, 4, b};
    i2c_rdwr_ioctl_data d{&m, 1};
    ioctl(fd, I2C_RDWR, &d);
}

// The speed, mode and word size are set as the bridge does it, so that the number of transfers in
// the message is the one thing left to object to.
void two_spi_transfers() {
    const int fd = open("/dev/fake-kernel/spidev0.0", O_RDWR);
    std::uint8_t mode = SPI_NO_CS, bits = 8;
    std::uint32_t speed = 1000000;
    ioctl(fd, SPI_IOC_WR_MODE, &mode);
    ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits);
    ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed);
    std::uint8_t b[4]{};
    spi_ioc_transfer t[2]{};
    for (auto &one : t) {
        // spidev takes its buffers as integers, not pointers, hence the cast. Both transfers share
        // one buffer, as their data does not matter.
        one.tx_buf = one.rx_buf = reinterpret_cast<std::uintptr_t>(b);
        one.len = 4;
        one.speed_hz = speed;
        one.bits_per_word = 8;
    }
    ioctl(fd, SPI_IOC_MESSAGE(2), t);
}

void output_without_level() {
    const int fd = open("/dev/fake-kernel/gpiochip0", O_RDWR);
    gpio_v2_line_request r{};
    r.offsets[0] = 20;
    r.num_lines = 1;
    r.consumer[0] = 'x';
    // The request has no attribute that gives the output value, so the level the line would start
    // at is left unsaid.
    r.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    ioctl(fd, GPIO_V2_GET_LINE_IOCTL, &r);
}

TEST_F(Kernel, TheFakeKernelAbortsOnWhatNoBridgeShouldSend) {
    ASSERT_EQ(setup(gpio_cs_wiring), 1);
    // EXPECT_DEATH runs its statement in a child process, so the abort does not end the test
    // binary, and matches the child's standard error against a regular expression. The ".*" skips
    // the node's name.
    EXPECT_DEATH(bad_i2c_flags(), "fake-kernel: I2C_RDWR .* unexpected message flags 0x10");
    EXPECT_DEATH(two_spi_transfers(), "fake-kernel: SPI_IOC_MESSAGE\\(2\\) .* one transfer");
    EXPECT_DEATH(output_without_level(),
                 "fake-kernel: GPIO_V2_GET_LINE_IOCTL .* without its level");
}

// These are errors a real kernel reports too, so here the calls return -1 with errno set instead
// of ending the process.
TEST_F(Kernel, TheFakeKernelRefusesWhatTheKernelRefuses) {
    ASSERT_EQ(setup(gpio_cs_wiring), 1);
    const int chip = open(chip_node.c_str(), O_RDWR);
    ASSERT_GE(chip, 0);
    gpio_v2_line_request r{};
    r.offsets[0] = 6;
    r.num_lines = 1;
    r.consumer[0] = 'x';
    r.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
    EXPECT_EQ(ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &r), -1);
    EXPECT_EQ(errno, EINVAL);
    r.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OPEN_DRAIN;
    EXPECT_EQ(ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &r), -1);
    EXPECT_EQ(errno, EINVAL) << "a drive flag needs an output";
    // Offsets run from 0 to 31, so 32 is the first one past the end.
    r.offsets[0] = 32;
    r.config.flags = GPIO_V2_LINE_FLAG_INPUT;
    EXPECT_EQ(ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &r), -1);
    EXPECT_EQ(errno, EINVAL) << "the chip has 32 lines";
    r.offsets[0] = 6;
    ASSERT_EQ(ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &r), 0);
    EXPECT_EQ(ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &r), -1);
    EXPECT_EQ(errno, EBUSY) << "a line is requested once";
    gpio_v2_line_values v{1, 1};
    // Goes to the descriptor the request returned in r.fd, not to the chip's. It is a descriptor
    // of its own and is closed separately below.
    EXPECT_EQ(ioctl(r.fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v), -1);
    EXPECT_EQ(errno, EPERM) << "an input is not driven";
    close(r.fd);
    close(chip);
}

} // namespace
