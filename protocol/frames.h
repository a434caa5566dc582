// The byte layouts that cross the bus, and the flash geometry the numbers in
// them refer to (the loader's commands and their codes are in commands.h).
// All multi-byte fields are little-endian whatever the host: frames are
// built and read byte by byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace shfw {

// ---- Flash geometry --------------------------------------------------------
inline constexpr std::size_t page_size = 64;
inline constexpr std::size_t block_size = 512;
inline constexpr std::size_t sector_size = 4096;         // the unit of a sector erase
inline constexpr std::uint32_t APP_BASE_OFFSET = 0x2000; // application image start
inline constexpr std::uint32_t FLASH_LIMIT = 0x10000;    // end of the space an image may fill
inline constexpr std::uint16_t app_first_block = APP_BASE_OFFSET / block_size;
inline constexpr std::size_t image_max_size = FLASH_LIMIT - APP_BASE_OFFSET;
inline constexpr std::size_t image_max_blocks = image_max_size / block_size;
inline constexpr std::uint16_t read_back_blocks = 56; // blocks of one application area
inline constexpr std::uint16_t app2_block_offset =
    28; // application 2 starts this many blocks later
static_assert(app_first_block == 16 && image_max_blocks == 112);

// ---- Layouts ---------------------------------------------------------------
// The structs below describe the layouts (and are checked to have no padding);
// the code works on byte buffers at the offsets they define.

// Command header: code, a zero byte, a 16-bit page, sector or block number.
struct CommandHeader {
    std::uint8_t code;
    std::uint8_t reserved; // sent as 0
    std::uint8_t number[2];
};

// Data frame carrying one page (N = 64) or one block (N = 512). Sent: code,
// a byte that the sender leaves as the buffer holds it, the number, the data,
// the CRC-32 of everything before it. Received: start byte, echo of the
// command code, length, data, CRC-32.
template <std::size_t N>
struct DataFrame {
    std::uint8_t code;      // command code, or start byte of a reply
    std::uint8_t echo;      // not written when sent; command echo in a reply
    std::uint8_t number[2]; // page or block number, or length in a reply
    std::uint8_t data[N];
    std::uint8_t crc[4]; // CRC-32 of the bytes before it
};
using PageFrame = DataFrame<page_size>;
using BlockFrame = DataFrame<block_size>;

// Answer to a write or an erase: word 0 (shown, not interpreted) and the
// loader's result, 0 meaning accepted.
struct WriteReply {
    std::uint8_t word0[4];
    std::uint8_t result[4];
};

inline constexpr std::size_t header_size = sizeof(CommandHeader);
inline constexpr std::size_t frame_data_offset = offsetof(BlockFrame, data);
inline constexpr std::size_t write_reply_size = sizeof(WriteReply);
inline constexpr std::size_t write_reply_result_offset = offsetof(WriteReply, result);

// Size of a data frame with n data bytes, and the offset of its CRC word.
constexpr std::size_t frame_size(std::size_t n) {
    return frame_data_offset + n + 4;
}
constexpr std::size_t frame_crc_offset(std::size_t n) {
    return frame_data_offset + n;
}

static_assert(header_size == 4 && write_reply_size == 8 && write_reply_result_offset == 4);
static_assert(sizeof(PageFrame) == frame_size(page_size) && frame_size(page_size) == 72);
static_assert(sizeof(BlockFrame) == frame_size(block_size) && frame_size(block_size) == 520);
static_assert(offsetof(BlockFrame, crc) == frame_crc_offset(block_size));

// ---- Little-endian fields --------------------------------------------------
constexpr void put_le16(std::uint8_t *at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

constexpr void put_le32(std::uint8_t *at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

constexpr std::uint32_t get_le32(const std::uint8_t *at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// A command header for code and the low 16 bits of number.
constexpr std::array<std::uint8_t, header_size> make_header(std::uint8_t code,
                                                            std::uint16_t number) {
    std::array<std::uint8_t, header_size> header{code, 0, 0, 0};
    put_le16(&header[2], number);
    return header;
}

// Completes the data frame in frame (n data bytes, already in place): code at
// offset 0, number at offset 2, CRC-32 after the data. Offset 1 is left as the
// buffer holds it.
void seal_data_frame(std::uint8_t *frame, std::uint8_t code, std::uint16_t number, std::size_t n);

// Whether a write reply answers the command `code` for `number`: the
// loader's word 0 echoes the code in its low byte and the number in its high
// half. A reply that does not (one that never arrived, or a stale one) says
// nothing about the command's outcome.
constexpr bool write_reply_matches(const std::uint8_t *reply, std::uint8_t code,
                                   std::uint16_t number) {
    return reply[0] == code && reply[2] == static_cast<std::uint8_t>(number) &&
           reply[3] == static_cast<std::uint8_t>(number >> 8);
}

// Checks a received data frame of n data bytes: the received CRC word and the
// one computed over the frame. True when they agree.
bool check_data_frame(const std::uint8_t *frame, std::size_t n, std::uint32_t *received,
                      std::uint32_t *computed);

} // namespace shfw
