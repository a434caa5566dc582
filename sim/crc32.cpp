#include "sim/crc32.h"

#include <array>
#include <numeric>

namespace vortan_sim {

namespace {

// One table entry per byte value: the remainder of that byte shifted through
// the reflected polynomial eight times.
constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        }
        entries[n] = c;
    }
    return entries;
}

constexpr std::array<std::uint32_t, 256> table = make_table();

} // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    const std::uint32_t c = std::accumulate(
        bytes.begin(), bytes.end(), 0xFFFFFFFFU,
        [](std::uint32_t r, std::uint8_t b) { return table[(r ^ b) & 0xFFU] ^ (r >> 8); });
    return ~c;
}

} // namespace vortan_sim
