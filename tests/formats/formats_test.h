// Helpers of the image-file tests.
#pragma once

#include "image/image_file.h"
#include "tests/support/image_writers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace shfw_test {

// Parses content labelled "img", as its detected format unless one is given.
inline shfw::ImageLoad parse(const std::vector<std::uint8_t> &content,
                             std::optional<shfw::ImageFormat> format = std::nullopt,
                             std::uint64_t base = 0) {
    return shfw::parse_image(content, "img", format, base);
}

// The flash an image should leave: erased, with each segment's bytes at its
// address less base.
inline std::vector<std::uint8_t> flash_of(const std::vector<Segment> &segments,
                                          std::uint64_t base = 0) {
    std::vector<std::uint8_t> flash(shfw::FLASH_LIMIT, 0xFF);
    for (const Segment &s : segments) {
        std::copy(s.bytes.begin(), s.bytes.end(),
                  flash.begin() + static_cast<std::ptrdiff_t>(s.address - base));
    }
    return flash;
}

inline std::size_t present_count(const shfw::HubImage &image) {
    return static_cast<std::size_t>(std::count(image.present.begin(), image.present.end(), true));
}

// Checks that a load placed the segments' bytes and nothing else: the flash
// they describe, and as many bytes given and marked present as they hold.
inline void expect_placed(const shfw::ImageLoad &load, const std::vector<Segment> &segments) {
    EXPECT_EQ(load.image.bytes, flash_of(segments));
    std::size_t given = 0;
    for (const Segment &s : segments) {
        given += s.bytes.size();
    }
    EXPECT_EQ(load.image.data_bytes, given);
    EXPECT_EQ(present_count(load.image), given);
}

// Lines joined, each ended with LF.
inline std::vector<std::uint8_t> lines(std::initializer_list<std::string> records) {
    std::string text;
    for (const std::string &r : records) {
        text += r + "\n";
    }
    return to_bytes(text);
}

} // namespace shfw_test
