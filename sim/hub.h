// The sensor hub's secondary loader: 64 KiB of flash and the ten commands it
// answers. This is the far side of the wire; the bridge side (buses, IRQ line,
// timing) is in simulator.cpp.
#ifndef SHFW_SIM_HUB_H
#define SHFW_SIM_HUB_H

#include "sim/faults.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vortan_sim {

inline constexpr std::size_t flash_size = 0x10000;
inline constexpr std::size_t page_size = 64;
inline constexpr std::size_t block_size = 512;
inline constexpr std::size_t sector_size = 4096;
// The loader's own code: the first 8 KiB, never written or erased.
inline constexpr std::size_t loader_size = 0x2000;

inline constexpr std::uint8_t hub_i2c_address = 0x18;
inline constexpr std::uint8_t hub_chip_select = 0x14; // port 0, pin 20
inline constexpr std::uint32_t hub_irq_pin = 6;       // port 0

// Command codes of the loader.
enum : std::uint8_t {
    cmd_whoami = 0xA0,
    cmd_get_version = 0xA1,
    cmd_reset = 0xA2,
    cmd_boot = 0xA3,
    cmd_write_block = 0xA6,
    cmd_read_block = 0xA7,
    cmd_erase_sector = 0xA8,
    cmd_erase_page = 0xA9,
    cmd_write_page = 0xAA,
    cmd_read_page = 0xAB,
};

// The first byte of a data frame the loader sends back.
inline constexpr std::uint8_t frame_start = 0x55;

// Results in word 1 of a write reply.
enum : std::uint32_t {
    write_accepted = 0,
    write_bad_crc = 1,
    write_bad_address = 2,
};

bool is_command_code(std::uint8_t code);

// What the loader answers to WHOAMI and GET_VERSION, and the faults of the
// blocks it carries out (refuse, corrupt, miswrite; the others are
// HubSide's).
struct LoaderConfig {
    std::vector<std::uint8_t> whoami{0x53, 0x48, 0x55, 0x42};
    std::vector<std::uint8_t> loader_version{0x01, 0x00, 0x02, 0x00, 0x00, 0x00};
    HubFaults faults;
};

// The work an accepted command made the flash do, which sets how long the
// hub takes for it.
enum class FlashWork { none, block_program, page_program, page_erase, sector_erase };

struct CommandOutcome {
    bool carried_out = false;         // false: unknown code or too short, nothing happened
    FlashWork work = FlashWork::none; // an accepted write or erase changed the flash
    bool boot = false;                // BOOT: the hub now runs its application
    std::vector<std::uint8_t> reply;  // empty when the command has none
};

class HubLoader {
public:
    explicit HubLoader(LoaderConfig config = {});

    // Carries out one command as the loader received it (bytes beyond the
    // command's layout are ignored).
    CommandOutcome execute(std::span<const std::uint8_t> command);

    std::span<const std::uint8_t> flash() const { return flash_; }
    // Replaces the whole flash (an image of exactly flash_size bytes).
    void load_flash(std::span<const std::uint8_t> image);
    void erase_all();

    const HubFaults &faults() const { return config_.faults; }

private:
    std::vector<std::uint8_t> data_frame(std::uint8_t code, std::size_t number, std::size_t unit,
                                         bool bad_crc) const;
    CommandOutcome program(std::span<const std::uint8_t> command, std::size_t unit);
    CommandOutcome erase(std::span<const std::uint8_t> command, std::size_t unit);

    LoaderConfig config_;
    std::vector<std::uint8_t> flash_;
};

} // namespace vortan_sim

#endif
