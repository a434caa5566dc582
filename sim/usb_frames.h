// The frames of a USB hub's transaction translator (TT), which carries the
// interrupt transactions of the full-speed bridges behind a high-speed hub:
// at most a number of them in each 1 ms frame, for all the bridges
// together. A HID report of a bridge is one such transaction; one that finds
// its frame full waits for the next frame with room.
//
// The frames are kept in memory for the bridges of one process, or in a
// file that the simulators of several processes share (each takes the file's
// lock while it takes its places). Frames are numbered by the caller's
// clock: simulators that share a file use the monotonic clock, which every
// process of the machine reads alike.
#ifndef SHFW_SIM_USB_FRAMES_H
#define SHFW_SIM_USB_FRAMES_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vortan_sim {

class TtFrames {
public:
    static constexpr std::uint64_t frame_ns = 1'000'000;
    // The frames remembered: a place is never taken further ahead than this.
    static constexpr std::uint64_t ring_frames = 4096;

    explicit TtFrames(std::uint32_t per_frame);
    ~TtFrames();
    TtFrames(const TtFrames &) = delete;
    TtFrames &operator=(const TtFrames &) = delete;

    // From now on the frames are those of `file`, shared with every process
    // that names it (created when missing). Returns "" or the fault, naming
    // the file: one that is not a regular file, cannot be opened, locked,
    // read or written, or holds anything but the frames of this kind.
    std::string share(const std::filesystem::path &file);
    bool shared() const { return file_ != invalid_file; }

    // `count` transactions, `interval_ns` apart, the first at at_ns on the
    // frames' clock: each takes a place in the first frame from its own time
    // on that has room, and the ones after it move on by the wait. Returns
    // when the last one's interval ends, or nullopt when the shared file
    // failed (fault() then says how); `waited_ns` gets the time spent
    // waiting for room.
    std::optional<std::uint64_t> carry(std::uint64_t at_ns, std::uint64_t count,
                                       std::uint64_t interval_ns, std::uint64_t &waited_ns);
    const std::string &fault() const { return fault_; }

    // One frame's record: which frame it is, and the places taken in it.
    struct FrameRecord {
        std::uint64_t frame = 0;
        std::uint32_t taken = 0;
        std::uint32_t spare = 0;
    };

private:
    // The record at `index` of the ring, from memory or the file; false when
    // the file could not be read or written.
    bool load(std::uint64_t index, FrameRecord &record);
    bool store(std::uint64_t index, const FrameRecord &record);
    bool lock();
    void unlock();

    // A POSIX file descriptor, or a Windows HANDLE's bits.
    static constexpr std::intptr_t invalid_file = -1;

    std::uint32_t per_frame_;
    std::vector<FrameRecord> ring_; // the frames of this process, when not shared
    std::intptr_t file_ = invalid_file;
    std::filesystem::path path_;
    std::string fault_;
};

} // namespace vortan_sim

#endif
