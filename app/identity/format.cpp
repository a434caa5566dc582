#include "app/identity/format.h"

#include "app/core/text.h"
#include "image/image_parse.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace shfw::identity {

namespace {

constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

bool digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), digit);
}

// A width after a colon: 1 to `most`, in decimal.
std::optional<std::size_t> width_of(std::string_view text, std::size_t most) {
    if (!all_digits(text) || text.size() > 3) {
        return std::nullopt;
    }
    const auto value = core::parse_number(text, most);
    return value && *value > 0 ? std::optional<std::size_t>(*value) : std::nullopt;
}

std::string quoted(std::string_view text) {
    return "'" + core::shown(text) + "'";
}

// TEMPLATE of text:TEMPLATE: printable ASCII with one {n:0W} (W digits of
// the number, zero-padded); `{{` and `}}` stand for a brace.
std::string read_template(std::string_view text, Format &format) {
    std::string *part = &format.before;
    bool placed = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c < 0x20 || c > 0x7E) {
            return "it holds a character other than printable ASCII";
        }
        if ((c == '{' || c == '}') && at + 1 < text.size() && text[at + 1] == c) {
            *part += c;
            ++at;
            continue;
        }
        if (c == '}') {
            return "a '}' that closes nothing (write }} for a brace)";
        }
        if (c != '{') {
            *part += c;
            continue;
        }
        const std::size_t close = text.find('}', at);
        const std::string_view inside =
            text.substr(at + 1, close == std::string_view::npos ? close : close - at - 1);
        if (close == std::string_view::npos || inside.substr(0, 3) != "n:0") {
            return "the number is written {n:0W}, W its digits ({n:06}); {{ is a brace";
        }
        const auto digits = width_of(inside.substr(3), max_digits);
        if (!digits) {
            return "the digits of {n:0W} are 1 to " + std::to_string(max_digits);
        }
        if (placed) {
            return "it holds the number twice";
        }
        placed = true;
        format.digits = *digits;
        part = &format.after;
        at = close;
    }
    if (!placed) {
        return "it holds no number: put {n:0W} where it goes ({n:06})";
    }
    return {};
}

std::string read_kind(std::string_view text, Format &format) {
    static constexpr std::array<std::pair<const char *, FormatKind>, 4> fixed{
        {{"u32le", FormatKind::u32le},
         {"u32be", FormatKind::u32be},
         {"u64le", FormatKind::u64le},
         {"u64be", FormatKind::u64be}}};
    for (const auto &[name, kind] : fixed) {
        if (text == name) {
            format.kind = kind;
            format.size = kind == FormatKind::u32le || kind == FormatKind::u32be ? 4 : 8;
            return {};
        }
    }
    const std::size_t colon = text.find(':');
    const std::string_view head = text.substr(0, colon);
    const std::string_view rest = colon == std::string_view::npos ? "" : text.substr(colon + 1);
    if (head == "ascii" || head == "hex") {
        const bool ascii = head == "ascii";
        const auto width = width_of(rest, ascii ? max_digits : max_field_bytes);
        if (colon == std::string_view::npos || !width) {
            return ascii ? "ascii:WIDTH takes a WIDTH of 1 to " + std::to_string(max_digits)
                         : "hex:BYTES takes 1 to " + std::to_string(max_field_bytes) + " BYTES";
        }
        format.kind = ascii ? FormatKind::ascii : FormatKind::hex;
        format.size = *width;
        format.digits = ascii ? *width : 0;
        return {};
    }
    if (head == "text" && colon != std::string_view::npos) {
        format.kind = FormatKind::text;
        if (std::string error = read_template(rest, format); !error.empty()) {
            return "text:TEMPLATE: " + error;
        }
        format.size = format.before.size() + format.digits + format.after.size();
        if (format.size > max_field_bytes) {
            return "text:TEMPLATE: it fills more than " + std::to_string(max_field_bytes) +
                   " bytes";
        }
        return {};
    }
    return "it is none of u32le, u32be, u64le, u64be, ascii:WIDTH, text:TEMPLATE, hex:BYTES";
}

// `n` in decimal, zero-padded to `digits`.
std::string padded(std::uint64_t n, std::size_t digits) {
    std::string text = std::to_string(n);
    if (text.size() < digits) {
        text.insert(0, digits - text.size(), '0');
    }
    return text;
}

Encoded of_text(std::string text) {
    return Encoded{std::vector<std::uint8_t>(text.begin(), text.end()), text};
}

// Hex pairs, each pair after the first parted from the one before it by
// the same ':' or '-', or by nothing.
std::optional<Encoded> hex_value(const Format &format, std::string_view value, std::string &error) {
    const char separator =
        value.size() > 2 && (value[2] == ':' || value[2] == '-') ? value[2] : '\0';
    Encoded encoded;
    for (std::size_t at = 0; at < value.size();) {
        if (separator != '\0' && at > 0) {
            if (value[at] != separator) {
                break;
            }
            ++at;
        }
        const int high = at < value.size() ? image_detail::hex_digit(value[at]) : -1;
        const int low = at + 1 < value.size() ? image_detail::hex_digit(value[at + 1]) : -1;
        if (high < 0 || low < 0) {
            encoded.bytes.clear();
            break;
        }
        encoded.bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        at += 2;
        if (at == value.size()) {
            encoded.text = core::hex_of(encoded.bytes.data(), encoded.bytes.size());
            if (encoded.bytes.size() == format.size) {
                return encoded;
            }
        }
    }
    error = quoted(value) + " is not " + std::to_string(format.size) + " bytes in hex (" +
            std::to_string(2 * format.size) + " hex digits, in pairs that ':' or '-' may part)";
    return std::nullopt;
}

} // namespace

std::uint64_t Format::largest() const {
    switch (kind) {
    case FormatKind::u32le:
    case FormatKind::u32be:
        return u32_max;
    case FormatKind::u64le:
    case FormatKind::u64be:
        return u64_max;
    case FormatKind::ascii:
    case FormatKind::text: {
        std::uint64_t most = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            if (most > (u64_max - 9) / 10) {
                return u64_max;
            }
            most = most * 10 + 9;
        }
        return most;
    }
    case FormatKind::hex:
        break;
    }
    return 0;
}

std::optional<Format> parse_format(std::string_view text, std::string &error) {
    Format format;
    format.name = std::string(text);
    if (std::string wrong = read_kind(text, format); !wrong.empty()) {
        error = "the format " + quoted(text) + ": " + wrong;
        return std::nullopt;
    }
    return format;
}

std::optional<Encoded> encode_number(const Format &format, std::uint64_t n, std::string &error) {
    if (!format.numeric()) {
        error = "the format " + format.name + " holds bytes, not a number";
        return std::nullopt;
    }
    if (n > format.largest()) {
        error = std::to_string(n) + " does not fit the format " + format.name + " (at most " +
                std::to_string(format.largest()) + ")";
        return std::nullopt;
    }
    switch (format.kind) {
    case FormatKind::ascii:
        return of_text(padded(n, format.digits));
    case FormatKind::text:
        return of_text(format.before + padded(n, format.digits) + format.after);
    default:
        break;
    }
    Encoded encoded;
    encoded.text = std::to_string(n);
    const bool big = format.kind == FormatKind::u32be || format.kind == FormatKind::u64be;
    for (std::size_t i = 0; i < format.size; ++i) {
        const std::size_t shift = 8 * (big ? format.size - 1 - i : i);
        encoded.bytes.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    return encoded;
}

std::optional<Encoded> encode_value(const Format &format, std::string_view value,
                                    std::string &error) {
    switch (format.kind) {
    case FormatKind::hex:
        return hex_value(format, value, error);
    case FormatKind::ascii:
        if (!all_digits(value) || value.size() > format.digits) {
            error = quoted(value) + " is not a number of at most " + std::to_string(format.digits) +
                    " decimal digits (" + format.name + ")";
            return std::nullopt;
        }
        return of_text(
            std::string(value.size() < format.digits ? format.digits - value.size() : 0, '0') +
            std::string(value));
    case FormatKind::text: {
        const bool whole = value.size() == format.size && value.starts_with(format.before) &&
                           value.ends_with(format.after) &&
                           all_digits(value.substr(format.before.size(), format.digits));
        if (whole) {
            return of_text(std::string(value));
        }
        if (all_digits(value) && value.size() <= format.digits) {
            return of_text(format.before + std::string(format.digits - value.size(), '0') +
                           std::string(value) + format.after);
        }
        error = quoted(value) + " is neither " + format.name.substr(5) +
                " filled in nor a number of at most " + std::to_string(format.digits) + " digits";
        return std::nullopt;
    }
    default:
        break;
    }
    const auto n = core::parse_number(value, format.largest());
    if (!n) {
        error = quoted(value) + " is not a number from 0 to " + std::to_string(format.largest()) +
                " (" + format.name + ")";
        return std::nullopt;
    }
    return encode_number(format, *n, error);
}

std::optional<std::string> decode(const Format &format, std::span<const std::uint8_t> bytes) {
    if (bytes.size() != format.size) {
        return std::nullopt;
    }
    const std::string text(bytes.begin(), bytes.end());
    switch (format.kind) {
    case FormatKind::hex:
        return core::hex_of(bytes.data(), bytes.size());
    case FormatKind::ascii:
        return all_digits(text) ? std::optional<std::string>(text) : std::nullopt;
    case FormatKind::text:
        return text.starts_with(format.before) && text.ends_with(format.after) &&
                       all_digits(
                           std::string_view(text).substr(format.before.size(), format.digits))
                   ? std::optional<std::string>(text)
                   : std::nullopt;
    default:
        break;
    }
    const bool big = format.kind == FormatKind::u32be || format.kind == FormatKind::u64be;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        n = n << 8 | bytes[big ? i : bytes.size() - 1 - i];
    }
    return std::to_string(n);
}

bool erased(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

} // namespace shfw::identity
