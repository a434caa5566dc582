#include "protocol/crc32.h"

#include <array>

namespace shfw {

namespace {

constexpr std::uint32_t polynomial = 0xEDB88320u;

// Sixteen tables for slicing by 16: table[0] is the standard byte table;
// table[k][i] is the CRC of byte i followed by k zero bytes.
using Tables = std::array<std::array<std::uint32_t, 256>, 16>;

constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1u) != 0 ? (c >> 1) ^ polynomial : c >> 1;
        }
        t[0][i] = c;
    }
    for (std::size_t k = 1; k < t.size(); ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
        }
    }
    return t;
}

constexpr Tables tables = make_tables();
static_assert(tables[0][1] == 0x77073096u && tables[0][255] == 0x2D02EF8Du);

constexpr std::uint32_t load_le32(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

constexpr std::uint32_t fold_bytes(std::uint32_t crc, const std::uint8_t *data,
                                   std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        crc = (crc >> 8) ^ tables[0][(crc ^ data[i]) & 0xFFu];
    }
    return crc;
}

// Folds 16 bytes at a time: the running value is XORed into the first word
// and each of the 16 bytes is looked up in the table for its distance from
// the end of the group.
std::uint32_t fold_slices(std::uint32_t crc, const std::uint8_t *data, std::size_t length) {
    while (length >= 16) {
        const std::uint32_t w0 = load_le32(data) ^ crc;
        const std::uint32_t w1 = load_le32(data + 4);
        const std::uint32_t w2 = load_le32(data + 8);
        const std::uint32_t w3 = load_le32(data + 12);
        crc = tables[15][w0 & 0xFFu] ^ tables[14][(w0 >> 8) & 0xFFu] ^
              tables[13][(w0 >> 16) & 0xFFu] ^ tables[12][w0 >> 24] ^ tables[11][w1 & 0xFFu] ^
              tables[10][(w1 >> 8) & 0xFFu] ^ tables[9][(w1 >> 16) & 0xFFu] ^ tables[8][w1 >> 24] ^
              tables[7][w2 & 0xFFu] ^ tables[6][(w2 >> 8) & 0xFFu] ^ tables[5][(w2 >> 16) & 0xFFu] ^
              tables[4][w2 >> 24] ^ tables[3][w3 & 0xFFu] ^ tables[2][(w3 >> 8) & 0xFFu] ^
              tables[1][(w3 >> 16) & 0xFFu] ^ tables[0][w3 >> 24];
        data += 16;
        length -= 16;
    }
    return fold_bytes(crc, data, length);
}

} // namespace

std::uint32_t crc32_calc(const std::uint8_t *data, std::size_t length) {
    return ~fold_slices(0xFFFFFFFFu, data, length);
}

} // namespace shfw
