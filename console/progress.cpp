#include "console/progress.h"

#include "console/console_io.h"
#include "console/terminal.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace shfw {

namespace {

// Milliseconds of the monotonic clock. Times are kept as plain counts so
// that the program-wide variables below need no constructors.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Milliseconds between two redraws.
constexpr std::int64_t redraw_interval_ms = 200;

// The escape sequences used: save and restore the cursor, erase to the end of
// the line, and turn the terminal's automatic wrap at the right margin off and
// on again. The line is drawn after whatever the current line holds (a prompt,
// say, or a run of CRC complaints) and erasing it leaves that text untouched.
// The wrap is off while it is drawn, so a line that does not fit is cut at the
// margin: a wrapped tail would sit on the next row, out of reach of the erase,
// and on the bottom row it would scroll the screen under the saved cursor.
constexpr const char *save_cursor = "\0337";
constexpr const char *restore_cursor = "\0338";
constexpr const char *erase_to_eol = "\033[K";
constexpr const char *wrap_off = "\033[?7l";
constexpr const char *wrap_on = "\033[?7h";

bool enabled = false;
bool active = false;
bool shown = false;
const char *label = "";
std::size_t total = 0;
std::size_t unit = 0;
std::int64_t started_ms = 0;
std::int64_t last_draw_ms = 0;
// The cursor's column on its row, from the program's output and the
// terminal's echo of typed lines.
std::size_t column = 0;
bool echoes = false;

void draw(std::size_t done) {
    const double elapsed = static_cast<double>(now_ms() - started_ms) / 1000.0;
    const double bytes = static_cast<double>(done * unit);
    const double rate = elapsed > 0 ? bytes / elapsed : 0.0;
    char line[96];
    int length = 0;
    if (done > 0 && rate > 0) {
        const double left = static_cast<double>((total - done) * unit) / rate;
        length = std::snprintf(line, sizeof line,
                               "[%s %zu/%zu blocks, %zu bytes, %.1f KiB/s, %.0f s left]", label,
                               done, total, done * unit, rate / 1024.0, left);
    } else {
        length = std::snprintf(line, sizeof line, "[%s %zu/%zu blocks]", label, done, total);
    }
    if (length <= 0) {
        return;
    }
    // Output that filled its row to the last column leaves the cursor waiting
    // to wrap; saving and restoring it there would lose that, and the next
    // character would land on the row's last one. Draw at the next chance.
    const unsigned width = platform_terminal_columns();
    if (width > 0 && column > 0 && column % width == 0) {
        return;
    }
    // Whatever standard output holds must be on the screen first, so that the
    // line lands after it.
    // The progress line has nowhere to report a failed write, and it must
    // never stop the transfer it shows.
    (void)std::fflush(con_out);
    (void)std::fprintf(stderr, "%s%s%s%s%s%s", shown ? erase_to_eol : "", save_cursor, wrap_off,
                       line, wrap_on, restore_cursor);
    (void)std::fflush(stderr);
    shown = true;
    last_draw_ms = now_ms();
}

} // namespace

void progress_reset(bool on, bool input_echoes) {
    enabled = on;
    echoes = input_echoes;
    active = false;
    shown = false;
    column = 0;
}

void progress_note_output(const char *text, std::size_t length) {
    if (!enabled) {
        return;
    }
    for (std::size_t i = 0; i < length; ++i) {
        column = text[i] == '\n' || text[i] == '\r' ? 0 : column + 1;
    }
}

void progress_note_input(int c) {
    if (enabled && echoes && c == '\n') {
        column = 0;
    }
}

void progress_begin(const char *what, std::size_t total_blocks, std::size_t block_bytes) {
    if (!enabled || total_blocks == 0) {
        return;
    }
    active = true;
    label = what;
    total = total_blocks;
    unit = block_bytes;
    started_ms = now_ms();
    draw(0);
}

void progress_step(std::size_t blocks_done) {
    if (!active || now_ms() - last_draw_ms < redraw_interval_ms) {
        return;
    }
    draw(blocks_done);
}

void progress_erase() {
    if (!shown) {
        return;
    }
    (void)std::fputs(erase_to_eol, stderr);
    (void)std::fflush(stderr);
    shown = false;
}

void progress_end() {
    progress_erase();
    active = false;
}

} // namespace shfw
