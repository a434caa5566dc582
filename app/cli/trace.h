// The bridge calls as the command line tells them: a line each, with the
// arguments, the result and the time the library took, into the trace
// file (--trace FILE) and, with -vv, on standard error. While a CallLog is
// started it is the bridge call hook of the process (bridge/calls.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace shfw::cli {

class CallLog {
public:
    CallLog() = default;
    ~CallLog();
    CallLog(const CallLog &) = delete;
    CallLog &operator=(const CallLog &) = delete;

    // Starts telling calls: into `file` (created, or emptied: only a regular
    // file; appended to with `append`) unless it is empty, and on standard
    // error with to_stderr. False, with the reason in `error`, when the file
    // cannot be created.
    bool start(const std::string &file, bool to_stderr, std::string &error, bool append = false);

    // Whether every line so far reached the file (flushed first); the
    // reason it did not, or empty.
    std::string check();

    // One call's line.
    void told(const char *operation, const char *arguments, const char *result,
              std::uint64_t microseconds);

private:
    std::string name_;
    std::FILE *file_ = nullptr;
    bool to_stderr_ = false;
    bool failed_ = false;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

} // namespace shfw::cli
