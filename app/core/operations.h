// The operations a command runs on an open session's hub: who-am-I, the
// block transfers of a write, a verify and a read, the single commands.
// Each takes its inputs as arguments and the link it runs on (the hub's bus,
// its wait limits and stop flag), reports progress and retries to the
// link's observer, looks at the link's stop flag before every frame, and
// returns what came of it: an exit status with a message that says what was
// done or what failed, why, and what to check.
#pragma once

#include "app/core/areas.h"
#include "app/core/exit.h"
#include "app/core/link.h"
#include "app/core/session.h"
#include "image/image_file.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace shfw::core {

struct OpResult {
    Exit exit = Exit::ok;
    std::string message; // the failure's, when exit is not ok
    bool ok() const { return exit == Exit::ok; }
};

// The loader's who-am-I and version, as hex of the reply bytes.
struct Identity : OpResult {
    std::string whoami;
    std::string loader_version;
};
Identity identify(HubLink &link, const BusSettings &bus);

// Writes each of `blocks` from the image's bytes; `written` counts those
// the loader accepted.
struct BlocksResult : OpResult {
    std::size_t done = 0;
};
BlocksResult write_blocks(HubLink &link, const HubImage &image,
                          const std::vector<std::uint16_t> &blocks, const std::string &image_name);

// Reads back each of `blocks` and compares it with the image: only the bytes
// the image gives (a verify of a file against the flash), or with
// whole_blocks every byte of the blocks as a write sent them (0xFF where the
// image gives nothing). `base` is the image address of the hub's byte 0,
// for naming the first difference as the image's address.
struct VerifyResult : BlocksResult {
    std::size_t differing = 0;
    std::uint16_t first_block = 0;
    std::uint32_t first_address = 0; // the hub's address of the first difference
};
VerifyResult verify_blocks(HubLink &link, const HubImage &image,
                           const std::vector<std::uint16_t> &blocks, const std::string &image_name,
                           bool whole_blocks, std::uint64_t base);

// Reads each of `blocks` into its place in `flash` (the hub's 64 KiB),
// reporting phase `phase`; a failure's message ends in `failed_what` (what
// its failure leaves undone).
BlocksResult read_listed(HubLink &link, const std::vector<std::uint16_t> &blocks,
                         std::uint8_t *flash, const char *phase, const std::string &failed_what);

// Carries out the erases in turn, reporting the phase "erase" (its block
// the first of the unit erased); `what` names the area in messages.
BlocksResult erase_area(HubLink &link, const std::vector<EraseStep> &steps,
                        const std::string &what);

// Erases page or sector `number`.
OpResult erase_unit(HubLink &link, bool page, std::uint32_t number);

// Reads page or block `number` into data (64 or 512 bytes) with its CRC.
struct DumpResult : OpResult {
    std::uint32_t crc = 0;
};
DumpResult dump_unit(HubLink &link, bool page, std::uint32_t number, std::uint8_t *data);

// The loader's reset (its reply: the version) and boot commands.
struct ResetResult : OpResult {
    std::string version;
};
ResetResult reset_loader(HubLink &link);
OpResult boot_application(HubLink &link);

// Whether a hub answers on the bridge: its loader's who-am-I asked once,
// with no retry and a wait of wait_ms for the IRQ line (a loader that is
// there answers at once; on SPI a command that nothing took in ends it
// without a wait), or the bridge itself gone (its requests fail).
enum class Presence { answers, absent, bridge_gone };
Presence probe_hub(HubLink &link, std::int64_t wait_ms);

} // namespace shfw::core
