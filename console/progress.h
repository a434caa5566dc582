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

// Whether progress is shown at all (decided once per run from standard
// error), and whether standard input is a terminal that echoes typed lines.
void progress_reset(bool enabled, bool input_echoes);

// What standard output received, and what was read from standard input: they
// tell the column the cursor stands in, which the line must know to be drawn
// safely after the text on its row.
void progress_note_output(const char *text, std::size_t length);
void progress_note_input(int c);

} // namespace shfw
