// Image files as firmware builds produce them (raw binary, Intel HEX,
// Motorola S-record, ELF), read, checked and placed into the hub's flash by
// address. Used by the command line; the menu's update sends a file's raw
// bytes and does not use this.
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
// The format named by text (the --format option's words); nullopt for others.
std::optional<ImageFormat> parse_image_format(std::string_view text);

// The format recognised from a file's content: ':' first for Intel HEX, 'S'
// and a record digit for S-record, the ELF magic; anything else is a raw
// binary.
ImageFormat detect_image_format(std::span<const std::uint8_t> content);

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
    // blocks a write sends and a verify compares, each as 512 bytes of
    // `bytes` (so 0xFF fills what the image leaves out of a block).
    std::vector<std::uint16_t> blocks() const;
};

// The result of reading an image: the image, or one message naming the file
// (as given), where in it (line or offset) and what is wrong.
struct ImageLoad {
    bool ok = false;
    HubImage image;
    std::string error;
};

// Parses content (named `label` in messages) as `format`, or as the format
// detect_image_format finds when none is given. A raw binary is placed at the
// application start (byte 0x2000, block 16); the other formats by their
// addresses less `base` (the address in the image's address space of the
// hub's byte 0). Every byte must fall within the application area, 0x2000 to
// 0xFFFF; an image that gives no byte at all is refused. The SHA-256 is that
// of content.
ImageLoad parse_image(std::span<const std::uint8_t> content, std::string_view label,
                      std::optional<ImageFormat> format, std::uint64_t base);

// Reads the file at path whole and parses it as parse_image does. A file
// that cannot be opened or read (or is no regular file) gives the message
// saying so.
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

// SHA-256 of bytes as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

} // namespace shfw
