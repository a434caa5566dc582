#include "app/station/text.h"

#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace shfw::station {

std::string format(const char *pattern, ...) {
    std::va_list args;
    va_start(args, pattern);
    std::va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text;
    if (size > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
        if (std::vsnprintf(buffer.data(), buffer.size(), pattern, again) == size) {
            text.assign(buffer.data(), static_cast<std::size_t>(size));
        }
    }
    va_end(again);
    return text;
}

std::string hex_of(const std::uint8_t *bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

std::string hex32(std::uint32_t value) {
    return format("0x%08" PRIx32, value);
}

std::string hex_address(std::uint32_t address) {
    return format("0x%04" PRIx32, address);
}

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
    int radix = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    }
    std::uint64_t value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, radix);
    if (text.empty() || error != std::errc() || stop != end || value > max) {
        return std::nullopt;
    }
    return value;
}

std::string plural(std::size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace shfw::station
