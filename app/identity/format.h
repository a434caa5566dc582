// How a unit's own value lies in its flash: a serial number or a field of
// the unit-data list, in one of a few fixed-size formats (--serial-format,
// the `format` of a [unit_data.FIELD] table):
//   u32le, u32be, u64le, u64be   a number in 4 or 8 bytes, either byte order
//   ascii:WIDTH                  a number in decimal, zero-padded to WIDTH characters
//   text:TEMPLATE                a number in a template of text: SH-{n:06} is
//                                "SH-" and the number zero-padded to 6 digits
//   hex:BYTES                    raw bytes given as hex digits (a MAC, a key)
// Every format has a width in bytes that never changes, so that where a field
// lies and what it overlaps is known before any unit is programmed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shfw::identity {

enum class FormatKind { u32le, u32be, u64le, u64be, ascii, text, hex };

struct Format {
    FormatKind kind = FormatKind::u32le;
    std::string name;     // as given: "u32le", "ascii:8", "text:SH-{n:06}", "hex:6"
    std::size_t size = 4; // bytes in flash
    // ascii and text: the digits of the number; text: what stands before
    // and after them.
    std::size_t digits = 0;
    std::string before;
    std::string after;

    // Whether it holds a number (a counter's serial): every kind but hex.
    bool numeric() const { return kind != FormatKind::hex; }
    // The largest number it holds.
    std::uint64_t largest() const;
    bool operator==(const Format &) const = default;
};

// The largest width of a field, and of the digits of ascii and text.
inline constexpr std::size_t max_field_bytes = 64;
inline constexpr std::size_t max_digits = 20;

// The format `text` names, or what is wrong with it (naming the text).
std::optional<Format> parse_format(std::string_view text, std::string &error);

// A value as it goes into the flash, and as the record shows it ("123",
// "00000123", "SH-000123", "001a2b3c4d5e").
struct Encoded {
    std::vector<std::uint8_t> bytes;
    std::string text;
    bool operator==(const Encoded &) const = default;
};

// The number `n` in the format; nullopt when it does not fit (or the format
// holds no number), with why.
std::optional<Encoded> encode_number(const Format &format, std::uint64_t n, std::string &error);

// A list's value (a cell of the unit-data file) in the format: a number
// (decimal, or hex after 0x) for u32 and u64; decimal digits for ascii; for
// text the template filled in ("SH-000123") or its number alone; for hex
// the bytes' hex digits, in pairs that may be parted by ':' or '-'. nullopt,
// with why, when it is none of them or does not fit.
std::optional<Encoded> encode_value(const Format &format, std::string_view value,
                                    std::string &error);

// What `bytes` (the field's size, read from a unit's flash) hold in the
// format, as the record shows it; nullopt when they are no value of it.
std::optional<std::string> decode(const Format &format, std::span<const std::uint8_t> bytes);

// Whether every byte is 0xFF: a field never written.
bool erased(std::span<const std::uint8_t> bytes);

} // namespace shfw::identity
