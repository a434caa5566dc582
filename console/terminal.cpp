#include "console/terminal.h"

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#  include "platform/win32.h"
#  include <fcntl.h>
#  include <io.h>
#else
#  include <sys/ioctl.h>
#  include <unistd.h>
#endif

namespace shfw {

#if defined(_WIN32)
namespace {

// The console mode of standard error before virtual terminal processing was
// turned on for the progress line; put back when the program exits.
HANDLE vt_console = nullptr;
DWORD vt_saved_mode = 0;
// The same for standard output, turned on for colour.
HANDLE vt_output_console = nullptr;
DWORD vt_output_saved_mode = 0;

void restore_console_mode() {
    if (vt_console != nullptr) {
        (void)SetConsoleMode(vt_console, vt_saved_mode);
    }
    if (vt_output_console != nullptr) {
        (void)SetConsoleMode(vt_output_console, vt_output_saved_mode);
    }
}

} // namespace
#endif

void platform_init_console() {
#if defined(_WIN32)
    // Text mode would turn every "\n" into "\r\n" (and "\r\n" into "\r\r\n").
    // Standard error carries the progress line and the bridge library's
    // diagnostics; it gets the same treatment so that both streams hold what
    // was printed. A console shows a bare "\n" as a new line all the same.
    (void)_setmode(_fileno(stdout), _O_BINARY);
    (void)_setmode(_fileno(stderr), _O_BINARY);
#endif
}

#if defined(_WIN32)
namespace {

// Whether a standard handle is a console that interprets VT escape
// sequences, turning that on where the console allows it (and putting the
// mode back at exit).
bool vt_console_handle(DWORD which, HANDLE &saved_console, DWORD &saved_mode) {
    const HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetConsoleMode(handle, &mode) == 0) {
        return false; // redirected to a file or a pipe
    }
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
        return true;
    }
    // Consoles before Windows 10 refuse the mode and would print the escape
    // sequences as text.
    if (SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
        return false;
    }
    if (saved_console == nullptr) {
        saved_console = handle;
        saved_mode = mode;
        (void)std::atexit(restore_console_mode);
    }
    return true;
}

} // namespace
#endif

bool platform_progress_terminal() {
#if defined(_WIN32)
    return vt_console_handle(STD_ERROR_HANDLE, vt_console, vt_saved_mode);
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

bool platform_stdout_colour() {
#if defined(_WIN32)
    return vt_console_handle(STD_OUTPUT_HANDLE, vt_output_console, vt_output_saved_mode);
#else
    return isatty(fileno(stdout)) != 0;
#endif
}

int platform_getc(std::FILE *in) {
#if defined(_WIN32)
    // The C runtime reads a console again after its end of input; glibc
    // keeps a stream ended, and so does this.
    if (std::feof(in) != 0) {
        return EOF;
    }
#endif
    return std::getc(in);
}

bool platform_input_echoes() {
#if defined(_WIN32)
    return _isatty(_fileno(stdin)) != 0;
#else
    return isatty(fileno(stdin)) != 0;
#endif
}

namespace {

// Columns of the terminal that the standard stream `out` (1 or 2) shows on.
unsigned columns_of(int out) {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(out == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE),
                                   &info) == 0) {
        return 0;
    }
    return static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
#else
    winsize size{};
    if (ioctl(out, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
#endif
}

} // namespace

unsigned platform_terminal_columns() {
    return columns_of(2);
}

unsigned platform_stdout_columns() {
    return columns_of(1);
}

} // namespace shfw
