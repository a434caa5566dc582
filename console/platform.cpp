#include "console/platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#if defined(_WIN32)
#  include "console/win32.h"
#  include <cstdlib>
#  include <fcntl.h>
#  include <io.h>
#  include <sys/stat.h>
#else
#  include <fcntl.h>
#  include <sys/ioctl.h>
#  include <sys/stat.h>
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

bool is_regular(const struct _stat64 &info) {
    return (info.st_mode & _S_IFMT) == _S_IFREG;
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

std::int64_t platform_seconds() {
    // time_t is 64 bits wide on Linux and with mingw-w64 alike.
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::int64_t platform_milliseconds() {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
}

void platform_utc(std::int64_t seconds, std::tm *parts) {
    const auto when = static_cast<std::time_t>(seconds);
#if defined(_WIN32)
    (void)gmtime_s(parts, &when);
#else
    (void)gmtime_r(&when, parts);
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

std::FILE *platform_open_regular(const char *name) {
#if defined(_WIN32)
    // Looked at before it is opened, so that a device name (CON, COM1, ...)
    // or a pipe is never opened at all, and checked again after, in case the
    // name was replaced in between. Opening never waits on a named pipe here.
    struct _stat64 info {};
    if (_stat64(name, &info) != 0 || !is_regular(info)) {
        return nullptr;
    }
    std::FILE *file = std::fopen(name, "rb");
    if (file != nullptr && (_fstat64(_fileno(file), &info) != 0 || !is_regular(info))) {
        (void)std::fclose(file);
        return nullptr;
    }
    return file;
#else
    // Open without blocking (a named pipe would otherwise wait for a
    // writer), check what was opened, then read normally.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE *file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
    }
    return file;
#endif
}

std::FILE *platform_create_regular(const char *name) {
#if defined(_WIN32)
    // An existing name must be a regular file before it is opened (a device
    // name such as CON or NUL is never opened); what was opened is checked
    // again, in case the name was replaced in between.
    struct _stat64 info {};
    if (_stat64(name, &info) == 0 && !is_regular(info)) {
        return nullptr;
    }
    std::FILE *file = std::fopen(name, "wb");
    if (file != nullptr && (_fstat64(_fileno(file), &info) != 0 || !is_regular(info))) {
        (void)std::fclose(file);
        return nullptr;
    }
    return file;
#else
    // Looked at first, so that a device is never opened at all (opening one
    // can act on it); then opened without blocking, for a name replaced in
    // between, and checked again before anything is written.
    struct stat info {};
    if (stat(name, &info) == 0 && !S_ISREG(info.st_mode)) {
        return nullptr;
    }
    const int fd =
        open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE *file = fdopen(fd, "wb");
    if (file == nullptr) {
        close(fd);
    }
    return file;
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

unsigned platform_terminal_columns() {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) == 0) {
        return 0;
    }
    return static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
#else
    winsize size{};
    if (ioctl(fileno(stderr), TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
#endif
}

std::string platform_config_folder() {
#if defined(_WIN32)
    const char *app_data = std::getenv("APPDATA");
    return app_data != nullptr ? std::string(app_data) : std::string();
#else
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    const char *home = std::getenv("HOME");
    return home != nullptr && home[0] == '/' ? std::string(home) + "/.config" : std::string();
#endif
}

void platform_set_variable(const std::string &name, const std::string &value) {
#if defined(_WIN32)
    (void)_putenv_s(name.c_str(), value.c_str());
#else
    (void)setenv(name.c_str(), value.c_str(), 1);
#endif
}

} // namespace shfw
