// Reading image files: format names and detection, placement by address, the
// raw binary, whole files, and the block plan of a placed image. The text
// formats and ELF have files of their own (hex.cpp, srec.cpp, elf.cpp).
#include "image/image_file.h"

#include "image/image_parse.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

namespace shfw {

namespace image_detail {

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

std::string hex_byte(std::uint8_t value) {
    const std::string digits = hex(value);
    return value < 0x10 ? "0x0" + digits.substr(2) : digits;
}

std::string hex_range(std::uint64_t first, std::uint64_t last) {
    return hex(first) + "-" + hex(last);
}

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

std::string count_of(std::uint64_t n, const char *noun, const char *plural) {
    if (n == 1) {
        return "1 " + std::string(noun);
    }
    return std::to_string(n) + " " + (plural != nullptr ? plural : std::string(noun) + "s");
}

std::string where_text(Where where) {
    return where.is_line ? "line " + std::to_string(where.value) : "offset " + hex(where.value);
}

Placer::Placer(HubImage &image, std::string_view label, std::uint64_t base)
    : image_(image), label_(label), base_(base), given_by_(FLASH_LIMIT, 0) {}

bool Placer::fail(Where where, const std::string &what) {
    error_ = std::string(label_) + ": " + where_text(where) + ": " +
             (subject_.empty() ? what : subject_ + ": " + what);
    return false;
}

bool Placer::place(std::uint64_t address, std::span<const std::uint8_t> bytes, Where where,
                   const std::string &origin) {
    if (bytes.empty()) {
        return true;
    }
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t span_last = bytes.size() - 1;
    if (address > top - span_last) {
        return fail(where,
                    "addresses from " + hex(address) + " on run past the end of the address space");
    }
    const std::uint64_t last = address + span_last;
    // The application area in the image's addresses (clipped at the top of
    // the address space for a base that high).
    const std::uint64_t allowed_first =
        base_ > top - APP_BASE_OFFSET ? top : base_ + APP_BASE_OFFSET;
    const std::uint64_t allowed_last =
        base_ > top - (FLASH_LIMIT - 1) ? top : base_ + (FLASH_LIMIT - 1);
    const std::string allowed =
        base_ == 0 ? "allowed " + hex_range(APP_BASE_OFFSET, FLASH_LIMIT - 1)
                   : "allowed " + hex_range(allowed_first, allowed_last) + " (hub bytes " +
                         hex_range(APP_BASE_OFFSET, FLASH_LIMIT - 1) + ")";
    if (address < base_) {
        return fail(where, "data outside the application area: addresses " +
                               hex_range(address, last) + " lie below the base " + hex(base_) +
                               ", " + allowed);
    }
    const std::uint64_t hub_first = address - base_;
    const std::uint64_t hub_last = last - base_;
    if (hub_first < APP_BASE_OFFSET || hub_last >= FLASH_LIMIT) {
        const std::string found = base_ == 0 ? hex_range(address, last)
                                             : hex_range(address, last) + " (hub bytes " +
                                                   hex_range(hub_first, hub_last) + ")";
        return fail(where,
                    "data outside the application area: addresses " + found + ", " + allowed);
    }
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
                                    hex_byte(image_.bytes[hub]) + " by " +
                                    origins_[given_by_[hub]]);
            }
        } else {
            if (!origin_used) {
                origins_.push_back(origin);
                origin_used = true;
            }
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i), run, flash);
            std::fill_n(given + first + i, run, 1);
            std::fill_n(given_by_.begin() + static_cast<std::ptrdiff_t>(first + i), run,
                        static_cast<std::uint32_t>(origins_.size() - 1));
            image_.data_bytes += run;
        }
        i += run;
    }
    return true;
}

std::vector<std::string_view> text_lines(std::span<const std::uint8_t> content) {
    const std::string_view text(reinterpret_cast<const char *>(content.data()), content.size());
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        while (!line.empty() &&
               (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        start = next;
    }
    return lines;
}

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
    bytes.clear();
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (hex_digit(digits[i]) < 0) {
            return placer.fail(at_line(line), "malformed record: " + shown_char(digits[i]) +
                                                  " at column " + std::to_string(first_column + i) +
                                                  " is not a hex digit");
        }
    }
    if (digits.size() % 2 != 0) {
        return placer.fail(at_line(line), "malformed record: an odd number of hex digits (" +
                                              std::to_string(digits.size()) + ")");
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(
            static_cast<std::uint8_t>(hex_digit(digits[i]) * 16 + hex_digit(digits[i + 1])));
    }
    return true;
}

bool read_text_records(std::span<const std::uint8_t> content, const TextFormat &format,
                       const HubImage &image, Placer &placer, const RecordReader &record) {
    const std::vector<std::string_view> lines = text_lines(content);
    std::uint64_t end_line = 0;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string_view line = lines[n];
        const std::uint64_t number = n + 1;
        if (line.empty()) {
            continue;
        }
        if (end_line != 0) {
            return placer.fail(at_line(number), std::string("a record after the ") +
                                                    format.end_name + " record of line " +
                                                    std::to_string(end_line));
        }
        if (line[0] != format.lead) {
            return placer.fail(at_line(number),
                               std::string("malformed record: it does not start with '") +
                                   format.lead + "'");
        }
        bool ends = false;
        if (!record(line, number, ends)) {
            return false;
        }
        if (ends) {
            end_line = number;
        }
    }
    if (end_line == 0) {
        return placer.fail(at_line(lines.empty() ? 1 : lines.size()),
                           std::string("the file ends without ") + format.end_missing);
    }
    if (image.data_bytes == 0) {
        return placer.fail(at_line(end_line),
                           std::string("the image is empty: no data before the ") +
                               format.end_name + " record");
    }
    return true;
}

unsigned sum_before_checksum(const std::vector<std::uint8_t> &record) {
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < record.size(); ++i) {
        sum += record[i];
    }
    return sum;
}

bool check_checksum(const std::vector<std::uint8_t> &record, unsigned expected, std::uint64_t line,
                    Placer &placer) {
    if (record.back() != expected) {
        return placer.fail(at_line(line), "checksum mismatch: expected " +
                                              hex_byte(static_cast<std::uint8_t>(expected)) +
                                              ", found " + hex_byte(record.back()));
    }
    return true;
}

bool parse_bin(std::span<const std::uint8_t> content, std::string_view label, HubImage &image,
               std::string &error) {
    Placer placer(image, label, 0);
    if (content.empty()) {
        placer.fail(at_offset(0), "the image is empty");
        error = placer.error();
        return false;
    }
    if (content.size() > image_max_size) {
        placer.fail(at_offset(image_max_size),
                    "data outside the application area: the file's " +
                        std::to_string(content.size()) + " bytes would fill hub bytes " +
                        hex_range(APP_BASE_OFFSET, APP_BASE_OFFSET + content.size() - 1) +
                        ", allowed " + hex_range(APP_BASE_OFFSET, FLASH_LIMIT - 1) + " (" +
                        std::to_string(image_max_size) + " bytes at most)");
        error = placer.error();
        return false;
    }
    placer.place(APP_BASE_OFFSET, content, at_offset(0), "the file");
    return true;
}

} // namespace image_detail

using namespace image_detail;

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

std::optional<ImageFormat> parse_image_format(std::string_view text) {
    static constexpr ImageFormat formats[] = {ImageFormat::bin, ImageFormat::hex, ImageFormat::srec,
                                              ImageFormat::elf};
    const auto *found = std::find_if(std::begin(formats), std::end(formats),
                                     [&](ImageFormat f) { return text == image_format_name(f); });
    return found == std::end(formats) ? std::nullopt : std::optional<ImageFormat>(*found);
}

ImageFormat detect_image_format(std::span<const std::uint8_t> content) {
    if (content.size() >= 4 && content[0] == 0x7F && content[1] == 'E' && content[2] == 'L' &&
        content[3] == 'F') {
        return ImageFormat::elf;
    }
    if (!content.empty() && content[0] == ':') {
        return ImageFormat::hex;
    }
    if (content.size() >= 2 && content[0] == 'S' && content[1] >= '0' && content[1] <= '9') {
        return ImageFormat::srec;
    }
    return ImageFormat::bin;
}

std::vector<std::uint16_t> HubImage::blocks() const {
    std::vector<std::uint16_t> found;
    for (std::size_t block = 0; block < FLASH_LIMIT / block_size; ++block) {
        const auto first = present.begin() + static_cast<std::ptrdiff_t>(block * block_size);
        if (std::find(first, first + static_cast<std::ptrdiff_t>(block_size), 1) !=
            first + static_cast<std::ptrdiff_t>(block_size)) {
            found.push_back(static_cast<std::uint16_t>(block));
        }
    }
    return found;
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
        const auto first = image.present.begin() + static_cast<std::ptrdiff_t>(block * block_size);
        range.data_bytes += static_cast<std::size_t>(
            std::count(first, first + static_cast<std::ptrdiff_t>(block_size), 1));
    }
    return ranges;
}

ImageLoad parse_image(std::span<const std::uint8_t> content, std::string_view label,
                      std::optional<ImageFormat> format, std::uint64_t base) {
    ImageLoad load;
    load.image.format = format.value_or(detect_image_format(content));
    bool ok = false;
    switch (load.image.format) {
    case ImageFormat::bin:
        ok = parse_bin(content, label, load.image, load.error);
        break;
    case ImageFormat::hex:
        ok = parse_hex(content, label, base, load.image, load.error);
        break;
    case ImageFormat::srec:
        ok = parse_srec(content, label, base, load.image, load.error);
        break;
    case ImageFormat::elf:
        ok = parse_elf(content, label, base, load.image, load.error);
        break;
    }
    if (!ok) {
        const ImageFormat found = load.image.format;
        load.image = HubImage{};
        load.image.format = found;
        return load;
    }
    load.image.sha256 = sha256_hex(content);
    load.ok = true;
    return load;
}

ImageLoad load_image_file(const std::string &path, std::optional<ImageFormat> format,
                          std::uint64_t base) {
    ImageLoad load;
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::status(path, code);
    if (code) {
        load.error = path + ": cannot open: " + code.message();
        return load;
    }
    if (!std::filesystem::is_regular_file(status)) {
        load.error = path + ": not a regular file";
        return load;
    }
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        load.error = path + ": cannot open: " + std::strerror(errno);
        return load;
    }
    std::vector<std::uint8_t> content;
    std::uint8_t chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        content.insert(content.end(), chunk, chunk + got);
    }
    const bool failed = std::ferror(file) != 0;
    static_cast<void>(std::fclose(file)); // read only: nothing is lost if closing fails
    if (failed) {
        load.error = path + ": cannot read";
        return load;
    }
    return parse_image(content, path, format, base);
}

} // namespace shfw
