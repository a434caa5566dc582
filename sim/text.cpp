/*
 * Turns UTF-8 or ASCII into 16-bit units closed by a 0, strips blanks from a view without copying,
 * and writes numbers as hex. Malformed UTF-8 anywhere discards the whole result, so no partly
 * converted text gets out.
 */
#include "sim/text.h"

#include <algorithm>
#include <iterator>

namespace vortan_sim {

std::string_view trim(std::string_view s) {
    const std::size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // A non-blank character exists here, so find_last_not_of can't return npos; for " ab " first
    // is 1, the last is 2 and the length 2.
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::optional<WideText> utf8_to_wide(std::string_view utf8) {
    WideText out;
    out.reserve(utf8.size() + 1);
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<std::uint8_t>(utf8[i]);
        std::uint32_t cp = 0;
        std::size_t extra = 0;
        std::uint32_t min = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0U) == 0xC0U) {
            cp = lead & 0x1FU;
            extra = 1;
            min = 0x80;
        } else if ((lead & 0xF0U) == 0xE0U) {
            cp = lead & 0x0FU;
            extra = 2;
            min = 0x800;
        } else if ((lead & 0xF8U) == 0xF0U) {
            cp = lead & 0x07U;
            extra = 3;
            min = 0x10000;
        } else {
            return std::nullopt;
        }
        // i is below the size, so the subtraction can't wrap, and the loop below stays inside the
        // view.
        if (utf8.size() - i - 1 < extra) {
            return std::nullopt;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<std::uint8_t>(utf8[i + k]);
            if ((next & 0xC0U) != 0x80U) {
                return std::nullopt;
            }
            cp = (cp << 6) | (next & 0x3FU);
        }
        // min catches a value spelled with too many bytes: E0 80 AF decodes to 0x2F, below the
        // 0x800 of a three-byte form.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0) {
            return std::nullopt;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here, giving the pair D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<std::uint16_t>(0xD800U + (cp >> 10)));
            out.push_back(static_cast<std::uint16_t>(0xDC00U + (cp & 0x3FFU)));
        } else {
            out.push_back(static_cast<std::uint16_t>(cp));
        }
        i += extra + 1;
    }
    out.push_back(0);
    return out;
}

WideText ascii_to_wide(std::string_view ascii) {
    WideText out;
    out.reserve(ascii.size() + 1);
    std::transform(ascii.begin(), ascii.end(), std::back_inserter(out),
                   [](char c) { return std::uint16_t{static_cast<std::uint8_t>(c)}; });
    out.push_back(0);
    return out;
}

namespace {

std::string hex_digits(std::uint64_t value, std::size_t min_digits) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string reversed;
    do {
        reversed.push_back(digits[value & 0xFU]);
        value >>= 4;
    } while (value != 0);
    // Zeros go at the end because the digits are still reversed: 0x1f with four digits goes from
    // f1 to f100, then 0x001f.
    while (reversed.size() < min_digits) {
        reversed.push_back('0');
    }
    return "0x" + std::string(reversed.rbegin(), reversed.rend());
}

} // namespace

std::string hex(std::uint64_t value) {
    return hex_digits(value, 1);
}

std::string hex4(std::uint64_t value) {
    return hex_digits(value, 4);
}

} // namespace vortan_sim
