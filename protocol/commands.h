// The menu's single-shot loader commands: each asks for at most one number,
// sends one command, prints what came back and returns the exchange's result.
#pragma once

#include <cstdint>

namespace shfw {

std::int32_t cmd_whoami();       // key '7'
std::int32_t cmd_get_version();  // key '8'
std::int32_t cmd_reset();        // key '9'
std::int32_t cmd_boot();         // key 'b'
std::int32_t cmd_erase_page();   // key '3'
std::int32_t cmd_erase_sector(); // key '6'
std::int32_t cmd_write_page();   // key '5'
std::int32_t cmd_read_block();   // key 'd'
std::int32_t cmd_write_block();  // key 'e'

// Reads page `page` (its low 16 bits) and prints the frame dump (key '4',
// whose prompt the menu loop issues).
std::int32_t cmd_read_page(std::int32_t page);

// Page, sector and block numbers travel as 16 bits: an entry outside this
// range is refused rather than wrapped.
inline constexpr std::int32_t max_entry_number = 0xFFFF;

// Prints the prompt and reads a page, sector or block number into *number,
// which the caller has set beforehand (0, or the number to keep). True when
// it may be sent: a number in range, or an entry that cannot be read when
// keep_unreadable allows it (*number then stands as it was). Otherwise says
// that the number is not valid and drops the rest of the typed line, so that
// its characters are not run as menu keys.
bool read_entry(const char *prompt, std::int32_t *number, bool keep_unreadable);

} // namespace shfw
