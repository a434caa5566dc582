// Bytes written out as the text image formats, for a read-back that goes to
// a .hex or .srec file: Intel HEX as objcopy writes it (data records of 32
// bytes, an extended linear address record where the upper 16 bits change,
// the end-of-file record) and Motorola S-record as srec_cat writes it (an S0
// header, data records of 32 bytes in the narrowest of S1, S2, S3 that holds
// every address, the count record and the matching termination record).
// Both read back through parse_image to the same bytes at the same
// addresses.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace shfw {

// `bytes` at addresses address.. as Intel HEX, "\n" line ends. The last
// address must fit 32 bits.
std::string intel_hex_text(std::span<const std::uint8_t> bytes, std::uint64_t address);

// `bytes` at addresses address.. as Motorola S-record, "\n" line ends; the
// S0 record carries `header`. The last address must fit 32 bits.
std::string srecord_text(std::span<const std::uint8_t> bytes, std::uint64_t address,
                         const std::string &header);

} // namespace shfw
