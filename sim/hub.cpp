#include "sim/hub.h"

#include "sim/crc32.h"

#include <algorithm>

namespace vortan_sim {

namespace {

constexpr std::size_t header_size = 4;
constexpr std::size_t crc_size = 4;

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void put32(std::vector<std::uint8_t> &out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// The 8-byte answer to a write or erase: what was asked, and the result.
std::vector<std::uint8_t> write_reply(std::uint8_t code, std::uint16_t number,
                                      std::uint32_t result) {
    std::vector<std::uint8_t> out;
    out.reserve(8);
    put32(out, code | static_cast<std::uint32_t>(number) << 16);
    put32(out, result);
    return out;
}

// Whether unit `number` (of `unit` bytes) lies in the flash and outside the
// loader's protected area.
bool writable(std::size_t number, std::size_t unit) {
    return number < flash_size / unit && number >= loader_size / unit;
}

} // namespace

bool is_command_code(std::uint8_t code) {
    switch (code) {
    case cmd_whoami:
    case cmd_get_version:
    case cmd_reset:
    case cmd_boot:
    case cmd_write_block:
    case cmd_read_block:
    case cmd_erase_sector:
    case cmd_erase_page:
    case cmd_write_page:
    case cmd_read_page:
        return true;
    default:
        return false;
    }
}

HubLoader::HubLoader(LoaderConfig config) : config_(std::move(config)), flash_(flash_size, 0xFF) {}

void HubLoader::load_flash(std::span<const std::uint8_t> image) {
    if (image.size() == flash_size) {
        std::copy(image.begin(), image.end(), flash_.begin());
    }
}

void HubLoader::erase_all() {
    std::fill(flash_.begin(), flash_.end(), std::uint8_t{0xFF});
}

std::vector<std::uint8_t> HubLoader::data_frame(std::uint8_t code, std::size_t number,
                                                std::size_t unit, bool bad_crc) const {
    std::vector<std::uint8_t> out(header_size + unit, 0);
    out[0] = frame_start;
    out[1] = code;
    if (number < flash_size / unit) {
        out[2] = static_cast<std::uint8_t>(unit);
        out[3] = static_cast<std::uint8_t>(unit >> 8);
        const auto first = flash_.begin() + static_cast<std::ptrdiff_t>(number * unit);
        std::copy(first, first + static_cast<std::ptrdiff_t>(unit), out.begin() + header_size);
    }
    // Outside the flash: length 0 and zero data, still with a valid CRC.
    std::uint32_t crc = crc32(out);
    if (bad_crc) {
        crc = ~crc;
    }
    put32(out, crc);
    return out;
}

CommandOutcome HubLoader::program(std::span<const std::uint8_t> command, std::size_t unit) {
    CommandOutcome outcome;
    if (command.size() < header_size + unit + crc_size) {
        return outcome;
    }
    outcome.carried_out = true;
    const std::uint8_t code = command[0];
    const std::uint16_t number = le16(command, 2);
    std::uint32_t result = write_accepted;
    if (crc32(command.first(header_size + unit)) != le32(command, header_size + unit)) {
        result = write_bad_crc;
    } else if (!writable(number, unit)) {
        result = write_bad_address;
    } else if (unit == block_size) {
        const auto refused = config_.faults.refuse.find(number);
        if (refused != config_.faults.refuse.end()) {
            result = refused->second;
        }
    }
    if (result == write_accepted) {
        // The loader erases before it programs, so the unit ends up holding
        // exactly the data sent.
        const auto data = command.subspan(header_size, unit);
        const auto first = flash_.begin() + static_cast<std::ptrdiff_t>(number * unit);
        std::copy(data.begin(), data.end(), first);
        if (unit == block_size && config_.faults.miswrite.count(number) != 0) {
            *first = static_cast<std::uint8_t>(~*first);
        }
        outcome.work = unit == block_size ? FlashWork::block_program : FlashWork::page_program;
    }
    outcome.reply = write_reply(code, number, result);
    return outcome;
}

CommandOutcome HubLoader::erase(std::span<const std::uint8_t> command, std::size_t unit) {
    CommandOutcome outcome;
    if (command.size() < header_size) {
        return outcome;
    }
    outcome.carried_out = true;
    const std::uint16_t number = le16(command, 2);
    std::uint32_t result = write_bad_address;
    if (writable(number, unit)) {
        const auto first = flash_.begin() + static_cast<std::ptrdiff_t>(number * unit);
        std::fill(first, first + static_cast<std::ptrdiff_t>(unit), std::uint8_t{0xFF});
        outcome.work = unit == sector_size ? FlashWork::sector_erase : FlashWork::page_erase;
        result = write_accepted;
    }
    outcome.reply = write_reply(command[0], number, result);
    return outcome;
}

CommandOutcome HubLoader::execute(std::span<const std::uint8_t> command) {
    CommandOutcome outcome;
    if (command.empty()) {
        return outcome;
    }
    switch (command[0]) {
    case cmd_whoami:
        outcome.carried_out = true;
        outcome.reply = config_.whoami;
        return outcome;
    case cmd_get_version:
    case cmd_reset:
        // RESET restarts the loader, which answers with its version; the hub
        // stays in the loader.
        outcome.carried_out = true;
        outcome.reply = config_.loader_version;
        return outcome;
    case cmd_boot:
        outcome.carried_out = true;
        outcome.boot = true;
        return outcome;
    case cmd_write_block:
        return program(command, block_size);
    case cmd_write_page:
        return program(command, page_size);
    case cmd_erase_sector:
        return erase(command, sector_size);
    case cmd_erase_page:
        return erase(command, page_size);
    case cmd_read_block:
    case cmd_read_page: {
        if (command.size() < header_size) {
            return outcome;
        }
        const bool block = command[0] == cmd_read_block;
        const std::uint16_t number = le16(command, 2);
        outcome.carried_out = true;
        outcome.reply = data_frame(command[0], number, block ? block_size : page_size,
                                   block && config_.faults.corrupt.count(number) != 0);
        return outcome;
    }
    default:
        return outcome;
    }
}

} // namespace vortan_sim
