// The supervisor's handling of what comes from outside: the lines a worker
// prints (read as typed events, a result's record made into the summary,
// the report line and the result again), a station's grant read by its
// worker, and a bridge's serial number turned into the lock's file name and
// a read-back's file name. Nothing may throw or crash, a record read back
// from what it printed is the record, the lock's name stays one plain file
// name, and a file name keeps its folder.
#include "app/core/events.h"
#include "app/core/record.h"
#include "app/parallel/devices.h"
#include "app/parallel/display.h"
#include "app/parallel/runner.h"
#include "platform/lock.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using namespace shfw::parallel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::size_t first_end = input.find('\n');
    const std::string_view serial = input.substr(0, first_end);

    // The serial as the library's 16-bit units (two bytes each).
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i + 1 < serial.size(); i += 2) {
        const auto unit =
            static_cast<std::uint16_t>(static_cast<unsigned char>(serial[i]) |
                                       (static_cast<unsigned char>(serial[i + 1]) << 8));
        if (unit != 0) {
            units.push_back(unit);
        }
    }
    units.push_back(0);
    char name[shfw::lock_path_size];
    if (shfw::bridge_lock_file_name(units.data(), name, sizeof name)) {
        const std::string_view text(name);
        if (text.find_first_of("/\\:") != std::string_view::npos ||
            text.find("..") != std::string_view::npos || text.rfind("bridge-", 0) != 0) {
            std::abort();
        }
        for (const char c : text) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
                std::abort();
            }
        }
    }
    shfw::core::BridgeEntry bridge;
    bridge.index = static_cast<std::uint32_t>(size % 5);
    bridge.has_info = size % 3 != 0;
    bridge.serial = bridge.has_info ? std::string(serial) : std::string();
    const std::string file = file_name_for_bridge("dir/out.bin", bridge, {bridge, bridge});
    if (file.rfind("dir/out-", 0) != 0 || file.find('/', 4) != std::string::npos ||
        file.find('\\') != std::string::npos) {
        std::abort();
    }

    HubRun hub;
    hub.bridge = bridge;
    std::size_t start = first_end == std::string_view::npos ? input.size() : first_end + 1;
    while (start < input.size()) {
        const std::size_t end = input.find('\n', start);
        const std::string_view line = input.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const shfw::core::WorkerEvent event = shfw::core::decode_event(line);
        if (event.record) {
            // What a record prints is read back as the same record.
            const shfw::core::UnitRecord &record = *event.record;
            const auto again = shfw::core::record_of(shfw::core::result_event(record));
            if (!again || shfw::core::result_event(*again) != shfw::core::result_event(record)) {
                std::abort();
            }
            (void)shfw::core::report_line(record, static_cast<std::int64_t>(size) * 1000);
            hub.finished = true;
            hub.record = record;
        }
        (void)shfw::core::decode_grant(line);
        start = end == std::string_view::npos ? input.size() : end + 1;
    }
    const std::vector<HubRun> hubs{hub};
    std::size_t drawn = 0;
    (void)redraw(hubs, drawn);
    (void)summary_table(hubs);
    return 0;
}
