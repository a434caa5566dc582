#include "sim/platform.h"

#include <system_error>

#if defined(_WIN32)
#  include "sim/win32.h"
#  include <cstdlib>
#  include <string>
#else
#  include <cerrno>
#  include <cstdlib>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace vortan_sim {

std::optional<std::filesystem::path> environment_path(const char *name) {
#if defined(_WIN32)
    // The wide form, so that a path outside the ANSI code page survives.
    const std::string narrow(name);
    const std::wstring wide(narrow.begin(), narrow.end());
    const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    // The size counts the terminating null: 0 means not set, 1 an empty value.
    if (size <= 1) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
    // A result of size or more means the value grew between the two calls.
    if (got == 0 || got >= size) {
        return std::nullopt;
    }
    value.resize(got);
    return std::filesystem::path(value);
#else
    const char *value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
#endif
}

namespace {

std::string text_of(const std::filesystem::path &path) {
    const std::u8string u = path.u8string();
    return {u.begin(), u.end()};
}

// $XDG_STATE_HOME when it is absolute, else the platform's own place; empty
// when there is none.
std::filesystem::path state_home() {
#if defined(_WIN32)
    // A path from the root of the current drive ("\\x", "/x") counts too: so
    // a Unix path given under wine names its folder.
    if (const auto state = environment_path("XDG_STATE_HOME");
        state && state->has_root_directory()) {
        return *state;
    }
#else
    if (const auto state = environment_path("XDG_STATE_HOME"); state && state->is_absolute()) {
        return *state;
    }
#endif
#if defined(_WIN32)
    if (const auto local = environment_path("LOCALAPPDATA"); local && local->is_absolute()) {
        return *local;
    }
#else
    if (const auto home = environment_path("HOME"); home && home->is_absolute()) {
        return *home / ".local" / "state";
    }
#endif
    return {};
}

} // namespace

unsigned long process_id() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

#if defined(_WIN32)

std::string state_folder(std::filesystem::path &folder) {
    const std::filesystem::path home = state_home();
    if (home.empty()) {
        return "neither XDG_STATE_HOME nor LOCALAPPDATA is an absolute path";
    }
    folder = home / "shfw";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return "cannot create " + text_of(folder) + ": " + ec.message();
    }
    const std::filesystem::file_status status = std::filesystem::symlink_status(folder, ec);
    if (ec || status.type() != std::filesystem::file_type::directory) {
        return text_of(folder) + " is not a folder";
    }
    return {};
}

#else

std::string state_folder(std::filesystem::path &folder) {
    const std::filesystem::path home = state_home();
    if (home.empty()) {
        return "neither XDG_STATE_HOME nor HOME is an absolute path";
    }
    folder = home / "shfw";
    // Each missing folder on the way is made for this user alone.
    std::filesystem::path made;
    for (const std::filesystem::path &part : folder) {
        made /= part;
        if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
            return "cannot create " + text_of(made) + ": " + std::generic_category().message(errno);
        }
    }
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0) {
        return "cannot use " + text_of(folder) + ": " + std::generic_category().message(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        return text_of(folder) + " is not a folder";
    }
    if (info.st_uid != geteuid()) {
        return text_of(folder) + " belongs to another user";
    }
    if ((info.st_mode & 022U) != 0) {
        return text_of(folder) + " may be written by other users";
    }
    return {};
}

#endif

} // namespace vortan_sim
