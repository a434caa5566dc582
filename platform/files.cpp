#include "platform/files.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#if defined(_WIN32)
#  include "platform/win32.h"
#  include <fcntl.h>
#  include <io.h>
#  include <sys/stat.h>
#else
#  include <fcntl.h>
#  include <sys/file.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace shfw {

namespace {

std::string reason(int error) {
    return std::strerror(error);
}

// A name for a new file beside `target`: its folder, a dot, its own name,
// the process, a counter and the clock, so that two processes, or two
// attempts of one, never pick the same.
std::string temporary_name(const std::string &target, unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path path(target);
    const auto ticks = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
#if defined(_WIN32)
    const unsigned long process = GetCurrentProcessId();
#else
    const auto process = static_cast<unsigned long>(getpid());
#endif
    // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) about a
    // literal put in front of a temporary string.
    std::string name(1, '.');
    name += path.filename().string();
    for (const unsigned long long part :
         {static_cast<unsigned long long>(process), static_cast<unsigned long long>(counter++),
          static_cast<unsigned long long>(attempt), ticks % 1000000007ULL}) {
        name += '.';
        name += std::to_string(part);
    }
    name += ".partial";
    return (path.parent_path() / name).string();
}

} // namespace

PathKind platform_path_kind(const std::string &path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    switch (status.type()) {
    case std::filesystem::file_type::not_found:
        return PathKind::missing;
    case std::filesystem::file_type::regular:
        return PathKind::regular;
    case std::filesystem::file_type::directory:
        return PathKind::folder;
    case std::filesystem::file_type::none:
        // A name that cannot be looked at (a missing folder on the way, no
        // right to look): whatever it is, creating it will say.
        return PathKind::missing;
    default:
        return PathKind::other;
    }
}

std::string platform_link_target(const std::string &path) {
    std::filesystem::path at(path);
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, error))) {
            return at.string();
        }
        const std::filesystem::path next = std::filesystem::read_symlink(at, error);
        if (error) {
            return path;
        }
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return path;
}

std::FILE *platform_create_beside(const std::string &target, std::string &name,
                                  std::string &error) {
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        name = temporary_name(target, attempt);
#if defined(_WIN32)
        const int fd =
            _open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        const int fd = open(name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0666);
#endif
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            error = reason(errno);
            return nullptr;
        }
#if defined(_WIN32)
        std::FILE *file = _fdopen(fd, "wb");
#else
        std::FILE *file = fdopen(fd, "wb");
#endif
        if (file == nullptr) {
            error = reason(errno);
#if defined(_WIN32)
            _close(fd);
#else
            close(fd);
#endif
            (void)std::remove(name.c_str());
        }
        return file;
    }
    error = "no free temporary name";
    return nullptr;
}

bool platform_replace(const std::string &from, const std::string &to, std::string &error) {
#if defined(_WIN32)
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
        error = "cannot replace it (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    return true;
#else
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        error = reason(errno);
        return false;
    }
    return true;
#endif
}

bool platform_same_file(const std::string &a, const std::string &b) {
    const std::filesystem::path first = std::filesystem::u8path(a);
    const std::filesystem::path second = std::filesystem::u8path(b);
    std::error_code error;
    if (std::filesystem::equivalent(first, second, error) && !error) {
        return true;
    }
    // Names of files not made yet are one file when they name one place.
    std::error_code first_error;
    std::error_code second_error;
    const std::filesystem::path first_place = std::filesystem::weakly_canonical(first, first_error);
    const std::filesystem::path second_place =
        std::filesystem::weakly_canonical(second, second_error);
    return !first_error && !second_error && first_place == second_place;
}

#if defined(_WIN32)

namespace {

HANDLE open_for_append(const std::string &file, std::string &error) {
    if (platform_path_kind(file) != PathKind::missing &&
        platform_path_kind(file) != PathKind::regular) {
        error = "it is not a regular file";
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = CreateFileA(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = "it cannot be opened (error " + std::to_string(GetLastError()) + ")";
        return handle;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        error = "it is not a regular file";
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

} // namespace

bool platform_check_appendable(const std::string &file, std::string &error) {
    HANDLE handle = open_for_append(file, error);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(handle);
    return true;
}

bool platform_append_line(const std::string &file, const std::string &line, std::string &error) {
    HANDLE handle = open_for_append(file, error);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    // The lock covers a byte far beyond any report's end; every writer waits
    // for it, and FILE_APPEND_DATA puts each write at the end.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFF0U;
    at.OffsetHigh = 0x7FFFFFFFU;
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) == 0) {
        CloseHandle(handle);
        error = "it cannot be locked";
        return false;
    }
    const std::string text = line + "\n";
    DWORD written = 0;
    bool whole =
        WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
        written == text.size();
    if (!whole) {
        error = "it cannot be written";
    } else if (FlushFileBuffers(handle) == 0) {
        error = "it could not be forced to disk";
        whole = false;
    }
    (void)UnlockFileEx(handle, 0, 1, 0, &at);
    CloseHandle(handle);
    return whole;
}

bool platform_stdout_terminal() {
    return _isatty(_fileno(stdout)) != 0;
}

bool platform_is_stdout(const std::string &path) {
    BY_HANDLE_FILE_INFORMATION out{};
    if (GetFileInformationByHandle(GetStdHandle(STD_OUTPUT_HANDLE), &out) == 0) {
        return false; // a console or a pipe: no file a name could reach
    }
    const std::wstring wide = std::filesystem::u8path(path).wstring();
    HANDLE named =
        CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool same = GetFileInformationByHandle(named, &info) != 0 &&
                      info.dwVolumeSerialNumber == out.dwVolumeSerialNumber &&
                      info.nFileIndexHigh == out.nFileIndexHigh &&
                      info.nFileIndexLow == out.nFileIndexLow;
    CloseHandle(named);
    return same;
}

#else

namespace {

// Opens the report for appending: looked at first, so that a device is
// never opened at all, then opened without waiting (a named pipe without a
// reader would block the open for ever) and checked again.
int open_for_append(const std::string &file, std::string &error) {
    const PathKind kind = platform_path_kind(file);
    if (kind != PathKind::missing && kind != PathKind::regular) {
        error = "it is not a regular file";
        return -1;
    }
    const int fd =
        open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) {
        error = reason(errno);
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        error = "it is not a regular file";
        return -1;
    }
    return fd;
}

} // namespace

bool platform_check_appendable(const std::string &file, std::string &error) {
    const int fd = open_for_append(file, error);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

bool platform_append_line(const std::string &file, const std::string &line, std::string &error) {
    const int fd = open_for_append(file, error);
    if (fd < 0) {
        return false;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = "it cannot be locked: " + reason(errno);
            close(fd);
            return false;
        }
    }
    // A line cut short (a full disk) would spoil the lines after it: the
    // file is cut back to where it ended before.
    struct stat before {};
    const bool sized = fstat(fd, &before) == 0;
    const std::string text = line + "\n";
    ssize_t written = 0;
    do {
        written = write(fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    bool whole = written == static_cast<ssize_t>(text.size());
    if (!whole) {
        error = written < 0 ? reason(errno) : "a short write (is the disk full?)";
        if (written > 0 && sized) {
            (void)ftruncate(fd, before.st_size);
        }
    } else if (fdatasync(fd) != 0) {
        // The line is in the page cache but not known to be on disk: a power
        // cut could lose it, so it does not count as written.
        error = "it could not be forced to disk: " + reason(errno);
        whole = false;
    }
    close(fd); // drops the lock
    return whole;
}

bool platform_stdout_terminal() {
    return isatty(fileno(stdout)) != 0;
}

bool platform_is_stdout(const std::string &path) {
    struct stat out {};
    struct stat named {};
    return fstat(STDOUT_FILENO, &out) == 0 && stat(path.c_str(), &named) == 0 &&
           out.st_dev == named.st_dev && out.st_ino == named.st_ino;
}

#endif

#if defined(_WIN32)
namespace {

bool is_regular(const struct _stat64 &info) {
    return (info.st_mode & _S_IFMT) == _S_IFREG;
}

} // namespace
#endif

std::FILE *platform_open_regular(const char *name) {
#if defined(_WIN32)
    // Looked at before it is opened, so that a device name (CON, COM1, ...)
    // or a pipe is never opened at all, and checked again after, in case the
    // name was replaced in between. Opening never waits on a named pipe here.
    struct _stat64 info {};
    if (_stat64(name, &info) != 0 || !is_regular(info)) {
        return nullptr;
    }
    std::FILE *file = std::fopen(name, "rb");
    if (file != nullptr && (_fstat64(_fileno(file), &info) != 0 || !is_regular(info))) {
        (void)std::fclose(file);
        return nullptr;
    }
    return file;
#else
    // Open without blocking (a named pipe would otherwise wait for a
    // writer), check what was opened, then read normally.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE *file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
    }
    return file;
#endif
}

namespace {

// A regular file opened for writing: emptied, or (append) written at its
// end; anything else is refused without waiting.
std::FILE *open_regular_for_writing(const char *name, bool append) {
    const char *mode = append ? "ab" : "wb";
#if defined(_WIN32)
    // An existing name must be a regular file before it is opened (a device
    // name such as CON or NUL is never opened); what was opened is checked
    // again, in case the name was replaced in between.
    struct _stat64 info {};
    if (_stat64(name, &info) == 0 && !is_regular(info)) {
        return nullptr;
    }
    std::FILE *file = std::fopen(name, mode);
    if (file != nullptr && (_fstat64(_fileno(file), &info) != 0 || !is_regular(info))) {
        (void)std::fclose(file);
        return nullptr;
    }
    return file;
#else
    // Looked at first, so that a device is never opened at all (opening one
    // can act on it); then opened without blocking, for a name replaced in
    // between, and checked again before anything is written.
    struct stat info {};
    if (stat(name, &info) == 0 && !S_ISREG(info.st_mode)) {
        return nullptr;
    }
    const int fd =
        open(name,
             O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
             0666);
    if (fd < 0) {
        return nullptr;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE *file = fdopen(fd, mode);
    if (file == nullptr) {
        close(fd);
    }
    return file;
#endif
}

} // namespace

std::FILE *platform_create_regular(const char *name) {
    return open_regular_for_writing(name, false);
}

bool platform_read_lines_backwards(const std::string &file,
                                   const std::function<bool(std::string_view line)> &each) {
    std::FILE *in = platform_open_regular(file.c_str());
    if (in == nullptr) {
        return false;
    }
    // The file is read from its end in pieces; the start of a piece's first
    // line (its rest read already) is carried into the piece before it.
    constexpr long piece = 64L * 1024;
    long end = std::fseek(in, 0, SEEK_END) == 0 ? std::ftell(in) : 0;
    std::string carried;
    std::string buffer;
    bool more = true;
    while (more && end > 0) {
        const long start = end > piece ? end - piece : 0;
        buffer.assign(static_cast<std::size_t>(end - start), '\0');
        if (std::fseek(in, start, SEEK_SET) != 0 ||
            std::fread(buffer.data(), 1, buffer.size(), in) != buffer.size()) {
            carried.clear();
            break;
        }
        buffer += carried;
        std::size_t stop = buffer.size();
        for (std::size_t line_end = buffer.rfind('\n'); more && line_end != std::string::npos;
             line_end = line_end == 0 ? std::string::npos : buffer.rfind('\n', line_end - 1)) {
            if (stop > line_end + 1) {
                more = each(std::string_view(buffer).substr(line_end + 1, stop - line_end - 1));
            }
            stop = line_end;
        }
        carried = buffer.substr(0, stop);
        end = start;
    }
    if (more && !carried.empty()) {
        (void)each(carried);
    }
    (void)std::fclose(in);
    return true;
}

bool platform_make_private_folder(std::string &path, std::string &error) {
    std::error_code failed;
    const std::filesystem::path base = std::filesystem::temp_directory_path(failed);
    if (failed) {
        error = "no folder for temporary files: " + failed.message();
        return false;
    }
#if defined(_WIN32)
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path folder =
            base / ("shfw-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(GetTickCount64() + static_cast<ULONGLONG>(attempt)));
        if (CreateDirectoryW(folder.wstring().c_str(), nullptr) != 0) {
            path = folder.string();
            return true;
        }
    }
    error = "a folder for temporary files cannot be made in " + base.string();
    return false;
#else
    std::string pattern = (base / "shfw-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        error = "a folder for temporary files cannot be made in " + base.string() + ": " +
                reason(errno);
        return false;
    }
    path = pattern; // mode 0700: this user's alone
    return true;
#endif
}

void platform_remove_folder(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::u8path(path), ignored);
}

std::FILE *platform_append_regular(const char *name) {
    return open_regular_for_writing(name, true);
}

} // namespace shfw
