// Progress of the long transfers (image update and read-back), shown on
// standard error only when it is a terminal: one line, redrawn in place a few
// times a second and erased before the next text on standard output, so that
// once a command ends the screen holds exactly its dialogue. When standard
// error is not a terminal nothing at all is written to it.
#pragma once

#include <cstddef>

namespace shfw {

// Starts showing the progress of `what` over total_blocks blocks of
// block_bytes bytes each.
void progress_begin(const char *what, std::size_t total_blocks, std::size_t block_bytes);

// blocks_done blocks are complete; redraws the line when it is due.
void progress_step(std::size_t blocks_done);

// Erases the line if one is shown; the console routines call it before every
// write to standard output.
void progress_erase();

// Ends the progress display, erasing its line.
void progress_end();

// Whether progress is shown at all: decided once per run from standard error.
void progress_reset(bool enabled);

} // namespace shfw
