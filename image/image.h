// Whole-image transfers: writing an image file into the hub's flash and
// reading an application area back into a file.
#pragma once

#include <cstdint>
#include <cstdio>

namespace shfw {

// The one image file open at a time; closed before the command that opened
// it returns.
extern std::FILE *fw_file;

// Result of an update that failed on its own account (file, size, exchange).
inline constexpr std::int32_t SH_ERR_UPDATE = -1;

// Key '1': asks for a file name and writes the file into the hub's flash from
// block 16 on, one block frame at a time, stopping at the first refusal.
// 0 after a completed or refused transfer, SH_ERR_UPDATE otherwise.
std::int32_t fw_update();

// Key '2': asks for the application area and a file name and writes the
// area's 56 blocks into the file. 0 when the area or the file is refused,
// otherwise the result of the last block's exchange.
std::int32_t fw_read_back();

} // namespace shfw
