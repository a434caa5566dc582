// The menu's whole-image transfers (keys '1' and '2'): writing an image file
// into the hub's flash and reading an application area back into a file.
#pragma once

#include <cstdint>
#include <cstdio>

namespace shfw {

// The one image file open at a time; closed before the command that opened
// it returns.
extern std::FILE *fw_file;

// Result of an update that failed on its own account (file, size, exchange).
inline constexpr std::int32_t SH_ERR_UPDATE = -1;

// The menu's update (key '1'): writes the file `name` into the hub's flash
// from block 16 on, one block frame at a time, stopping at the first
// refusal, and prints the menu's account of it. Each frame counts as
// answered only by a reply that echoes its command and block number; a
// failed exchange or any other reply stops the update. 0 after a completed
// or refused transfer, SH_ERR_UPDATE otherwise.
std::int32_t fw_update_file(const char *name);

// The menu's read-back (key '2'): writes the 56 blocks of application `app`
// (1 or 2) into the file `name` and prints the menu's account of it. Only a
// regular file is written (created or truncated); anything else, a named
// pipe or a device, is refused without waiting, as a file that cannot be
// created is. 0 when the file cannot be created, otherwise the result of the
// last block's exchange.
std::int32_t fw_read_back_file(int app, const char *name);

} // namespace shfw
