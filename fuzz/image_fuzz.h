// Shared by the image-file fuzz targets: parses the input as one format at
// two bases, and as a file of that format's name and of none would be read
// (its format recognised from its name and content), and aborts when a
// result breaks what parse_image promises, or when the input handed to the
// parser in small pieces (as a file is read) gives another result.
#pragma once

#include "image/image_file.h"
#include "image/image_parse.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

namespace image_fuzz {

inline void check(const shfw::ImageLoad &load, const std::string &where_prefix) {
    const shfw::HubImage &image = load.image;
    if (!load.ok) {
        // One message, naming the file and where in it.
        if (load.error.rfind(where_prefix, 0) != 0 || load.error.find('\n') != std::string::npos ||
            image.data_bytes != 0) {
            std::abort();
        }
        return;
    }
    std::size_t given = 0;
    for (std::size_t i = 0; i < shfw::FLASH_LIMIT; ++i) {
        if (image.present[i]) {
            ++given;
            if (i < shfw::APP_BASE_OFFSET) {
                std::abort();
            }
        } else if (image.bytes[i] != 0xFF) {
            std::abort();
        }
    }
    std::size_t in_ranges = 0;
    for (const shfw::BlockRange &range : shfw::block_ranges(image)) {
        if (range.first < shfw::app_first_block || range.last < range.first ||
            range.end != (range.last + 1u) * shfw::block_size) {
            std::abort();
        }
        in_ranges += range.data_bytes;
    }
    if (!load.error.empty() || given == 0 || given != image.data_bytes || in_ranges != given ||
        image.sha256.size() != 64) {
        std::abort();
    }
}

// Parses content whole and checks the result, then in pieces of 4 bytes and
// of a size the input sets, which must give the same.
inline void parse_and_check(std::span<const std::uint8_t> content, const char *label,
                            std::optional<shfw::ImageFormat> format, std::uint64_t base,
                            const std::string &where_prefix) {
    const shfw::ImageLoad whole = shfw::parse_image(content, label, format, base);
    check(whole, where_prefix);
    for (const std::size_t piece : {std::size_t{4}, 5 + content.size() % 97}) {
        shfw::image_detail::MemoryContent pieces(content, piece);
        const shfw::ImageLoad cut = shfw::image_detail::read_image(pieces, label, format, base);
        if (cut.ok != whole.ok || cut.error != whole.error ||
            cut.image.format != whole.image.format || cut.image.sha256 != whole.image.sha256 ||
            cut.image.data_bytes != whole.image.data_bytes ||
            cut.image.bytes != whole.image.bytes || cut.image.present != whole.image.present) {
            std::abort();
        }
    }
}

inline void run(const std::uint8_t *data, std::size_t size, shfw::ImageFormat format,
                const char *where, const char *name) {
    const std::span<const std::uint8_t> content(data, size);
    for (const std::uint64_t base : {std::uint64_t{0}, std::uint64_t{0x08000000}}) {
        parse_and_check(content, "fuzz", format, base, std::string("fuzz: ") + where);
    }
    for (const char *label : {name, "fuzz"}) {
        parse_and_check(content, label, std::nullopt, 0, std::string(label) + ": ");
    }
}

} // namespace image_fuzz
