// The file that keeps a simulated hub's flash between runs, on its own: it
// depends on nothing else of the simulator, so that other simulated bridges
// can keep their flash the same way.
//
// A FlashFile is held for one user at a time: opening it takes an exclusive
// advisory lock on `<file>.lock` beside it (flock on POSIX, LockFileEx on
// Windows), kept until close() or destruction. The operating system drops
// the lock when the process ends, however it ends, so a killed simulator
// never blocks the next one. The lock is on a file of its own because the
// flash file itself is replaced by a rename at every save: a lock on it would
// stay with the old, unlinked file.
#ifndef SHFW_SIM_FLASH_FILE_H
#define SHFW_SIM_FLASH_FILE_H

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace vortan_sim {

// Replaces the file at `target` with `bytes` so that a reader (or a process
// killed at any moment) sees either the old or the new content in full: the
// bytes go to a new file of a unique name in the same folder
// (`<target>.<process>-<n>.tmp`, created exclusively), which is then renamed
// over the target. False when any step fails (the target is then unchanged
// and the temporary file removed).
bool replace_file(const std::filesystem::path &target, std::span<const std::uint8_t> bytes);

class FlashFile {
public:
    FlashFile() = default;
    ~FlashFile();
    FlashFile(const FlashFile &) = delete;
    FlashFile &operator=(const FlashFile &) = delete;

    // Takes the file at `path` for this user alone and reads it into `image`,
    // whose size is the flash's. A missing file reads as erased flash (every
    // byte 0xFF) and is not created until the first save. Returns "" on
    // success; otherwise the fault, naming the file (for example "flash file
    // '/x/hub.bin' is in use by another simulator"), and nothing is held. A
    // FlashFile already open is closed first.
    //
    // Refused: a file held by another user (another process, or another
    // FlashFile of this one); anything but a regular file (a folder, a named
    // pipe, a device such as /dev/zero), which is never read and never
    // waited on; a file of another size than the image, of which no more
    // than one byte past the image is read.
    std::string open(const std::filesystem::path &path, std::span<std::uint8_t> image);

    // Replaces the file's content with `image` (see replace_file). Returns ""
    // on success, otherwise the fault naming the file. Only while open.
    std::string save(std::span<const std::uint8_t> image) const;

    // Releases the file; the next user may take it.
    void close() noexcept;

    bool is_open() const { return lock_ != invalid_lock; }
    const std::filesystem::path &path() const { return path_; }

    // The lock file that guards `flash_path`.
    static std::filesystem::path lock_path(const std::filesystem::path &flash_path);

private:
    // A POSIX file descriptor, or a Windows HANDLE's bits.
    static constexpr std::intptr_t invalid_lock = -1;

    std::filesystem::path path_;
    std::intptr_t lock_ = invalid_lock;
};

} // namespace vortan_sim

#endif
