#include "app/core/session.h"

#include "bridge/bus.h"
#include "bridge/calls.h"
#include "bridge/settings.h"

#include <array>

namespace shfw::core {

namespace {

// What the version text of a bridge that cannot set the I2C clock says.
constexpr const char *adapter_clock_marker = "I2C clock set by the adapter";

std::string lock_holder(std::int64_t holder) {
    return holder > 0 ? "process " + std::to_string(holder)
                      : std::string("its process could not be told");
}

} // namespace

const char *bus_label(bool spi) {
    return spi ? "SPI" : "I2C";
}

Session::~Session() {
    close();
}

Exit Session::fail(const std::string &message) {
    message_ = message;
    close();
    return Exit::bridge;
}

Exit Session::open(const BridgeEntry &bridge, const BusSettings &bus) {
    close();
    // The library's indexes refer to the bridges of the model counted last;
    // the bridge there must still be the one listed.
    (void)bridge_num_ports(bridge_vendor_id, bridge.product_id);
    BridgeDeviceInfo info{};
    const bool has_info = bridge_device_info(bridge.model_index, &info) == VORTAN_OK;
    const std::string device_path = has_info && info.path != nullptr ? info.path : "";
    if (has_info != bridge.has_info || (has_info && utf8_of(info.serial_number) != bridge.serial) ||
        device_path != bridge.path) {
        return fail("bridge " + describe(bridge) +
                    " changed since the bridges were listed: was a bridge plugged in or out? "
                    "Try again");
    }
    // One shfw at a time on a bridge: the lock is named after its serial and
    // placed by its device path (or, without one, its place among the
    // bridges that share the serial).
    std::int64_t holder = 0;
    std::array<char, lock_path_size> path{};
    std::array<char, lock_path_size> why{};
    std::vector<std::uint16_t> serial = bridge.serial_units;
    serial.push_back(0);
    switch (bridge_lock_take(serial.data(), bridge_lock_place(device_path.c_str(), bridge.ordinal),
                             &lock_, &holder, path.data(), why.data(), why.size())) {
    case LockStatus::taken:
        break;
    case LockStatus::held:
        return fail("bridge " + describe(bridge) + " is in use by another shfw (" +
                    lock_holder(holder) + ", lock " + path.data() +
                    "): wait until it is done; two programs on one bridge would mix their frames");
    case LockStatus::unavailable:
        return fail("bridge " + describe(bridge) + " cannot be locked for this shfw: " +
                    why.data() + "; without its lock no shfw can be sure the bridge is its own");
    }
    bus_.device = bridge_open(bridge.model_index);
    if (bus_.device == nullptr) {
        // A library that knows why says so for no handle at all.
        const std::string cause = utf8_of(bridge_error(nullptr));
        return fail("bridge " + describe(bridge) + " cannot be opened: " +
                    (cause.empty() ? "another program may be using it, or this user may not use "
                                     "its USB HID device (check the access rights); unplug it "
                                     "and plug it in again if it stays so"
                                   : cause));
    }
    open_ = true;
    const char *text = bridge_version(bus_.device);
    version_ = text != nullptr ? text : "";
    sets_clock_ = bus.spi || version_.find(adapter_clock_marker) == std::string::npos;

    bus_.spi = bus.spi;
    bus_.cs_prepared = false;
    if (bus.spi) {
        const SpiPortConfig config{bus.spi_clock_hz, cfgSpiParam.options};
        bus_.spi_port = bridge_spi_open(bus_.device, &config, bus_port_number);
    } else {
        const I2cPortConfig config{bus.i2c_clock_hz, cfgI2cParam.options};
        bus_.i2c_port = bridge_i2c_open(bus_.device, &config, bus_port_number);
    }
    if ((bus.spi ? bus_.spi_port : bus_.i2c_port) == nullptr) {
        return fail(std::string("bridge ") + describe(bridge) + " cannot open its " +
                    bus_label(bus.spi) + " port at " + std::to_string(bus.clock_hz()) +
                    " Hz: " + utf8_of(bridge_error(bus_.device)) +
                    " (check the clock, and that this bridge has that bus)");
    }
    return Exit::ok;
}

void Session::close() {
    if (open_) {
        bridge_close(bus_.device);
        open_ = false;
    }
    bridge_lock_release(&lock_);
    bus_.device = nullptr;
    bus_.i2c_port = nullptr;
    bus_.spi_port = nullptr;
    bus_.cs_prepared = false;
}

} // namespace shfw::core
