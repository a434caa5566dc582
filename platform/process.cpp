#include "platform/process.h"

#include <algorithm>

#if defined(_WIN32)
#  include "platform/win32.h"
#  include <chrono>
#  include <condition_variable>
#  include <deque>
#  include <mutex>
#  include <thread>
#else
#  include <array>
#  include <atomic>
#  include <cerrno>
#  include <condition_variable>
#  include <csignal>
#  include <cstdint>
#  include <fcntl.h>
#  include <mutex>
#  include <poll.h>
#  include <spawn.h>
#  include <sys/epoll.h>
#  include <sys/wait.h>
#  include <system_error>
#  include <thread>
#  include <unistd.h>
extern char **environ;
#endif

namespace shfw {

#if defined(_WIN32)

namespace {

// A command-line argument quoted as CommandLineToArgvW and the C runtime
// read it back.
std::wstring quoted(const std::wstring &arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring text = L"\"";
    std::size_t slashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        text.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        text += c;
    }
    text.append(slashes * 2, L'\\');
    text += L'"';
    return text;
}

std::wstring widened(const std::string &text, UINT code_page) {
    if (text.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    (void)MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                              size);
    return wide;
}

// What a reader thread hands the main thread.
struct Piece {
    std::size_t child;
    bool is_err;
    bool ended;
    std::string data;
};

struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Piece> pieces;
    void push(Piece piece) {
        {
            const std::lock_guard<std::mutex> hold(mutex);
            pieces.push_back(std::move(piece));
        }
        ready.notify_one();
    }
};

void read_pipe(HANDLE pipe, std::size_t child, bool is_err, Queue *queue) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
        queue->push(Piece{child, is_err, false, std::string(buffer, got)});
    }
    CloseHandle(pipe);
    queue->push(Piece{child, is_err, true, {}});
}

struct Child {
    HANDLE process = nullptr;
    HANDLE input = nullptr; // the write end of its standard input, when it has a pipe there
    bool out_open = false;
    bool err_open = false;
    bool reaped = false;
};

} // namespace

struct Children::State {
    HANDLE job = nullptr;
    HANDLE nul = INVALID_HANDLE_VALUE;
    Queue queue;
    std::vector<std::thread> readers;
    std::vector<Child> children;
};

Children::Children() : state_(std::make_unique<State>()) {
    // The workers end with this process, however it ends.
    state_->job = CreateJobObjectW(nullptr, nullptr);
    if (state_->job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        (void)SetInformationJobObject(state_->job, JobObjectExtendedLimitInformation, &limits,
                                      sizeof limits);
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    state_->nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
}

Children::~Children() {
    for (Child &child : state_->children) {
        if (child.process != nullptr && !child.reaped) {
            (void)TerminateProcess(child.process, 1);
        }
    }
    for (std::thread &reader : state_->readers) {
        reader.join();
    }
    for (Child &child : state_->children) {
        if (child.process != nullptr) {
            CloseHandle(child.process);
        }
        if (child.input != nullptr) {
            CloseHandle(child.input);
        }
    }
    if (state_->nul != INVALID_HANDLE_VALUE) {
        CloseHandle(state_->nul);
    }
    if (state_->job != nullptr) {
        CloseHandle(state_->job);
    }
}

bool Children::start(const std::string &program, const std::vector<std::string> &args,
                     std::string &error, bool input_pipe) {
    const std::size_t index = state_->children.size();
    Child &child = state_->children.emplace_back();
    const std::wstring wide_program = widened(program, CP_UTF8);
    std::wstring line = quoted(wide_program);
    for (const std::string &arg : args) {
        line += L" " + quoted(widened(arg, CP_ACP));
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    HANDLE err_read = nullptr;
    HANDLE err_write = nullptr;
    HANDLE in_read = nullptr;
    HANDLE in_write = nullptr;
    bool piped = CreatePipe(&out_read, &out_write, &inherit, 0) != 0;
    piped = piped && CreatePipe(&err_read, &err_write, &inherit, 0) != 0;
    piped = piped && (!input_pipe || CreatePipe(&in_read, &in_write, &inherit, 0) != 0);
    if (piped) {
        (void)SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        (void)SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
        if (in_write != nullptr) {
            (void)SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
        }
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read != nullptr ? in_read : state_->nul;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION process{};
    // Suspended until it is in the job, so that it never runs outside it.
    const bool spawned =
        piped && !program.empty() &&
        CreateProcessW(wide_program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                       nullptr, nullptr, &startup, &process) != 0;
    for (HANDLE child_end : {out_write, err_write, in_read}) {
        if (child_end != nullptr) {
            CloseHandle(child_end);
        }
    }
    if (!spawned) {
        for (HANDLE own_end : {out_read, err_read, in_write}) {
            if (own_end != nullptr) {
                CloseHandle(own_end);
            }
        }
        child.reaped = true;
        error = "the worker could not be started (" + program + ")";
        return false;
    }
    if (state_->job != nullptr) {
        (void)AssignProcessToJobObject(state_->job, process.hProcess);
    }
    (void)ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    child.process = process.hProcess;
    child.input = in_write;
    child.out_open = true;
    child.err_open = true;
    state_->readers.emplace_back(read_pipe, out_read, index, false, &state_->queue);
    state_->readers.emplace_back(read_pipe, err_read, index, true, &state_->queue);
    return true;
}

std::vector<std::string> Children::start_all(const std::string &program,
                                             const std::vector<ChildStart> &starts) {
    // CreateProcess returns once the process exists, without waiting for it
    // to load: one after another is quick enough.
    std::vector<std::string> errors(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        (void)start(program, starts[i].args, errors[i], starts[i].input_pipe);
    }
    return errors;
}

std::size_t Children::size() const {
    return state_->children.size();
}

bool Children::wait_output(int timeout_ms, const Each &each) {
    // With no stream open the wait still lasts its time, so that a caller's
    // loop does not spin.
    std::deque<Piece> pieces;
    {
        std::unique_lock<std::mutex> hold(state_->queue.mutex);
        state_->queue.ready.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                     [&] { return !state_->queue.pieces.empty(); });
        pieces.swap(state_->queue.pieces);
    }
    for (const Piece &piece : pieces) {
        if (piece.ended) {
            Child &child = state_->children[piece.child];
            (piece.is_err ? child.err_open : child.out_open) = false;
            each(piece.child, piece.is_err, nullptr, 0);
        } else {
            each(piece.child, piece.is_err, piece.data.data(), piece.data.size());
        }
    }
    return !pieces.empty();
}

bool Children::streams_ended(std::size_t child) const {
    const Child &c = state_->children[child];
    return !c.out_open && !c.err_open;
}

ChildEnd Children::reap(std::size_t child) {
    Child &c = state_->children[child];
    ChildEnd end;
    if (c.process == nullptr || c.reaped) {
        return end;
    }
    (void)WaitForSingleObject(c.process, INFINITE);
    DWORD code = 1;
    (void)GetExitCodeProcess(c.process, &code);
    c.reaped = true;
    end.exited = true;
    end.code = static_cast<int>(code);
    return end;
}

bool Children::send(std::size_t child, std::string_view text) {
    Child &c = state_->children[child];
    if (c.input == nullptr || c.reaped) {
        return false;
    }
    DWORD written = 0;
    return WriteFile(c.input, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) !=
               0 &&
           written == text.size();
}

void Children::signal_all(int /*signal*/) {}

void Children::signal_one(std::size_t child, int /*signal*/) {
    Child &c = state_->children[child];
    if (c.process != nullptr && !c.reaped) {
        (void)TerminateProcess(c.process, 1);
    }
}

void Children::kill_all() {
    for (Child &child : state_->children) {
        if (child.process != nullptr && !child.reaped) {
            (void)TerminateProcess(child.process, 1);
        }
    }
}

bool ParentInput::fill(int timeout_ms) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
    for (;;) {
        DWORD available = 0;
        if (PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) == 0) {
            ended_ = true; // not a pipe, or its writer has gone
            return false;
        }
        if (available > 0) {
            std::string buffer(std::min<DWORD>(available, 4096), '\0');
            DWORD got = 0;
            if (ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) ==
                    0 ||
                got == 0) {
                ended_ = true;
                return false;
            }
            pending_.append(buffer.data(), got);
            return true;
        }
        if (GetTickCount64() >= until) {
            return false;
        }
        Sleep(2);
    }
}

std::string own_executable() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) {
        return {};
    }
    path.resize(length);
    const int size = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    (void)WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), text.data(),
                              size, nullptr, nullptr);
    return text;
}

#else

namespace {

struct Child {
    pid_t pid = -1;
    int in_fd = -1; // the write end of its standard input, when it has a pipe there
    int out_fd = -1;
    int err_fd = -1;
    bool reaped = false;
};

void close_fd(int &fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// At most this many processes are spawned side by side.
constexpr unsigned max_spawners = 16;

// One child's start as it is prepared before it is spawned: its arguments
// as the exec takes them and the pipes it gets.
struct Spawn {
    std::vector<std::string> all; // the program, then its arguments
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    bool piped = false;
    bool spawned = false;
    pid_t pid = -1;
};

// The pipes of one child. Close-on-exec, so that a child spawned beside it
// keeps none of them.
void make_pipes(Spawn &spawn, bool input_pipe) {
    bool piped = pipe2(spawn.out_pipe, O_CLOEXEC) == 0;
    piped = piped && pipe2(spawn.err_pipe, O_CLOEXEC) == 0;
    // Its standard input: a pipe of ours (written without waiting: a worker
    // that reads nothing never stops this process), or the null device.
    piped = piped && (!input_pipe || (pipe2(spawn.in_pipe, O_CLOEXEC) == 0 &&
                                      fcntl(spawn.in_pipe[1], F_SETFL, O_NONBLOCK) == 0));
    spawn.piped = piped;
}

// Spawns one prepared child. Called from several threads at once, each on
// a child of its own; it touches nothing else.
void spawn_one(const std::string &program, Spawn &spawn) {
    if (!spawn.piped || program.empty()) {
        return;
    }
    std::vector<char *> argv(spawn.all.size() + 1, nullptr);
    std::transform(spawn.all.begin(), spawn.all.end(), argv.begin(),
                   [](std::string &arg) { return arg.data(); });
    posix_spawn_file_actions_t actions;
    (void)posix_spawn_file_actions_init(&actions);
    if (spawn.in_pipe[0] >= 0) {
        (void)posix_spawn_file_actions_adddup2(&actions, spawn.in_pipe[0], 0);
    } else {
        (void)posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    (void)posix_spawn_file_actions_adddup2(&actions, spawn.out_pipe[1], 1);
    (void)posix_spawn_file_actions_adddup2(&actions, spawn.err_pipe[1], 2);
    // The worker starts with the default handling of every signal, whatever
    // this process does with them.
    posix_spawnattr_t attributes;
    (void)posix_spawnattr_init(&attributes);
    sigset_t defaults;
    (void)sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        (void)sigaddset(&defaults, signal);
    }
    (void)posix_spawnattr_setsigdefault(&attributes, &defaults);
    (void)posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    spawn.spawned =
        posix_spawn(&spawn.pid, program.c_str(), &actions, &attributes, argv.data(), environ) == 0;
    (void)posix_spawnattr_destroy(&attributes);
    (void)posix_spawn_file_actions_destroy(&actions);
}

// What epoll carries for a stream: its child's number and which stream.
std::uint64_t stream_key(std::size_t child, bool is_err) {
    return (static_cast<std::uint64_t>(child) << 1U) | (is_err ? 1U : 0U);
}

} // namespace

struct Children::State {
    std::vector<Child> children;
    int epoll = -1;
    std::size_t open_streams = 0;
    // The threads that spawned children stay until the children are done
    // with: a child that asked for its parent's death signal
    // (PR_SET_PDEATHSIG, as a worker does) gets it when the thread that
    // spawned it ends, not only when this process does.
    std::vector<std::thread> spawners;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t spawning = 0; // spawners not yet through their share
    bool quitting = false;

    void spawn_all(const std::string &program, std::vector<Spawn> &spawns);

    // Watches a stream for data and its end.
    void watch(int fd, std::size_t child, bool is_err) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = stream_key(child, is_err);
        (void)epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        ++open_streams;
    }

    // Stops watching a stream and closes it.
    void end(int &fd) {
        if (fd < 0) {
            return;
        }
        (void)epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        close_fd(fd);
        --open_streams;
    }
};

// Spawns every prepared child, several side by side: posix_spawn returns
// only once the child has got through its exec, so one after another each
// waited its turn. Threads that cannot be had leave their share to the
// calling thread.
void Children::State::spawn_all(const std::string &program, std::vector<Spawn> &spawns) {
    if (spawns.empty()) {
        return;
    }
    std::atomic<std::size_t> next{0};
    const auto work = [&spawns, &next, &program] {
        for (std::size_t i = next++; i < spawns.size(); i = next++) {
            spawn_one(program, spawns[i]);
        }
    };
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t helpers = std::min<std::size_t>({spawns.size(), cores, max_spawners}) - 1;
    for (std::size_t i = 0; i < helpers; ++i) {
        {
            const std::lock_guard<std::mutex> hold(mutex);
            ++spawning;
        }
        try {
            spawners.emplace_back([this, work] {
                work();
                std::unique_lock<std::mutex> hold(mutex);
                --spawning;
                changed.notify_all();
                changed.wait(hold, [this] { return quitting; });
            });
        } catch (const std::system_error &) {
            const std::lock_guard<std::mutex> hold(mutex);
            --spawning; // no more threads: this one does the rest
            break;
        }
    }
    work();
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [this] { return spawning == 0; });
}

Children::Children() : state_(std::make_unique<State>()) {
    // Writing to a closed pipe gives this process EPIPE, not death. A
    // handler set already (a stop signal of the command line's) stays.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        (void)signal(SIGPIPE, SIG_IGN);
    }
    state_->epoll = epoll_create1(EPOLL_CLOEXEC);
}

Children::~Children() {
    for (Child &child : state_->children) {
        close_fd(child.in_fd);
        close_fd(child.out_fd);
        close_fd(child.err_fd);
        if (child.pid > 0 && !child.reaped) {
            (void)kill(child.pid, SIGKILL);
            int status = 0;
            while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    close_fd(state_->epoll);
    {
        const std::lock_guard<std::mutex> hold(state_->mutex);
        state_->quitting = true;
    }
    state_->changed.notify_all();
    for (std::thread &spawner : state_->spawners) {
        spawner.join();
    }
}

bool Children::start(const std::string &program, const std::vector<std::string> &args,
                     std::string &error, bool input_pipe) {
    error = start_all(program, {ChildStart{args, input_pipe}}).front();
    return error.empty();
}

std::vector<std::string> Children::start_all(const std::string &program,
                                             const std::vector<ChildStart> &starts) {
    std::vector<Spawn> spawns(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        spawns[i].all.push_back(program);
        spawns[i].all.insert(spawns[i].all.end(), starts[i].args.begin(), starts[i].args.end());
        make_pipes(spawns[i], starts[i].input_pipe);
    }
    state_->spawn_all(program, spawns);
    std::vector<std::string> errors(starts.size());
    for (std::size_t i = 0; i < spawns.size(); ++i) {
        Spawn &spawn = spawns[i];
        close_fd(spawn.in_pipe[0]);
        close_fd(spawn.out_pipe[1]);
        close_fd(spawn.err_pipe[1]);
        const std::size_t index = state_->children.size();
        Child &child = state_->children.emplace_back();
        if (!spawn.spawned || state_->epoll < 0) {
            if (spawn.spawned) {
                // Nothing could watch its streams: it is ended at once.
                (void)kill(spawn.pid, SIGKILL);
                int status = 0;
                while (waitpid(spawn.pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
            close_fd(spawn.in_pipe[1]);
            close_fd(spawn.out_pipe[0]);
            close_fd(spawn.err_pipe[0]);
            child.reaped = true;
            errors[i] = "the worker could not be started (" + program + ")";
            continue;
        }
        child.pid = spawn.pid;
        child.in_fd = spawn.in_pipe[1];
        child.out_fd = spawn.out_pipe[0];
        child.err_fd = spawn.err_pipe[0];
        state_->watch(child.out_fd, index, false);
        state_->watch(child.err_fd, index, true);
    }
    return errors;
}

std::size_t Children::size() const {
    return state_->children.size();
}

bool Children::wait_output(int timeout_ms, const Each &each) {
    // With no stream open the wait still lasts its time (a signal ends it),
    // so that a caller's loop does not spin.
    std::array<epoll_event, 64> events{};
    const int ready = state_->epoll < 0 ? poll(nullptr, 0, timeout_ms)
                                        : epoll_wait(state_->epoll, events.data(),
                                                     static_cast<int>(events.size()), timeout_ms);
    if (ready <= 0) {
        return false; // nothing yet, or a signal arrived (the caller looks at it)
    }
    std::array<char, 16384> buffer{};
    for (int k = 0; k < ready; ++k) {
        const std::uint64_t key = events[static_cast<std::size_t>(k)].data.u64;
        const auto i = static_cast<std::size_t>(key >> 1U);
        const bool is_err = (key & 1U) != 0;
        // By number: what `each` does may add children.
        int &fd = is_err ? state_->children[i].err_fd : state_->children[i].out_fd;
        if (fd < 0) {
            continue;
        }
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            each(i, is_err, buffer.data(), static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        state_->end(is_err ? state_->children[i].err_fd : state_->children[i].out_fd);
        each(i, is_err, nullptr, 0);
    }
    return true;
}

bool Children::streams_ended(std::size_t child) const {
    const Child &c = state_->children[child];
    return c.out_fd < 0 && c.err_fd < 0;
}

ChildEnd Children::reap(std::size_t child) {
    Child &c = state_->children[child];
    ChildEnd end;
    if (c.pid <= 0 || c.reaped) {
        return end;
    }
    close_fd(c.in_fd);
    state_->end(c.out_fd);
    state_->end(c.err_fd);
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    c.reaped = true;
    if (WIFEXITED(status)) {
        end.exited = true;
        end.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    }
    return end;
}

bool Children::send(std::size_t child, std::string_view text) {
    const Child &c = state_->children[child];
    if (c.in_fd < 0 || c.reaped) {
        return false;
    }
    ssize_t written = 0;
    do {
        written = write(c.in_fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(text.size());
}

void Children::signal_all(int signal) {
    for (const Child &child : state_->children) {
        if (child.pid > 0 && !child.reaped) {
            (void)kill(child.pid, signal);
        }
    }
}

void Children::signal_one(std::size_t child, int signal) {
    const Child &c = state_->children[child];
    if (c.pid > 0 && !c.reaped) {
        (void)kill(c.pid, signal);
    }
}

void Children::kill_all() {
    signal_all(SIGKILL);
}

bool ParentInput::fill(int timeout_ms) {
    pollfd watched{STDIN_FILENO, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&watched, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR && timeout_ms == 0);
    if (ready <= 0) {
        return false; // nothing in time, or a signal the caller looks at
    }
    char buffer[4096];
    ssize_t got = 0;
    do {
        got = read(STDIN_FILENO, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        ended_ = true;
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

std::string own_executable() {
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        return {};
    }
    path.resize(static_cast<std::size_t>(length));
    return path;
}

#endif

std::optional<std::string> ParentInput::line(int timeout_ms) {
    for (;;) {
        if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string text = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!text.empty() && text.back() == '\r') {
                text.pop_back();
            }
            return text;
        }
        if (ended_ || !fill(timeout_ms)) {
            return std::nullopt;
        }
        timeout_ms = 0; // what arrived may end the line; no more waiting for it
    }
}

} // namespace shfw
