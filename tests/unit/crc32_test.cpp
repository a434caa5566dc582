// CRC-32 of the data frames: known check values, and agreement with zlib on
// buffers of every length and alignment up to a few KiB.
#include "protocol/commands.h"
#include "protocol/crc32.h"
#include "protocol/frames.h"
#include "tests/support/session.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

namespace {

std::uint32_t crc_of(const char *text) {
    return shfw::crc32_calc(reinterpret_cast<const std::uint8_t *>(text), std::strlen(text));
}

TEST(Crc32, KnownValues) {
    EXPECT_EQ(shfw::crc32_calc(nullptr, 0), 0u);
    EXPECT_EQ(crc_of("abc"), 0x352441C2u);
    EXPECT_EQ(crc_of("123456789"), 0xCBF43926u);
    const std::vector<std::uint8_t> zeros(516, 0);
    EXPECT_EQ(shfw::crc32_calc(zeros.data(), zeros.size()), 0xAC727B17u);
}

TEST(Crc32, AgreesWithZlibOnEveryLengthAndAlignment) {
    const std::vector<std::uint8_t> bytes = shfw_test::pattern(4096 + 16, 11);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t length = 0; length <= 4096; length += offset == 0 ? 1 : 61) {
            const std::uint8_t *data = bytes.data() + offset;
            const auto expected =
                static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(length)));
            ASSERT_EQ(shfw::crc32_calc(data, length), expected)
                << "length " << length << " offset " << offset;
        }
    }
}

TEST(Frames, SealLeavesOffsetOneAndTheDataAndChecksBack) {
    std::vector<std::uint8_t> frame(shfw::frame_size(shfw::page_size), 0);
    frame[1] = 0xA7; // the echo byte of an earlier read
    for (std::size_t i = 0; i < shfw::page_size; ++i) {
        frame[4 + i] = static_cast<std::uint8_t>(i);
    }
    shfw::seal_data_frame(frame.data(), shfw::SH_CMD_WRITE_PAGE, 0xFFFF, shfw::page_size);
    EXPECT_EQ(frame[0], 0xAA);
    EXPECT_EQ(frame[1], 0xA7);
    EXPECT_EQ(frame[2], 0xFF);
    EXPECT_EQ(frame[3], 0xFF);
    EXPECT_EQ(frame[4 + 63], 63);
    EXPECT_EQ(shfw::get_le32(&frame[68]), static_cast<std::uint32_t>(crc32(0, frame.data(), 68)));
    std::uint32_t received = 0;
    std::uint32_t computed = 0;
    EXPECT_TRUE(shfw::check_data_frame(frame.data(), shfw::page_size, &received, &computed));
    frame[10] ^= 1;
    EXPECT_FALSE(shfw::check_data_frame(frame.data(), shfw::page_size, &received, &computed));
    EXPECT_NE(received, computed);
}

TEST(Frames, HeaderCarriesTheLowSixteenBitsLittleEndian) {
    EXPECT_EQ(shfw::make_header(shfw::SH_CMD_READ_BLOCK, 0x1234),
              (std::array<std::uint8_t, 4>{0xA7, 0, 0x34, 0x12}));
    EXPECT_EQ(shfw::make_header(shfw::SH_CMD_ERASE_PAGE, static_cast<std::uint16_t>(65536))[2], 0);
}

} // namespace
