/*
 * Formats the result of a finished hub as one JSON line and appends it to a report that several
 * processes may share. report_line picks a fixed set of fields, so every line has the same keys
 * whatever the command was. report_append exists once for Windows and once for POSIX systems with
 * the same steps: open for appending, wait for the lock, write once, release. When a step fails,
 * the file is closed if it was open and the reason is left in `error`.
 */
#include "app/parallel/report.h"

#include "app/parallel/json_line.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <sys/file.h>
#  include <unistd.h>
#endif

namespace shfw::parallel {

std::string utc_time(std::int64_t seconds_since_epoch) {
    const auto when = static_cast<std::time_t>(seconds_since_epoch);
    std::tm parts{};
#if defined(_WIN32)
    (void)gmtime_s(&parts, &when);
#else
    (void)gmtime_r(&when, &parts);
#endif
    // A time with a four-digit year takes 20 characters and the terminator.
    char text[32];
    (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string report_line(const nlohmann::json &result, std::int64_t seconds_since_epoch) {
    // ordered_json keeps the fields in the documented order.
    nlohmann::ordered_json line;
    line["time"] = utc_time(seconds_since_epoch);
    for (const char *key : {"serial", "product", "whoami", "loader_version", "command", "image",
                            "sha256", "blocks_written", "blocks_verified", "retries"}) {
        const auto field = result.find(key);
        line[key] = field == result.end() ? nlohmann::json() : *field;
    }
    const auto ok = result.find("ok");
    // Only a boolean true counts as success; a missing field or the string "true" gives "failed".
    const bool succeeded = ok != result.end() && ok->is_boolean() && ok->get<bool>();
    line["result"] = succeeded ? "ok" : "failed";
    for (const char *key : {"exit", "seconds", "message"}) {
        const auto field = result.find(key);
        line[key] = field == result.end() ? nlohmann::json() : *field;
    }
    return json_line(line);
}

#if defined(_WIN32)

bool report_append(const std::string &file, const std::string &line, std::string &error) {
    // Sharing for writing lets other processes open the report meanwhile and wait at the lock,
    // where they would otherwise fail to open it.
    HANDLE handle = CreateFileA(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = "cannot open the report " + file;
        return false;
    }
    // The lock covers a byte far beyond any report's end; every writer waits
    // for it, and FILE_APPEND_DATA puts each write at the end.
    OVERLAPPED at{};
    // Windows enforces such locks on reads and writes, so a lock on real data would shut out
    // readers; a range past the end of the file may be locked all the same.
    at.Offset = 0xFFFFFFF0U;
    at.OffsetHigh = 0x7FFFFFFFU;
    // Without the flag to fail at once, this call waits until the other writer is done.
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) == 0) {
        CloseHandle(handle);
        error = "cannot lock the report " + file;
        return false;
    }
    // The line end goes into the same buffer, so that one write carries both and no other line can
    // come between them.
    const std::string text = line + "\n";
    DWORD written = 0;
    const bool whole =
        WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
        written == text.size();
    (void)UnlockFileEx(handle, 0, 1, 0, &at);
    CloseHandle(handle);
    if (!whole) {
        error = "cannot write the report " + file;
    }
    return whole;
}

#else

bool report_append(const std::string &file, const std::string &line, std::string &error) {
    // O_CLOEXEC keeps the descriptor, and with it the lock, from passing to a program started
    // meanwhile.
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        error = "cannot open the report " + file + ": " + std::strerror(errno);
        return false;
    }
    // A signal can interrupt the wait; that is no failure, so the lock is asked for again.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            // The message is built before close, which may change errno.
            error = "cannot lock the report " + file + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
    }
    const std::string text = line + "\n";
    ssize_t written = 0;
    // Repeated only when a signal came before anything was written. A partial write is reported as
    // a failure and not continued.
    do {
        written = write(fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    const bool whole = written == static_cast<ssize_t>(text.size());
    if (!whole) {
        error = "cannot write the report " + file + ": " +
                (written < 0 ? std::strerror(errno) : "short write");
    }
    close(fd); // drops the lock
    return whole;
}

#endif

} // namespace shfw::parallel
