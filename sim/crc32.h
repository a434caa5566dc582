// CRC-32 as the hub's loader computes it over its data frames.
#ifndef SHFW_SIM_CRC32_H
#define SHFW_SIM_CRC32_H

#include <cstdint>
#include <span>

namespace vortan_sim {

// The IEEE 802.3 CRC-32 (reflected polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, final complement), the one zlib computes.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

} // namespace vortan_sim

#endif
