#include "platform/lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#  include "platform/win32.h"
#elif defined(__linux__)
#  include <cstddef>
#  include <sys/socket.h>
#  include <sys/un.h>
#  include <unistd.h>
#else
#  error "the bridge lock needs Linux's abstract socket namespace or Windows"
#endif

namespace shfw {

namespace {

constexpr const char *name_prefix = "shfw/bridge-";
// A serial whose units take more characters than this is shortened...
constexpr std::size_t full_serial_chars = 64;
// ...to those of its first units that fit in this many, and a hash.
constexpr std::size_t kept_serial_chars = 40;

// Places below path_places are ordinals; a path's hash lies above them.
constexpr std::uint32_t path_places = 0x10000;
constexpr std::uint32_t path_place_count = 0x3FFF0000;

bool is_plain(std::uint16_t unit) {
    return (unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z') ||
           (unit >= '0' && unit <= '9') || unit == '-';
}

// The characters a unit of the serial takes in the name.
std::size_t unit_chars(std::uint16_t unit) {
    return is_plain(unit) ? 1 : 5;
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

bool append_unit(char *out, std::size_t size, std::size_t *used, std::uint16_t unit) {
    char piece[8];
    if (is_plain(unit)) {
        piece[0] = static_cast<char>(unit);
        piece[1] = '\0';
    } else {
        (void)std::snprintf(piece, sizeof piece, "_%04X", static_cast<unsigned>(unit));
    }
    return append(out, size, used, piece);
}

void set_why(char *why, std::size_t why_size, const char *what, const char *name, int error) {
    if (why != nullptr && why_size > 0) {
        (void)std::snprintf(why, why_size, "%s %s%s%s", what, name, error != 0 ? ": " : "",
                            error != 0 ? std::strerror(error) : "");
    }
}

} // namespace

bool bridge_lock_name(const std::uint16_t *serial, std::uint32_t place, char *name,
                      std::size_t size) {
    std::size_t units = 0;
    std::size_t chars = 0;
    std::uint64_t hash = 0xcbf29ce484222325ULL; // FNV-1a over both bytes of every unit
    for (const std::uint16_t *p = serial; p != nullptr && *p != 0; ++p) {
        ++units;
        chars += unit_chars(*p);
        hash = (hash ^ (*p & 0xFFU)) * 0x100000001b3ULL;
        hash = (hash ^ (*p >> 8U)) * 0x100000001b3ULL;
    }
    std::size_t kept = units;
    if (chars > full_serial_chars) {
        kept = 0;
        std::size_t taken = 0;
        while (taken + unit_chars(serial[kept]) <= kept_serial_chars) {
            taken += unit_chars(serial[kept]);
            ++kept;
        }
    }
    if (size == 0) {
        return false;
    }
    name[0] = '\0';
    std::size_t used = 0;
    if (!append(name, size, &used, name_prefix)) {
        return false;
    }
    for (std::size_t i = 0; i < kept; ++i) {
        if (!append_unit(name, size, &used, serial[i])) {
            return false;
        }
    }
    char tail[40];
    if (kept < units) {
        (void)std::snprintf(tail, sizeof tail, "~%016llX/%08X",
                            static_cast<unsigned long long>(hash), static_cast<unsigned>(place));
    } else {
        (void)std::snprintf(tail, sizeof tail, "/%08X", static_cast<unsigned>(place));
    }
    return append(name, size, &used, tail);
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

// What the mapping beside the event holds: a mark, then the holder's id.
constexpr std::uint32_t holder_mark = 0x57464853; // "SHFW"
struct HolderRecord {
    std::uint32_t mark;
    std::uint32_t process;
};

// Where the mapping is made and looked for, in this order.
constexpr const wchar_t *holder_namespaces[] = {L"Global\\", L"Local\\"};

// `prefix` and the lock's name (ASCII alone, as bridge_lock_name makes it)
// and `suffix`, as UTF-16.
void wide_name(const wchar_t *prefix, const char *name, const wchar_t *suffix, wchar_t *out,
               std::size_t size) {
    std::size_t used = 0;
    for (const wchar_t *c = prefix; *c != L'\0' && used + 1 < size; ++c) {
        out[used++] = *c;
    }
    for (const char *c = name; *c != '\0' && used + 1 < size; ++c) {
        out[used++] = static_cast<wchar_t>(static_cast<unsigned char>(*c));
    }
    for (const wchar_t *c = suffix; *c != L'\0' && used + 1 < size; ++c) {
        out[used++] = *c;
    }
    out[used] = L'\0';
}

// Makes the mapping that names this process as the holder: in the Global
// namespace where this user may (a service, an administrator), otherwise
// in the session's own. Null when neither can be made: the lock holds
// without it, a second shfw then cannot name us.
HANDLE publish_holder(const char *name) {
    for (const wchar_t *prefix : holder_namespaces) {
        wchar_t wide[lock_path_size];
        wide_name(prefix, name, L"/holder", wide, lock_path_size);
        HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            sizeof(HolderRecord), wide);
        if (mapping == nullptr) {
            continue;
        }
        void *view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(HolderRecord));
        if (view == nullptr) {
            CloseHandle(mapping);
            continue;
        }
        const HolderRecord record{holder_mark, static_cast<std::uint32_t>(GetCurrentProcessId())};
        std::memcpy(view, &record, sizeof record);
        UnmapViewOfFile(view);
        return mapping;
    }
    return nullptr;
}

// The process the holder's mapping names; 0 when there is none to read.
std::int64_t read_holder(const char *name) {
    for (const wchar_t *prefix : holder_namespaces) {
        wchar_t wide[lock_path_size];
        wide_name(prefix, name, L"/holder", wide, lock_path_size);
        HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, wide);
        if (mapping == nullptr) {
            continue;
        }
        HolderRecord record{};
        if (const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof record)) {
            std::memcpy(&record, view, sizeof record);
            UnmapViewOfFile(view);
        }
        CloseHandle(mapping);
        if (record.mark == holder_mark && record.process != 0) {
            return record.process;
        }
    }
    return 0;
}

} // namespace

LockStatus bridge_lock_take(const std::uint16_t *serial, std::uint32_t place, BridgeLock *lock,
                            std::int64_t *holder, char *path, char *why, std::size_t why_size) {
    *holder = 0;
    char name[lock_path_size];
    if (!bridge_lock_name(serial, place, name, sizeof name)) {
        set_why(why, why_size, "the lock's name is too long", "", 0);
        return LockStatus::unavailable;
    }
    if (path != nullptr) {
        (void)std::snprintf(path, lock_path_size, "Global\\%s", name);
    }
    wchar_t wide[lock_path_size];
    wide_name(L"Global\\", name, L"", wide, lock_path_size);
    // The process that creates the event holds the name; one that finds it
    // there (or cannot open it: another user's, or another kind of object
    // of that name) does not.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, wide);
    const DWORD error = GetLastError();
    if (event != nullptr && error == ERROR_ALREADY_EXISTS) {
        CloseHandle(event);
        *holder = read_holder(name);
        return LockStatus::held;
    }
    if (event == nullptr) {
        if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE) {
            *holder = read_holder(name);
            return LockStatus::held;
        }
        if (why != nullptr && why_size > 0) {
            (void)std::snprintf(why, why_size, "cannot create the event Global\\%s (error %lu)",
                                name, static_cast<unsigned long>(error));
        }
        return LockStatus::unavailable;
    }
    lock->event = event;
    lock->holder = publish_holder(name);
    lock->open = true;
    return LockStatus::taken;
}

void bridge_lock_release(BridgeLock *lock) {
    if (!lock->open) {
        return;
    }
    // The name of the holder goes first, so that it never names a process
    // that holds nothing.
    if (lock->holder != nullptr) {
        CloseHandle(static_cast<HANDLE>(lock->holder));
    }
    CloseHandle(static_cast<HANDLE>(lock->event));
    lock->holder = nullptr;
    lock->event = nullptr;
    lock->open = false;
}

#else

namespace {

// The abstract address of the lock's name: a NUL, then the name (no NUL at
// its end: the address's length says where it ends).
socklen_t abstract_address(const char *name, sockaddr_un *address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    std::memcpy(address->sun_path + 1, name, length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// The process holding the name: the kernel gives the credentials of the
// process that made the socket listen to whoever connects to it. 0 when it
// cannot be told (the name held by a socket that does not listen, or one
// whose queue of connections is full; the holder never accepts them).
std::int64_t holder_of(const sockaddr_un &address, socklen_t length) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return 0;
    }
    std::int64_t pid = 0;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
        pid = credentials.pid;
    }
    close(fd);
    return pid;
}

} // namespace

LockStatus bridge_lock_take(const std::uint16_t *serial, std::uint32_t place, BridgeLock *lock,
                            std::int64_t *holder, char *path, char *why, std::size_t why_size) {
    *holder = 0;
    char name[lock_path_size];
    static_assert(sizeof(sockaddr_un::sun_path) > 86, "a lock's name fits an abstract address");
    if (!bridge_lock_name(serial, place, name, sizeof name) ||
        std::strlen(name) + 1 >= sizeof(sockaddr_un::sun_path)) {
        set_why(why, why_size, "the lock's name is too long", "", 0);
        return LockStatus::unavailable;
    }
    if (path != nullptr) {
        (void)std::snprintf(path, lock_path_size, "@%s", name);
    }
    sockaddr_un address{};
    const socklen_t length = abstract_address(name, &address);
    // Close-on-exec: a program this one starts never holds its bridge.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_why(why, why_size, "cannot make the socket of the lock", name, errno);
        return LockStatus::unavailable;
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        const int error = errno;
        close(fd);
        if (error != EADDRINUSE) {
            set_why(why, why_size, "cannot bind the lock's name", name, error);
            return LockStatus::unavailable;
        }
        *holder = holder_of(address, length);
        return LockStatus::held;
    }
    // Listening is what lets a second shfw ask who holds the name; the lock
    // holds without it.
    (void)listen(fd, SOMAXCONN);
    lock->fd = fd;
    lock->open = true;
    return LockStatus::taken;
}

void bridge_lock_release(BridgeLock *lock) {
    if (!lock->open) {
        return;
    }
    close(lock->fd); // the name is free once its socket is closed
    lock->fd = -1;
    lock->open = false;
}

#endif

} // namespace shfw
