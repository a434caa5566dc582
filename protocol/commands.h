// The loader's single commands. Each operation takes its inputs as
// arguments, sends one command and leaves the reply in the caller's area; it
// prints nothing of its own, so every front end can use it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace shfw {

// A one-byte command (who-am-I, version, reset, boot) whose reply of `size`
// bytes (4, 6 or 0) lands in reply, which holds at least 8 bytes.
std::int32_t sh_query(std::uint8_t code, std::uint8_t *reply, std::uint16_t size);

// An erase of page or sector `number` (code SH_CMD_ERASE_PAGE or
// SH_CMD_ERASE_SECTOR); the 8-byte write reply lands in reply, which holds
// at least 8 bytes.
std::int32_t sh_erase(std::uint8_t code, std::uint16_t number, std::uint8_t *reply);

// A read of page or block `number` (SH_CMD_READ_PAGE with n = 64,
// SH_CMD_READ_BLOCK with n = 512): the reply frame of frame_size(n) bytes
// lands in frame. The frame's CRC is not checked here.
std::int32_t sh_read_frame(std::uint8_t code, std::uint16_t number, std::size_t n,
                           std::uint8_t *frame);

// A write of the n data bytes that frame holds (SH_CMD_WRITE_PAGE with n = 64,
// SH_CMD_WRITE_BLOCK with n = 512) to page or block `number`: the frame is
// sealed (code, number, CRC) and sent; the 8-byte write reply lands in reply,
// which holds at least frame_size(n) bytes (on SPI the command transfer
// clocks a whole frame into it).
std::int32_t sh_write_frame(std::uint8_t code, std::uint16_t number, std::size_t n,
                            std::uint8_t *frame, std::uint8_t *reply);

} // namespace shfw
