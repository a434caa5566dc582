// Small text helpers of the simulator: UTF-8 to UTF-16, trimming a line of
// a control file, and the number forms of the trace.
#ifndef SHFW_SIM_TEXT_H
#define SHFW_SIM_TEXT_H

#include <algorithm>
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

// White space as the control files (scenario, plug file) take it.
inline constexpr std::string_view blanks = " \t\r\n\f\v";

// `s` without the white space at either end.
std::string_view trim(std::string_view s);

// Calls `line(number, text)` for each line of `text` (numbered from 1,
// without its newline) until one returns a fault; that fault, or "".
template <class Line>
std::string each_line(std::string_view text, Line line) {
    int number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string fault = line(++number, text.substr(start, end - start));
        if (!fault.empty()) {
            return fault;
        }
        start = end + 1;
    }
    return {};
}

// The same for text known to be plain ASCII.
WideText ascii_to_wide(std::string_view ascii);

// "0x" and lower-case hex digits without leading zeros ("0x0" for zero).
std::string hex(std::uint64_t value);

// "0x" and at least four lower-case hex digits, for USB ids.
std::string hex4(std::uint64_t value);

} // namespace vortan_sim

#endif
