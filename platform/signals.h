// Stopping on request: Ctrl-C, a terminal hang-up or a kill ask the command
// line to stop. The handler only notes the signal; the long operations look
// at the note between frames, so the frame on the wire is always finished
// (a hub is never left with half a frame) and the command then ends saying
// what it did. On Windows Ctrl-C, Ctrl-Break and closing the console count
// as SIGINT, SIGBREAK and SIGHUP.
#pragma once

#include <cstdint>

namespace shfw {

// Catches SIGINT, SIGTERM, SIGHUP and SIGPIPE from now on (interrupted
// system calls are restarted, so a transfer in progress completes); a write
// to a pipe without a reader then fails with EPIPE instead of ending us.
void platform_catch_stop_signals();

// The first stop signal that arrived, or 0 when none has.
int platform_stop_signal();

// Whether the stop signal is a write to a pipe whose reader went away
// (SIGPIPE); never on Windows, which has none.
bool platform_stopped_by_broken_pipe();

// The signal's name, "SIGINT"; "signal N" for one without a name here.
const char *platform_signal_name(int signal);

// A worker's guard against its parent vanishing without a word (killed with
// SIGKILL): from now on this process receives SIGTERM when its parent ends,
// and at once if `parent` is no longer its parent. On Windows the parent's
// job object ends its workers with it, so nothing is done here.
void platform_stop_with_parent(std::int64_t parent);

// Whether `parent` is no longer this process's parent: it has ended, and
// this process belongs to another by now. Never on Windows, where the
// parent's job object ends its workers with it.
bool platform_parent_gone(std::int64_t parent);

// This process's id.
std::int64_t platform_process_id();

} // namespace shfw
