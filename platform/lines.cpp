#include "platform/lines.h"

#include <algorithm>
#include <optional>

#if defined(_WIN32)
#  include "platform/win32.h"

#  include <sys/stat.h>

#  include <atomic>
#  include <mutex>
#  include <thread>
#else
#  include <cerrno>
#  include <fcntl.h>
#  include <poll.h>
#  include <sys/stat.h>
#  include <termios.h>
#  include <unistd.h>
#endif

namespace shfw {

namespace {

// Takes each whole line out of `pending`; a line longer than the limit is
// cut; with `all`, what is left counts as a last line.
void take_lines(std::string &pending, std::vector<std::string> &lines, bool all) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = pending.find('\n', start);
        if (end == std::string::npos) {
            if (pending.size() - start >= LineFeed::max_line_bytes) {
                lines.push_back(pending.substr(start, LineFeed::max_line_bytes));
                start += LineFeed::max_line_bytes;
                continue;
            }
            break;
        }
        std::string line = pending.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    pending.erase(0, start);
    if (all && !pending.empty()) {
        lines.push_back(pending);
        pending.clear();
    }
}

// At most this much is read at one call, so that a writer that never stops
// cannot hold its reader.
constexpr std::size_t most_at_once = std::size_t{64} * 1024;

} // namespace

#if defined(_WIN32)

// Standard input is read by a thread of its own, which may wait as long as
// it likes (a console has no way to be asked whether a line is there); a
// file is read from where it ended.
struct LineFeed::State {
    struct Shared {
        std::mutex lock;
        std::string pending;
        std::atomic<bool> ended{false};
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    HANDLE file = INVALID_HANDLE_VALUE;
    bool input = false;
    std::optional<DWORD> console_mode; // before its echo was turned off
};

LineFeed::LineFeed() : state_(std::make_unique<State>()) {}

LineFeed::~LineFeed() {
    if (state_->console_mode) {
        (void)SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), *state_->console_mode);
    }
    if (state_->file != INVALID_HANDLE_VALUE) {
        CloseHandle(state_->file);
    }
}

bool LineFeed::open(const std::string &path, std::string &error) {
    if (path == "-") {
        state_->input = true;
        // What a scanner types into a console is not echoed there: the lines
        // are the program's to show.
        DWORD mode = 0;
        if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0) {
            state_->console_mode = mode;
            (void)SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), mode & ~DWORD{ENABLE_ECHO_INPUT});
        }
        // The thread is left to the process's end: a read of the console
        // cannot be called off.
        std::thread([shared = state_->shared] {
            const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
            char buffer[4096];
            DWORD got = 0;
            while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
                const std::lock_guard<std::mutex> held(shared->lock);
                shared->pending.append(buffer, got);
            }
            shared->ended = true;
        }).detach();
        return true;
    }
    struct _stat64 info {};
    if (_stat64(path.c_str(), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        error = path + ": cannot read it: it is missing, or not a regular file";
        return false;
    }
    state_->file = CreateFileA(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (state_->file == INVALID_HANDLE_VALUE ||
        SetFilePointer(state_->file, 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER) {
        error = path + ": cannot read it";
        return false;
    }
    return true;
}

std::vector<std::string> LineFeed::lines() {
    std::vector<std::string> lines;
    const std::lock_guard<std::mutex> held(state_->shared->lock);
    std::string &pending = state_->shared->pending;
    if (!state_->input && state_->file != INVALID_HANDLE_VALUE) {
        char buffer[4096];
        DWORD got = 0;
        while (pending.size() < most_at_once &&
               ReadFile(state_->file, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
            pending.append(buffer, got);
        }
    }
    take_lines(pending, lines, state_->shared->ended);
    return lines;
}

bool LineFeed::ended() const {
    return state_->input && state_->shared->ended;
}

#else

struct LineFeed::State {
    int fd = -1;
    bool input = false;   // standard input, not ours to close
    bool regular = false; // a file appended to
    bool ended = false;
    std::string pending;
    // A terminal's settings before its echo was turned off.
    std::optional<termios> terminal;
};

LineFeed::LineFeed() : state_(std::make_unique<State>()) {}

LineFeed::~LineFeed() {
    if (state_->terminal) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &*state_->terminal);
    }
    if (state_->fd >= 0 && !state_->input) {
        close(state_->fd);
    }
}

bool LineFeed::open(const std::string &path, std::string &error) {
    if (path == "-") {
        state_->fd = STDIN_FILENO;
        state_->input = true;
        // What a scanner types into a terminal is not echoed there: the lines
        // are the program's to show.
        termios settings{};
        if (isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &settings) == 0) {
            state_->terminal = settings;
            settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            (void)tcsetattr(STDIN_FILENO, TCSANOW, &settings);
        }
        return true;
    }
    // Opened without waiting for a writer (a named pipe), then checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || (!S_ISFIFO(info.st_mode) && !S_ISREG(info.st_mode))) {
        error =
            path + ": cannot read it: it is missing, or neither a named pipe nor a regular file";
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    state_->fd = fd;
    state_->regular = S_ISREG(info.st_mode);
    // What the file held before is not new.
    if (state_->regular && lseek(fd, 0, SEEK_END) < 0) {
        error = path + ": cannot read it";
        close(fd);
        state_->fd = -1;
        return false;
    }
    return true;
}

std::vector<std::string> LineFeed::lines() {
    std::vector<std::string> lines;
    State &state = *state_;
    if (state.fd < 0 || state.ended) {
        return lines;
    }
    if (state.regular) {
        // A file cut short (rotated, or written anew) is read from its start.
        struct stat info {};
        const off_t at = lseek(state.fd, 0, SEEK_CUR);
        if (fstat(state.fd, &info) == 0 && at > info.st_size) {
            (void)lseek(state.fd, 0, SEEK_SET);
        }
    }
    char buffer[4096];
    while (state.pending.size() < most_at_once) {
        if (state.input) {
            pollfd watched{state.fd, POLLIN, 0};
            if (poll(&watched, 1, 0) <= 0) {
                break;
            }
        }
        const ssize_t got = read(state.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // Standard input at its end has ended; a pipe without a writer
            // and a file at its end wait for more.
            state.ended = state.input && (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK));
            break;
        }
        state.pending.append(buffer, static_cast<std::size_t>(got));
    }
    take_lines(state.pending, lines, state.ended);
    return lines;
}

bool LineFeed::ended() const {
    return state_->ended;
}

#endif

} // namespace shfw
