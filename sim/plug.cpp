/*
 * Turns the text of a plug file into the map of attached bridges. read_plug_file fetches the text
 * and hands it to parse_plug with the file's own folder as base, and parse_plug refuses a line
 * whose index is malformed, out of range or repeated. A fault comes back as text; only after an
 * empty result does the map show the whole file.
 */
#include "sim/plug.h"

#include "sim/scenario.h"
#include "sim/text.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace vortan_sim {

namespace {

// Decimal digits only, as the bridge indexes of the scenario keys.
std::optional<std::uint32_t> parse_index(std::string_view s) {
    // Ten digits at most always fit 64 bits, so from_chars cannot overflow before the range check
    // below.
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    std::from_chars(s.data(), s.data() + s.size(), n);
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

} // namespace

std::string parse_plug(std::string_view text, const std::filesystem::path &base_dir,
                       std::string_view label, std::uint32_t bridges, Plugged &out) {
    out.clear();
    return each_line(text, [&](int number, std::string_view line) -> std::string {
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) {
            return {};
        }
        const std::string where = std::string(label) + ":" + std::to_string(number);
        // Only the first gap divides the line, so a file name may hold blanks: `2 my unit.bin` is
        // bridge 2 with `my unit.bin`. Without a gap the name is empty and the bridge has no unit.
        const std::size_t gap = std::min(line.find_first_of(blanks), line.size());
        const std::string_view first = line.substr(0, gap);
        const std::string_view file = trim(line.substr(gap));
        const auto index = parse_index(first);
        if (!index) {
            return where + ": bad bridge index '" + std::string(first) +
                   "' (expected INDEX or INDEX FLASHFILE)";
        }
        if (*index >= bridges) {
            return where + ": bridge " + std::to_string(*index) + " is not one of the scenario's " +
                   std::to_string(bridges);
        }
        if (out.count(*index) != 0) {
            return where + ": bridge " + std::to_string(*index) + " is listed twice";
        }
        std::optional<Unit> unit;
        if (!file.empty()) {
            if (file.find('\0') != std::string_view::npos) {
                return where + ": bad flash file name";
            }
            std::filesystem::path p(std::u8string(file.begin(), file.end()));
            if (p.is_relative() && !base_dir.empty()) {
                p = base_dir / p;
            }
            // Normalized because Unit compares by path: `a/../b.bin` and `b.bin` must count as the
            // same unit.
            unit = Unit{p.lexically_normal(), where};
        }
        out.emplace(*index, std::move(unit));
        return {};
    });
}

std::string read_plug_file(const std::filesystem::path &file, std::uint32_t bridges, Plugged &out) {
    std::error_code ec;
    // Tested first, since read_text_file reports a missing file as a fault.
    if (std::filesystem::status(file, ec).type() == std::filesystem::file_type::not_found) {
        out.clear();
        return {};
    }
    std::string text;
    if (std::string fault = read_text_file(file, "plug", text); !fault.empty()) {
        return fault;
    }
    const std::u8string utf8 = file.u8string();
    return parse_plug(text, file.parent_path(), std::string(utf8.begin(), utf8.end()), bridges,
                      out);
}

} // namespace vortan_sim
