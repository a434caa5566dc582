// The bridge lock: one shfw at a time drives a bridge, whoever runs it. The
// lock is a name that the kernel holds for one process of the whole machine
// and drops when that process ends, however it ends; nothing of it is in the
// file system, so no other user can plant, replace or keep it:
//
// - Linux: a listening Unix socket bound to a name in the abstract
//   namespace ("@shfw/bridge-SIM00001/00000000"), which every process of the
//   network namespace shares, whatever its user or environment. A second
//   bind of the name fails while the first socket is open; connecting to it
//   names the holder (the kernel's SO_PEERCRED).
// - Windows: a named event in the Global namespace
//   ("Global\shfw/bridge-SIM00001/00000000"), which all sessions share; the
//   name is taken by the process that creates the event, and is free again
//   once no process has it open. A named mapping beside it holds the
//   holder's process id, for the refusal.
//
// Another user can take the name only by holding it, as a shfw of theirs
// would, and only while that process lives.
//
// The name holds the bridge's serial number and its place (bridge_lock_place)
// among the bridges that share the serial (cheap adapters often ship so), so
// that two such bridges can be driven at once, each by one process.
//
// Plain procedures and fixed buffers: the menu takes the lock too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace shfw {

// A lock held, or not; `open` is false when nothing is held.
struct BridgeLock {
    bool open = false;
#if defined(_WIN32)
    void *event = nullptr;  // the lock itself
    void *holder = nullptr; // the mapping that names this process, when made
#else
    int fd = -1; // the bound socket
#endif
};

enum class LockStatus {
    taken,      // the lock is ours until bridge_lock_release
    held,       // another process holds it; *holder names it (0 when unknown)
    unavailable // the lock cannot be asked for at all; *why says why
};

// Longest lock name as shown (the platform's prefix included), its NUL too.
inline constexpr std::size_t lock_path_size = 512;

// The lock's name for the bridge with this serial number (its 16-bit units,
// NUL-terminated; null or empty for a bridge without one) at `place`:
// "shfw/bridge-", the serial's units (letters, digits and '-' as they are,
// every other unit '_' and four hex digits), '/', and the place in eight hex
// digits. A serial whose units take more than 64 characters so keeps those
// of its first units that fit in 40, then '~' and a 64-bit hash of all its
// units. Whatever the serial holds, the name has no '\\', no control
// character, and differs for different serials or places (up to the hash);
// it is at most 85 characters long. False when it does not fit `size`.
bool bridge_lock_name(const std::uint16_t *serial, std::uint32_t place, char *name,
                      std::size_t size);

// Where among the bridges of its serial a bridge's lock lies. The operating
// system's path of the device (its device information) stays with it while
// it is attached, whatever is plugged in or out beside it, so two processes
// that list the bridges at different moments still agree on it: a bridge
// with a path is placed by it (a hash; two paths that meet only make the
// second bridge wait, never let two processes drive one). Without a path,
// the ordinal: the bridge's place among those listed with its serial.
std::uint32_t bridge_lock_place(const char *path, std::uint32_t ordinal);

// Takes the lock of the bridge with this serial number at `place` without
// waiting. On `held`, *holder is the process that holds it (0 when it cannot
// be told); on `unavailable`, `why` says what failed. `path` receives the
// lock's name as shown in messages when it is not null (lock_path_size
// bytes): "@shfw/..." on Linux (the abstract namespace, as `ss -xl` lists
// it), "Global\shfw/..." on Windows.
LockStatus bridge_lock_take(const std::uint16_t *serial, std::uint32_t place, BridgeLock *lock,
                            std::int64_t *holder, char *path, char *why, std::size_t why_size);

// Lets the lock go. Safe on a lock that is not held.
void bridge_lock_release(BridgeLock *lock);

} // namespace shfw
