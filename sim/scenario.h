// The scenario: what is attached to the simulated bridge and how it behaves,
// read from `key = value` lines (see sim/README.md for every key).
#ifndef SHFW_SIM_SCENARIO_H
#define SHFW_SIM_SCENARIO_H

#include "sim/faults.h"
#include "sim/text.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace vortan_sim {

enum class HubBus { i2c, spi, both };

// How the timing model charges a USB request of the bridge.
enum class RequestModel {
    hid, // as the full-speed HID reports it needs, one interval each way
    flat // request_us, whatever it carries
};

// A path given in the scenario, with the line it came from, so that a fault
// met later (a flash file of the wrong size, say) can name that line.
struct ScenarioPath {
    std::filesystem::path path;
    int line = 0;
};

// How long the hub's flash takes for the loader's writes and erases, in
// microseconds, as the scenario keys give them. The defaults are those of
// Cortex-M class parts with 64-byte pages (docs/simulator.md gives the source
// of each figure).
struct FlashTimes {
    std::uint32_t block_program_us = 20'000; // a 512-byte block: eight 64-byte page writes
    std::uint32_t page_erase_us = 6'000;     // a 64-byte page
    std::uint32_t sector_erase_us = 87'500;  // a 4096-byte sector
};

// The times the hub takes, in nanoseconds: each write and erase of the
// loader. A page write programs an eighth of a block and takes an eighth of
// a block's time.
struct HubTimes {
    std::uint64_t block_program_ns = 0;
    std::uint64_t page_program_ns = 0;
    std::uint64_t page_erase_ns = 0;
    std::uint64_t sector_erase_ns = 0;
    bool any() const {
        return block_program_ns != 0 || page_program_ns != 0 || page_erase_ns != 0 ||
               sector_erase_ns != 0;
    }
    bool operator==(const HubTimes &) const = default;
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
    // The faults of the keys for every bridge, and bridge index -> those
    // aimed at it alone.
    HubFaults faults;
    std::map<std::uint32_t, HubFaults> aimed;

    std::optional<ScenarioPath> trace;
    bool bus_timing = false;
    RequestModel request_model = RequestModel::hid;
    // A report's size and the bridge's own bytes in each, so that a report
    // carries hid_report_bytes - hid_report_header bytes of data.
    std::uint32_t hid_report_bytes = 64;
    std::uint32_t hid_report_header = 4;
    std::uint32_t hid_interval_us = 1000;
    std::uint32_t request_us = 0;
    // The flash's times, which the hub takes with bus_timing; program_us,
    // when given, is every write's and erase's time instead, with or without
    // bus_timing (see hub_times).
    FlashTimes flash_times;
    std::optional<std::uint32_t> program_us;
    // The transactions a 1 ms frame of the USB hub's transaction translator
    // carries for all the bridges behind it (none: no limit), and the file
    // through which simulators of other processes share it.
    std::optional<std::uint32_t> shared_tt;
    std::optional<ScenarioPath> shared_tt_file;
    std::optional<ScenarioPath> stats;
    // The control file that says which bridges are attached and which units
    // sit on them (sim/plug.h); none: every bridge, each with its hub.
    std::optional<ScenarioPath> plug;

    // The faults of the bridge of `index`: the plain ones with those aimed at
    // it on top (HubFaults::with).
    HubFaults faults_for(std::uint32_t index) const;

    // The times the hub's writes and erases take: program_us for each when
    // given, else flash_times with bus_timing, else none at all.
    HubTimes hub_times() const;

    // The serial number of the bridge of `index`: `serial` with `%d`
    // replaced by the index, or SIM00001, SIM00002, ... by default.
    WideText serial_for(std::uint32_t index) const;
};

// Who carries a scenario key out: the hub's side of the wire (HubSide, which
// the fake kernel puts behind the Linux bridge too, so the key acts the same
// through both), or the simulated USB bridge alone (its device list, texts,
// trace, timing model and stats).
enum class KeySide { hub, bridge };

// What a key's setter works on: the value as written, the scenario, and the
// faults a fault key goes to (the plain ones, or those of the bridge its
// `@INDEX` names).
struct KeyInput {
    std::string_view value;
    int line;
    const std::filesystem::path &base_dir;
    Scenario &scenario;
    HubFaults &faults;
};

// One scenario key: its name, the form its value takes (what a fault says
// was expected), whether it can be aimed at one bridge as `KEY@INDEX`, who
// carries it out, and its setter, which takes the value or returns false for
// a bad one. Adding a key is a row of scenario_keys() and its effect.
struct ScenarioKey {
    std::string_view name;
    std::string_view form;
    bool aimable;
    KeySide side;
    // How tests/fakekernel/same_hub_test.cpp runs a hub key through both
    // bridges: the scenario lines (the key's own among them) and shfw's
    // arguments. Empty for a key that test's set-up itself gives (`flash`,
    // `plug`).
    std::string_view parity_lines;
    std::string_view parity_args;
    bool (*set)(const KeyInput &in);
};

// Every key the scenario file takes, in the order sim/README.md lists them.
std::span<const ScenarioKey> scenario_keys();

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
