// The wiring file: which kernel devices lead to each hub. Plain text, one
// `key = value` a line in sections `[hub NAME]`; see docs/linux-bridge.md.
#ifndef SHFW_LINUXBRIDGE_WIRING_H
#define SHFW_LINUXBRIDGE_WIRING_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortan_linux {

// Where the wiring file is looked for without SHFW_WIRING.
inline constexpr const char *default_wiring_path = "/etc/shfw/wiring.conf";
inline constexpr std::uint16_t default_i2c_address = 0x18;
// The largest wiring file read, in bytes: far more than any bench needs, and
// a bound on what a wrong SHFW_WIRING makes the bridge read.
inline constexpr std::size_t max_wiring_size = std::size_t{64} * 1024;

// A device node named in the file, with the line that named it.
struct DeviceNode {
    std::string path;
    int line = 0;
};

// One line of a GPIO chip: the chip's device node and the line's offset.
struct GpioLine {
    std::string chip;
    std::uint32_t offset = 0;
    int line = 0;
};

struct HubWiring {
    std::string name; // the bridge's serial number
    int line = 0;     // the line of its [hub NAME]
    std::optional<DeviceNode> i2c;
    std::uint16_t i2c_address = default_i2c_address;
    std::optional<DeviceNode> spi;
    std::optional<GpioLine> irq;
    std::optional<GpioLine> cs; // none: the SPI controller's own chip select
};

struct Wiring {
    std::vector<HubWiring> hubs;
};

// Reads wiring text into `out`. Returns "" on success, otherwise the fault as
// "label:line: what" (out is then unspecified). A text without a hub is a
// fault unless `allow_no_hub` (a wiring that lists the adapters plugged in,
// made anew as they come and go, has none when the last is unplugged).
std::string parse_wiring(std::string_view text, std::string_view label, Wiring &out,
                         bool allow_no_hub = false);

// Reads the wiring file at `path`; the fault names the file as given. Only a
// regular file of at most max_wiring_size bytes is read: a folder, a device,
// a named pipe or a socket is refused without blocking and without reading.
std::string load_wiring_file(const std::string &path, Wiring &out, bool allow_no_hub = false);

// The wiring file's path: SHFW_WIRING when set and not empty, else the default.
std::string wiring_path();

} // namespace vortan_linux

#endif
