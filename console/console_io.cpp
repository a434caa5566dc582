#include "console/console_io.h"

#include "console/progress.h"
#include "console/terminal.h"

#include <array>
#include <cstdarg>

namespace shfw {

char file_name[file_name_size];
std::FILE *con_in = stdin;
std::FILE *con_out = stdout;

namespace {

// Characters pushed back by con_ungetc, newest last. read_number needs two
// (a sign and the character after it) to leave a failed entry unread.
std::array<int, 2> pushed_back{};
std::size_t pushed_count = 0;

// White space as scanf sees it in the C locale.
constexpr bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

} // namespace

void console_reset(std::FILE *in, std::FILE *out) {
    con_in = in;
    con_out = out;
    pushed_count = 0;
    file_name[0] = '\0';
}

void con_print(const char *format, ...) {
    progress_erase();
    // Formatted here first so that the progress line learns what was printed;
    // every message fits, and one that would not is printed straight away.
    char text[1024];
    std::va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) {
        return;
    }
    // Console output has nowhere to report its own failure.
    if (static_cast<std::size_t>(length) < sizeof text) {
        (void)std::fwrite(text, 1, static_cast<std::size_t>(length), con_out);
        progress_note_output(text, static_cast<std::size_t>(length));
        return;
    }
    va_start(args, format);
    (void)std::vfprintf(con_out, format, args);
    va_end(args);
}

int con_getc() {
    if (pushed_count > 0) {
        return pushed_back[--pushed_count];
    }
    const int c = platform_getc(con_in);
    progress_note_input(c);
    return c;
}

void con_ungetc(int c) {
    if (c != EOF && pushed_count < pushed_back.size()) {
        pushed_back[pushed_count++] = c;
    }
}

void con_discard_line() {
    int c = con_getc();
    while (c != EOF && c != '\n') {
        c = con_getc();
    }
}

bool con_line_end(int c) {
    if (c == '\n') {
        return true;
    }
    if (c != '\r') {
        return false;
    }
    const int next = con_getc();
    if (next == '\n') {
        return true;
    }
    con_ungetc(next);
    return false;
}

namespace {

// One unit of a device text on the console.
void put_device_unit(unsigned unit) {
    const char byte = is_printable_unit(unit) ? static_cast<char>(unit) : '?';
    (void)std::putc(static_cast<unsigned char>(byte), con_out);
    progress_note_output(&byte, 1);
}

} // namespace

void print_wstr(const std::uint16_t *text) {
    if (text == nullptr) {
        return;
    }
    progress_erase();
    for (; *text != 0; ++text) {
        put_device_unit(*text);
    }
}

void print_device_text(const char *text) {
    if (text == nullptr) {
        return;
    }
    progress_erase();
    for (; *text != '\0'; ++text) {
        put_device_unit(static_cast<unsigned char>(*text));
    }
}

int read_number(std::int32_t *target) {
    int c = con_getc();
    while (is_space(c)) {
        c = con_getc();
    }
    if (c == EOF) {
        return EOF;
    }
    int sign = 0;
    if (c == '+' || c == '-') {
        sign = c;
        c = con_getc();
    }
    if (!is_digit(c)) {
        // Leave the entry unread, sign included, as scanf's caller sees it.
        con_ungetc(c);
        if (sign != 0) {
            con_ungetc(sign);
        }
        return 0;
    }
    // Accumulate the magnitude, saturating once it passes the 32-bit range.
    constexpr std::int64_t limit = std::int64_t{INT32_MAX} + 1;
    std::int64_t magnitude = 0;
    while (is_digit(c)) {
        if (magnitude < limit) {
            magnitude = magnitude * 10 + (c - '0');
        }
        c = con_getc();
    }
    con_ungetc(c);
    std::int64_t value = sign == '-' ? -magnitude : magnitude;
    if (value > INT32_MAX) {
        value = INT32_MAX;
    } else if (value < INT32_MIN) {
        value = INT32_MIN;
    }
    *target = static_cast<std::int32_t>(value);
    return 1;
}

int read_number_line(std::int32_t *target) {
    std::int32_t number = 0;
    const int got = read_number(&number);
    if (got == EOF) {
        return EOF;
    }
    if (got == 0) {
        // The offending characters are unread: drop them with their line.
        con_discard_line();
        return 0;
    }
    int c = con_getc();
    while (c == ' ' || c == '\t') {
        c = con_getc();
    }
    if (c == EOF || con_line_end(c)) {
        *target = number;
        return 1;
    }
    // Anything else, a lone "\r" included, makes the whole line unreadable.
    con_discard_line();
    return 0;
}

int read_file_name() {
    file_name[0] = '\0';
    int c = con_getc();
    while (is_space(c)) {
        c = con_getc();
    }
    if (c == EOF) {
        return EOF;
    }
    std::size_t length = 0;
    bool too_long = false;
    while (c != EOF && !is_space(c)) {
        if (length + 1 < file_name_size) {
            file_name[length++] = static_cast<char>(c);
        } else {
            too_long = true;
        }
        c = con_getc();
    }
    con_ungetc(c);
    if (too_long) {
        file_name[0] = '\0';
        return 0;
    }
    file_name[length] = '\0';
    return 1;
}

} // namespace shfw
