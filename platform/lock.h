// The bridge lock: one shfw at a time drives a bridge. An exclusive advisory
// lock on a file named after the bridge's serial number, in the user's
// runtime folder, taken by every front end once it knows the serial number
// and held until the program is done with the bridge. The kernel drops the
// lock when its process ends, however it ends, so a file left behind by a
// killed process never blocks the next run; the file only says who holds it.
//
// Bridges that share a serial number (cheap adapters often ship so) share
// the file and are told apart by their place in it (bridge_lock_place):
// each place is a lock of its own (one byte of the file), so two such
// bridges can be driven at once, each by one process.
//
// Plain procedures and fixed buffers: the menu takes the lock too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace shfw {

// An open lock file; `open` is false when nothing is held.
struct BridgeLock {
    bool open = false;
    std::uint32_t place = 0; // which byte of the file is locked
#if defined(_WIN32)
    void *handle = nullptr;
#else
    int fd = -1;
#endif
};

enum class LockStatus {
    taken,      // the lock is ours until bridge_lock_release
    held,       // another process holds it; *holder names it (0 when unknown)
    unavailable // the runtime folder or the lock file cannot be used; *why says what
};

// Longest lock file path, its NUL included.
inline constexpr std::size_t lock_path_size = 512;

// The file name (not the folder) of the lock of the bridge with this serial
// number: "bridge-" and the serial's units, letters, digits and '-' as they
// are and every other unit as '_' and four hex digits, then ".lock". A serial
// of more than 32 units keeps its first 24, then '~' and a 64-bit hash of
// all of them. Whatever the serial holds, the name has no separator, no
// "..", no control character, and differs for different serials (up to the
// hash). False when it does not fit `size`.
bool bridge_lock_file_name(const std::uint16_t *serial, char *name, std::size_t size);

// The folder holding the lock files: $XDG_RUNTIME_DIR when it is an absolute
// path to a folder of this user's, else /tmp/shfw-UID, created with mode
// 0700 and refused when it is not a folder, is another user's or is open to
// others. On Windows %LOCALAPPDATA%\shfw, created when missing. False, with
// the reason in `why`, when there is none.
bool bridge_lock_folder(char *folder, std::size_t size, char *why, std::size_t why_size);

// Where in its serial's lock file a bridge's lock lies. The operating
// system's path of the device (its device information) stays with it while
// it is attached, whatever is plugged in or out beside it, so two processes
// that list the bridges at different moments still agree on it: a bridge
// with a path is placed by it (a hash; two paths that meet only make the
// second bridge wait, never let two processes drive one). Without a path,
// the ordinal: the bridge's place among those listed with its serial.
std::uint32_t bridge_lock_place(const char *path, std::uint32_t ordinal);

// Takes the lock of the bridge with this serial number (its 16-bit units;
// null or empty for a bridge that gives none) at `place` without waiting.
// On `held`, *holder is the process that holds it (0 when it cannot be
// told); on `unavailable`, `why` says what failed. `path` receives the lock
// file's path when it is not null (size lock_path_size).
LockStatus bridge_lock_take(const std::uint16_t *serial, std::uint32_t place, BridgeLock *lock,
                            std::int64_t *holder, char *path, char *why, std::size_t why_size);

// Drops the lock (the file stays: removing it would race with a process that
// has just opened it). Safe on a lock that is not held.
void bridge_lock_release(BridgeLock *lock);

} // namespace shfw
