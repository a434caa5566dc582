// The bridges the command line can use: listing what is attached, choosing
// one by --device, opening it with the chosen bus, and closing it again.
#pragma once

#include "app/cli/options.h"
#include "bridge/vortan.h"

#include <cstdint>
#include <string>
#include <vector>

namespace shfw::cli {

// One attached bridge. The indexes run over the Dravex bridges first, then
// the Tolmer ones, so index 0 is the bridge the menu opens.
struct BridgeEntry {
    std::uint32_t index = 0;       // the command line's index, as `list` shows it
    const char *model = "";        // "Dravex" or "Tolmer"
    std::uint16_t product_id = 0;  // its USB product id
    std::uint32_t model_index = 0; // the library's index among bridges of its model
    bool has_info = false;         // whether the library gave its device information
    std::string serial;            // UTF-8; empty without information
    std::string manufacturer;
    std::string product;
};

std::vector<BridgeEntry> list_bridges();

// The library's 16-bit text as UTF-8 (a lone surrogate becomes U+FFFD); an
// empty text for null.
std::string utf8_of(const VORTAN_WCHAR *text);

// The outcome of choosing and opening a bridge: on success the bridge and
// its version, with the device and the bus port open (bridge/bus.h's
// handles); otherwise the exit status (3) and the message saying what was
// tried and what to check.
struct OpenedBridge {
    bool ok = false;
    int exit_code = 0;
    std::string message;
    BridgeEntry entry;
    std::string version;
};

// How the bus port is opened.
struct BusSettings {
    bool spi = false;
    std::uint32_t i2c_clock_hz = 0;
    std::uint32_t spi_clock_hz = 0;
};

// The entry --device names among those attached, or a message listing what
// is attached when it names none (the first bridge when none is given).
struct Selection {
    const BridgeEntry *entry = nullptr;
    std::string message;
};
Selection select_bridge(const std::vector<BridgeEntry> &bridges, const DeviceChoice &choice);

// Lists the bridges, chooses one, opens it and opens the bus port on it:
// the one place where the program takes hold of a bridge.
OpenedBridge open_bridge(const DeviceChoice &choice, const BusSettings &bus);

// Closes the bridge open_bridge opened (nothing when none is open).
void close_bridge();

// What a name of the bus reads as in messages: "I2C" or "SPI".
const char *bus_label(bool spi);

} // namespace shfw::cli
