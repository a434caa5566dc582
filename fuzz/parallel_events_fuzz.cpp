// The supervisor's handling of what comes from outside: the lines a worker
// prints (read as typed events, a result's record made into the summary,
// the report line and the result again), a station's grant read by its
// worker, and a bridge's serial number turned into the lock's name and a
// read-back's file name. Nothing may throw or crash, a record read back from
// what it printed is the record, the lock's name keeps its shape, and a file
// name keeps its folder.
#include "app/core/events.h"
#include "app/core/record.h"
#include "app/parallel/devices.h"
#include "app/parallel/display.h"
#include "app/parallel/runner.h"
#include "platform/lock.h"

#include <cstdint>
#include <cstdio>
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
    // The lock's name: "shfw/bridge-", the serial's part, '/' and the place,
    // short enough for an abstract socket address, with no backslash (a
    // separator of Windows object names) and nothing but printable ASCII.
    char name[shfw::lock_path_size];
    const auto place = static_cast<std::uint32_t>(size * 2654435761U);
    if (!shfw::bridge_lock_name(units.data(), place, name, sizeof name)) {
        std::abort();
    }
    const std::string_view text(name);
    char tail[16];
    (void)std::snprintf(tail, sizeof tail, "/%08X", static_cast<unsigned>(place));
    if (text.size() > 85 || text.find('\\') != std::string_view::npos ||
        text.rfind("shfw/bridge-", 0) != 0 || !text.ends_with(tail) ||
        text.find('/', 5) != text.size() - 9) {
        std::abort();
    }
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            std::abort();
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
