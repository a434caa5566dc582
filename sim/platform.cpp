/*
 * Reads an environment variable as a path, through the wide Windows call or getenv, and treats an
 * empty value like an unset one.
 */
#include "sim/platform.h"

#if defined(_WIN32)
#  include "sim/win32.h"
#  include <cstdlib>
#  include <string>
#else
#  include <cstdlib>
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

} // namespace vortan_sim
