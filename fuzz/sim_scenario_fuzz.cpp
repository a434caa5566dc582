// Fuzzes the simulator's scenario parser with arbitrary text: it must never
// crash, and it either accepts the text or names a line of it.
#include "fuzz/line_fault.h"
#include "sim/scenario.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    vortan_sim::Scenario scenario;
    const std::string fault = vortan_sim::parse_scenario(text, "/fuzz", "fuzz", scenario);
    if (fault.empty()) {
        // What was accepted stays within the ranges the simulator relies on.
        if (scenario.dravex < 0 || scenario.tolmer < 0) {
            std::abort();
        }
        const auto blocks_in_range = [](const vortan_sim::HubFaults &f) {
            for (const auto &[block, code] : f.refuse) {
                if (block >= 128 || code == 0) {
                    return false;
                }
            }
            for (const auto *set : {&f.corrupt, &f.miswrite}) {
                for (std::uint16_t block : *set) {
                    if (block >= 128) {
                        return false;
                    }
                }
            }
            return true;
        };
        // Every bridge's faults, plain and aimed, stay in range.
        if (!blocks_in_range(scenario.faults) || !blocks_in_range(scenario.faults_for(0))) {
            std::abort();
        }
        for (const auto &[index, aimed] : scenario.aimed) {
            if (index > 0x7FFFFFFFU || !blocks_in_range(scenario.faults_for(index))) {
                std::abort();
            }
        }
        if (scenario.serial_for(3).empty() || scenario.serial_for(3).back() != 0) {
            std::abort();
        }
        if (scenario.manufacturer.empty() || scenario.manufacturer.back() != 0) {
            std::abort(); // the wide texts must stay terminated
        }
        return 0;
    }
    // "fuzz:<line>: what", the line within the text.
    if (!line_fault::names_a_line_of(fault, "fuzz", text)) {
        std::abort();
    }
    return 0;
}
