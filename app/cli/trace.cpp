#include "app/cli/trace.h"

#include "bridge/calls.h"
#include "platform/files.h"

#include <cinttypes>

namespace shfw::cli {

namespace {

CallLog *active = nullptr;

void hook(const char *operation, const char *arguments, const char *result,
          std::uint64_t microseconds) {
    if (active != nullptr) {
        active->told(operation, arguments, result, microseconds);
    }
}

} // namespace

CallLog::~CallLog() {
    if (active == this) {
        bridge_call_hook = nullptr;
        active = nullptr;
    }
    if (file_ != nullptr) {
        (void)std::fclose(file_);
    }
}

bool CallLog::start(const std::string &file, bool to_stderr, std::string &error, bool append) {
    if (!file.empty()) {
        file_ =
            append ? platform_append_regular(file.c_str()) : platform_create_regular(file.c_str());
        if (file_ == nullptr) {
            error = "cannot create the trace " + file +
                    ": it must be a regular file (or a new one) in a folder that can be written";
            return false;
        }
    }
    name_ = file;
    to_stderr_ = to_stderr;
    if (file_ != nullptr || to_stderr_) {
        active = this;
        bridge_call_hook = hook;
    }
    return true;
}

void CallLog::told(const char *operation, const char *arguments, const char *result,
                   std::uint64_t microseconds) {
    const double at =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    if (file_ != nullptr && !failed_ &&
        std::fprintf(file_, "%.6f %s(%s) = %s %" PRIu64 " us\n", at, operation, arguments, result,
                     microseconds) < 0) {
        failed_ = true;
    }
    if (to_stderr_) {
        (void)std::fprintf(stderr, "shfw: bridge %s(%s) = %s (%" PRIu64 " us)\n", operation,
                           arguments, result, microseconds);
    }
}

std::string CallLog::check() {
    if (file_ != nullptr && (std::fflush(file_) != 0 || std::ferror(file_) != 0)) {
        failed_ = true;
    }
    return failed_ ? "the trace " + name_ + " could not be written whole (is the disk full?)"
                   : std::string();
}

} // namespace shfw::cli
