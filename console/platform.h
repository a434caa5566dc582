// What differs between the platforms shfw runs on, each in one place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace shfw {

// Prepares the standard streams. On Windows standard output and standard
// error are switched to binary mode, so that the process writes exactly the
// bytes it prints, as on Linux ("\r\n" stays "\r\n", "\n" stays "\n");
// standard input stays in text mode, where an Enter typed on a console
// arrives as "\n" and Ctrl-Z ends the input. Elsewhere nothing changes.
void platform_init_console();

// The calendar clock in whole seconds.
std::int64_t platform_seconds();

// A steady clock in milliseconds (since some start; only differences count).
std::int64_t platform_milliseconds();

// The UTC calendar time of `seconds` since the epoch, into *parts.
void platform_utc(std::int64_t seconds, std::tm *parts);

// Whether standard error is a terminal that can show the progress line. On
// Windows only a console that interprets VT escape sequences can (virtual
// terminal processing is turned on for it where the console allows that).
bool platform_progress_terminal();

// Whether standard output is a terminal that can show colour (on Windows a
// console that interprets VT escape sequences, turned on where it can be).
bool platform_stdout_colour();

// Opens a file for binary reading, as fopen(name, "rb") does, but only a
// regular file: a directory, a pipe or a device gives null at once (a named
// pipe is never waited on for a writer). On Windows the name is taken in the
// ANSI code page.
std::FILE *platform_open_regular(const char *name);

// Opens a file for binary writing, as fopen(name, "wb") does (created, or
// truncated when it exists), but only a regular file: a named pipe, a device
// or a directory gives null at once, and opening never waits (a named pipe
// is never waited on for a reader, a terminal never becomes the controlling
// one). On Windows the name is taken in the ANSI code page.
std::FILE *platform_create_regular(const char *name);

// The next byte of the input stream as 0..255, or EOF. Once a stream has
// ended it stays ended: on Windows a console gives more input after Ctrl-Z
// and Enter, but the program has then seen its end of input already.
int platform_getc(std::FILE *in);

// Whether standard input is a terminal, which echoes what is typed.
bool platform_input_echoes();

// Columns of the terminal that standard error shows on; 0 when unknown.
unsigned platform_terminal_columns();

// The user's configuration folder: %APPDATA% on Windows; elsewhere
// XDG_CONFIG_HOME when it is an absolute path, else ~/.config. Empty when
// none can be told.
std::string platform_config_folder();

// Sets an environment variable of this process; the children it starts
// from then on have it too.
void platform_set_variable(const std::string &name, const std::string &value);

} // namespace shfw
