// The menu's single commands: each sends one loader command of the table in
// protocol/commands.h with sh_send_cmd on the menu's frame buffers and prints
// the reply as the menu shows it; the menu prompts for their numbers. Also
// the menu's line for a failed bus transfer.
#pragma once

#include "bridge/vortan.h"
#include "protocol/commands.h"
#include "protocol/frames.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace shfw {

// ---- The menu's frame buffers ----------------------------------------------
// The frame buffer: reply area of reads and erases, outgoing frame of writes
// and of the image update. Its content carries over from one command to the
// next, so a read followed by a write copies the page or block.
inline constexpr std::size_t pkt_buf_size = 1024;
extern std::array<std::uint8_t, pkt_buf_size> pkt_buf;
// Reply area of the page and block write keys; only its first 8 bytes are
// read, but on SPI the command transfer clocks a whole frame into it.
inline constexpr std::size_t reply_buf_size = frame_size(block_size);
extern std::array<std::uint8_t, reply_buf_size> reply_buf;

// Zeroes both buffers, as at the start of a run.
void frames_reset();

// ---- The commands ----------------------------------------------------------
// Sends loader command `command` for `number` with sh_send_cmd, laid out as
// the loader's table says (a data frame in `frame` sealed first), its reply
// into `reply`; the exchange's result.
std::int32_t send_command(const LoaderCommand &command, std::uint16_t number, std::uint8_t *frame,
                          std::uint8_t *reply);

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

// The menu's report of a failed transfer, installed as the reporter of the
// menu's bus at start-up: "I2C transfer error:  TEXT\r\n" (or SPI), the
// library's text with control characters as '?'.
void print_transfer_error(void *context, const char *bus_name, const VORTAN_WCHAR *text,
                          std::int32_t result);

} // namespace shfw
