#include "console/progress.h"

#include "console/console_io.h"

#include <chrono>
#include <cstdio>

namespace shfw {

namespace {

using Clock = std::chrono::steady_clock;

// Time between two redraws.
constexpr auto redraw_interval = std::chrono::milliseconds(200);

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
Clock::time_point started;
Clock::time_point last_draw;

void draw(std::size_t done) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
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
    // Whatever standard output holds must be on the screen first, so that the
    // line lands after it.
    std::fflush(con_out);
    std::fprintf(stderr, "%s%s%s%s%s%s", shown ? erase_to_eol : "", save_cursor, wrap_off, line,
                 wrap_on, restore_cursor);
    std::fflush(stderr);
    shown = true;
    last_draw = Clock::now();
}

} // namespace

void progress_reset(bool on) {
    enabled = on;
    active = false;
    shown = false;
}

void progress_begin(const char *what, std::size_t total_blocks, std::size_t block_bytes) {
    if (!enabled || total_blocks == 0) {
        return;
    }
    active = true;
    label = what;
    total = total_blocks;
    unit = block_bytes;
    started = Clock::now();
    draw(0);
}

void progress_step(std::size_t blocks_done) {
    if (!active || Clock::now() - last_draw < redraw_interval) {
        return;
    }
    draw(blocks_done);
}

void progress_erase() {
    if (!shown) {
        return;
    }
    std::fputs(erase_to_eol, stderr);
    std::fflush(stderr);
    shown = false;
}

void progress_end() {
    progress_erase();
    active = false;
}

} // namespace shfw
