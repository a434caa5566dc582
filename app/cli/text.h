// Small text helpers of the command line: printf-style formatting into a
// string, and writing to a standard stream.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// MinGW's C++ headers select the C99-conforming printf family (%zu and all),
// which the compiler checks as gnu_printf rather than the C runtime's own.
#if defined(__MINGW32__)
#  define SHFW_CLI_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__) || defined(__clang__)
#  define SHFW_CLI_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define SHFW_CLI_PRINTF(fmt, args)
#endif

namespace shfw::cli {

// The text printf would print.
std::string format(const char *pattern, ...) SHFW_CLI_PRINTF(1, 2);

// Writes text to stream and flushes it. A standard stream that cannot be
// written leaves nowhere to report it, so a failure is not reported.
void put(std::FILE *stream, std::string_view text);

} // namespace shfw::cli
