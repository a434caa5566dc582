// Fuzzes the Linux bridge's wiring parser with arbitrary text: it must never
// crash, and it either accepts the text with every hub complete or names a
// line of it.
#include "fuzz/line_fault.h"
#include "linuxbridge/wiring.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    vortan_linux::Wiring wiring;
    const std::string fault = vortan_linux::parse_wiring(text, "fuzz", wiring);
    if (fault.empty()) {
        if (wiring.hubs.empty()) {
            std::abort();
        }
        for (const auto &hub : wiring.hubs) {
            const bool complete = (hub.i2c || hub.spi) && (!hub.spi || hub.irq) &&
                                  (!hub.cs || hub.spi) && !hub.name.empty() &&
                                  hub.i2c_address >= 0x03 && hub.i2c_address <= 0x77;
            if (!complete) {
                std::abort();
            }
            for (const auto *node :
                 {hub.i2c ? &hub.i2c->path : nullptr, hub.spi ? &hub.spi->path : nullptr,
                  hub.irq ? &hub.irq->chip : nullptr, hub.cs ? &hub.cs->chip : nullptr}) {
                if (node != nullptr && (node->empty() || (*node)[0] != '/')) {
                    std::abort(); // every device node is an absolute path
                }
            }
        }
        return 0;
    }
    // "fuzz:<line>: what", the line within the text.
    if (!line_fault::names_a_line_of(fault, "fuzz", text)) {
        std::abort();
    }
    return 0;
}
