// Text helpers of the station core and the front ends above it:
// printf-style formatting into a string, and bytes as hex digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// MinGW's C++ headers select the C99-conforming printf family (%zu and all),
// which the compiler checks as gnu_printf rather than the C runtime's own.
#if defined(__MINGW32__)
#  define SHFW_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__) || defined(__clang__)
#  define SHFW_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define SHFW_FORMAT(fmt, args)
#endif

namespace shfw::core {

// The text printf would print.
std::string format(const char *pattern, ...) SHFW_FORMAT(1, 2);

// Bytes as lower-case hex digits, no separators.
std::string hex_of(const std::uint8_t *bytes, std::size_t n);

// "0x" and eight hex digits; "0x" and at least four (a hub address).
std::string hex32(std::uint32_t value);
std::string hex_address(std::uint32_t address);

// A number as the command line takes it: decimal, or hexadecimal after 0x;
// nullopt when the text is not one or exceeds max.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max);

// The decimal number of the `n` digits at `at` of `text` (n at most 9), or
// nullopt when they run past its end or one is not a digit.
std::optional<int> decimal_at(std::string_view text, std::size_t at, std::size_t n);

// The length of the UTF-8 sequence at `at` and its code point in `code`,
// or 0 when there is none (a stray byte, an overlong form, a surrogate,
// beyond U+10FFFF, cut short by the end).
std::size_t utf8_at(std::string_view text, std::size_t at, std::uint32_t &code);
// Appends the code point (up to U+10FFFF) in UTF-8.
void append_utf8(std::string &out, std::uint32_t code);

// The text as a terminal may show it: every control character (C0, DEL,
// C1), every mark that turns the direction of text (U+061C, U+200E/F,
// U+202A to U+202E, U+2066 to U+2069) and every byte that is not part of
// valid UTF-8 becomes '?'.
std::string shown(std::string_view text);

// The text (already shown()) marked as a success or a failure in colour.
std::string coloured(const std::string &text, bool success);

// Whether NO_COLOR asks for no colour (set, and not empty).
bool no_colour_asked();

// "1 block", "2 blocks".
std::string plural(std::size_t n, const char *one, const char *many);

} // namespace shfw::core
