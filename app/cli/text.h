// Small text helpers of the command line: printf-style formatting into a
// string, and writing to a standard stream.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#if defined(__GNUC__) || defined(__clang__)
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
