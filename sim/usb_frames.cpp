#include "sim/usb_frames.h"

#include <array>
#include <cstring>
#include <map>
#include <string_view>

#if defined(_WIN32)
#  include "sim/win32.h"
#else
#  include <cerrno>
#  include <fcntl.h>
#  include <sys/file.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace vortan_sim {

namespace {

// The file: this mark, then one record of 16 bytes (frame number, places
// taken, a spare word; in the machine's byte order) for each frame of the
// ring. An empty file is a new one; records past its end are frames no one
// has taken a place in.
constexpr std::array<char, 8> file_mark{'s', 'h', 'f', 'w', '-', 't', 't', '1'};
constexpr std::uint32_t record_size = sizeof(TtFrames::FrameRecord);
static_assert(record_size == 16);
constexpr std::uint64_t records_at = 16;

std::uint64_t offset_of(std::uint64_t index) {
    return records_at + index * record_size;
}

std::string utf8(const std::filesystem::path &path) {
    const std::u8string u = path.u8string();
    return {u.begin(), u.end()};
}

#if defined(_WIN32)

HANDLE as_handle(std::intptr_t bits) {
    return reinterpret_cast<HANDLE>(bits);
}

// Reads up to `size` bytes at `offset`; how many (0 past the end), or -1.
std::int64_t read_at(std::intptr_t file, std::uint64_t offset, void *into, std::uint32_t size) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    if (ReadFile(as_handle(file), into, size, &read, &at) == 0) {
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return read;
}

bool write_at(std::intptr_t file, std::uint64_t offset, const void *from, std::uint32_t size) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD wrote = 0;
    return WriteFile(as_handle(file), from, size, &wrote, &at) != 0 && wrote == size;
}

// The lock is a byte far past the records, which no read or write touches
// (Windows keeps other handles from reading a locked range).
constexpr DWORD lock_offset_high = 0x100;

std::intptr_t open_shared(const std::filesystem::path &path, bool &regular) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        regular = true;
        return -1;
    }
    regular = GetFileType(file) == FILE_TYPE_DISK;
    return reinterpret_cast<std::intptr_t>(file);
}

void close_shared(std::intptr_t file) {
    CloseHandle(as_handle(file));
}

bool lock_shared(std::intptr_t file) {
    OVERLAPPED at{};
    at.OffsetHigh = lock_offset_high;
    return LockFileEx(as_handle(file), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
}

void unlock_shared(std::intptr_t file) {
    OVERLAPPED at{};
    at.OffsetHigh = lock_offset_high;
    UnlockFileEx(as_handle(file), 0, 1, 0, &at);
}

#else

std::int64_t read_at(std::intptr_t file, std::uint64_t offset, void *into, std::uint32_t size) {
    for (;;) {
        const ssize_t n = ::pread(static_cast<int>(file), into, size, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

bool write_at(std::intptr_t file, std::uint64_t offset, const void *from, std::uint32_t size) {
    for (;;) {
        const ssize_t n = ::pwrite(static_cast<int>(file), from, size, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) {
            return n == static_cast<ssize_t>(size);
        }
    }
}

std::intptr_t open_shared(const std::filesystem::path &path, bool &regular) {
    regular = true;
    // Not blocking, so that a named pipe never holds the open; close-on-exec,
    // so that a program started from this process does not inherit it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    return fd;
}

void close_shared(std::intptr_t file) {
    ::close(static_cast<int>(file));
}

bool lock_shared(std::intptr_t file) {
    for (;;) {
        if (::flock(static_cast<int>(file), LOCK_EX) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

void unlock_shared(std::intptr_t file) {
    (void)::flock(static_cast<int>(file), LOCK_UN);
}

#endif

} // namespace

TtFrames::TtFrames(std::uint32_t per_frame) : per_frame_(per_frame), ring_(ring_frames) {}

TtFrames::~TtFrames() {
    if (shared()) {
        close_shared(file_);
    }
}

std::string TtFrames::share(const std::filesystem::path &file) {
    const std::string name = "shared_tt_file '" + utf8(file) + "'";
    std::error_code ec;
    const auto type = std::filesystem::status(file, ec).type();
    if (type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none &&
        type != std::filesystem::file_type::regular) {
        return name + " is not a regular file";
    }
    bool regular = true;
    const std::intptr_t opened = open_shared(file, regular);
    if (opened == invalid_file) {
        return "cannot open " + name;
    }
    if (!regular) {
        close_shared(opened);
        return name + " is not a regular file";
    }
    file_ = opened;
    path_ = file;
    // A new file gets its mark; any other must have it.
    std::string problem;
    if (!lock()) {
        problem = "cannot lock " + name;
    } else {
        std::array<char, file_mark.size()> mark{};
        const std::int64_t n =
            read_at(file_, 0, mark.data(), static_cast<std::uint32_t>(mark.size()));
        if (n == 0) {
            if (!write_at(file_, 0, file_mark.data(),
                          static_cast<std::uint32_t>(file_mark.size()))) {
                problem = "cannot write " + name;
            }
        } else if (n < 0) {
            problem = "cannot read " + name;
        } else if (n != static_cast<std::int64_t>(mark.size()) || mark != file_mark) {
            problem = name + " holds something other than the frames of a shared_tt";
        }
        unlock();
    }
    if (!problem.empty()) {
        close_shared(file_);
        file_ = invalid_file;
    }
    return problem;
}

bool TtFrames::lock() {
    return !shared() || lock_shared(file_);
}

void TtFrames::unlock() {
    if (shared()) {
        unlock_shared(file_);
    }
}

bool TtFrames::load(std::uint64_t index, FrameRecord &record) {
    if (!shared()) {
        record = ring_[index];
        return true;
    }
    std::array<unsigned char, record_size> bytes{};
    const std::int64_t n = read_at(file_, offset_of(index), bytes.data(), record_size);
    if (n < 0) {
        return false;
    }
    // Past the end of the file (or a record cut short): no one's place.
    record = FrameRecord{};
    if (n == static_cast<std::int64_t>(bytes.size())) {
        std::memcpy(&record, bytes.data(), bytes.size());
    }
    return true;
}

bool TtFrames::store(std::uint64_t index, const FrameRecord &record) {
    if (!shared()) {
        ring_[index] = record;
        return true;
    }
    std::array<unsigned char, record_size> bytes{};
    std::memcpy(bytes.data(), &record, bytes.size());
    return write_at(file_, offset_of(index), bytes.data(), record_size);
}

std::optional<std::uint64_t> TtFrames::carry(std::uint64_t at_ns, std::uint64_t count,
                                             std::uint64_t interval_ns, std::uint64_t &waited_ns) {
    waited_ns = 0;
    if (!lock()) {
        fault_ = "cannot lock shared_tt_file '" + utf8(path_) + "'";
        return std::nullopt;
    }
    // The records this call reads and changes, written back at its end.
    std::map<std::uint64_t, FrameRecord> touched;
    bool ok = true;
    const auto record_of = [&](std::uint64_t frame) -> FrameRecord & {
        const std::uint64_t index = frame % ring_frames;
        auto it = touched.find(index);
        if (it == touched.end()) {
            FrameRecord record;
            ok = load(index, record) && ok;
            it = touched.emplace(index, record).first;
        }
        return it->second;
    };
    std::uint64_t t = at_ns;
    for (std::uint64_t k = 0; k < count && ok; ++k) {
        const std::uint64_t wanted = t / frame_ns;
        // The first frame with room, no further ahead than the ring reaches
        // (a file that says every frame is full never holds a call up for
        // longer).
        std::uint64_t frame = wanted;
        for (; frame < wanted + ring_frames; ++frame) {
            const FrameRecord &r = record_of(frame);
            if (r.frame != frame || r.taken < per_frame_) {
                break;
            }
        }
        if (frame == wanted + ring_frames) {
            frame = wanted;
        }
        FrameRecord &r = record_of(frame);
        if (r.frame < frame) {
            r = FrameRecord{frame, 0, 0}; // the slot's earlier frame is over
        }
        // A record of a later frame (one a whole ring ahead) keeps its slot;
        // this place goes unrecorded.
        if (r.frame == frame && r.taken < per_frame_) {
            ++r.taken;
        }
        if (frame > wanted) {
            waited_ns += frame * frame_ns - t;
            t = frame * frame_ns;
        }
        t += interval_ns;
    }
    for (const auto &[index, record] : touched) {
        ok = store(index, record) && ok;
    }
    unlock();
    if (!ok) {
        fault_ = "cannot read or write shared_tt_file '" + utf8(path_) + "'";
        return std::nullopt;
    }
    return t;
}

} // namespace vortan_sim
