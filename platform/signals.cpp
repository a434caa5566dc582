#include "platform/signals.h"

#include <csignal>
#include <initializer_list>

#if defined(_WIN32)
#  include "platform/win32.h"
#else
#  include <sys/prctl.h>
#  include <unistd.h>
#endif

namespace shfw {

namespace {

// The first stop signal; written by the handler, read by the operations.
volatile std::sig_atomic_t stop_signal = 0;

void note(int signal) {
    if (stop_signal == 0) {
        stop_signal = signal;
    }
}

#if defined(_WIN32)
// Windows has no SIGHUP; closing the console stands for it, with the number
// POSIX gives it, so that the exit status (128 + 1) reads the same.
constexpr int close_signal = 1;

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
        note(SIGINT);
        return TRUE;
    case CTRL_BREAK_EVENT:
        note(SIGBREAK);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        note(close_signal);
        // The process ends when this returns: give the main thread the time
        // Windows allows to finish its frame and write its records; the
        // process ends earlier when main returns.
        Sleep(4500);
        return TRUE;
    default:
        return FALSE;
    }
}
#else
void on_signal(int signal) {
    note(signal);
}
#endif

} // namespace

void platform_catch_stop_signals() {
#if defined(_WIN32)
    (void)SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    (void)sigemptyset(&action.sa_mask);
    // A reader of standard output that goes away (`| head`, a log collector
    // that ends) stops the command the same way: the frame is finished and
    // the record written, where the default would end the process mid-run.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        (void)sigaction(signal, &action, nullptr);
    }
#endif
}

int platform_stop_signal() {
    return static_cast<int>(stop_signal);
}

bool platform_stopped_by_broken_pipe() {
#if defined(_WIN32)
    return false;
#else
    return stop_signal == SIGPIPE;
#endif
}

const char *platform_signal_name(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
#if defined(_WIN32)
    case SIGBREAK:
        return "SIGBREAK";
    case close_signal:
        return "SIGHUP";
#else
    case SIGHUP:
        return "SIGHUP";
    case SIGKILL:
        return "SIGKILL";
    case SIGPIPE:
        return "SIGPIPE";
#endif
    default:
        return "a signal";
    }
}

void platform_stop_with_parent(std::int64_t parent) {
#if defined(_WIN32)
    (void)parent;
#else
    (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have gone before the call: this process then belongs
    // to another by now.
    if (static_cast<std::int64_t>(getppid()) != parent) {
        note(SIGTERM);
    }
#endif
}

bool platform_parent_gone(std::int64_t parent) {
#if defined(_WIN32)
    (void)parent;
    return false;
#else
    return static_cast<std::int64_t>(getppid()) != parent;
#endif
}

std::int64_t platform_process_id() {
#if defined(_WIN32)
    return static_cast<std::int64_t>(GetCurrentProcessId());
#else
    return static_cast<std::int64_t>(getpid());
#endif
}

} // namespace shfw
