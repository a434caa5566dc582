/*
 * Lists the attached USB bridges, picks one for --device and opens it with one bus port.
 * open_bridge runs the whole path: it builds a fresh list, gets a pointer into it from
 * select_bridge, takes the lock named after the serial, then opens the device and the port into
 * handles shared with the bus code. A failure on the way returns exit code 3 with a message, after
 * giving back what had been taken. The open flag and the lock are file-wide, so the process holds
 * one bridge at a time until close_bridge.
 */
#include "app/cli/bridges.h"

#include "app/lock.h"
#include "bridge/bus.h"
#include "bridge/settings.h"

#include <algorithm>
#include <array>

namespace shfw::cli {

namespace {

struct Model {
    const char *name;
    std::uint16_t product_id;
};
// The row order gives the command line's numbering: with two Dravex and one Tolmer attached, the
// Tolmer is index 2 but model_index 0.
constexpr Model models[] = {{"Dravex", dravex_product_id}, {"Tolmer", tolmer_product_id}};

// The lead byte takes the top bits and each later byte six more: U+00E9 becomes 0xC3 0xA9.
// Surrogates must be replaced before the call, as utf8_of does.
void append_utf8(std::string &out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string describe(const BridgeEntry &bridge) {
    std::string text = "#" + std::to_string(bridge.index) + " " + bridge.model;
    text += bridge.has_info ? " " + bridge.serial : std::string(" (no device information)");
    return text;
}

std::string attached_list(const std::vector<BridgeEntry> &bridges) {
    std::string text;
    for (const BridgeEntry &bridge : bridges) {
        text += (text.empty() ? "" : ", ") + describe(bridge);
    }
    return text;
}

} // namespace

const char *bus_label(bool spi) {
    return spi ? "SPI" : "I2C";
}

std::string utf8_of(const VORTAN_WCHAR *text) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    for (const VORTAN_WCHAR *at = text; *at != 0; ++at) {
        std::uint32_t code = *at;
        // Reading at[1] stays inside the text: *at is not the terminator, so at worst at[1] is,
        // and zero fails the range test.
        if (code >= 0xD800 && code < 0xDC00 && at[1] >= 0xDC00 && at[1] < 0xE000) {
            // For example 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (at[1] - 0xDC00u);
            // Steps over the low half, which the next pass would otherwise turn into U+FFFD.
            ++at;
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
        }
        append_utf8(out, code);
    }
    return out;
}

std::vector<BridgeEntry> list_bridges() {
    std::vector<BridgeEntry> bridges;
    for (const Model &model : models) {
        // The library's indexes refer to the model counted last, so a model's bridges are queried
        // before the next model is counted.
        const std::int32_t count = QELVORTAN_GetNumPorts(bridge_vendor_id, model.product_id);
        for (std::int32_t i = 0; i < count; ++i) {
            BridgeEntry entry;
            entry.index = static_cast<std::uint32_t>(bridges.size());
            entry.model = model.name;
            entry.product_id = model.product_id;
            entry.model_index = static_cast<std::uint32_t>(i);
            BridgeDeviceInfo info{};
            // A bridge without information stays in the list: it can still be chosen by number,
            // but not by serial.
            if (QELVORTAN_GetDeviceInfo(entry.model_index, &info) == VORTAN_OK) {
                entry.has_info = true;
                entry.serial = utf8_of(info.serial_number);
                entry.manufacturer = utf8_of(info.manufacturer);
                entry.product = utf8_of(info.product);
            }
            bridges.push_back(std::move(entry));
        }
    }
    return bridges;
}

// The entry returned points into bridges, so the list must outlive the selection. A serial is
// tried before an index, so a serial written in digits wins over the bridge of that number.
Selection select_bridge(const std::vector<BridgeEntry> &bridges, const DeviceChoice &choice) {
    Selection selection;
    if (bridges.empty()) {
        selection.message =
            "no VORTAN bridge found (looked for USB 1209:0001 Dravex and 1209:0002 Tolmer): check "
            "that the bridge is plugged in and powered, the USB cable, and that this user may use "
            "its USB HID device";
        return selection;
    }
    if (!choice.given) {
        selection.entry = &bridges.front();
        return selection;
    }
    const auto by_serial = std::find_if(bridges.begin(), bridges.end(), [&](const BridgeEntry &b) {
        return b.has_info && b.serial == choice.text;
    });
    if (by_serial != bridges.end()) {
        selection.entry = &*by_serial;
        return selection;
    }
    if (choice.is_number && choice.index < bridges.size()) {
        selection.entry = &bridges[choice.index];
        return selection;
    }
    selection.message = "--device " + choice.text +
                        " matches no attached bridge; attached: " + attached_list(bridges) +
                        " (`shfw list` shows them)";
    return selection;
}

namespace {

bool bridge_open = false;
BridgeLock command_lock; // held from before the bridge is opened until it is closed

} // namespace

OpenedBridge open_bridge(const DeviceChoice &choice, const BusSettings &bus) {
    OpenedBridge opened;
    opened.exit_code = 3;
    const std::vector<BridgeEntry> bridges = list_bridges();
    const Selection selection = select_bridge(bridges, choice);
    if (selection.entry == nullptr) {
        opened.message = selection.message;
        return opened;
    }
    // Copied, because the selection points into a list that ends with this function.
    opened.entry = *selection.entry;

    // The library's indexes refer to the bridges of the model counted last.
    QELVORTAN_GetNumPorts(bridge_vendor_id, opened.entry.product_id);
    if (opened.entry.has_info) {
        // One shfw at a time on a bridge: the lock is named after its serial.
        BridgeDeviceInfo info{};
        (void)QELVORTAN_GetDeviceInfo(opened.entry.model_index, &info);
        std::int64_t holder = 0;
        std::array<char, lock_path_size> path{};
        std::array<char, lock_path_size> why{};
        const LockStatus lock = bridge_lock_take(info.serial_number, &command_lock, &holder,
                                                 path.data(), why.data(), why.size());
        if (lock == LockStatus::held) {
            opened.message = "bridge " + describe(opened.entry) + " is in use by another shfw (" +
                             (holder > 0 ? "process " + std::to_string(holder)
                                         : std::string("its process could not be told")) +
                             ", lock " + path.data() +
                             "): wait until it is done; two programs on one bridge would mix "
                             "their frames";
            return opened;
        }
        if (lock == LockStatus::unavailable) {
            opened.message = "bridge " + describe(opened.entry) +
                             " cannot be locked for this "
                             "shfw: " +
                             why.data() + " (set XDG_RUNTIME_DIR to a folder of your own)";
            return opened;
        }
    }
    device = QELVORTAN_Open(opened.entry.model_index);
    if (device == nullptr) {
        // bridge_open is still false here, so the lock is all there is to give back.
        bridge_lock_release(&command_lock);
        opened.message = "bridge " + describe(opened.entry) +
                         " cannot be opened: another program may be using it, or this user may "
                         "not use its USB HID device (check the access rights); unplug it and "
                         "plug it in again if it stays so";
        return opened;
    }
    // Set once the device is open, so that close_bridge knows there is one to close.
    bridge_open = true;
    const char *version = QELVORTAN_GetVersion(device);
    opened.version = version != nullptr ? version : "";

    bus_is_spi = bus.spi;
    if (bus.spi) {
        // The clock comes from the caller, the other options from the shared parameters.
        const SpiPortConfig config{bus.spi_clock_hz, cfgSpiParam.options};
        spi_port = SPI_Open(device, &config, bus_port_number);
    } else {
        const I2cPortConfig config{bus.i2c_clock_hz, cfgI2cParam.options};
        i2c_port = I2C_Open(device, &config, bus_port_number);
    }
    if ((bus.spi ? spi_port : i2c_port) == nullptr) {
        // Built before close_bridge, because the library's error text is asked for through the
        // open device.
        opened.message = std::string("bridge ") + describe(opened.entry) + " cannot open its " +
                         bus_label(bus.spi) + " port at " +
                         std::to_string(bus.spi ? bus.spi_clock_hz : bus.i2c_clock_hz) +
                         " Hz: " + utf8_of(QELVORTAN_Error(device)) +
                         " (check the clock, and that this bridge has that bus)";
        close_bridge();
        return opened;
    }
    opened.ok = true;
    opened.exit_code = 0;
    return opened;
}

// The flag keeps the device from being closed twice. The device is closed before the lock is
// released, so that another shfw taking the lock does not meet a bridge still open here.
void close_bridge() {
    if (bridge_open) {
        QELVORTAN_Close(device);
        bridge_open = false;
    }
    bridge_lock_release(&command_lock);
    device = nullptr;
    i2c_port = nullptr;
    spi_port = nullptr;
}

} // namespace shfw::cli
