// Fuzzes the file through which simulators share a transaction translator's
// frames (shared_tt_file): whatever another process, or anyone, left in it,
// taking places must end, never run time backwards, and never wait longer
// than the frames the file remembers. The input's first byte sets the
// places a frame; the rest is the file.
#include "sim/usb_frames.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("sim-tt-file-fuzz-" + std::to_string(static_cast<long>(::getpid())));
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    vortan_sim::TtFrames frames(1U + data[0] % 16U);
    const std::string fault = frames.share(file);
    check(fault.empty() == frames.shared());
    if (fault.empty()) {
        constexpr std::uint64_t ms = vortan_sim::TtFrames::frame_ns;
        // Frames 0 and 1, 5 and 3 (in that order), and near a ring's end.
        const std::uint64_t starts[] = {0, ms, 5 * ms + 300'000, 3 * ms,
                                        (vortan_sim::TtFrames::ring_frames - 1) * ms};
        for (const std::uint64_t at : starts) {
            const std::uint64_t count = 9;
            const std::uint64_t interval = 250'000;
            std::uint64_t waited = 0;
            const auto end = frames.carry(at, count, interval, waited);
            check(end.has_value());
            check(*end == at + count * interval + waited);
            check(waited <= count * vortan_sim::TtFrames::ring_frames * ms);
        }
    }
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return 0;
}
