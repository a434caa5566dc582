// CRC-32 of IEEE 802.3 and zlib (reflected polynomial 0xEDB88320, initial
// value and final complement 0xFFFFFFFF), as every data frame carries it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace shfw {

// CRC-32 of length bytes at data (length may be 0).
std::uint32_t crc32_calc(const std::uint8_t *data, std::size_t length);

} // namespace shfw
