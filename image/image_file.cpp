// Reading image files: format names and detection, placement by address, the
// raw binary, whole files, and the block plan of a placed image. The text
// formats and ELF have files of their own (hex.cpp, srec.cpp, elf.cpp).
#include "image/image_file.h"

#include "image/image_parse.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

namespace shfw {

namespace image_detail {

// Digits are written from the end of the buffer backwards, lowest nibble first, so no reversal is
// needed. The buffer holds exactly the widest result, 16 digits and the "0x". The loop body runs
// before its test, which is what makes 0 come out as "0x0" and not as a bare prefix.
std::string hex(std::uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    char text[2 + 16];
    std::size_t n = sizeof text;
    do {
        text[--n] = digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    text[--n] = 'x';
    text[--n] = '0';
    return {text + n, sizeof text - n};
}

// hex drops leading zeros, so a value under 0x10 gets one put back: 0x0A comes from hex as "0xa",
// loses its two prefix characters and becomes "0x0a".
std::string hex_byte(std::uint8_t value) {
    const std::string digits = hex(value);
    return value < 0x10 ? "0x0" + digits.substr(2) : digits;
}

std::string hex_range(std::uint64_t first, std::uint64_t last) {
    return hex(first) + "-" + hex(last);
}

// The cast comes first because plain char may be signed: a byte such as 0xEF would otherwise
// compare as negative. Space counts as unprintable here and is shown as "byte 0x20", since a
// quoted blank is easy to miss in a message.
std::string shown_char(char c) {
    const auto code = static_cast<unsigned char>(c);
    if (code <= 0x20 || code >= 0x7F) {
        return "byte " + hex_byte(code);
    }
    std::string shown = "'";
    shown += c;
    shown += '\'';
    return shown;
}

// Zero takes the plural, as in "0 data bytes". A null plural means the noun plus "s"; a noun with
// another plural must pass its own.
std::string count_of(std::uint64_t n, const char *noun, const char *plural) {
    if (n == 1) {
        return "1 " + std::string(noun);
    }
    return std::to_string(n) + " " + (plural != nullptr ? plural : std::string(noun) + "s");
}

std::string where_text(Where where) {
    return where.is_line ? "line " + std::to_string(where.value) : "offset " + hex(where.value);
}

Placer::Placer(HubImage &image, std::string_view label, std::uint64_t base, Mode mode)
    : image_(image), label_(label), base_(base), mode_(mode) {}

// The result is false in all cases, so that a parser can report and give up in one return
// statement. The message is built as label, position, subject if one is set, then the text; a
// later call replaces an earlier message.
bool Placer::fail(Where where, const std::string &what) {
    error_ = std::string(label_) + ": " + where_text(where) + ": " +
             (subject_.empty() ? what : subject_ + ": " + what);
    return false;
}

bool Placer::admit(std::uint64_t address, std::uint64_t size, Where where, bool &surveyed) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t span_last = size - 1;
    if (address > top - span_last) {
        return fail(where,
                    "addresses from " + hex(address) + " on run past the end of the address space");
    }
    const std::uint64_t last = address + span_last;
    surveyed = mode_ == Mode::survey;
    if (surveyed) {
        lowest_ = image_.data_bytes == 0 ? address : std::min(lowest_, address);
        highest_ = image_.data_bytes == 0 ? last : std::max(highest_, last);
        image_.data_bytes += static_cast<std::size_t>(size);
        return true;
    }
    return in_area(address, last, where);
}

bool Placer::place(std::uint64_t address, std::span<const std::uint8_t> bytes, Where where,
                   const std::string &origin) {
    if (bytes.empty()) {
        return true;
    }
    bool surveyed = false;
    if (!admit(address, bytes.size(), where, surveyed)) {
        return false;
    }
    return surveyed || fill(address, address - base_, bytes, where, origin);
}

bool Placer::place_from(std::uint64_t address, std::uint64_t size, const Source &source,
                        Where where, const std::string &origin) {
    if (size == 0) {
        return true;
    }
    bool surveyed = false;
    if (!admit(address, size, where, surveyed)) {
        return false;
    }
    if (surveyed) {
        return true;
    }
    // In the area: at most its 57,344 bytes.
    scratch_.resize(static_cast<std::size_t>(size));
    return source(scratch_) && fill(address, address - base_, scratch_, where, origin);
}

bool Placer::in_area(std::uint64_t address, std::uint64_t last, Where where) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // The application area in the image's addresses (clipped at the top of
    // the address space for a base that high).
    const std::uint64_t allowed_first =
        base_ > top - APP_BASE_OFFSET ? top : base_ + APP_BASE_OFFSET;
    const std::uint64_t allowed_last =
        base_ > top - (FLASH_LIMIT - 1) ? top : base_ + (FLASH_LIMIT - 1);
    // Made only for the message: a run in the area costs two comparisons.
    const auto allowed = [&] {
        return base_ == 0 ? "allowed " + hex_range(APP_BASE_OFFSET, FLASH_LIMIT - 1)
                          : "allowed " + hex_range(allowed_first, allowed_last) + " (hub bytes " +
                                hex_range(APP_BASE_OFFSET, FLASH_LIMIT - 1) + ")";
    };
    if (address < base_) {
        outside_area_ = true;
        return fail(where, "data outside the application area: addresses " +
                               hex_range(address, last) + " lie below the base " + hex(base_) +
                               ", " + allowed());
    }
    const std::uint64_t hub_first = address - base_;
    const std::uint64_t hub_last = last - base_;
    if (hub_first < APP_BASE_OFFSET || hub_last >= FLASH_LIMIT) {
        const std::string found = base_ == 0 ? hex_range(address, last)
                                             : hex_range(address, last) + " (hub bytes " +
                                                   hex_range(hub_first, hub_last) + ")";
        outside_area_ = true;
        return fail(where,
                    "data outside the application area: addresses " + found + ", " + allowed());
    }
    return true;
}

bool Placer::fill(std::uint64_t address, std::uint64_t hub_first,
                  std::span<const std::uint8_t> bytes, Where where, const std::string &origin) {
    // Run by run of bytes given before and bytes not given yet, so that
    // many segments over the same bytes (which a hostile ELF file can have)
    // cost a comparison of memory each, not a step a byte.
    const auto first = static_cast<std::size_t>(hub_first);
    const std::size_t n = bytes.size();
    bool origin_used = false;
    std::size_t i = 0;
    std::uint8_t *const given = image_.present.data();
    while (i < n) {
        const std::uint8_t was_given = given[first + i];
        const auto *run_end =
            static_cast<const std::uint8_t *>(std::memchr(given + first + i, was_given ^ 1, n - i));
        const std::size_t run =
            run_end == nullptr ? n - i : static_cast<std::size_t>(run_end - given) - first - i;
        std::uint8_t *flash = image_.bytes.data() + first + i;
        if (was_given != 0) {
            const std::uint8_t *given_here = bytes.data() + i;
            const auto differ = std::memcmp(flash, given_here, run) == 0
                                    ? std::make_pair(flash + run, given_here + run)
                                    : std::mismatch(flash, flash + run, given_here);
            if (differ.first != flash + run) {
                const std::size_t at_byte = i + static_cast<std::size_t>(differ.first - flash);
                const std::size_t hub = first + at_byte;
                const Where at = where.is_line ? where : at_offset(where.value + at_byte);
                const std::string hub_text =
                    base_ == 0 ? std::string() : " (hub byte " + hex(hub) + ")";
                return fail(at, "address " + hex(address + at_byte) + hub_text + " is given " +
                                    hex_byte(bytes[at_byte]) + " here but " +
                                    hex_byte(image_.bytes[hub]) + " by " + giver_of(hub));
            }
        } else {
            if (!origin_used) {
                origins_.push_back(origin);
                origin_used = true;
            }
            std::memcpy(flash, bytes.data() + i, run);
            std::fill_n(given + first + i, run, 1);
            given_.push_back({static_cast<std::uint32_t>(first + i),
                              static_cast<std::uint32_t>(first + i + run),
                              static_cast<std::uint32_t>(origins_.size() - 1)});
            image_.data_bytes += run;
        }
        i += run;
    }
    return true;
}

const std::string &Placer::giver_of(std::size_t hub) const {
    // Each hub byte is in one run: it is given once.
    const auto found = std::find_if(given_.begin(), given_.end(), [&](const GivenRun &run) {
        return run.first <= hub && hub < run.end;
    });
    return origins_[found->origin];
}

// Returns -1 for anything that is not a hex digit, so a caller must test the result before doing
// arithmetic with it.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool decode_record(std::string_view digits, std::size_t first_column, std::uint64_t line,
                   Placer &placer, std::vector<std::uint8_t> &bytes) {
    // Each character's value, or -1 for one that is no hex digit.
    static const auto values = [] {
        std::array<std::int8_t, 256> table{};
        for (std::size_t c = 0; c < table.size(); ++c) {
            table[c] = static_cast<std::int8_t>(hex_digit(static_cast<char>(c)));
        }
        return table;
    }();
    const auto value = [&](std::size_t i) { return values[static_cast<std::uint8_t>(digits[i])]; };
    // One pass: the first character that is no hex digit is found before
    // anything else is said about the record.
    bytes.resize(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (value(i) < 0) {
            return placer.fail(at_line(line), "malformed record: " + shown_char(digits[i]) +
                                                  " at column " + std::to_string(first_column + i) +
                                                  " is not a hex digit");
        }
        if (i % 2 == 1) {
            bytes[i / 2] = static_cast<std::uint8_t>(value(i - 1) * 16 + value(i));
        }
    }
    if (digits.size() % 2 != 0) {
        bytes.clear();
        return placer.fail(at_line(line), "malformed record: an odd number of hex digits (" +
                                              std::to_string(digits.size()) + ")");
    }
    return true;
}

bool read_text_records(Content &content, const TextFormat &format, Placer &placer,
                       const RecordReader &record, Sha256 *digest) {
    TextLines lines(content, digest);
    TextLine line;
    std::uint64_t end_line = 0;
    // The line of the last record when it is a count record, else 0.
    std::uint64_t count_line = 0;
    const auto leads = [&](char c) {
        return c == format.lead ||
               (format.lead >= 'A' && format.lead <= 'Z' && c == format.lead - 'A' + 'a');
    };
    while (lines.next(line)) {
        if (line.text.empty()) {
            continue;
        }
        if (end_line != 0) {
            return placer.fail(at_line(line.number), std::string("a record after the ") +
                                                         format.end_name + " record of line " +
                                                         std::to_string(end_line));
        }
        if (!leads(line.text[0])) {
            return placer.fail(at_line(line.number),
                               std::string("malformed record: it does not start with '") +
                                   format.lead + "'");
        }
        RecordRole role = RecordRole::data;
        if (!record(line, role)) {
            return false;
        }
        if (role == RecordRole::end) {
            end_line = line.number;
        }
        count_line = role == RecordRole::count ? line.number : 0;
    }
    if (end_line == 0 && count_line == 0) {
        return placer.fail(at_line(std::max<std::uint64_t>(lines.count(), 1)),
                           std::string("the file ends without ") + format.end_missing);
    }
    if (placer.data_bytes() == 0) {
        return placer.fail(at_line(end_line != 0 ? end_line : count_line),
                           std::string("the image is empty: no data before the ") +
                               (end_line != 0 ? format.end_name : format.count_name) + " record");
    }
    return true;
}

// The sum is not reduced to a byte; the caller masks it and applies its format's rule. For the
// Intel HEX record 00 00 00 01 FF the sum is 1, and 0x100 - 1 gives the expected FF. Writing the
// bound as i + 1 keeps an empty record from wrapping size() - 1.
unsigned sum_before_checksum(const std::vector<std::uint8_t> &record) {
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < record.size(); ++i) {
        sum += record[i];
    }
    return sum;
}

// The record must not be empty, as its last byte is read, and expected must already be reduced to
// 0..255 to be able to match.
bool check_checksum(const std::vector<std::uint8_t> &record, unsigned expected, std::uint64_t line,
                    Placer &placer) {
    if (record.back() != expected) {
        return placer.fail(at_line(line), "checksum mismatch: expected " +
                                              hex_byte(static_cast<std::uint8_t>(expected)) +
                                              ", found " + hex_byte(record.back()));
    }
    return true;
}

// Shared by parse_bin and size_refusal, so that a file refused by its size alone and one refused
// after reading get the same wording. size must be at least 1 for the last address to make sense.
std::string raw_too_large(std::uint64_t size) {
    return "data outside the application area: the file's " + std::to_string(size) +
           " bytes would fill hub bytes " + hex_range(APP_BASE_OFFSET, APP_BASE_OFFSET + size - 1) +
           ", allowed " + hex_range(APP_BASE_OFFSET, FLASH_LIMIT - 1) + " (" +
           std::to_string(image_max_size) + " bytes at most)";
}

// The file's first byte goes to APP_BASE_OFFSET, and parse_image passes a base of 0 for this
// format, so addresses and hub bytes are the same. Checking the size here first gives a message
// about the file instead of one about addresses; the offset it names is that of the first byte too
// many.
bool parse_bin(std::span<const std::uint8_t> content, Placer &placer) {
    if (content.empty()) {
        return placer.fail(at_offset(0), "the image is empty");
    }
    if (content.size() > image_max_size) {
        return placer.fail(at_offset(image_max_size), raw_too_large(content.size()));
    }
    return placer.place(APP_BASE_OFFSET, content, at_offset(0), "the file");
}

} // namespace image_detail

using namespace image_detail;

namespace {

// parse_image_format searches this list, so a format left out of it could not be chosen by name.
constexpr ImageFormat all_formats[] = {ImageFormat::bin, ImageFormat::hex, ImageFormat::srec,
                                       ImageFormat::elf};

// How much of a file is read to recognise its format before its size is
// checked against what that format may have.
constexpr std::size_t probe_size = 65536;

// What a file's content looks like, finer than its format: whether it is
// text whose first line only begins like a record (a damaged file), other
// text, or a binary.
enum class Look { elf, hex, srec, hex_like, srec_like, blank, text, binary };

bool has_elf_magic(Content &content) {
    std::array<std::uint8_t, 4> magic{};
    return content.read_at(0, magic) && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' &&
           magic[3] == 'F';
}

// An empty text does not qualify, so a line holding nothing but ":" is seen as a damaged record
// and not as Intel HEX.
bool all_hex_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return hex_digit(c) >= 0; });
}

// Whether the whole file is text is asked only when its first line leaves
// the answer open: that is a pass over the file of its own.
Look look_of(Content &content) {
    if (has_elf_magic(content)) {
        return Look::elf;
    }
    TextLines lines(content);
    TextLine line;
    while (lines.next(line) && line.text.empty()) {
    }
    const std::string_view first = line.text;
    if (first.empty()) {
        return Look::blank;
    }
    if (first[0] == ':') {
        return all_hex_digits(first.substr(1)) ? Look::hex
               : is_text(content)              ? Look::hex_like
                                               : Look::binary;
    }
    if ((first[0] == 'S' || first[0] == 's') && first.size() >= 2 && first[1] >= '0' &&
        first[1] <= '9') {
        return all_hex_digits(first.substr(2)) ? Look::srec
               : is_text(content)              ? Look::srec_like
                                               : Look::binary;
    }
    return is_text(content) ? Look::text : Look::binary;
}

const char *look_title(Look look) {
    switch (look) {
    case Look::elf:
        return "ELF";
    case Look::hex:
        return "Intel HEX";
    case Look::srec:
        return "S-record";
    case Look::hex_like:
        return "text that begins like an Intel HEX record";
    case Look::srec_like:
        return "text that begins like an S-record";
    case Look::blank:
        return "blank";
    case Look::text:
        return "text";
    case Look::binary:
        break;
    }
    return "a raw binary (not text)";
}

// The extension of the last part of a file's name, dot included ("" for
// none; a name that starts with its only dot has none).
std::string_view extension_of(std::string_view name) {
    // The directory part is cut off first, with either kind of slash, so that a dot in a directory
    // name is not taken for an extension: "out.d/image" has none.
    const std::size_t slash = name.find_last_of("/\\");
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const std::size_t dot = last.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? std::string_view() : last.substr(dot);
}

// The format a file is read as, or the message refusing it.
struct Resolved {
    // Also set when error is not: parse_image records it in the result even for a refused file.
    ImageFormat format = ImageFormat::bin;
    std::string error;
};

Resolved resolve_format(Content &content, std::string_view label,
                        std::optional<ImageFormat> given) {
    if (given) {
        return {*given, {}};
    }
    const Look look = look_of(content);
    const std::optional<ImageFormat> named = image_format_of_name(label);
    const auto refuse = [&] {
        return Resolved{*named, std::string(label) + ": its name (" +
                                    std::string(extension_of(label)) + ") says " +
                                    image_format_title(*named) + " but its content is " +
                                    look_title(look) + "; give --format to say which it is"};
    };
    ImageFormat format = ImageFormat::bin;
    switch (look) {
    case Look::elf:
    case Look::hex:
    case Look::srec: {
        format = look == Look::elf   ? ImageFormat::elf
                 : look == Look::hex ? ImageFormat::hex
                                     : ImageFormat::srec;
        if (named && *named != format) {
            return refuse();
        }
        return {format, {}};
    }
    case Look::hex_like:
    case Look::srec_like:
        // Damaged, or text: read as the format it begins like (or its name
        // says), so that its message says what is wrong.
        format = look == Look::hex_like ? ImageFormat::hex : ImageFormat::srec;
        if (named && *named != format && *named != ImageFormat::bin) {
            return refuse();
        }
        return {named.value_or(format), {}};
    case Look::blank:
        return {named.value_or(ImageFormat::bin), {}};
    case Look::text:
        if (named && *named == ImageFormat::elf) {
            return refuse();
        }
        return {named.value_or(ImageFormat::bin), {}};
    case Look::binary:
        if (named && *named != ImageFormat::bin) {
            return refuse();
        }
        return {ImageFormat::bin, {}};
    }
    return {ImageFormat::bin, {}};
}

// The refusal of a file of `size` bytes read as `format`, or "" when it may
// be read.
std::string size_refusal(std::string_view label, ImageFormat format, std::uint64_t size) {
    // The raw binary's own limit is tested first, since its message can name the hub bytes the
    // file would fill. The general limit below applies to the formats that carry more than plain
    // data.
    if (format == ImageFormat::bin && size > image_max_size) {
        return std::string(label) + ": " + where_text(at_offset(image_max_size)) + ": " +
               raw_too_large(size);
    }
    if (size > image_file_max_size) {
        return std::string(label) + ": the file has " + std::to_string(size) +
               " bytes, more than the " + std::to_string(image_file_max_size) + " (" +
               std::to_string(image_file_max_size >> 20) + " MiB) that an image file may have";
    }
    return {};
}

// The formats with addresses.
bool run_parser(ImageFormat format, Content &content, Placer &placer, Sha256 *digest) {
    switch (format) {
    case ImageFormat::hex:
        return parse_hex(content, placer, digest);
    case ImageFormat::srec:
        return parse_srec(content, placer, digest);
    case ImageFormat::elf:
        return parse_elf(content, placer);
    case ImageFormat::bin:
        break;
    }
    return false;
}

// The base that places the addresses lowest..highest within the application
// area, if a 64 KiB boundary does (where a part maps its flash): an image
// linked for the part's own addresses. A slip past the area's edge gets no
// such hint.
std::optional<std::uint64_t> base_that_fits(std::uint64_t lowest, std::uint64_t highest) {
    // Clearing the low 16 bits gives the boundary at or below the lowest address, for example
    // 0x08010000 for 0x08012345. Neither subtraction below can wrap, as highest is not under
    // lowest.
    const std::uint64_t boundary = lowest & ~std::uint64_t{0xFFFF};
    if (lowest - boundary >= APP_BASE_OFFSET && highest - boundary < FLASH_LIMIT) {
        return boundary;
    }
    return std::nullopt;
}

// For a file refused for its addresses: reads it again surveying them, and
// says which --base would place them all, when one would.
std::string base_hint(ImageFormat format, Content &content, std::string_view label,
                      std::uint64_t base) {
    HubImage scratch;
    Placer survey(scratch, label, base, Placer::Mode::survey);
    if (!run_parser(format, content, survey, nullptr) || survey.data_bytes() == 0) {
        return {};
    }
    const std::optional<std::uint64_t> fits = base_that_fits(survey.lowest(), survey.highest());
    if (!fits || *fits == base) {
        return {};
    }
    return "; its addresses " + hex_range(survey.lowest(), survey.highest()) + " would all fit " +
           (*fits == 0 ? "without --base" : "with --base " + hex(*fits)) + " (hub bytes " +
           hex_range(survey.lowest() - *fits, survey.highest() - *fits) + ")";
}

} // namespace

// These short names are also what parse_image_format compares with, so changing one changes the
// accepted input.
const char *image_format_name(ImageFormat format) {
    switch (format) {
    case ImageFormat::bin:
        return "bin";
    case ImageFormat::hex:
        return "hex";
    case ImageFormat::srec:
        return "srec";
    case ImageFormat::elf:
        return "elf";
    }
    return "bin";
}

const char *image_format_title(ImageFormat format) {
    switch (format) {
    case ImageFormat::bin:
        return "raw binary";
    case ImageFormat::hex:
        return "Intel HEX";
    case ImageFormat::srec:
        return "S-record";
    case ImageFormat::elf:
        return "ELF";
    }
    return "raw binary";
}

// The match is exact, including case: "hex" is found, "HEX" is not. File extensions, by contrast,
// are compared without regard to case.
std::optional<ImageFormat> parse_image_format(std::string_view text) {
    const auto *found = std::find_if(std::begin(all_formats), std::end(all_formats),
                                     [&](ImageFormat f) { return text == image_format_name(f); });
    return found == std::end(all_formats) ? std::nullopt : std::optional<ImageFormat>(*found);
}

std::optional<ImageFormat> image_format_of_name(std::string_view name) {
    static const struct {
        const char *extension;
        ImageFormat format;
    } extensions[] = {
        {".hex", ImageFormat::hex},   {".ihex", ImageFormat::hex}, {".ihx", ImageFormat::hex},
        {".srec", ImageFormat::srec}, {".s19", ImageFormat::srec}, {".s28", ImageFormat::srec},
        {".s37", ImageFormat::srec},  {".mot", ImageFormat::srec}, {".elf", ImageFormat::elf},
        {".axf", ImageFormat::elf},   {".bin", ImageFormat::bin},
    };
    const std::string_view extension = extension_of(name);
    for (const auto &e : extensions) {
        const std::string_view known = e.extension;
        // The sizes are compared first because std::equal takes its length from known alone and
        // would read past a shorter extension. Just the file's characters are lowered, so the
        // table's entries must be in lower case.
        if (extension.size() == known.size() &&
            std::equal(known.begin(), known.end(), extension.begin(), [](char k, char c) {
                return k == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            })) {
            return e.format;
        }
    }
    return std::nullopt;
}

std::vector<std::uint16_t> HubImage::blocks() const {
    std::vector<std::uint16_t> found;
    for (std::size_t block = 0; block < FLASH_LIMIT / block_size; ++block) {
        if (std::memchr(present.data() + block * block_size, 1, block_size) != nullptr) {
            found.push_back(static_cast<std::uint16_t>(block));
        }
    }
    return found;
}

std::size_t HubImage::given_in(std::uint16_t block) const {
    if (block >= FLASH_LIMIT / block_size) {
        return 0;
    }
    // A block given whole or not at all costs a comparison of memory; any
    // other eight bytes at a time, and byte by byte only where a run of
    // given bytes starts or ends.
    static const std::vector<std::uint8_t> whole(block_size, 1);
    const std::size_t begin = std::size_t{block} * block_size;
    const std::uint8_t *const first = &present[begin];
    if (std::memcmp(first, whole.data(), block_size) == 0) {
        return block_size;
    }
    if (std::memchr(first, 1, block_size) == nullptr) {
        return 0;
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < block_size; i += 8) {
        n += std::memcmp(first + i, whole.data(), 8) == 0
                 ? 8
                 : static_cast<std::size_t>(std::count(first + i, first + i + 8, 1));
    }
    return n;
}

std::vector<BlockRange> block_ranges(const HubImage &image) {
    std::vector<BlockRange> ranges;
    for (const std::uint16_t block : image.blocks()) {
        if (ranges.empty() || ranges.back().last + 1 != block) {
            BlockRange range;
            range.first = block;
            range.begin = static_cast<std::uint32_t>(block * block_size);
            ranges.push_back(range);
        }
        BlockRange &range = ranges.back();
        range.last = block;
        range.end = static_cast<std::uint32_t>((block + 1) * block_size);
        range.data_bytes += image.given_in(block);
    }
    return ranges;
}

// Returns the hub address of the first mismatch, not its offset in the block. Bytes the image does
// not give are not compared. No value means that nothing differs, but also that the block lies
// outside the flash, so the caller must pass a valid number to tell the two apart.
std::optional<std::uint32_t> first_difference(const HubImage &image, std::uint16_t block,
                                              std::span<const std::uint8_t> flash_block) {
    if (block >= FLASH_LIMIT / block_size) {
        return std::nullopt;
    }
    const std::size_t begin = static_cast<std::size_t>(block) * block_size;
    for (std::size_t i = 0; i < block_size; ++i) {
        // A flash_block shorter than a block counts as different at the first given byte it does
        // not cover; testing the size first keeps the read within the span.
        if (image.present[begin + i] != 0 &&
            (i >= flash_block.size() || flash_block[i] != image.bytes[begin + i])) {
            return static_cast<std::uint32_t>(begin + i);
        }
    }
    return std::nullopt;
}

namespace {

// The file's bytes, every piece read (so that its size is known after), but
// only the first `keep` of them kept.
std::vector<std::uint8_t> read_up_to(Content &content, std::size_t keep) {
    std::vector<std::uint8_t> bytes;
    content.rewind();
    for (std::span<const std::uint8_t> piece = content.next(); !piece.empty();
         piece = content.next()) {
        const std::size_t n = std::min(piece.size(), keep - bytes.size());
        bytes.insert(bytes.end(), piece.data(), piece.data() + n);
    }
    return bytes;
}

void digest_all(Content &content, Sha256 &digest) {
    content.rewind();
    for (std::span<const std::uint8_t> piece = content.next(); !piece.empty();
         piece = content.next()) {
        digest.update(piece);
    }
}

// A raw binary, held whole: it has the application area's 57,344 bytes at
// most (of a larger file one byte more is kept and the rest counted).
ImageLoad read_raw(Content &content, std::string_view label, bool format_given, ImageLoad load) {
    std::vector<std::uint8_t> held;
    std::span<const std::uint8_t> bytes = content.in_memory();
    if (bytes.empty() && (!content.size() || *content.size() <= image_max_size)) {
        held = read_up_to(content, image_max_size + 1);
        bytes = held;
    }
    const std::uint64_t size = content.size().value_or(bytes.size());
    if (std::string refusal = size_refusal(label, ImageFormat::bin, size); !refusal.empty()) {
        load.error = std::move(refusal);
        return load;
    }
    if (!format_given && !bytes.empty() && is_text(bytes)) {
        load.error = std::string(label) +
                     ": the file is text, not a raw binary: it is not sent as its "
                     "characters unless --format bin says so";
        return load;
    }
    Placer placer(load.image, label, 0);
    if (!parse_bin(bytes, placer)) {
        load.error = placer.error();
        load.image = HubImage{};
        return load;
    }
    load.image.sha256 = sha256_hex(bytes);
    load.ok = true;
    return load;
}

} // namespace

ImageLoad image_detail::read_image(Content &content, std::string_view label,
                                   std::optional<ImageFormat> format, std::uint64_t base) {
    ImageLoad load;
    Resolved resolved = resolve_format(content, label, format);
    load.image.format = resolved.format;
    if (!resolved.error.empty()) {
        load.error = std::move(resolved.error);
        return load;
    }
    if (resolved.format == ImageFormat::bin) {
        return read_raw(content, label, format.has_value(), std::move(load));
    }
    // ELF is read at offsets within a size known first: the digest's pass
    // over the file gives it. The text formats are digested as they are read.
    Sha256 digest;
    if (resolved.format == ImageFormat::elf) {
        digest_all(content, digest);
    }
    if (const std::optional<std::uint64_t> size = content.size()) {
        if (std::string refusal = size_refusal(label, resolved.format, *size); !refusal.empty()) {
            load.error = std::move(refusal);
            return load;
        }
    }
    Placer placer(load.image, label, base);
    if (!run_parser(resolved.format, content, placer, &digest)) {
        load.error = placer.error();
        if (placer.outside_area()) {
            load.error += base_hint(resolved.format, content, label, base);
        }
        load.image = HubImage{};
        load.image.format = resolved.format;
        return load;
    }
    load.image.sha256 = digest.hex_digest();
    load.ok = true;
    return load;
}

ImageLoad parse_image(std::span<const std::uint8_t> content, std::string_view label,
                      std::optional<ImageFormat> format, std::uint64_t base) {
    MemoryContent bytes(content);
    return read_image(bytes, label, format, base);
}

namespace {

// The status of a file that load_image_file reads, or the message refusing
// it; its size when that is known.
struct Opened {
    std::string error;
    std::uintmax_t size = 0;
};

Opened check_file(const std::string &path, std::optional<ImageFormat> format) {
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::status(path, code);
    if (code) {
        return {path + ": cannot open: " + code.message()};
    }
    if (!std::filesystem::is_regular_file(status)) {
        return {path + ": not a regular file"};
    }
    const std::uintmax_t size = std::filesystem::file_size(path, code);
    if (code) {
        return {path + ": cannot open: " + code.message()};
    }
    if (format) {
        // The format is known: so is the size it may have.
        if (std::string refusal = size_refusal(path, *format, size); !refusal.empty()) {
            return {std::move(refusal)};
        }
    }
    return {{}, size};
}

// A refused file's result.
ImageLoad refused(std::string error) {
    ImageLoad load;
    load.error = std::move(error);
    return load;
}

} // namespace

ImageLoad load_image_file(const std::string &path, std::optional<ImageFormat> format,
                          std::uint64_t base) {
    const Opened opened = check_file(path, format);
    if (!opened.error.empty()) {
        return refused(opened.error);
    }
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return refused(path + ": cannot open: " + std::strerror(errno));
    }
    // The first bytes, and one more: a file no longer is read from memory. A
    // longer one is read as it is parsed once its size suits the format its
    // first bytes show, never more than that format may have: a file that
    // grows while it is read is refused as one of its final size would be.
    // (The buffer is left unset: only what the file fills is read.)
    const auto probe = std::make_unique_for_overwrite<std::uint8_t[]>(probe_size + 1);
    const std::size_t probed = std::fread(probe.get(), 1, probe_size + 1, file);
    const std::span<const std::uint8_t> first(probe.get(), probed);
    bool failed = std::ferror(file) != 0;
    std::string refusal;
    std::optional<ImageLoad> streamed;
    if (!failed && first.size() > probe_size) {
        MemoryContent first_bytes(first);
        const Resolved early = resolve_format(first_bytes, path, format);
        const ImageFormat guess = early.error.empty() ? early.format : ImageFormat::elf;
        const std::uint64_t limit =
            guess == ImageFormat::bin ? image_max_size : image_file_max_size;
        refusal = size_refusal(path, guess, std::max<std::uint64_t>(opened.size, first.size()));
        if (refusal.empty()) {
            FileContent content(file, limit);
            streamed = image_detail::read_image(content, path, format, base);
            content.finish();
            failed = content.failed();
            if (content.over_limit()) {
                // Grown past its limit since its size was taken.
                refusal = size_refusal(path, guess, limit + 1);
            }
        }
    }
    failed = failed || std::ferror(file) != 0;
    static_cast<void>(std::fclose(file)); // read only: nothing is lost if closing fails
    if (failed) {
        return refused(path + ": cannot read");
    }
    if (!refusal.empty()) {
        return refused(std::move(refusal));
    }
    return streamed ? std::move(*streamed) : parse_image(first, path, format, base);
}

} // namespace shfw
