#include "sim/platform.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <cstdlib>
#  include <string>
#  include <windows.h>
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
    if (size <= 1) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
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

bool rename_over(const std::filesystem::path &from, const std::filesystem::path &to) {
#if defined(_WIN32)
    // While another process has the target open without sharing its deletion
    // (a reader of the flash file, a virus scanner) it cannot be replaced; such
    // a hold is usually brief, so the rename is tried again for about a second.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
            return false;
        }
        Sleep(10);
    }
    return false;
#else
    // rename() replaces the target atomically within one file system.
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

} // namespace

bool replace_file(const std::filesystem::path &target, std::span<const std::uint8_t> bytes) {
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            return false;
        }
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return false;
        }
    }
    if (!rename_over(temporary, target)) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    return true;
}

} // namespace vortan_sim
