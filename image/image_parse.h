// Shared by the image-file parsers (image_file.cpp, hex.cpp, srec.cpp,
// elf.cpp): the placement of a run of bytes into the hub's flash by address,
// with the checks every format makes, and the messages they share.
#pragma once

#include "image/image_file.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shfw::image_detail {

// "0x" and the lower-case hex digits of value, for messages.
std::string hex(std::uint64_t value);
// "0x" and two hex digits: a byte's value.
std::string hex_byte(std::uint8_t value);
// A range of addresses or bytes, first to last inclusive: "0x2000-0x20ff".
std::string hex_range(std::uint64_t first, std::uint64_t last);

// A character of a text record as a message shows it: "'G'", or "byte 0x07"
// for one that does not print.
std::string shown_char(char c);

// "1 <noun>" or "N <plural>" (plural defaults to noun and "s").
std::string count_of(std::uint64_t n, const char *noun, const char *plural = nullptr);

// Where in a file something is: a line (text formats) or a byte offset.
struct Where {
    bool is_line = true;
    std::uint64_t value = 0;
};
inline Where at_line(std::uint64_t line) {
    return {true, line};
}
inline Where at_offset(std::uint64_t offset) {
    return {false, offset};
}
// "line N" or "offset 0x..".
std::string where_text(Where where);

// Places runs of bytes given by address into an image (one that holds no
// bytes yet), refusing a byte
// outside the application area and a second, different value for a byte.
class Placer {
public:
    Placer(HubImage &image, std::string_view label, std::uint64_t base);

    // Places bytes at address (in the image's address space), given at
    // `where`; `origin` names that place for a later conflict ("line 4",
    // "segment 2"). False, with error() set, when a byte falls outside the
    // application area or differs from what an earlier run gave it.
    bool place(std::uint64_t address, std::span<const std::uint8_t> bytes, Where where,
               const std::string &origin);

    // Sets the error "<label>: <where>: <what>" and returns false; with a
    // subject set (an ELF segment), "<label>: <where>: <subject>: <what>".
    bool fail(Where where, const std::string &what);
    void set_subject(std::string subject) { subject_ = std::move(subject); }

    const std::string &error() const { return error_; }

private:
    HubImage &image_;
    std::string_view label_;
    std::uint64_t base_;
    // For each hub byte given (image.present), the index into origins_ of
    // who gave it.
    std::vector<std::uint32_t> given_by_;
    std::vector<std::string> origins_;
    std::string subject_;
    std::string error_;
};

// The text of a text-format file as lines, each without its line end (LF or
// CR LF) and trailing blanks, numbered from 1.
std::vector<std::string_view> text_lines(std::span<const std::uint8_t> content);

// Value of a hex digit, or -1.
int hex_digit(char c);

// Decodes the hex digit pairs of a text record (its characters from column
// `first_column` on, counted from 1) into bytes; false with placer's error
// set, at `line`, for a character that is no hex digit or an odd number of
// digits.
bool decode_record(std::string_view digits, std::size_t first_column, std::uint64_t line,
                   Placer &placer, std::vector<std::uint8_t> &bytes);

// What tells the two text formats' framing apart: the character that starts
// each record and the names of the record that ends the file.
struct TextFormat {
    char lead;               // ':', 'S'
    const char *end_name;    // "end-of-file": "after the end-of-file record"
    const char *end_missing; // "an end-of-file record (type 01)"
};

// Reads a text format's records, one a line: skips blank lines, refuses a
// record after the end record and one that does not start with format.lead,
// and hands each other line and its number to `record`, which sets `ends` for
// the end record and returns false (placer's error set) to refuse it. Then
// refuses a file without an end record or with no data before it. False,
// with placer's error set, on the first fault.
using RecordReader = std::function<bool(std::string_view line, std::uint64_t number, bool &ends)>;
bool read_text_records(std::span<const std::uint8_t> content, const TextFormat &format,
                       const HubImage &image, Placer &placer, const RecordReader &record);

// Refuses a record whose last byte is not `expected`, the checksum of the
// bytes before it.
bool check_checksum(const std::vector<std::uint8_t> &record, unsigned expected, std::uint64_t line,
                    Placer &placer);
// The sum of a record's bytes but its last (the checksum).
unsigned sum_before_checksum(const std::vector<std::uint8_t> &record);

// The parsers: fill image (bytes, present, data_bytes) or return false with
// the message in error.
bool parse_bin(std::span<const std::uint8_t> content, std::string_view label, HubImage &image,
               std::string &error);
bool parse_hex(std::span<const std::uint8_t> content, std::string_view label, std::uint64_t base,
               HubImage &image, std::string &error);
bool parse_srec(std::span<const std::uint8_t> content, std::string_view label, std::uint64_t base,
                HubImage &image, std::string &error);
bool parse_elf(std::span<const std::uint8_t> content, std::string_view label, std::uint64_t base,
               HubImage &image, std::string &error);

} // namespace shfw::image_detail
