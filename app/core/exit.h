// The exit statuses of the command line, one type for every front end and
// the parallel runner (docs/exit-status.md has the table).
#pragma once

namespace shfw::core {

enum class Exit : int {
    ok = 0,
    failed = 1,       // on the bus, no answer from the hub, or refused by the loader
    usage = 2,        // bad arguments
    bridge = 3,       // no bridge, not the one asked for, cannot be opened or locked
    mismatch = 4,     // verify found the flash different from the image
    file = 5,         // an image, target or report file that cannot be read or written
    some_failed = 6,  // several bridges: at least one hub failed
    wrong_target = 7, // the hub or the image is not the one expected: nothing was written
    line_stopped = 8  // a station closed after a run of failed units (--stop-after-failures)
};

// A stop by `signal`: 128 plus its number, as shells report it.
constexpr Exit interrupted_by(int signal) {
    return static_cast<Exit>(128 + signal);
}

constexpr int code(Exit exit) {
    return static_cast<int>(exit);
}

// Whether the status says that a signal stopped the command.
constexpr bool is_interruption(Exit exit) {
    return code(exit) > 128;
}

} // namespace shfw::core
