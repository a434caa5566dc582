#include "sim/flash_file.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string_view>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#  include "sim/win32.h"
#else
#  include <cerrno>
#  include <cstdio>
#  include <fcntl.h>
#  include <sys/file.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace vortan_sim {

namespace {

std::string utf8(const std::filesystem::path &path) {
    const std::u8string u = path.u8string();
    return {u.begin(), u.end()};
}

std::string name_of(const std::filesystem::path &path) {
    return "flash file '" + utf8(path) + "'";
}

// Temporary files of this process are numbered, so that two saves never
// share a name; the process id keeps other processes' names apart, and the
// exclusive create catches whatever is left of a killed process of the same
// id.
std::atomic<unsigned> temporary_number{0};

constexpr int temporary_attempts = 100;

std::filesystem::path temporary_name(const std::filesystem::path &target, unsigned long process) {
    // Appended piece by piece: `"." + std::to_string(...)` trips a false
    // -Wrestrict warning of g++ 12.
    std::string suffix(".");
    suffix.append(std::to_string(process));
    suffix.push_back('-');
    suffix.append(std::to_string(temporary_number++));
    suffix.append(".tmp");
    std::filesystem::path name = target;
    name += suffix;
    return name;
}

enum class ReadResult { ok, missing, unreadable, not_regular, wrong_size };

// Reads a file that should hold image.size() bytes into image, through
// read_some(into, want): at most `want` bytes, returning how many (0 at the
// end of the file) or -1 for an error. One byte more than the image tells a
// file that grew meanwhile; that and a file that ends early are wrong_size,
// with the bytes found in size.
template <class ReadSome>
ReadResult read_image(std::span<std::uint8_t> image, std::uint64_t &size, ReadSome read_some) {
    std::size_t got = 0;
    std::uint8_t extra = 0;
    while (got <= image.size()) {
        std::uint8_t *into = got < image.size() ? image.data() + got : &extra;
        const std::size_t want = got < image.size() ? image.size() - got : 1;
        const std::ptrdiff_t n = read_some(into, want);
        if (n < 0) {
            return ReadResult::unreadable;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got != image.size()) {
        size = got;
        return ReadResult::wrong_size;
    }
    return ReadResult::ok;
}

#if defined(_WIN32)

// ---- Windows -------------------------------------------------------------------

HANDLE as_handle(std::intptr_t bits) {
    return reinterpret_cast<HANDLE>(bits);
}

bool write_all(HANDLE file, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1U << 20));
        DWORD wrote = 0;
        if (WriteFile(file, bytes.data() + done, chunk, &wrote, nullptr) == 0 || wrote == 0) {
            return false;
        }
        done += wrote;
    }
    return true;
}

bool rename_over(const std::filesystem::path &from, const std::filesystem::path &to) {
    // While another process has the target open without sharing its deletion
    // (a reader of the file, a virus scanner) it cannot be replaced; such a
    // hold is usually brief, so the rename is tried again for about a second.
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
}

// Creates a new file of a unique name beside `target`; the handle is
// INVALID_HANDLE_VALUE when that fails.
HANDLE create_temporary(const std::filesystem::path &target, std::filesystem::path &name) {
    for (int attempt = 0; attempt < temporary_attempts; ++attempt) {
        name = temporary_name(target, GetCurrentProcessId());
        HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            return file;
        }
    }
    return INVALID_HANDLE_VALUE;
}

bool write_temporary(const std::filesystem::path &target, std::span<const std::uint8_t> bytes,
                     std::filesystem::path &name) {
    HANDLE file = create_temporary(target, name);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool wrote = write_all(file, bytes);
    const bool closed = CloseHandle(file) != 0;
    return wrote && closed;
}

// Opens and locks the lock file: the handle's bits, or invalid_lock with
// `busy` telling whether another holder was the reason.
std::intptr_t take_lock(const std::filesystem::path &lock, bool &busy) {
    busy = false;
    HANDLE file = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return -1;
    }
    OVERLAPPED whole{};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole) ==
        0) {
        busy = GetLastError() == ERROR_LOCK_VIOLATION;
        CloseHandle(file);
        return -1;
    }
    return reinterpret_cast<std::intptr_t>(file);
}

void drop_lock(std::intptr_t lock) {
    // Closing the handle releases its lock.
    CloseHandle(as_handle(lock));
}

ReadResult read_exactly(const std::filesystem::path &path, std::span<std::uint8_t> image,
                        std::uint64_t &size) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? ReadResult::missing
                   : ReadResult::unreadable;
    }
    ReadResult result = ReadResult::ok;
    LARGE_INTEGER length{};
    if (GetFileType(file) != FILE_TYPE_DISK) {
        result = ReadResult::not_regular;
    } else if (GetFileSizeEx(file, &length) == 0) {
        result = ReadResult::unreadable;
    } else if (static_cast<std::uint64_t>(length.QuadPart) != image.size()) {
        size = static_cast<std::uint64_t>(length.QuadPart);
        result = ReadResult::wrong_size;
    } else {
        result = read_image(image, size, [&](std::uint8_t *into, std::size_t want) {
            DWORD read = 0;
            if (ReadFile(file, into, static_cast<DWORD>(want), &read, nullptr) == 0) {
                return std::ptrdiff_t{-1};
            }
            return static_cast<std::ptrdiff_t>(read);
        });
    }
    CloseHandle(file);
    return result;
}

#else

// ---- POSIX ---------------------------------------------------------------------

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

bool rename_over(const std::filesystem::path &from, const std::filesystem::path &to) {
    // rename() replaces the target atomically within one file system.
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool write_temporary(const std::filesystem::path &target, std::span<const std::uint8_t> bytes,
                     std::filesystem::path &name) {
    int fd = -1;
    for (int attempt = 0; attempt < temporary_attempts && fd < 0; ++attempt) {
        name = temporary_name(target, static_cast<unsigned long>(::getpid()));
        // 0666 less the umask, as any other new file of the user's.
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0 && errno != EEXIST && errno != EINTR) {
            return false;
        }
    }
    if (fd < 0) {
        return false;
    }
    const bool wrote = write_all(fd, bytes);
    const bool closed = ::close(fd) == 0;
    return wrote && closed;
}

std::intptr_t take_lock(const std::filesystem::path &lock, bool &busy) {
    busy = false;
    // Close-on-exec, so that a program the user starts from the simulator's
    // process (a worker per bridge, say) never inherits the lock.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    int locked = -1;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        busy = errno == EWOULDBLOCK;
        ::close(fd);
        return -1;
    }
    return fd;
}

void drop_lock(std::intptr_t lock) {
    // Closing the descriptor releases its lock.
    ::close(static_cast<int>(lock));
}

ReadResult read_exactly(const std::filesystem::path &path, std::span<std::uint8_t> image,
                        std::uint64_t &size) {
    // Not blocking: opening a named pipe for reading would otherwise wait for
    // a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? ReadResult::missing : ReadResult::unreadable;
    }
    ReadResult result = ReadResult::ok;
    struct stat st {};
    // A folder counts as a file that cannot be read.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        result = ReadResult::unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        result = ReadResult::not_regular;
    } else if (static_cast<std::uint64_t>(st.st_size) != image.size()) {
        size = static_cast<std::uint64_t>(st.st_size);
        result = ReadResult::wrong_size;
    } else {
        result = read_image(image, size, [&](std::uint8_t *into, std::size_t want) {
            for (;;) {
                const ssize_t n = ::read(fd, into, want);
                if (n >= 0 || errno != EINTR) {
                    return static_cast<std::ptrdiff_t>(n);
                }
            }
        });
    }
    ::close(fd);
    return result;
}

#endif

} // namespace

bool replace_file(const std::filesystem::path &target, std::span<const std::uint8_t> bytes) {
    std::filesystem::path temporary;
    const bool written = write_temporary(target, bytes, temporary);
    if (written && rename_over(temporary, target)) {
        return true;
    }
    if (!temporary.empty()) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    }
    return false;
}

std::filesystem::path FlashFile::lock_path(const std::filesystem::path &flash_path) {
    std::filesystem::path lock = flash_path;
    lock += ".lock";
    return lock;
}

FlashFile::~FlashFile() {
    close();
}

void FlashFile::close() noexcept {
    if (lock_ != invalid_lock) {
        drop_lock(lock_);
        lock_ = invalid_lock;
    }
}

std::string FlashFile::open(const std::filesystem::path &path, std::span<std::uint8_t> image) {
    close();
    path_ = path;
    const std::string name = name_of(path);
    // A folder or a device is found out before anything is opened at all.
    std::error_code ec;
    const auto type = std::filesystem::status(path, ec).type();
    if (type == std::filesystem::file_type::directory) {
        return "cannot read " + name;
    }
    if (type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none &&
        type != std::filesystem::file_type::regular) {
        return name + " is not a regular file";
    }
    bool busy = false;
    const std::intptr_t lock = take_lock(lock_path(path), busy);
    if (lock == invalid_lock) {
        return busy ? name + " is in use by another simulator"
                    : "cannot lock " + name + " (through '" + utf8(lock_path(path)) + "')";
    }
    std::uint64_t size = 0;
    switch (read_exactly(path, image, size)) {
    case ReadResult::ok:
        break;
    case ReadResult::missing:
        std::fill(image.begin(), image.end(), std::uint8_t{0xFF});
        break;
    case ReadResult::unreadable:
        drop_lock(lock);
        return "cannot read " + name;
    case ReadResult::not_regular:
        drop_lock(lock);
        return name + " is not a regular file";
    case ReadResult::wrong_size:
        drop_lock(lock);
        return name + " holds " + std::to_string(size) + " bytes, not " +
               std::to_string(image.size());
    }
    lock_ = lock;
    return {};
}

std::string FlashFile::save(std::span<const std::uint8_t> image) const {
    if (!is_open() || !replace_file(path_, image)) {
        return "cannot rewrite " + name_of(path_);
    }
    return {};
}

} // namespace vortan_sim
