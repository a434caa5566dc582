// The loader's single commands. The operations (sh_*) take their inputs as
// arguments, send one command and leave the reply in the caller's area; they
// print nothing of their own, so every front end can use them. The cmd_*
// functions are the menu's: one operation and the reply printed as the menu
// shows it; the menu prompts for their numbers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace shfw {

// ---- Operations ------------------------------------------------------------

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

// ---- The menu's commands ---------------------------------------------------
// Each runs its operation on the shared buffers, prints what came back and
// returns the exchange's result. After a failed exchange no reply is
// printed; a timed-out IRQ wait prints a line saying that the hub did not
// answer. Numbers travel as their low 16 bits.

std::int32_t cmd_whoami();                          // key '7'
std::int32_t cmd_get_version();                     // key '8'
std::int32_t cmd_reset();                           // key '9'
std::int32_t cmd_boot();                            // key 'b'
std::int32_t cmd_erase_page(std::int32_t page);     // key '3'
std::int32_t cmd_erase_sector(std::int32_t sector); // key '6'
std::int32_t cmd_read_page(std::int32_t page);      // key '4'
std::int32_t cmd_write_page(std::int32_t page);     // key '5'
std::int32_t cmd_read_block(std::int32_t block);    // key 'd'
std::int32_t cmd_write_block(std::int32_t block);   // key 'e'

} // namespace shfw
