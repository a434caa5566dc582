// Shared by the image-file parsers (image_file.cpp, content.cpp, hex.cpp,
// srec.cpp, elf.cpp): the content of a file as they read it, the placement
// of a run of bytes into the hub's flash by address with the checks every
// format makes, the lines of the text formats, and the messages they share.
#pragma once

#include "image/image_file.h"
#include "image/sha256.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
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

// The content of an image file, read in order a piece at a time (the text
// formats, the digest) or at an offset (ELF), so that a file is never held
// whole: bytes already in memory, or a file read as it is parsed.
class Content {
public:
    virtual ~Content() = default;
    // Reads in order from the first byte again.
    virtual void rewind() = 0;
    // The next bytes in order: at least 4 unless fewer are left, empty at the
    // end (or once a read has failed). Valid until the next call.
    virtual std::span<const std::uint8_t> next() = 0;
    // Copies into.size() bytes from offset on; false when the content ends
    // before them (or a read fails).
    virtual bool read_at(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
    // How many bytes it has: known for bytes in memory, for a file once a
    // pass has read it to its end.
    virtual std::optional<std::uint64_t> size() const = 0;
    // All of it when it is in memory anyway (so that a raw binary is not
    // copied); empty otherwise.
    virtual std::span<const std::uint8_t> in_memory() const { return {}; }
};

// Bytes in memory, handed out in pieces of `piece` bytes (at least 4), so
// that the fuzzers can cut a file anywhere.
class MemoryContent final : public Content {
public:
    explicit MemoryContent(std::span<const std::uint8_t> bytes, std::size_t piece = 1 << 16);
    void rewind() override { at_ = 0; }
    std::span<const std::uint8_t> next() override;
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> into) override;
    std::optional<std::uint64_t> size() const override { return bytes_.size(); }
    std::span<const std::uint8_t> in_memory() const override { return bytes_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

// A file read as it is parsed, through a buffer of 64 KiB, and never more
// than limit + 1 of its bytes: a file that has grown past what its format
// may have is refused whole (over_limit), however far a parser got.
class FileContent final : public Content {
public:
    FileContent(std::FILE *file, std::uint64_t limit);
    void rewind() override;
    std::span<const std::uint8_t> next() override;
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> into) override;
    std::optional<std::uint64_t> size() const override { return size_; }
    // Reads on to the end unless a pass has read it all, so that failed()
    // and over_limit() speak for the whole file.
    void finish();
    // Whether a read failed (or the file shrank while it was read).
    bool failed() const { return failed_; }
    // Whether the file had more than limit bytes.
    bool over_limit() const { return over_limit_; }

private:
    std::FILE *file_;
    std::uint64_t limit_;
    std::vector<std::uint8_t> buffer_;
    // Where the next piece starts, and whether the file is to be sought
    // there first (after a rewind or a read at an offset).
    std::uint64_t at_ = 0;
    bool seek_ = true;
    bool failed_ = false;
    bool over_limit_ = false;
    std::optional<std::uint64_t> size_;
};

// Places runs of bytes given by address into an image (one that holds no
// bytes yet), refusing a byte outside the application area and a second,
// different value for a byte.
//
// A surveying placer places nothing and refuses nothing but addresses that
// run past 2^64: it counts the bytes given (data_bytes) and notes the lowest
// and highest address, so that a file refused for its addresses can be read
// again to find the base that would place it.
class Placer {
public:
    enum class Mode { place, survey };
    // Copies a run's bytes from where the file holds them into `into`;
    // false when they cannot be read.
    using Source = std::function<bool(std::span<std::uint8_t> into)>;

    Placer(HubImage &image, std::string_view label, std::uint64_t base, Mode mode = Mode::place);

    // Places bytes at address (in the image's address space), given at
    // `where`; `origin` names that place for a later conflict ("line 4",
    // "segment 2"). False, with error() set, when a byte falls outside the
    // application area or differs from what an earlier run gave it.
    bool place(std::uint64_t address, std::span<const std::uint8_t> bytes, Where where,
               const std::string &origin);
    // The same for `size` bytes that `source` reads, and only once their
    // addresses are found to lie in the application area (so never more
    // than its 57,344 bytes, whatever size a hostile file gives), never
    // when surveying. False also when source fails.
    bool place_from(std::uint64_t address, std::uint64_t size, const Source &source, Where where,
                    const std::string &origin);

    // Sets the error "<label>: <where>: <what>" and returns false; with a
    // subject set (an ELF segment or section), "<label>: <where>: <subject>:
    // <what>".
    bool fail(Where where, const std::string &what);
    void set_subject(std::string subject) { subject_ = std::move(subject); }

    const std::string &error() const { return error_; }
    std::string_view label() const { return label_; }
    // The bytes given so far (surveyed ones too).
    std::size_t data_bytes() const { return image_.data_bytes; }
    // Whether the error is a byte outside the application area, which
    // another base might mend.
    bool outside_area() const { return outside_area_; }
    // The lowest and highest address given (once data_bytes() > 0).
    std::uint64_t lowest() const { return lowest_; }
    std::uint64_t highest() const { return highest_; }

private:
    // The checks of place before any byte is looked at: false, with the
    // error set, for addresses past 2^64 or outside the area; `surveyed` when
    // a surveying placer has counted them and nothing is to be copied.
    bool admit(std::uint64_t address, std::uint64_t size, Where where, bool &surveyed);
    // Whether the bytes at first..last (image addresses) lie in the
    // application area; otherwise fails saying where they lie.
    bool in_area(std::uint64_t first, std::uint64_t last, Where where);
    // Copies bytes to the hub bytes from hub_first on, refusing a byte given
    // before with another value.
    bool fill(std::uint64_t address, std::uint64_t hub_first, std::span<const std::uint8_t> bytes,
              Where where, const std::string &origin);
    // Who gave hub byte `hub` (one given before).
    const std::string &giver_of(std::size_t hub) const;

    // Hub bytes first..end (exclusive) given by origins_[origin].
    struct GivenRun {
        std::uint32_t first;
        std::uint32_t end;
        std::uint32_t origin;
    };

    HubImage &image_;
    std::string_view label_;
    std::uint64_t base_;
    Mode mode_;
    std::vector<GivenRun> given_;
    std::vector<std::string> origins_;
    std::vector<std::uint8_t> scratch_;
    std::string subject_;
    std::string error_;
    bool outside_area_ = false;
    std::uint64_t lowest_ = 0;
    std::uint64_t highest_ = 0;
};

// A line of a text file: its text without the line end (LF or CR LF) and
// without blanks (spaces, tabs) before or after, its number from 1, and the
// column (from 1) of its first character.
//
// A line that runs past a piece of the content keeps its text only up to
// its first character after the first that is not a hex digit: every reader
// of a record (and of a first line, to recognise a format) stops there, so a
// line of any length that is not all hex digits costs no memory.
struct TextLine {
    std::string_view text;
    std::uint64_t number = 0;
    std::size_t column = 1;
};

// The lines of a text file one at a time, after a UTF-8 byte-order mark if
// the file starts with one. A line end at the end of the file starts no
// further line. Reads content from its start; every piece read is added to
// `digest` when one is given.
class TextLines {
public:
    explicit TextLines(Content &content, Sha256 *digest = nullptr);
    // The next line; false at the end of the file.
    bool next(TextLine &line);
    // The number of the last line read (0 before the first).
    std::uint64_t count() const { return number_; }

private:
    // The next piece of the content; false at its end.
    bool fetch();
    // A line that runs past the piece it starts in, gathered in buffer_.
    void gather(TextLine &line);

    Content &content_;
    Sha256 *digest_;
    std::span<const std::uint8_t> piece_;
    std::size_t at_ = 0;
    bool started_ = false;
    std::uint64_t number_ = 0;
    std::string buffer_;
};

// Whether content is text lines: printable ASCII, tabs, line ends, and
// well-formed UTF-8 sequences of other characters (after a byte-order mark).
bool is_text(std::span<const std::uint8_t> content);
bool is_text(Content &content);

// Value of a hex digit (either case), or -1.
int hex_digit(char c);

// Decodes the hex digit pairs of a text record (starting at column
// `first_column`, counted from 1) into bytes; false with placer's error
// set, at `line`, for a character that is no hex digit or an odd number of
// digits.
bool decode_record(std::string_view digits, std::size_t first_column, std::uint64_t line,
                   Placer &placer, std::vector<std::uint8_t> &bytes);

// What tells the two text formats' framing apart: the character that starts
// each record and the names of the records that may end the file.
struct TextFormat {
    char lead;               // ':', 'S' (a letter is taken in either case)
    const char *end_name;    // "end-of-file": "after the end-of-file record"
    const char *count_name;  // "count": a record that ends the file when last; or nullptr
    const char *end_missing; // "an end-of-file record (type 01)"
};

// What a record does to the end of the file: nothing, ends it (only blank
// lines may follow), or ends it if no record follows (an S-record count).
enum class RecordRole { data, end, count };

// Reads a text format's records, one a line: skips blank lines, refuses a
// record after the end record and one that does not start with format.lead,
// and hands each other line to `record`, which sets its role and returns
// false (placer's error set) to refuse it. Then refuses a file whose last
// record neither is nor follows an end record, or a count record, and one
// with no data. False, with placer's error set, on the first fault.
// Every piece read is added to `digest` when one is given.
using RecordReader = std::function<bool(const TextLine &line, RecordRole &role)>;
bool read_text_records(Content &content, const TextFormat &format, Placer &placer,
                       const RecordReader &record, Sha256 *digest);

// Refuses a record whose last byte is not `expected`, the checksum of the
// bytes before it.
bool check_checksum(const std::vector<std::uint8_t> &record, unsigned expected, std::uint64_t line,
                    Placer &placer);
// The sum of a record's bytes but its last (the checksum).
unsigned sum_before_checksum(const std::vector<std::uint8_t> &record);

// The message for a raw binary of `size` bytes, more than the application
// area holds.
std::string raw_too_large(std::uint64_t size);

// The parsers: place the image's bytes through placer, or return false with
// the message in placer.error(). The text formats add every byte they read
// to `digest` when one is given (all of the file when they succeed); ELF
// reads the file at offsets and needs content.size() known.
bool parse_bin(std::span<const std::uint8_t> content, Placer &placer);
bool parse_hex(Content &content, Placer &placer, Sha256 *digest);
bool parse_srec(Content &content, Placer &placer, Sha256 *digest);
bool parse_elf(Content &content, Placer &placer);

// Reads an image from content as parse_image does (which calls it on bytes
// in memory; load_image_file on a file read as it is parsed).
ImageLoad read_image(Content &content, std::string_view label, std::optional<ImageFormat> format,
                     std::uint64_t base);

} // namespace shfw::image_detail
