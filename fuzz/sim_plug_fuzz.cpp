// Fuzzes the simulator's plug-file parser with arbitrary text: it must never
// crash, and it either accepts the text (every bridge one of the scenario's,
// every unit's file and line named) or names a line of it.
#include "fuzz/line_fault.h"
#include "sim/plug.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    vortan_sim::Plugged plugged;
    const std::string fault = vortan_sim::parse_plug(text, "/fuzz", "fuzz", 8, plugged);
    if (!fault.empty()) {
        if (!line_fault::names_a_line_of(fault, "fuzz", text)) {
            std::abort();
        }
        return 0;
    }
    for (const auto &[index, unit] : plugged) {
        if (index >= 8) {
            std::abort();
        }
        if (unit && (unit->flash.is_relative() || unit->flash.empty() ||
                     !line_fault::names_a_line_of(unit->where + ": unit", "fuzz", text))) {
            std::abort();
        }
    }
    return 0;
}
