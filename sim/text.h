// Small text helpers of the simulator: UTF-8 to UTF-16 and the number forms
// of the trace.
#ifndef SHFW_SIM_TEXT_H
#define SHFW_SIM_TEXT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortan_sim {

// A 16-bit text as the bridge library hands it out: UTF-16 units followed by
// a terminating 0 unit.
using WideText = std::vector<std::uint16_t>;

// The UTF-16 form of UTF-8 text, terminated; nullopt when the bytes are not
// well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF
// included) or hold a NUL, which the terminated form could not carry.
std::optional<WideText> utf8_to_wide(std::string_view utf8);

// The same for text known to be plain ASCII.
WideText ascii_to_wide(std::string_view ascii);

// "0x" and lower-case hex digits without leading zeros ("0x0" for zero).
std::string hex(std::uint64_t value);

// "0x" and at least four lower-case hex digits, for USB ids.
std::string hex4(std::uint64_t value);

} // namespace vortan_sim

#endif
