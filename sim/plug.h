// The plug file: a control file, named by the scenario key `plug`, that says
// which bridges are attached and which units sit on them, so that a test can
// plug and unplug bridges and swap units while the program runs. The
// simulator and the fake kernel read it again at each count of the bridges,
// each open and each transfer (and each IRQ sample).
//
// One line a bridge: `INDEX` (bridge INDEX attached, no unit on it) or
// `INDEX FLASHFILE` (attached, with a unit whose flash is kept in FLASHFILE,
// created erased when it does not exist; relative to the plug file's
// folder). A bridge not listed is unplugged. Blank lines are ignored, `#`
// starts a comment. A missing file lists no bridge; replace the file by a
// rename to change it in one step.
#ifndef SHFW_SIM_PLUG_H
#define SHFW_SIM_PLUG_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vortan_sim {

// A unit on a bridge: its flash file, and where the plug file named it
// ("plug.txt:3"), for the faults of that file.
struct Unit {
    std::filesystem::path flash;
    std::string where;
    bool operator==(const Unit &other) const { return flash == other.flash; }
};

// The attached bridges by index, in index order, each with its unit if any.
using Plugged = std::map<std::uint32_t, std::optional<Unit>>;

// Reads plug text into `out`; indexes must be below `bridges` (the
// scenario's). Relative paths are taken against base_dir. Returns "" or the
// fault as "label:line: what".
std::string parse_plug(std::string_view text, const std::filesystem::path &base_dir,
                       std::string_view label, std::uint32_t bridges, Plugged &out);

// Reads the plug file (a missing one lists no bridge).
std::string read_plug_file(const std::filesystem::path &file, std::uint32_t bridges, Plugged &out);

} // namespace vortan_sim

#endif
