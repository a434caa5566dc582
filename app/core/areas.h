// The parts of the hub's flash a command names: an application area
// (app1, app2), the whole application area (all), or a range of blocks given
// by addresses; and how an area is erased, with whole sectors where it
// covers them and pages at its edges, never a byte outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shfw::core {

// Hub bytes begin..end (end exclusive), on block boundaries.
struct Area {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;

    std::uint16_t first_block() const;
    std::uint16_t blocks() const;
    bool operator==(const Area &) const = default;
};

// app1 (blocks 16 to 71), app2 (44 to 99), all (16 to 127, the whole
// application area); nullopt for any other name.
std::optional<Area> named_area(std::string_view name);

// An area by name, or a range of hub addresses, BEGIN:END (END exclusive) or
// BEGIN+LENGTH, decimal or 0x hex, on block boundaries (512 bytes) inside the
// application area 0x2000..0xFFFF. Otherwise the reason, in `error`.
std::optional<Area> parse_area(std::string_view text, std::string &error);

// "application 1 (blocks 16 to 71, 0x2000 to 0x8fff)", "blocks 20 to 23
// (0x2800 to 0x2fff)".
std::string describe_area(const Area &area);

// One erase command: a page (64 bytes) or a sector (4096 bytes).
struct EraseStep {
    bool sector = false;
    std::uint16_t number = 0;
    bool operator==(const EraseStep &) const = default;
};

// The erases that clear exactly the area: whole sectors where the area
// covers them, pages where it covers only part of a sector.
std::vector<EraseStep> erase_steps(const Area &area);

} // namespace shfw::core
