// What differs between the platforms shfw runs on, each in one place.
#pragma once

#include <cstdint>
#include <cstdio>

namespace shfw {

// Prepares the standard streams: on Windows standard output is switched to
// binary mode so that the program writes exactly the bytes it prints ("\r\n"
// stays "\r\n"); elsewhere nothing changes.
void platform_init_console();

// The calendar clock in whole seconds.
std::int64_t platform_seconds();

} // namespace shfw

namespace shfw {

// Whether standard error is a terminal that can show the progress line.
bool platform_progress_terminal();

// Opens a file for binary reading, as fopen(name, "rb") does, but only a
// regular file: a directory, a pipe or a device gives null at once (a named
// pipe is never waited on for a writer).
std::FILE *platform_open_regular(const char *name);

} // namespace shfw
