// The bridge itself: counting, device information, opening and closing,
// handles and error texts.
#include "sim_test_support.h"

#include <array>
#include <functional>

namespace {

using simtest::Bytes;
using simtest::wide;

// Drives the simulated bridge through its public C calls and checks the results, handles and
// UTF-16 texts that come back. A test first installs a simulator from a scenario text, either with
// vortan_sim::reset, where an empty return is required, or with start(), after which dev_, i2c_
// and spi_ are used as open handles. The order of calls matters from there: a count selects the
// model, and the indexes given to open and device information refer to that count. The simulator
// is shared by consecutive cases, so table-driven tests install a new one per case before they
// look at counts or error texts.
class Bridge : public simtest::SimTest {};

TEST_F(Bridge, CountsEachModelByItsUsbIds) {
    ASSERT_EQ(vortan_sim::reset("dravex = 3\ntolmer = 2\n"), "");
    struct Case {
        std::uint32_t vendor, product;
        std::int32_t count;
    };
    // Ids must be compared at their full 32 bits. Cut to 16 bits, 0x11209 would become 0x1209 and
    // 0x10001 would become 0x0001, and both rows would wrongly count three bridges instead of
    // none.
    const Case cases[] = {
        {0x1209, 0x0001, 3}, {0x1209, 0x0002, 2},         {0x1209, 0x0003, 0},
        {0x1208, 0x0001, 0}, {0x11209, 0x0001, 0},        {0x1209, 0x10001, 0},
        {0, 0, 0},           {0xFFFFFFFF, 0xFFFFFFFF, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QELVORTAN_GetNumPorts(c.vendor, c.product), c.count)
            << std::hex << c.vendor << ":" << c.product;
    }
    // An empty scenario is not an empty bus: it gives one Dravex and no Tolmer, which many tests
    // below rely on.
    ASSERT_EQ(vortan_sim::reset(""), "");
    EXPECT_EQ(QELVORTAN_GetNumPorts(0x1209, 0x0001), 1) << "the default bridge";
    EXPECT_EQ(QELVORTAN_GetNumPorts(0x1209, 0x0002), 0);
}

// The device path of bridge `index` of the model counted last.
std::string path_of(std::uint32_t index) {
    BridgeDeviceInfo info{};
    return QELVORTAN_GetDeviceInfo(index, &info) == VORTAN_OK ? info.path : "";
}

TEST_F(Bridge, DescribesEachBridgeOfTheModelCounted) {
    ASSERT_EQ(vortan_sim::reset("dravex = 2\ntolmer = 1\n", dir()), "");
    // The path names the model and the index, then where the scenario came
    // from: here the test's folder and the scenario's label.
    const std::string origin = "@" + std::filesystem::weakly_canonical(dir() / "scenario").string();
    struct Case {
        std::uint32_t product;
        std::uint32_t index;
        const char *path;
        std::u16string product_name;
        std::u16string serial;
    };
    const Case cases[] = {
        {1, 0, "sim:dravex:0", u"VORTAN Dravex (simulated)", u"SIM00001"},
        {1, 1, "sim:dravex:1", u"VORTAN Dravex (simulated)", u"SIM00002"},
        {2, 0, "sim:tolmer:0", u"VORTAN Tolmer (simulated)", u"SIM00001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        QELVORTAN_GetNumPorts(0x1209, c.product);
        BridgeDeviceInfo info{};
        ASSERT_EQ(QELVORTAN_GetDeviceInfo(c.index, &info), VORTAN_OK);
        EXPECT_EQ(std::string(info.path), c.path + origin);
        EXPECT_EQ(wide(info.serial_number), c.serial);
        EXPECT_EQ(wide(info.manufacturer), u"Qelvortan");
        EXPECT_EQ(wide(info.product), c.product_name);
        EXPECT_EQ(info.vendor_id, 0x1209);
        EXPECT_EQ(info.product_id, c.product);
        EXPECT_EQ(info.release_number, 0x0100);
        EXPECT_EQ(info.interface_number, 0U);
    }
}

// Bridges of scenarios from different places never share a device path (the
// bridge lock goes by it); the same scenario's bridges keep theirs.
TEST_F(Bridge, EachScenarioGivesItsBridgesPathsOfTheirOwn) {
    std::filesystem::create_directories(dir() / "a");
    std::filesystem::create_directories(dir() / "b");
    std::vector<std::string> paths;
    for (const char *where : {"a", "b", "a"}) {
        ASSERT_EQ(vortan_sim::reset("dravex = 2\n", dir() / where), "");
        ASSERT_EQ(QELVORTAN_GetNumPorts(0x1209, 0x0001), 2);
        paths.push_back(path_of(0));
        EXPECT_NE(path_of(0), path_of(1));
    }
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_EQ(paths[0], paths[2]);
    ASSERT_EQ(vortan_sim::reset("dravex = 1\n", dir() / "a", "other"), "");
    ASSERT_EQ(QELVORTAN_GetNumPorts(0x1209, 0x0001), 1);
    EXPECT_NE(path_of(0), paths[0]);
}

TEST_F(Bridge, HandsTheScenarioTextsOverAsUtf16) {
    ASSERT_EQ(vortan_sim::reset("manufacturer = Müller & Söhne\n"
                                "product = Brücke ✓\n"
                                "serial = 𝄞42\n"),
              "");
    QELVORTAN_GetNumPorts(0x1209, 0x0001);
    BridgeDeviceInfo info{};
    ASSERT_EQ(QELVORTAN_GetDeviceInfo(0, &info), VORTAN_OK);
    EXPECT_EQ(wide(info.manufacturer), u"Müller & Söhne");
    EXPECT_EQ(wide(info.product), u"Brücke ✓");
    // The clef is U+1D11E, outside the 16-bit range, so it must arrive as a surrogate pair: less
    // 0x10000 it is 0xD11E, whose upper bits 0x34 give 0xD834 and whose lower ten bits 0x11E give
    // 0xDD1E. The literal is split because a hex escape takes as many hex digits as follow, and
    // would swallow the 42.
    EXPECT_EQ(wide(info.serial_number), u"\xD834\xDD1E"
                                        u"42");
    // The texts stay valid after the simulator moves on.
    const VORTAN_WCHAR *product = info.product;
    // The reset and the second device information call are both made before the old pointer is
    // read again. A text owned by the replaced simulator would dangle by then, and one kept in a
    // reused buffer would show the new product name.
    ASSERT_EQ(vortan_sim::reset(""), "");
    QELVORTAN_GetNumPorts(0x1209, 0x0001);
    BridgeDeviceInfo other{};
    ASSERT_EQ(QELVORTAN_GetDeviceInfo(0, &other), VORTAN_OK);
    EXPECT_EQ(wide(product), u"Brücke ✓");
}

TEST_F(Bridge, DeviceInfoFailuresLeaveTheRecordAlone) {
    struct Case {
        const char *scenario;
        std::uint32_t product; // 0: no count made
        std::uint32_t index;
        std::int32_t result;
    };
    // The failures differ in cause but share one code: information switched off by the scenario,
    // an index past the single default bridge, no count at all, and counts that found nothing. The
    // third row also needs reset to forget the count made by the row before it.
    const Case cases[] = {
        {"device_info = no\n", 1, 0, VORTAN_ERR_IO},
        {"", 1, 1, VORTAN_ERR_IO},
        {"", 0, 0, VORTAN_ERR_IO},
        {"", 2, 0, VORTAN_ERR_IO}, // no Tolmer attached
        {"dravex = 0\n", 1, 0, VORTAN_ERR_IO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " index " + std::to_string(c.index));
        ASSERT_EQ(vortan_sim::reset(c.scenario), "");
        if (c.product != 0) {
            QELVORTAN_GetNumPorts(0x1209, c.product);
        }
        BridgeDeviceInfo info{};
        // Marker values put in before the call, so that a record filled in part before the failure
        // was noticed would show up.
        info.vendor_id = 0xBEEF;
        info.path = "untouched";
        EXPECT_EQ(QELVORTAN_GetDeviceInfo(c.index, &info), c.result);
        EXPECT_EQ(info.vendor_id, 0xBEEF);
        EXPECT_STREQ(info.path, "untouched");
    }
    ASSERT_EQ(vortan_sim::reset(""), "");
    QELVORTAN_GetNumPorts(0x1209, 0x0001);
    // The count and the index are both good here, so the null record is the one thing wrong, and
    // it has its own code, VORTAN_ERR_INVALID, rather than the I/O error of the table.
    EXPECT_EQ(QELVORTAN_GetDeviceInfo(0, nullptr), VORTAN_ERR_INVALID);
}

TEST_F(Bridge, IndexesReferToTheLastCount) {
    ASSERT_EQ(vortan_sim::reset("dravex = 1\ntolmer = 0\n"), "");
    EXPECT_EQ(QELVORTAN_Open(0), nullptr) << "no count made yet";
    EXPECT_EQ(QELVORTAN_GetNumPorts(0x1209, 0x0001), 1);
    // A count that finds nothing still replaces the earlier one. If it were ignored, index 0 would
    // still mean the Dravex counted just before, and the open below would succeed.
    EXPECT_EQ(QELVORTAN_GetNumPorts(0x1209, 0x0002), 0);
    EXPECT_EQ(QELVORTAN_Open(0), nullptr) << "index 0 of zero Tolmer bridges";
    EXPECT_EQ(QELVORTAN_GetNumPorts(0x1234, 0x0001), 0);
    EXPECT_EQ(QELVORTAN_Open(0), nullptr) << "the count of an unknown id";
    // Counting the Dravex again makes index 0 usable once more. Index 1 is tried first because it
    // is one past the end of a list of one, and that refusal must not spoil the valid open after
    // it.
    EXPECT_EQ(QELVORTAN_GetNumPorts(0x1209, 0x0001), 1);
    EXPECT_EQ(QELVORTAN_Open(1), nullptr);
    EXPECT_NE(QELVORTAN_Open(0), nullptr);
}

// Each bridge is open once at a time; two bridges are open at once, each
// with handles and a GPIO port of its own.
TEST_F(Bridge, OpensEachBridgeOnceAtATime) {
    ASSERT_EQ(vortan_sim::reset("dravex = 2\n"), "");
    QELVORTAN_GetNumPorts(0x1209, 0x0001);
    VORTAN_HANDLE first = QELVORTAN_Open(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(QELVORTAN_Open(0), nullptr);
    VORTAN_HANDLE other = QELVORTAN_Open(1);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);
    // The IRQ line driven low on bridge 0 is bridge 0's alone.
    EXPECT_EQ(GPIO_SetPortOutDir(first, 0, 6), VORTAN_OK);
    EXPECT_EQ(GPIO_ClearPin(first, 0, 6), VORTAN_OK);
    std::uint32_t levels0 = 0;
    std::uint32_t levels1 = 0;
    EXPECT_EQ(GPIO_ReadPort(first, 0, &levels0), VORTAN_OK);
    EXPECT_EQ(GPIO_ReadPort(other, 0, &levels1), VORTAN_OK);
    EXPECT_EQ(levels0 & (1U << 6), 0U);
    EXPECT_NE(levels1 & (1U << 6), 0U);
    ASSERT_EQ(QELVORTAN_Close(first), VORTAN_OK);
    EXPECT_EQ(QELVORTAN_GetVersion(first), std::string()) << "a closed handle is dead";
    EXPECT_NE(QELVORTAN_GetVersion(other), std::string()) << "the other bridge stays open";
    VORTAN_HANDLE again = QELVORTAN_Open(0);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, first) << "a closed handle came back to life";
    EXPECT_EQ(QELVORTAN_Close(again), VORTAN_OK);
    EXPECT_EQ(QELVORTAN_Close(other), VORTAN_OK);
}

TEST_F(Bridge, RefusesToOpenWhenTheScenarioSaysSo) {
    ASSERT_EQ(vortan_sim::reset("open = no\n"), "");
    // The scenario blocks the open and not the count, so a program sees a bridge listed that it
    // cannot open.
    EXPECT_EQ(QELVORTAN_GetNumPorts(0x1209, 0x0001), 1);
    EXPECT_EQ(QELVORTAN_Open(0), nullptr);
}

// A failure of a call that takes no handle (an open, a device information)
// is told by QELVORTAN_Error(NULL), until the next such failure.
TEST_F(Bridge, ANullHandleGetsTheTextOfTheLastFailureWithoutAHandle) {
    struct Case {
        const char *scenario;
        bool count;
        std::uint32_t index;
        bool open_first; // bridge 0 is open when `index` is opened
        bool info;       // GetDeviceInfo instead of Open
        std::u16string text;
    };
    const Case cases[] = {
        {"", false, 0, false, false, u"no device list: count the devices first"},
        {"open = no\n", true, 0, false, false, u"the device could not be opened"},
        {"dravex = 2\n", true, 2, false, false, u"no device of index 2"},
        {"dravex = 2\n", true, 0, true, false, u"device busy"},
        {"open = no\nerror_text = cable pulled\n", true, 0, false, false, u"cable pulled"},
        {"device_info = no\n", true, 0, false, true, u"no device information"},
        {"", true, 3, false, true, u"no device of index 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " index " + std::to_string(c.index));
        ASSERT_EQ(vortan_sim::reset(c.scenario), "");
        EXPECT_EQ(wide(QELVORTAN_Error(nullptr)), u"no error");
        if (c.count) {
            QELVORTAN_GetNumPorts(0x1209, 0x0001);
        }
        VORTAN_HANDLE first = c.open_first ? QELVORTAN_Open(0) : nullptr;
        if (c.info) {
            BridgeDeviceInfo info{};
            EXPECT_EQ(QELVORTAN_GetDeviceInfo(c.index, &info), VORTAN_ERR_IO);
        } else {
            EXPECT_EQ(QELVORTAN_Open(c.index), nullptr);
        }
        EXPECT_EQ(wide(QELVORTAN_Error(nullptr)), c.text);
        if (first != nullptr) {
            // A failure on the open device is the device's alone.
            EXPECT_EQ(GPIO_ReadPort(first, 1, nullptr), VORTAN_ERR_INVALID);
            EXPECT_EQ(wide(QELVORTAN_Error(first)), u"invalid argument");
            EXPECT_EQ(wide(QELVORTAN_Error(nullptr)), c.text);
            EXPECT_EQ(QELVORTAN_Close(first), VORTAN_OK);
        }
    }
    // A handle never handed out is still just an invalid one.
    int junk = 0;
    EXPECT_EQ(wide(QELVORTAN_Error(reinterpret_cast<VORTAN_HANDLE>(&junk))), u"invalid handle");
}

TEST_F(Bridge, ReportsItsVersion) {
    start();
    EXPECT_STREQ(QELVORTAN_GetVersion(dev_), "1.0.0-sim");
    EXPECT_STREQ(QELVORTAN_GetVersion(i2c_), "") << "a port handle is no device handle";
    ASSERT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);
    start("version = 2.7.1 beta\n");
    EXPECT_STREQ(QELVORTAN_GetVersion(dev_), "2.7.1 beta");
}

TEST_F(Bridge, PortsOpenOnPortZeroWithAConfigOnly) {
    start();
    const I2cPortConfig i2c_config{400000, 0x3};
    const SpiPortConfig spi_config{8000000, 0};
    // Opening a port that is already open is no error and makes no second handle; the caller gets
    // the value start() obtained.
    EXPECT_EQ(I2C_Open(dev_, &i2c_config, 0), i2c_) << "the same handle again";
    EXPECT_EQ(SPI_Open(dev_, &spi_config, 0), spi_);
    EXPECT_EQ(I2C_Open(dev_, &i2c_config, 1), nullptr);
    EXPECT_EQ(SPI_Open(dev_, &spi_config, 1), nullptr);
    EXPECT_EQ(I2C_Open(dev_, nullptr, 0), nullptr);
    EXPECT_EQ(SPI_Open(dev_, nullptr, 0), nullptr);
    // The text is asked of the device because a failed port open leaves no port handle to ask.
    EXPECT_EQ(error_text(dev_), u"invalid argument");
    // The refused opens must not have disturbed the ports opened earlier, so their handles still
    // work.
    EXPECT_EQ(I2C_Reset(i2c_), VORTAN_OK);
    EXPECT_EQ(SPI_Reset(spi_), VORTAN_OK);
}

TEST_F(Bridge, ResetsClearNothingInTheHub) {
    start();
    // This write leaves an answer waiting in the hub. The resets come between it and the read on
    // purpose: were they to reach the hub, the interrupt line would be released and the four bytes
    // lost.
    EXPECT_EQ(send(simtest::Bus::i2c, {0xA0}), 1);
    EXPECT_EQ(I2C_Reset(i2c_), VORTAN_OK);
    EXPECT_EQ(SPI_Reset(spi_), VORTAN_OK);
    EXPECT_TRUE(irq_low());
    EXPECT_EQ(read(simtest::Bus::i2c, 4), (Bytes{0x53, 0x48, 0x55, 0x42}));
}

TEST_F(Bridge, RejectsMalformedTransfers) {
    start();
    std::array<std::uint8_t, 8> buffer{};
    struct I2cCase {
        const char *what;
        std::uint16_t tx, rx;
        bool tx_buf, rx_buf;
    };
    // Each row breaks one rule and keeps the rest valid. The first has both buffers but zero
    // lengths; in the others a direction with a non-zero length lacks its buffer. In the last row
    // the write half is fine, yet the transfer is refused as a whole.
    const I2cCase i2c_cases[] = {
        {"nothing to move", 0, 0, true, true},
        {"no write buffer", 1, 0, false, true},
        {"no read buffer", 0, 4, true, false},
        {"no read buffer after a write", 1, 4, true, false},
    };
    for (const I2cCase &c : i2c_cases) {
        I2cXferParam x{c.tx,
                       c.rx,
                       0,
                       0x18,
                       c.tx_buf ? buffer.data() : nullptr,
                       c.rx_buf ? buffer.data() : nullptr};
        EXPECT_EQ(I2C_FastXfer(i2c_, &x), VORTAN_ERR_INVALID) << c.what;
    }
    EXPECT_EQ(I2C_FastXfer(i2c_, nullptr), VORTAN_ERR_INVALID);

    struct SpiCase {
        const char *what;
        std::uint16_t length;
        bool tx_buf, rx_buf;
    };
    // SPI has a single length because it moves bytes both ways at once, so both buffers are
    // required whenever the length is not zero.
    const SpiCase spi_cases[] = {
        {"length 0", 0, true, true},
        {"no write buffer", 4, false, true},
        {"no read buffer", 4, true, false},
    };
    for (const SpiCase &c : spi_cases) {
        SpiXferParam x{c.length, 0, 0x14, c.tx_buf ? buffer.data() : nullptr,
                       c.rx_buf ? buffer.data() : nullptr};
        EXPECT_EQ(SPI_Transfer(spi_, &x), VORTAN_ERR_INVALID) << c.what;
    }
    EXPECT_EQ(SPI_Transfer(spi_, nullptr), VORTAN_ERR_INVALID);
    EXPECT_EQ(error_text(spi_), u"invalid argument");
    // Null buffers are fine where nothing moves through them.
    const std::uint8_t whoami = 0xA0;
    // The read length is 0, so the null read buffer is accepted. The result is the number of bytes
    // moved, here the 1 written.
    I2cXferParam write_only{1, 0, 0, 0x18, &whoami, nullptr};
    EXPECT_EQ(I2C_FastXfer(i2c_, &write_only), 1);
}

// Every operation given each kind of bad handle: the exact failure, and no
// crash from following a pointer it should not.
TEST_F(Bridge, EveryCallRejectsBadHandles) {
    start();
    const VORTAN_HANDLE closed_dev = dev_;
    const VORTAN_HANDLE closed_i2c = i2c_;
    const VORTAN_HANDLE closed_spi = spi_;
    ASSERT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);
    start();
    int not_a_handle = 0;
    struct BadHandle {
        const char *name;
        VORTAN_HANDLE handle;
    };
    const BadHandle handles[] = {
        {"null", nullptr},
        {"stray pointer", reinterpret_cast<VORTAN_HANDLE>(&not_a_handle)},
        {"wild pointer", reinterpret_cast<VORTAN_HANDLE>(std::uintptr_t{0x10})},
        {"closed device", closed_dev},
        {"closed I2C port", closed_i2c},
        {"closed SPI port", closed_spi},
        {"open device", dev_},
        {"open I2C port", i2c_},
        {"open SPI port", spi_},
    };

    std::array<std::uint8_t, 4> rx{0xEE, 0xEE, 0xEE, 0xEE};
    const std::uint8_t whoami = 0xA0;
    const I2cPortConfig i2c_config{100000, 0};
    const SpiPortConfig spi_config{1000000, 0};
    // Each call with the handle it wants; the result as a code (null handles
    // and texts mapped to VORTAN_ERR_HANDLE).
    struct Call {
        const char *name;
        VORTAN_HANDLE accepts; // null: any handle of the open device
        std::function<std::int32_t(VORTAN_HANDLE)> run;
    };
    const auto handle_result = [](VORTAN_HANDLE h) { return h == nullptr ? VORTAN_ERR_HANDLE : 0; };
    const Call calls[] = {
        {"QELVORTAN_GetVersion", dev_,
         [](VORTAN_HANDLE h) { return *QELVORTAN_GetVersion(h) == '\0' ? VORTAN_ERR_HANDLE : 0; }},
        {"QELVORTAN_Error", nullptr,
         [](VORTAN_HANDLE h) {
             return wide(QELVORTAN_Error(h)) == u"invalid handle" ? VORTAN_ERR_HANDLE : 0;
         }},
        {"I2C_Open", dev_,
         [&](VORTAN_HANDLE h) { return handle_result(I2C_Open(h, &i2c_config, 0)); }},
        {"SPI_Open", dev_,
         [&](VORTAN_HANDLE h) { return handle_result(SPI_Open(h, &spi_config, 0)); }},
        {"I2C_FastXfer", i2c_,
         [&](VORTAN_HANDLE h) {
             I2cXferParam x{1, 4, 0, 0x18, &whoami, rx.data()};
             return I2C_FastXfer(h, &x);
         }},
        {"SPI_Transfer", spi_,
         [&](VORTAN_HANDLE h) {
             SpiXferParam x{1, 0, 0x14, &whoami, rx.data()};
             return SPI_Transfer(h, &x);
         }},
        {"I2C_Reset", i2c_, [](VORTAN_HANDLE h) { return I2C_Reset(h); }},
        {"SPI_Reset", spi_, [](VORTAN_HANDLE h) { return SPI_Reset(h); }},
        {"GPIO_ConfigIOPin", dev_, [](VORTAN_HANDLE h) { return GPIO_ConfigIOPin(h, 0, 6, 0x10); }},
        {"GPIO_SetPortOutDir", dev_, [](VORTAN_HANDLE h) { return GPIO_SetPortOutDir(h, 0, 6); }},
        {"GPIO_SetPortInDir", dev_, [](VORTAN_HANDLE h) { return GPIO_SetPortInDir(h, 0, 6); }},
        {"GPIO_SetPin", dev_, [](VORTAN_HANDLE h) { return GPIO_SetPin(h, 0, 6); }},
        {"GPIO_ClearPin", dev_, [](VORTAN_HANDLE h) { return GPIO_ClearPin(h, 0, 6); }},
        {"GPIO_ReadPort", dev_,
         [](VORTAN_HANDLE h) {
             std::uint32_t value = 0x5A5A;
             const std::int32_t r = GPIO_ReadPort(h, 0, &value);
             return r != VORTAN_OK && value != 0x5A5A ? 1 : r; // 1: wrote on failure
         }},
        {"QELVORTAN_Close", dev_, [](VORTAN_HANDLE h) { return QELVORTAN_Close(h); }},
    };
    for (const Call &call : calls) {
        for (const BadHandle &h : handles) {
            const bool good = call.accepts == nullptr
                                  ? h.handle == dev_ || h.handle == i2c_ || h.handle == spi_
                                  : h.handle == call.accepts;
            // A null handle asks QELVORTAN_Error for the last failure
            // without a handle (tested on its own above).
            if (good || (call.accepts == nullptr && h.handle == nullptr)) {
                continue;
            }
            EXPECT_EQ(call.run(h.handle), VORTAN_ERR_HANDLE) << call.name << "(" << h.name << ")";
        }
    }
    EXPECT_EQ(rx, (std::array<std::uint8_t, 4>{0xEE, 0xEE, 0xEE, 0xEE}))
        << "a rejected transfer wrote the read buffer";
    // None of that touched the open device, but its text tells of the
    // rejections.
    EXPECT_EQ(error_text(dev_), u"invalid handle");
    EXPECT_EQ(exchange(simtest::Bus::i2c, {0xA0}, 4), (Bytes{0x53, 0x48, 0x55, 0x42}));
    EXPECT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);
    EXPECT_EQ(QELVORTAN_Close(dev_), VORTAN_ERR_HANDLE);
}

TEST_F(Bridge, HandlesOfAReplacedSimulatorAreDead) {
    start();
    // The simulator is replaced while its device is still open, with no close before it. The old
    // handles must then be refused, and the new simulator must not inherit the open state, or the
    // last open below would be turned away as busy.
    ASSERT_EQ(vortan_sim::reset(""), "");
    EXPECT_EQ(QELVORTAN_GetNumPorts(0x1209, 0x0001), 1);
    EXPECT_EQ(I2C_Reset(i2c_), VORTAN_ERR_HANDLE);
    EXPECT_EQ(QELVORTAN_Close(dev_), VORTAN_ERR_HANDLE);
    EXPECT_NE(QELVORTAN_Open(0), nullptr) << "the old device still counted as open";
}

// ---- Error texts --------------------------------------------------------------

TEST_F(Bridge, ErrorTextsNameTheLastFailureByItsCode) {
    struct Case {
        std::int32_t code;
        std::u16string text;
    };
    // Zero is in the table because a transfer that moves nothing counts as a failure with its own
    // text. A code without a text, such as -5, falls back to its decimal number. The last row is
    // the smallest 32-bit value, which has no positive counterpart, so printing it by flipping the
    // sign would overflow; it is written as a subtraction because 2147483648 does not fit a 32-bit
    // int.
    const Case cases[] = {
        {-1, u"USB HID request failed"},
        {-6, u"no acknowledge from the slave"},
        {-9, u"invalid handle"},
        {-16, u"device busy"},
        {-22, u"invalid argument"},
        {-32, u"bus error"},
        {-110, u"bus timeout"},
        {0, u"no data transferred"},
        {-5, u"error -5"},
        {-2147483647 - 1, u"error -2147483648"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // The code from the row becomes the result of the first transfer: "fail = 1 -6" makes the
        // send below return -6.
        start("fail = 1 " + std::to_string(c.code) + "\n");
        // Planning a failure in the scenario is not yet a failure; the text changes when the
        // transfer returns its code.
        EXPECT_EQ(error_text(dev_), u"no error");
        EXPECT_EQ(send(simtest::Bus::i2c, {0xA0}), c.code);
        // One text per device, whichever of its handles asks.
        EXPECT_EQ(error_text(dev_), c.text);
        EXPECT_EQ(error_text(i2c_), c.text);
        EXPECT_EQ(error_text(spi_), c.text);
        ASSERT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);
    }
}

TEST_F(Bridge, APositiveInjectedResultIsNoFailure) {
    start("fail = 1 7\n");
    // The injected 7 comes back unchanged although one byte was sent. Being positive, it leaves
    // the error text alone.
    EXPECT_EQ(send(simtest::Bus::i2c, {0xA0}), 7);
    EXPECT_EQ(error_text(dev_), u"no error");
    EXPECT_FALSE(irq_low()) << "the injected transfer reached the hub";
}

TEST_F(Bridge, TheScenarioErrorTextReplacesEveryDefault) {
    start("error_text = Der Adapter ist weg\n");
    // The replacement text is for failures, so a device without one still answers "no error". The
    // answer to a stray handle at the end keeps its fixed wording as well.
    EXPECT_EQ(error_text(dev_), u"no error");
    EXPECT_EQ(GPIO_SetPin(dev_, 3, 0), VORTAN_ERR_INVALID);
    EXPECT_EQ(error_text(dev_), u"Der Adapter ist weg");
    int junk = 0;
    EXPECT_EQ(error_text(reinterpret_cast<VORTAN_HANDLE>(&junk)), u"invalid handle");
}

TEST_F(Bridge, ACallRejectedForItsHandleSetsTheOpenDevicesText) {
    // A transfer on a port that was never opened, as a program does whose
    // port open failed: asking the device afterwards must not say "no error".
    ASSERT_EQ(vortan_sim::reset("", dir()), "");
    ASSERT_EQ(QELVORTAN_GetNumPorts(0x1209, 0x0001), 1);
    // The device is opened by hand instead of through start(), so that no port is open on it.
    dev_ = QELVORTAN_Open(0);
    ASSERT_NE(dev_, nullptr);
    const std::uint8_t whoami = 0xA0;
    std::array<std::uint8_t, 4> rx{};
    I2cXferParam x{1, 4, 0, 0x18, &whoami, rx.data()};
    // A null handle names no device, yet the rejection is recorded on the one that is open, where
    // the program will look for it.
    EXPECT_EQ(I2C_FastXfer(nullptr, &x), VORTAN_ERR_HANDLE);
    EXPECT_EQ(error_text(dev_), u"invalid handle");
    // Asking for the text with a bad handle is no failure of the device.
    ASSERT_EQ(GPIO_SetPin(dev_, 1, 0), VORTAN_ERR_INVALID);
    int junk = 0;
    EXPECT_EQ(error_text(reinterpret_cast<VORTAN_HANDLE>(&junk)), u"invalid handle");
    EXPECT_EQ(error_text(dev_), u"invalid argument");
    ASSERT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);

    // The scenario's own text replaces this one as every other.
    start("error_text = kaputt\n");
    // Two things are wrong here, a port handle where a device is wanted and a null result pointer.
    // The handle error wins, so the handle is judged first.
    EXPECT_EQ(GPIO_ReadPort(i2c_, 0, nullptr), VORTAN_ERR_HANDLE);
    EXPECT_EQ(error_text(dev_), u"kaputt");
}

TEST_F(Bridge, OpeningClearsTheErrorText) {
    start();
    // Leaves "invalid argument" behind on purpose; the device opened after the close must not
    // start out with it.
    EXPECT_EQ(GPIO_SetPin(dev_, 1, 0), VORTAN_ERR_INVALID);
    ASSERT_EQ(QELVORTAN_Close(dev_), VORTAN_OK);
    start();
    EXPECT_EQ(error_text(dev_), u"no error");
}

} // namespace
