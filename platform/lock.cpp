#include "platform/lock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#if defined(_WIN32)
#  include "platform/win32.h"
#else
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace shfw {

namespace {

constexpr std::size_t full_serial_units = 32; // longer serials are hashed
constexpr std::size_t kept_serial_units = 24; // units kept before the hash

// Places below path_places are ordinals; a path's hash lies above them, in
// a range that the Windows lock offset can still be added to.
constexpr std::uint32_t path_places = 0x10000;
constexpr std::uint32_t path_place_count = 0x3FFF0000;

bool is_plain(std::uint16_t unit) {
    return (unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z') ||
           (unit >= '0' && unit <= '9') || unit == '-';
}

// Appends text at *used, keeping the NUL; false when it does not fit.
bool append(char *out, std::size_t size, std::size_t *used, const char *text) {
    const std::size_t length = std::strlen(text);
    if (*used + length + 1 > size) {
        return false;
    }
    std::memcpy(out + *used, text, length + 1);
    *used += length;
    return true;
}

void set_why(char *why, std::size_t why_size, const char *what, const char *where) {
    if (why != nullptr && why_size > 0) {
        (void)std::snprintf(why, why_size, "%s %s", what, where);
    }
}

// The lock file's name for serial, in name (lock_path_size bytes); false, with
// why set, when it does not fit.
bool lock_name(const std::uint16_t *serial, char *name, char *why, std::size_t why_size) {
    if (!bridge_lock_file_name(serial, name, lock_path_size)) {
        set_why(why, why_size, "the lock file name is too long", "");
        return false;
    }
    return true;
}

} // namespace

bool bridge_lock_file_name(const std::uint16_t *serial, char *name, std::size_t size) {
    std::size_t units = 0;
    std::uint64_t hash = 0xcbf29ce484222325ULL; // FNV-1a over both bytes of every unit
    for (const std::uint16_t *p = serial; p != nullptr && *p != 0; ++p) {
        ++units;
        hash = (hash ^ (*p & 0xFFU)) * 0x100000001b3ULL;
        hash = (hash ^ (*p >> 8U)) * 0x100000001b3ULL;
    }
    const std::size_t kept = units > full_serial_units ? kept_serial_units : units;
    std::size_t used = 0;
    if (size == 0) {
        return false;
    }
    name[0] = '\0';
    if (!append(name, size, &used, "bridge-")) {
        return false;
    }
    for (std::size_t i = 0; i < kept; ++i) {
        char piece[8];
        if (is_plain(serial[i])) {
            piece[0] = static_cast<char>(serial[i]);
            piece[1] = '\0';
        } else {
            (void)std::snprintf(piece, sizeof piece, "_%04X", static_cast<unsigned>(serial[i]));
        }
        if (!append(name, size, &used, piece)) {
            return false;
        }
    }
    if (kept < units) {
        char piece[20];
        (void)std::snprintf(piece, sizeof piece, "~%016llX", static_cast<unsigned long long>(hash));
        if (!append(name, size, &used, piece)) {
            return false;
        }
    }
    return append(name, size, &used, ".lock");
}

std::uint32_t bridge_lock_place(const char *path, std::uint32_t ordinal) {
    if (path == nullptr || path[0] == '\0') {
        return ordinal < path_places ? ordinal : path_places - 1;
    }
    std::uint32_t hash = 0x811c9dc5U; // FNV-1a
    for (const char *c = path; *c != '\0'; ++c) {
        hash = (hash ^ static_cast<unsigned char>(*c)) * 0x01000193U;
    }
    return path_places + hash % path_place_count;
}

#if defined(_WIN32)

namespace {

// The folder as UTF-16, for the wide calls.
bool wide_folder(wchar_t *folder, std::size_t size, char *why, std::size_t why_size) {
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", folder, static_cast<DWORD>(size));
    if (length == 0 || length + 6 >= size) {
        set_why(why, why_size, "no usable folder:", "%LOCALAPPDATA% is not set");
        return false;
    }
    const wchar_t tail[] = L"\\shfw";
    std::copy(tail, tail + sizeof tail / sizeof tail[0], folder + length);
    if (CreateDirectoryW(folder, nullptr) == 0 && GetLastError() != ERROR_ALREADY_EXISTS) {
        set_why(why, why_size, "cannot create the folder", "%LOCALAPPDATA%\\shfw");
        return false;
    }
    const DWORD attributes = GetFileAttributesW(folder);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        set_why(why, why_size, "not a folder:", "%LOCALAPPDATA%\\shfw");
        return false;
    }
    return true;
}

void to_utf8(const wchar_t *text, char *out, std::size_t size) {
    if (out == nullptr || size == 0) {
        return;
    }
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(size), nullptr, nullptr) ==
        0) {
        out[0] = '\0';
    }
}

// The lock is one byte far beyond the file's text: a Windows lock keeps
// others from reading the bytes it covers, and the text must stay readable.
constexpr DWORD lock_offset = 0x40000000;

} // namespace

bool bridge_lock_folder(char *folder, std::size_t size, char *why, std::size_t why_size) {
    wchar_t wide[lock_path_size];
    if (!wide_folder(wide, lock_path_size, why, why_size)) {
        return false;
    }
    to_utf8(wide, folder, size);
    return true;
}

LockStatus bridge_lock_take(const std::uint16_t *serial, std::uint32_t place, BridgeLock *lock,
                            std::int64_t *holder, char *path, char *why, std::size_t why_size) {
    *holder = 0;
    char name[lock_path_size];
    wchar_t wide[lock_path_size];
    if (!lock_name(serial, name, why, why_size)) {
        return LockStatus::unavailable;
    }
    if (!wide_folder(wide, lock_path_size, why, why_size)) {
        return LockStatus::unavailable;
    }
    std::size_t used = std::wcslen(wide);
    if (used + std::strlen(name) + 2 > lock_path_size) {
        set_why(why, why_size, "the lock file path is too long", "");
        return LockStatus::unavailable;
    }
    wide[used++] = L'\\';
    for (const char *c = name; *c != '\0'; ++c) {
        wide[used++] = static_cast<wchar_t>(static_cast<unsigned char>(*c));
    }
    wide[used] = L'\0';
    if (path != nullptr) {
        to_utf8(wide, path, lock_path_size);
    }
    HANDLE file = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        set_why(why, why_size, "cannot open the lock file", name);
        return LockStatus::unavailable;
    }
    OVERLAPPED at{};
    at.Offset = lock_offset + place;
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) == 0) {
        char text[32] = {};
        DWORD got = 0;
        if (ReadFile(file, text, sizeof text - 1, &got, nullptr) != 0) {
            text[got] = '\0';
            *holder = std::strtoll(text, nullptr, 10);
        }
        CloseHandle(file);
        return LockStatus::held;
    }
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%lu\n",
                                     static_cast<unsigned long>(GetCurrentProcessId()));
    DWORD written = 0;
    (void)SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    (void)SetEndOfFile(file);
    (void)WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
    lock->handle = file;
    lock->place = place;
    lock->open = true;
    return LockStatus::taken;
}

void bridge_lock_release(BridgeLock *lock) {
    if (!lock->open) {
        return;
    }
    OVERLAPPED at{};
    at.Offset = lock_offset + lock->place;
    (void)UnlockFileEx(static_cast<HANDLE>(lock->handle), 0, 1, 0, &at);
    CloseHandle(static_cast<HANDLE>(lock->handle));
    lock->handle = nullptr;
    lock->open = false;
}

#else

namespace {

// A folder of this user's and nobody else's, or not a folder at all: a
// symbolic link, another user's folder or one others may write in could let
// them replace or hold our lock files.
bool private_folder(const char *folder, bool must_be_closed, char *why, std::size_t why_size) {
    struct stat info {};
    if (lstat(folder, &info) != 0) {
        set_why(why, why_size, "cannot use the folder", folder);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        set_why(why, why_size, "not a folder:", folder);
        return false;
    }
    if (info.st_uid != getuid()) {
        set_why(why, why_size, "the folder belongs to another user:", folder);
        return false;
    }
    if (must_be_closed && (info.st_mode & 077U) != 0) {
        set_why(why, why_size, "the folder is open to other users:", folder);
        return false;
    }
    return true;
}

} // namespace

bool bridge_lock_folder(char *folder, std::size_t size, char *why, std::size_t why_size) {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && std::strlen(runtime) < size &&
        private_folder(runtime, false, nullptr, 0)) {
        (void)std::snprintf(folder, size, "%s", runtime);
        return true;
    }
    const int length =
        std::snprintf(folder, size, "/tmp/shfw-%lu", static_cast<unsigned long>(getuid()));
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        set_why(why, why_size, "the folder name is too long", "");
        return false;
    }
    if (mkdir(folder, 0700) != 0 && errno != EEXIST) {
        set_why(why, why_size, "cannot create the folder", folder);
        return false;
    }
    return private_folder(folder, true, why, why_size);
}

LockStatus bridge_lock_take(const std::uint16_t *serial, std::uint32_t place, BridgeLock *lock,
                            std::int64_t *holder, char *path, char *why, std::size_t why_size) {
    *holder = 0;
    char name[lock_path_size];
    char full[lock_path_size];
    if (!lock_name(serial, name, why, why_size)) {
        return LockStatus::unavailable;
    }
    if (!bridge_lock_folder(full, sizeof full, why, why_size)) {
        return LockStatus::unavailable;
    }
    const std::size_t folder_length = std::strlen(full);
    if (folder_length + 1 + std::strlen(name) + 1 > sizeof full) {
        set_why(why, why_size, "the lock file path is too long", "");
        return LockStatus::unavailable;
    }
    (void)std::snprintf(full + folder_length, sizeof full - folder_length, "/%s", name);
    if (path != nullptr) {
        (void)std::snprintf(path, lock_path_size, "%s", full);
    }
    // NOCTTY and NOFOLLOW: the name is ours, but the folder may be the
    // runtime folder, where a link put in our way must not be followed.
    const int fd = open(full, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
        set_why(why, why_size, "cannot open the lock file", full);
        return LockStatus::unavailable;
    }
    struct flock want {};
    want.l_type = F_WRLCK;
    want.l_whence = SEEK_SET;
    // One byte per place: bridges sharing the serial lock apart.
    want.l_start = static_cast<off_t>(place);
    want.l_len = 1;
    if (fcntl(fd, F_SETLK, &want) != 0) {
        const int error = errno;
        if (error != EACCES && error != EAGAIN) {
            close(fd);
            set_why(why, why_size, "cannot lock the file", full);
            return LockStatus::unavailable;
        }
        // The kernel names the holder; the file's text is the fallback (the
        // holder may have let go between the two calls).
        struct flock who = want;
        if (fcntl(fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK) {
            *holder = who.l_pid;
        } else {
            char text[32] = {};
            const ssize_t got = pread(fd, text, sizeof text - 1, 0);
            if (got > 0) {
                *holder = std::strtoll(text, nullptr, 10);
            }
        }
        close(fd);
        return LockStatus::held;
    }
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    // The lock holds without the text too; a second shfw then cannot name
    // us when the kernel does not, which is all the text is for.
    if (ftruncate(fd, 0) == 0) {
        (void)pwrite(fd, text, static_cast<std::size_t>(length), 0);
    }
    lock->fd = fd;
    lock->place = place;
    lock->open = true;
    return LockStatus::taken;
}

void bridge_lock_release(BridgeLock *lock) {
    if (!lock->open) {
        return;
    }
    close(lock->fd); // closing drops the process's lock on the file
    lock->fd = -1;
    lock->open = false;
}

#endif

} // namespace shfw
