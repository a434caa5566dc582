#include "sim/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(SimCrc32, MatchesTheIeeeReferenceValues) {
    struct Case {
        std::string_view text;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000U},
        {"123456789", 0xCBF43926U},
        {"a", 0xE8B7BE43U},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339U},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vortan_sim::crc32(bytes_of(c.text)), c.crc) << "'" << c.text << "'";
    }
}

TEST(SimCrc32, SeesEveryBitOfAFrame) {
    std::vector<std::uint8_t> frame(520, 0xFF);
    const std::uint32_t clean = vortan_sim::crc32(frame);
    frame[300] ^= 0x01;
    EXPECT_NE(vortan_sim::crc32(frame), clean);
}

} // namespace
