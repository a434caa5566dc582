// Console input and output: the only routines through which shfw talks to its
// user. Everything is written to standard output and read from standard
// input; tests and fuzzers point con_in and con_out at other streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#if defined(__GNUC__) || defined(__clang__)
#  define SHFW_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define SHFW_PRINTF(fmt, args)
#endif

namespace shfw {

// The file name typed by the user: at most 255 characters and a NUL.
inline constexpr std::size_t file_name_size = 256;
extern char file_name[file_name_size];

// The console streams (standard input and output unless a test changes them).
extern std::FILE *con_in;
extern std::FILE *con_out;

// Resets the console state for a new run: streams back to stdin/stdout (unless
// given), no pushed-back input, an empty file name.
void console_reset(std::FILE *in = stdin, std::FILE *out = stdout);

// printf-style output to the console.
void con_print(const char *format, ...) SHFW_PRINTF(1, 2);

// Next input byte as 0..255, or EOF at end of input (recognised on the full
// result, so a typed byte 0xFF is a character).
int con_getc();

// Pushes c back so that the next con_getc() returns it again; EOF is not
// pushed. Up to two characters can be pushed back.
void con_ungetc(int c);

// Reads and drops the rest of the current input line, its line break included
// (a "\r\n" ends the line as "\n" does, its "\r" being read first).
void con_discard_line();

// Whether c, just read, ends a line: "\n", or "\r" followed by "\n" (which is
// then read too). After a "\r" that no "\n" follows, the character read to
// find out is left unread again.
bool con_line_end(int c);

// Whether a unit or byte of a device text is printed as itself: control
// characters (C0, DEL and C1, 0x80 to 0x9F) and anything above 0xFF are not,
// so that a device can never send escape sequences to the terminal.
constexpr bool is_printable_unit(unsigned unit) {
    return unit >= 0x20 && unit <= 0xFF && unit != 0x7F && (unit < 0x80 || unit > 0x9F);
}

// Prints a NUL-terminated string of 16-bit units (a bridge library's text),
// one byte per unit: the unit's value when is_printable_unit allows it, '?'
// otherwise. A null pointer prints nothing.
void print_wstr(const std::uint16_t *text);

// Prints a NUL-terminated byte string from the device the same way, one byte
// each: as itself when is_printable_unit allows it, '?' otherwise. A null
// pointer prints nothing.
void print_device_text(const char *text);

// Reads a signed decimal number the way scanf's "%d" does: leading white
// space (line breaks included) is skipped, an optional sign and digits
// follow, the first character that cannot belong to the number stays unread.
// Returns 1 when a number was stored in *target (a value beyond the 32-bit
// range is stored as the nearest limit), 0 when no number could be read
// (*target unchanged, the offending characters unread), EOF at end of input.
int read_number(std::int32_t *target);

// Reads a number entry: one line holding a number as read_number reads it
// (leading white space, line breaks included, skipped), with nothing after it
// on its line but blanks (spaces, tabs). The line is read to its end, its
// line break ("\n" or "\r\n") included, whatever it holds. Returns 1 when
// the number was stored in *target; 0 when the line holds anything else
// (*target unchanged); EOF at end of input before any number.
int read_number_line(std::int32_t *target);

// Reads one white-space-delimited token into file_name the way the bounded
// "%s" conversion does: leading white space is skipped, the token ends at the
// next white space, which stays unread. A token of 256 characters or more is
// consumed but not accepted: file_name is left empty. Returns 1 when a name
// was stored, 0 when the token was too long, EOF at end of input (file_name
// empty).
int read_file_name();

} // namespace shfw
