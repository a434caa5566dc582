// The scenario: what is attached to the simulated bridge and how it behaves,
// read from `key = value` lines (see sim/README.md for every key).
#ifndef SHFW_SIM_SCENARIO_H
#define SHFW_SIM_SCENARIO_H

#include "sim/text.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vortan_sim {

enum class HubBus { i2c, spi, both };

// How the timing model charges a USB request of the bridge.
enum class RequestModel {
    hid, // as the full-speed HID reports it needs, one interval each way
    flat // request_us, whatever it carries
};

enum class IrqMode {
    normal, // asserted after each command, released at the next transfer
    never,  // never asserted, and the loader prepares no replies
    low     // held asserted all the time
};

// A path given in the scenario, with the line it came from, so that a fault
// met later (a flash file of the wrong size, say) can name that line.
struct ScenarioPath {
    std::filesystem::path path;
    int line = 0;
};

// Faults aimed at one bridge by a key with its index (`fail@1 = 3 -32`); see
// Scenario::faults_for for how they combine with the keys for every bridge.
struct BridgeFaults {
    std::optional<IrqMode> irq;
    std::optional<std::uint64_t> irq_never_after;
    std::map<std::uint64_t, std::int32_t> fail;    // transfer number -> result
    std::set<std::uint64_t> corrupt_at;            // transfer numbers
    std::map<std::uint16_t, std::uint32_t> refuse; // block -> write result
    std::set<std::uint16_t> corrupt;               // blocks
    std::set<std::uint16_t> miswrite;              // blocks
};

struct Scenario {
    std::string label = "scenario"; // names the scenario in fault messages

    std::int32_t dravex = 1;
    std::int32_t tolmer = 0;
    bool device_info = true;
    WideText manufacturer = ascii_to_wide("Qelvortan");
    std::optional<WideText> product; // default chosen by the model counted
    std::optional<WideText> serial;  // default chosen by the bridge's index
    bool open = true;
    std::string version = "1.0.0-sim";
    std::optional<WideText> error_text;

    HubBus hub_bus = HubBus::both;
    std::optional<ScenarioPath> flash;
    std::array<std::uint8_t, 4> whoami{0x53, 0x48, 0x55, 0x42};
    std::array<std::uint8_t, 6> loader_version{0x01, 0x00, 0x02, 0x00, 0x00, 0x00};
    IrqMode irq = IrqMode::normal;
    std::optional<std::uint64_t> irq_never_after;

    std::map<std::uint64_t, std::int32_t> fail;    // transfer number -> result
    std::set<std::uint64_t> corrupt_at;            // transfer numbers
    std::map<std::uint16_t, std::uint32_t> refuse; // block -> write result
    std::set<std::uint16_t> corrupt;               // blocks
    // Blocks whose writes are acknowledged as accepted but stored with their
    // first byte inverted.
    std::set<std::uint16_t> miswrite;
    // Bridge index -> the faults aimed at it alone.
    std::map<std::uint32_t, BridgeFaults> aimed;

    std::optional<ScenarioPath> trace;
    bool bus_timing = false;
    RequestModel request_model = RequestModel::hid;
    // A report's size and the bridge's own bytes in each, so that a report
    // carries hid_report_bytes - hid_report_header bytes of data.
    std::uint32_t hid_report_bytes = 64;
    std::uint32_t hid_report_header = 4;
    std::uint32_t hid_interval_us = 1000;
    std::uint32_t request_us = 0;
    std::uint32_t program_us = 0;
    std::optional<ScenarioPath> stats;
    // The control file that says which bridges are attached and which units
    // sit on them (sim/plug.h); none: every bridge, each with its hub.
    std::optional<ScenarioPath> plug;

    // The faults of the bridge of `index`: those of the keys for every bridge
    // with those aimed at it on top (an aimed `fail` or `refuse` replaces the
    // plain one of the same transfer or block, an aimed `irq` or
    // `irq_never_after` the plain key). irq is always set in the result.
    BridgeFaults faults_for(std::uint32_t index) const;

    // The serial number of the bridge of `index`: `serial` with `%d`
    // replaced by the index, or SIM00001, SIM00002, ... by default.
    WideText serial_for(std::uint32_t index) const;
};

// `%d` in a path replaced by a bridge's index (0-based, as QELVORTAN_Open
// takes it); the path as it is without one.
std::filesystem::path with_index(const std::filesystem::path &path, std::uint32_t index);
// The same for a 16-bit text (terminated, as WideText always is).
WideText with_index(const WideText &text, std::uint32_t index);
// Whether a path holds `%d`, so that it names one file per bridge.
bool names_each_bridge(const std::filesystem::path &path);

// Reads scenario text into `out` (which starts from the defaults). Relative
// paths are taken against base_dir. Returns "" on success, otherwise the fault
// as "label:line: what" (out is then unspecified).
std::string parse_scenario(std::string_view text, const std::filesystem::path &base_dir,
                           std::string_view label, Scenario &out);

// Reads a small control file (a scenario, a plug file) into `text`: a
// regular file of at most 1 MiB. Returns "" or the fault, naming the file as
// given and what it is ("x.txt: cannot read the scenario file (not a
// regular file)").
std::string read_text_file(const std::filesystem::path &file, std::string_view what,
                           std::string &text);

// Reads the scenario file `file` (relative paths in it against its folder).
// The fault names the file as given.
std::string load_scenario_file(const std::filesystem::path &file, Scenario &out);

} // namespace vortan_sim

#endif
