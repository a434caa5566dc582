// The terminal: the standard streams prepared, and what they are connected
// to (a terminal that shows the progress line and colour, one that echoes
// what is typed), on each platform in one place.
#pragma once

#include <cstdio>

namespace shfw {

// Prepares the standard streams. On Windows standard output and standard
// error are switched to binary mode, so that the process writes exactly the
// bytes it prints, as on Linux ("\r\n" stays "\r\n", "\n" stays "\n");
// standard input stays in text mode, where an Enter typed on a console
// arrives as "\n" and Ctrl-Z ends the input. Elsewhere nothing changes.
void platform_init_console();

// Whether standard error is a terminal that can show the progress line. On
// Windows only a console that interprets VT escape sequences can (virtual
// terminal processing is turned on for it where the console allows that).
bool platform_progress_terminal();

// Whether standard output is a terminal that can show colour (on Windows a
// console that interprets VT escape sequences, turned on where it can be).
bool platform_stdout_colour();

// The next byte of the input stream as 0..255, or EOF. Once a stream has
// ended it stays ended: on Windows a console gives more input after Ctrl-Z
// and Enter, but the program has then seen its end of input already.
int platform_getc(std::FILE *in);

// Whether standard input is a terminal, which echoes what is typed.
bool platform_input_echoes();

// Columns of the terminal that standard error shows on; 0 when unknown.
unsigned platform_terminal_columns();

// Columns of the terminal that standard output shows on; 0 when unknown.
unsigned platform_stdout_columns();

} // namespace shfw
