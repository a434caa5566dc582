#include "app/parallel/runner.h"

#include "app/parallel/display.h"
#include "app/parallel/hub.h"
#include "app/parallel/json_line.h"
#include "app/parallel/report.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <condition_variable>
#  include <deque>
#  include <mutex>
#  include <thread>
#  include <windows.h>
#else
#  include <cerrno>
#  include <fcntl.h>
#  include <poll.h>
#  include <signal.h>
#  include <spawn.h>
#  include <sys/wait.h>
#  include <unistd.h>
extern char **environ;
#endif

namespace shfw::parallel {

namespace {

using Clock = std::chrono::steady_clock;

// The progress lines are redrawn at most this often (milliseconds); the
// wait for the workers' output wakes up as often to redraw.
constexpr int redraw_ms = 100;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Lines of one stream, assembled from the pieces a pipe gives.
struct LineBuffer {
    std::string pending;
    template <typename Each>
    void add(const char *data, std::size_t size, Each each) {
        pending.append(data, size);
        std::size_t start = 0;
        for (std::size_t stop = pending.find('\n'); stop != std::string::npos;
             stop = pending.find('\n', start)) {
            std::string line = pending.substr(start, stop - start);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            each(line);
            start = stop + 1;
        }
        pending.erase(0, start);
    }
    template <typename Each>
    void end(Each each) {
        if (!pending.empty()) {
            each(pending);
            pending.clear();
        }
    }
};

// The parent's side of one worker.
struct Slot {
    Hub hub;
    LineBuffer out_lines;
    LineBuffer err_lines;
    std::vector<std::string> err_text; // its standard error, line by line
    Clock::time_point started;
    bool out_open = false;
    bool err_open = false;
    bool reaped = false;
};

// The run, as the workers' output arrives.
class Run {
public:
    Run(const std::vector<Worker> &workers, const RunOptions &options, std::FILE *out,
        std::FILE *err)
        : options_(options), out_(out), err_(err), slots_(workers.size()) {
        for (std::size_t i = 0; i < workers.size(); ++i) {
            slots_[i].hub.serial = workers[i].serial;
            slots_[i].started = Clock::now();
        }
    }

    std::vector<Slot> &slots() { return slots_; }

    void out_data(std::size_t i, const char *data, std::size_t size) {
        slots_[i].out_lines.add(data, size, [&](const std::string &line) { event(i, line); });
    }
    void err_data(std::size_t i, const char *data, std::size_t size) {
        slots_[i].err_lines.add(
            data, size, [&](const std::string &line) { slots_[i].err_text.push_back(line); });
    }
    void out_ended(std::size_t i) {
        slots_[i].out_lines.end([&](const std::string &line) { event(i, line); });
        slots_[i].out_open = false;
    }
    void err_ended(std::size_t i) {
        slots_[i].err_lines.end(
            [&](const std::string &line) { slots_[i].err_text.push_back(line); });
        slots_[i].err_open = false;
    }

    // The worker has exited: its result is final, its report line written.
    void reaped(std::size_t i, int exit_code) {
        Slot &slot = slots_[i];
        slot.reaped = true;
        // Only the worker's own result event finishes the hub before this;
        // that one was passed on as it came.
        const bool printed_result = slot.hub.finished;
        finish_hub(slot.hub, exit_code, seconds_since(slot.started),
                   slot.err_text.empty() ? std::string() : slot.err_text.back());
        if (!options_.report.empty()) {
            std::string error;
            const auto now = static_cast<std::int64_t>(std::time(nullptr));
            if (!report_append(options_.report, report_line(slot.hub.result, now), error)) {
                report_failed_ = true;
                (void)std::fprintf(err_, "%s\n", error.c_str());
            }
        }
        if (options_.json && !printed_result) {
            emit(json_line(slot.hub.result));
        }
        changed_ = true;
    }

    // Redraws the progress lines when something changed, at most ten times a
    // second unless `now` (the last drawing, with every hub's end).
    void show(bool now = false) {
        if (!options_.progress || !changed_) {
            return;
        }
        const Clock::time_point at = Clock::now();
        if (!now && drawn_ > 0 && at - last_drawn_ < std::chrono::milliseconds(redraw_ms)) {
            return;
        }
        const std::string text = redraw(hubs(), drawn_);
        (void)std::fputs(text.c_str(), err_);
        (void)std::fflush(err_);
        last_drawn_ = at;
        changed_ = false;
    }

    int finish(Clock::time_point started) {
        changed_ = true;
        show(true);
        for (const Slot &slot : slots_) {
            for (const std::string &line : slot.err_text) {
                (void)std::fprintf(err_, "%s: %s\n", slot.hub.serial.c_str(), line.c_str());
            }
        }
        const std::vector<Hub> all = hubs();
        if (options_.json) {
            emit(summary_json(all, options_.command, seconds_since(started)));
        } else {
            (void)std::fputs(summary_table(all).c_str(), out_);
        }
        (void)std::fflush(out_);
        (void)std::fflush(err_);
        return report_failed_ ? 6 : parallel_exit(all);
    }

private:
    void event(std::size_t i, const std::string &line) {
        const std::string pass = take_event(slots_[i].hub, line);
        if (options_.json && !pass.empty()) {
            emit(pass);
        }
        changed_ = true;
    }

    void emit(const std::string &line) {
        (void)std::fputs(line.c_str(), out_);
        (void)std::fputc('\n', out_);
        (void)std::fflush(out_);
    }

    std::vector<Hub> hubs() const {
        std::vector<Hub> all(slots_.size());
        std::transform(slots_.begin(), slots_.end(), all.begin(),
                       [](const Slot &slot) { return slot.hub; });
        return all;
    }

    const RunOptions &options_;
    std::FILE *out_;
    std::FILE *err_;
    std::vector<Slot> slots_;
    std::size_t drawn_ = 0;
    Clock::time_point last_drawn_{};
    bool changed_ = true;
    bool report_failed_ = false;
};

} // namespace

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
    std::size_t worker;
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

void read_pipe(HANDLE pipe, std::size_t worker, bool is_err, Queue *queue) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
        queue->push(Piece{worker, is_err, false, std::string(buffer, got)});
    }
    CloseHandle(pipe);
    queue->push(Piece{worker, is_err, true, {}});
}

} // namespace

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

int run_workers(const std::vector<Worker> &workers, const RunOptions &options, std::FILE *out,
                std::FILE *err) {
    const Clock::time_point started = Clock::now();
    Run run(workers, options, out, err);
    const std::wstring program =
        widened(options.executable.empty() ? own_executable() : options.executable, CP_UTF8);
    Queue queue;
    std::vector<std::thread> readers;
    std::vector<HANDLE> processes(workers.size(), nullptr);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    for (std::size_t i = 0; i < workers.size(); ++i) {
        std::wstring line = quoted(program);
        for (const std::string &arg : workers[i].args) {
            line += L" " + quoted(widened(arg, CP_ACP));
        }
        HANDLE out_read = nullptr;
        HANDLE out_write = nullptr;
        HANDLE err_read = nullptr;
        HANDLE err_write = nullptr;
        bool piped = CreatePipe(&out_read, &out_write, &inherit, 0) != 0;
        piped = piped && CreatePipe(&err_read, &err_write, &inherit, 0) != 0;
        if (piped) {
            (void)SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
            (void)SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nul;
        startup.hStdOutput = out_write;
        startup.hStdError = err_write;
        PROCESS_INFORMATION process{};
        const bool spawned =
            piped && CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                    nullptr, nullptr, &startup, &process) != 0;
        if (out_write != nullptr) {
            CloseHandle(out_write);
        }
        if (err_write != nullptr) {
            CloseHandle(err_write);
        }
        if (!spawned) {
            if (out_read != nullptr) {
                CloseHandle(out_read);
            }
            if (err_read != nullptr) {
                CloseHandle(err_read);
            }
            run.slots()[i].hub.last_error = "the worker could not be started";
            run.reaped(i, -1);
            continue;
        }
        CloseHandle(process.hThread);
        processes[i] = process.hProcess;
        run.slots()[i].out_open = true;
        run.slots()[i].err_open = true;
        readers.emplace_back(read_pipe, out_read, i, false, &queue);
        readers.emplace_back(read_pipe, err_read, i, true, &queue);
    }
    for (;;) {
        run.show();
        bool open = false;
        for (const Slot &slot : run.slots()) {
            open = open || !slot.reaped;
        }
        if (!open) {
            break;
        }
        std::deque<Piece> pieces;
        {
            std::unique_lock<std::mutex> hold(queue.mutex);
            queue.ready.wait_for(hold, std::chrono::milliseconds(redraw_ms),
                                 [&] { return !queue.pieces.empty(); });
            pieces.swap(queue.pieces);
        }
        for (const Piece &piece : pieces) {
            if (piece.ended) {
                piece.is_err ? run.err_ended(piece.worker) : run.out_ended(piece.worker);
            } else if (piece.is_err) {
                run.err_data(piece.worker, piece.data.data(), piece.data.size());
            } else {
                run.out_data(piece.worker, piece.data.data(), piece.data.size());
            }
        }
        for (std::size_t i = 0; i < processes.size(); ++i) {
            Slot &slot = run.slots()[i];
            if (processes[i] != nullptr && !slot.reaped && !slot.out_open && !slot.err_open) {
                (void)WaitForSingleObject(processes[i], INFINITE);
                DWORD code = 1;
                (void)GetExitCodeProcess(processes[i], &code);
                CloseHandle(processes[i]);
                processes[i] = nullptr;
                run.reaped(i, static_cast<int>(code));
            }
        }
    }
    for (std::thread &reader : readers) {
        reader.join();
    }
    if (nul != INVALID_HANDLE_VALUE) {
        CloseHandle(nul);
    }
    return run.finish(started);
}

#else

std::string own_executable() {
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        return {};
    }
    path.resize(static_cast<std::size_t>(length));
    return path;
}

int run_workers(const std::vector<Worker> &workers, const RunOptions &options, std::FILE *out,
                std::FILE *err) {
    const Clock::time_point started = Clock::now();
    Run run(workers, options, out, err);
    const std::string program = options.executable.empty() ? own_executable() : options.executable;
    // A worker whose pipe reader (this process) is gone gets EPIPE, not a signal.
    (void)signal(SIGPIPE, SIG_IGN);
    std::vector<pid_t> pids(workers.size(), -1);
    std::vector<int> out_fds(workers.size(), -1);
    std::vector<int> err_fds(workers.size(), -1);
    for (std::size_t i = 0; i < workers.size(); ++i) {
        int out_pipe[2] = {-1, -1};
        int err_pipe[2] = {-1, -1};
        bool piped = pipe2(out_pipe, O_CLOEXEC) == 0;
        piped = piped && pipe2(err_pipe, O_CLOEXEC) == 0;
        std::vector<std::string> args;
        args.push_back(program);
        args.insert(args.end(), workers[i].args.begin(), workers[i].args.end());
        std::vector<char *> argv(args.size() + 1, nullptr);
        std::transform(args.begin(), args.end(), argv.begin(),
                       [](std::string &arg) { return arg.data(); });
        posix_spawn_file_actions_t actions;
        (void)posix_spawn_file_actions_init(&actions);
        (void)posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        (void)posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        (void)posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        pid_t pid = -1;
        const bool spawned =
            piped && !program.empty() &&
            posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
        (void)posix_spawn_file_actions_destroy(&actions);
        for (const int fd : {out_pipe[1], err_pipe[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        if (!spawned) {
            for (const int fd : {out_pipe[0], err_pipe[0]}) {
                if (fd >= 0) {
                    close(fd);
                }
            }
            run.slots()[i].hub.last_error = "the worker could not be started (" + program + ")";
            run.reaped(i, -1);
            continue;
        }
        pids[i] = pid;
        out_fds[i] = out_pipe[0];
        err_fds[i] = err_pipe[0];
        run.slots()[i].out_open = true;
        run.slots()[i].err_open = true;
    }
    char buffer[4096];
    for (;;) {
        run.show();
        std::vector<pollfd> watched;
        std::vector<std::pair<std::size_t, bool>> owners; // worker, whether standard error
        for (std::size_t i = 0; i < workers.size(); ++i) {
            if (out_fds[i] >= 0) {
                watched.push_back(pollfd{out_fds[i], POLLIN, 0});
                owners.emplace_back(i, false);
            }
            if (err_fds[i] >= 0) {
                watched.push_back(pollfd{err_fds[i], POLLIN, 0});
                owners.emplace_back(i, true);
            }
        }
        if (watched.empty()) {
            break;
        }
        const int ready = poll(watched.data(), watched.size(), redraw_ms);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (std::size_t k = 0; ready > 0 && k < watched.size(); ++k) {
            if (watched[k].revents == 0) {
                continue;
            }
            const auto [i, is_err] = owners[k];
            int &fd = is_err ? err_fds[i] : out_fds[i];
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got > 0) {
                const auto size = static_cast<std::size_t>(got);
                is_err ? run.err_data(i, buffer, size) : run.out_data(i, buffer, size);
                continue;
            }
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            close(fd);
            fd = -1;
            is_err ? run.err_ended(i) : run.out_ended(i);
            if (out_fds[i] < 0 && err_fds[i] < 0) {
                int status = 0;
                while (waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
                }
                run.reaped(i, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            }
        }
    }
    for (std::size_t i = 0; i < workers.size(); ++i) {
        if (!run.slots()[i].reaped) {
            for (const int fd : {out_fds[i], err_fds[i]}) {
                if (fd >= 0) {
                    close(fd);
                }
            }
            int status = 0;
            while (waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
            }
            run.reaped(i, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
    }
    return run.finish(started);
}

#endif

} // namespace shfw::parallel
