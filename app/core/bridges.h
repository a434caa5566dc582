// The attached bridges and the choice among them: the one list every front
// end of the command line uses, and the one place where --device is read
// against it (an index, a serial number, a list of them, or `all`), each
// mistake with one message. A worker of a parallel run gets no choice to
// make: it is pinned to the bridge its parent chose.
#pragma once

#include "app/core/exit.h"
#include "bridge/vortan.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shfw::core {

// One attached bridge. The indexes run over the Dravex bridges first, then
// the Tolmer ones, so index 0 is the bridge the menu opens.
struct BridgeEntry {
    std::uint32_t index = 0;       // as `list` shows it
    const char *model = "";        // "Dravex" or "Tolmer"
    std::uint16_t product_id = 0;  // its USB product id
    std::uint32_t model_index = 0; // the library's index among bridges of its model
    bool has_info = false;         // whether the library gave its device information
    std::string serial;            // UTF-8; empty without information
    std::string manufacturer;
    std::string product;
    std::vector<std::uint16_t> serial_units; // the serial as the library gave it, for the lock
    std::string path; // the operating system's path of the device; empty when not given
    // Its place among the attached bridges with the same serial (or, without
    // information, among those without): 0 for the first. The lock tells
    // bridges sharing a serial apart by it when they give no path.
    std::uint32_t ordinal = 0;
};

std::vector<BridgeEntry> list_bridges();

// The library's 16-bit text as UTF-8 (a lone surrogate becomes U+FFFD); an
// empty text for null.
std::string utf8_of(const VORTAN_WCHAR *text);

// "#1 Dravex SIM00002", or "#1 Dravex (no device information)".
std::string describe(const BridgeEntry &bridge);

// Which bridges a command runs on, or why none.
struct Choice {
    Exit exit = Exit::ok;
    std::string message; // what was wrong, when exit is not ok
    std::vector<BridgeEntry> bridges;
};

// What --device names among the attached bridges: nothing given, the first;
// `all`, every one; otherwise a comma-separated list of items, each a serial
// number (compared exactly, as `list` shows it) or else a decimal index. A
// bridge named twice is chosen once. An item matching no bridge, or a serial
// that several attached bridges carry (name them by index), is exit 3; an
// empty item is exit 2.
Choice choose_bridges(const std::vector<BridgeEntry> &attached,
                      const std::optional<std::string> &device);

// Whether --device can name more than one bridge (a list or `all`).
bool names_several(std::string_view device);

// The bridge a worker was given: its index as its parent listed it and the
// serial it saw there (none: the bridge gave no device information).
struct Pinned {
    std::uint32_t index = 0;
    std::optional<std::string> serial;
    bool operator==(const Pinned &) const = default;
};

Pinned pin(const BridgeEntry &bridge);

// The pinned bridge among those attached now, checked to be the one the
// parent saw (same index, same serial); exit 3 otherwise.
Choice find_pinned(const std::vector<BridgeEntry> &attached, const Pinned &pinned);

// The message for no bridge attached at all.
std::string no_bridge_message();

} // namespace shfw::core
