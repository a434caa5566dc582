// Image files as firmware builds produce them (raw binary, Intel HEX,
// Motorola S-record, ELF), read, checked and placed into the hub's flash by
// address, and compared with the flash read back. Used by the command line;
// the menu's update sends a file's raw bytes and does not use this.
#pragma once

#include "protocol/frames.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shfw {

enum class ImageFormat { bin, hex, srec, elf };

// "bin", "hex", "srec", "elf".
const char *image_format_name(ImageFormat format);
// "raw binary", "Intel HEX", "S-record", "ELF": the format as messages name it.
const char *image_format_title(ImageFormat format);
// The format named by text (the --format option's words); nullopt for others.
std::optional<ImageFormat> parse_image_format(std::string_view text);

// The format a file's name gives by its extension, in either case: .hex
// .ihex .ihx Intel HEX; .srec .s19 .s28 .s37 .mot S-record; .elf .axf ELF;
// .bin raw binary; nullopt for any other name.
std::optional<ImageFormat> image_format_of_name(std::string_view name);

// The largest image file in a format with addresses that is read: 16 MiB.
// (A raw binary may have the application area's 57,344 bytes at most.)
inline constexpr std::uint64_t image_file_max_size = std::uint64_t{16} << 20;

// An image placed in the hub's 64 KiB of flash.
struct HubImage {
    ImageFormat format = ImageFormat::bin;
    // The flash as the image leaves it: the image's bytes where it gives
    // them, 0xFF (the erased value) everywhere else.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(FLASH_LIMIT, 0xFF);
    // Which bytes the image gives: 1 for a byte given, 0 otherwise (bytes,
    // so that placement can search and fill them as memory).
    std::vector<std::uint8_t> present = std::vector<std::uint8_t>(FLASH_LIMIT, 0);
    // How many bytes the image gives.
    std::size_t data_bytes = 0;
    // SHA-256 of the file's content as given, 64 lower-case hex digits (as
    // sha256sum prints it).
    std::string sha256;

    // The blocks that hold at least one image byte, in ascending order: the
    // blocks a write sends, each as 512 bytes of `bytes` (so 0xFF fills what
    // the image leaves out of a block), and a verify reads back to compare
    // the bytes the image gives (first_difference).
    std::vector<std::uint16_t> blocks() const;
    // How many bytes of `block` the image gives (0 for a block past the
    // flash).
    std::size_t given_in(std::uint16_t block) const;
};

// The result of reading an image: the image, or one message naming the file
// (as given), where in it (line or offset) and what is wrong.
struct ImageLoad {
    bool ok = false;
    HubImage image;
    std::string error;
};

// Parses content as `format`, or, when none is given, as the format its
// name and content say. `label` is the file's name as given: messages start
// with it, and its extension counts (image_format_of_name). Without a
// format:
// - content recognised as a format with addresses is read as that format
//   (ELF by its magic at byte 0; otherwise by the first line that is not
//   blank, after a UTF-8 byte-order mark: Intel HEX when it is ':' and hex
//   digits, S-record when it is 'S' or 's', a digit and hex digits, either
//   case); when the name says another format, the file is refused, naming
//   both;
// - a name that says Intel HEX or S-record is read so when the content is
//   text (so that a damaged file gets the message of its first bad record),
//   and refused as naming another format when it is not; text whose first
//   line begins like a record is read as that format when the name says
//   none;
// - a name that says ELF is refused for content without the ELF magic;
// - everything else is a raw binary, and refused when it is all text lines
//   (only --format bin, an explicit ImageFormat::bin, sends text as bytes).
// A raw binary is placed at the application start (byte 0x2000, block 16)
// and may have 57,344 bytes at most; the other formats are placed by their
// addresses less `base` (the address in the image's address space of the
// hub's byte 0), from files of image_file_max_size at most. Every byte must
// fall within the application area, 0x2000 to 0xFFFF; when one does not but
// a base at a 64 KiB boundary would place every address there (an image
// linked where a part maps its flash), the message names that --base. An image that gives no byte
// at all is refused. The SHA-256 is that of content.
ImageLoad parse_image(std::span<const std::uint8_t> content, std::string_view label,
                      std::optional<ImageFormat> format, std::uint64_t base);

// Reads the file at path and parses it as parse_image does. A file that
// cannot be opened or read (or is no regular file) gives the message saying
// so. A file larger than its format may be is refused before it is read
// (but for its first 64 KiB, from which a format is recognised). A file of
// more than 64 KiB is never held whole: it is read as it is parsed, through
// a buffer of 64 KiB, and digested as it goes.
ImageLoad load_image_file(const std::string &path, std::optional<ImageFormat> format,
                          std::uint64_t base);

// A run of consecutive blocks that a write sends: blocks first..last, hub
// bytes begin..end (end exclusive), and how many of those bytes the image
// gives (the rest is 0xFF fill).
struct BlockRange {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::size_t data_bytes = 0;
};

// The image's blocks as runs of consecutive blocks, in ascending order (the
// plan a dry run shows).
std::vector<BlockRange> block_ranges(const HubImage &image);

// The first hub address in `block` where a byte that the image gives differs
// from the flash: flash_block holds the block's 512 bytes as read back (a
// shorter one counts the bytes it lacks as differing). Bytes the image does
// not give never count, whatever the flash holds there; nullopt when every
// byte the image gives in the block matches (so also for a block the image
// gives nothing in, or one past the flash).
std::optional<std::uint32_t> first_difference(const HubImage &image, std::uint16_t block,
                                              std::span<const std::uint8_t> flash_block);

// SHA-256 of bytes as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

} // namespace shfw
