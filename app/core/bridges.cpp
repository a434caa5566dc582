#include "app/core/bridges.h"

#include "app/core/text.h"
#include "bridge/calls.h"
#include "bridge/settings.h"

#include <algorithm>

namespace shfw::core {

namespace {

struct Model {
    const char *name;
    std::uint16_t product_id;
};
constexpr Model models[] = {{"Dravex", dravex_product_id}, {"Tolmer", tolmer_product_id}};

std::string attached_list(const std::vector<BridgeEntry> &bridges) {
    std::string text;
    for (const BridgeEntry &bridge : bridges) {
        text += (text.empty() ? "" : ", ") + describe(bridge);
    }
    return text;
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string index_list(const std::vector<const BridgeEntry *> &bridges) {
    std::string text;
    for (std::size_t i = 0; i < bridges.size(); ++i) {
        text += i == 0 ? "#" : (i + 1 == bridges.size() ? " and #" : ", #");
        text += std::to_string(bridges[i]->index);
    }
    return text;
}

// The bridge one item of --device names; on failure the choice's exit and
// message are set.
const BridgeEntry *find_item(std::string_view item, const std::string &device,
                             const std::vector<BridgeEntry> &attached, Choice &choice) {
    std::vector<const BridgeEntry *> by_serial;
    for (const BridgeEntry &bridge : attached) {
        if (bridge.has_info && bridge.serial == item) {
            by_serial.push_back(&bridge);
        }
    }
    if (by_serial.size() == 1) {
        return by_serial.front();
    }
    if (by_serial.size() > 1) {
        choice.exit = Exit::bridge;
        choice.message = "--device " + device + ": " + std::to_string(by_serial.size()) +
                         " attached bridges carry the serial number " + std::string(item) + " (" +
                         index_list(by_serial) +
                         "): name the one you mean by its index (--device " +
                         std::to_string(by_serial.front()->index) + ")";
        return nullptr;
    }
    if (all_digits(item) && item.size() < 10) {
        const auto index = static_cast<std::uint32_t>(std::stoul(std::string(item)));
        if (index < attached.size()) {
            return &attached[index];
        }
    }
    choice.exit = Exit::bridge;
    choice.message = "--device " + device + ": no attached bridge has the index or serial number " +
                     std::string(item) + "; attached: " + attached_list(attached) +
                     " (`shfw list` shows them)";
    return nullptr;
}

} // namespace

std::string utf8_of(const VORTAN_WCHAR *text) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    for (const VORTAN_WCHAR *at = text; *at != 0; ++at) {
        std::uint32_t unit = *at;
        if (unit >= 0xD800 && unit < 0xDC00 && at[1] >= 0xDC00 && at[1] < 0xE000) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (at[1] - 0xDC00u);
            ++at;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            unit = 0xFFFD;
        }
        append_utf8(out, unit);
    }
    return out;
}

std::string describe(const BridgeEntry &bridge) {
    std::string text = "#" + std::to_string(bridge.index) + " " + bridge.model;
    text += bridge.has_info ? " " + bridge.serial : std::string(" (no device information)");
    return text;
}

std::string no_bridge_message() {
    return "no VORTAN bridge found (looked for USB 1209:0001 Dravex and 1209:0002 Tolmer): check "
           "that the bridge is plugged in and powered, the USB cable, and that this user may use "
           "its USB HID device";
}

std::vector<BridgeEntry> list_bridges() {
    std::vector<BridgeEntry> bridges;
    for (const Model &model : models) {
        const std::int32_t count = bridge_num_ports(bridge_vendor_id, model.product_id);
        for (std::int32_t i = 0; i < count; ++i) {
            BridgeEntry entry;
            entry.index = static_cast<std::uint32_t>(bridges.size());
            entry.model = model.name;
            entry.product_id = model.product_id;
            entry.model_index = static_cast<std::uint32_t>(i);
            BridgeDeviceInfo info{};
            if (bridge_device_info(entry.model_index, &info) == VORTAN_OK) {
                entry.has_info = true;
                entry.serial = utf8_of(info.serial_number);
                entry.manufacturer = utf8_of(info.manufacturer);
                entry.product = utf8_of(info.product);
                entry.path = info.path != nullptr ? info.path : "";
                for (const VORTAN_WCHAR *at = info.serial_number; at != nullptr && *at != 0; ++at) {
                    entry.serial_units.push_back(*at);
                }
            }
            entry.ordinal = static_cast<std::uint32_t>(
                std::count_if(bridges.begin(), bridges.end(), [&](const BridgeEntry &earlier) {
                    return earlier.has_info == entry.has_info &&
                           earlier.serial_units == entry.serial_units;
                }));
            bridges.push_back(std::move(entry));
        }
    }
    return bridges;
}

bool names_several(std::string_view device) {
    return device == "all" || device.find(',') != std::string_view::npos;
}

Choice choose_bridges(const std::vector<BridgeEntry> &attached,
                      const std::optional<std::string> &device) {
    Choice choice;
    if (attached.empty()) {
        choice.exit = Exit::bridge;
        choice.message = no_bridge_message();
        return choice;
    }
    if (!device) {
        choice.bridges.push_back(attached.front());
        return choice;
    }
    if (*device == "all") {
        choice.bridges = attached;
        return choice;
    }
    const std::string_view text = *device;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view item = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (item.empty()) {
            choice.exit = Exit::usage;
            choice.message = "--device " + *device + ": an empty item in the list";
            choice.bridges.clear();
            return choice;
        }
        const BridgeEntry *bridge = find_item(item, *device, attached, choice);
        if (bridge == nullptr) {
            choice.bridges.clear();
            return choice;
        }
        const bool twice =
            std::any_of(choice.bridges.begin(), choice.bridges.end(),
                        [&](const BridgeEntry &b) { return b.index == bridge->index; });
        if (!twice) {
            choice.bridges.push_back(*bridge);
        }
        if (comma == std::string_view::npos) {
            return choice;
        }
        start = comma + 1;
    }
}

Pinned pin(const BridgeEntry &bridge) {
    Pinned pinned;
    pinned.index = bridge.index;
    if (bridge.has_info) {
        pinned.serial = bridge.serial;
    }
    return pinned;
}

Choice find_pinned(const std::vector<BridgeEntry> &attached, const Pinned &pinned) {
    Choice choice;
    const std::string expected = pinned.serial ? *pinned.serial : "no device information";
    if (pinned.index >= attached.size()) {
        choice.exit = Exit::bridge;
        choice.message = "bridge #" + std::to_string(pinned.index) + " (" + expected +
                         ") is no longer attached: only " + std::to_string(attached.size()) +
                         " bridges are listed now; was a bridge unplugged?";
        return choice;
    }
    const BridgeEntry &bridge = attached[pinned.index];
    if (pin(bridge) != pinned) {
        choice.exit = Exit::bridge;
        choice.message = "bridge #" + std::to_string(pinned.index) +
                         " is not the one the run chose (" + expected + "): it is now " +
                         describe(bridge) + "; was a bridge plugged in or out?";
        return choice;
    }
    choice.bridges.push_back(bridge);
    return choice;
}

} // namespace shfw::core
