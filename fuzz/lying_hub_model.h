// The lying hub's model of a sound loader (fuzz/lying_hub_fuzz.cpp): which
// bytes start a command, and the reply a loader that works would give to
// each, laid out as the command's row of the loader's table says it
// answers. The fuzzer varies these replies; the loader table's test checks
// that the program takes each unvaried one for an answer.
#pragma once

#include "protocol/commands.h"
#include "protocol/crc32.h"
#include "protocol/frames.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lying_hub {

// The loader's commands are the rows of the program's table: a byte that
// starts one is a command, any other is filler.
inline bool is_command_code(std::uint8_t code) {
    return shfw::find_loader_command(code) != nullptr;
}

// The page, sector or block number a command of tx_size bytes carries (0
// for a one-byte command).
inline std::uint16_t number_of(const std::uint8_t *tx, std::size_t tx_size) {
    return tx_size >= 4 ? static_cast<std::uint16_t>(tx[2] | tx[3] << 8) : std::uint16_t{0};
}

// The reply to the command in tx. `how` varies it: bit 0 echoes another
// number in a write reply (a stale reply), bit 1 refuses it, bit 2 damages
// a data frame's CRC; 0 is the answer as a sound loader gives it.
inline std::vector<std::uint8_t> sound_reply(const std::uint8_t *tx, std::size_t tx_size,
                                             std::uint8_t how) {
    const shfw::LoaderCommand *command = shfw::find_loader_command(tx[0]);
    const std::uint8_t code = tx[0];
    const std::uint16_t number = number_of(tx, tx_size);
    std::vector<std::uint8_t> reply;
    switch (command != nullptr ? command->answer : shfw::Answer::none) {
    case shfw::Answer::none:
        break;
    case shfw::Answer::bytes:
        // The loader's own bytes: an identity, a version.
        for (std::uint16_t i = 0; i < command->reply_size; ++i) {
            reply.push_back(static_cast<std::uint8_t>(code + 3 * i + 1));
        }
        break;
    case shfw::Answer::write_reply: {
        const std::uint16_t echoed =
            (how & 0x01) != 0 ? static_cast<std::uint16_t>(number + 1) : number;
        reply.assign(shfw::write_reply_size, 0);
        reply[0] = code;
        reply[2] = static_cast<std::uint8_t>(echoed);
        reply[3] = static_cast<std::uint8_t>(echoed >> 8);
        if ((how & 0x02) != 0) {
            reply[4] = 7;
        }
        break;
    }
    case shfw::Answer::data_frame: {
        const std::size_t n = command->unit;
        reply.assign(shfw::frame_size(n), 0);
        reply[0] = 0x55;
        reply[1] = code;
        reply[2] = static_cast<std::uint8_t>(n);
        reply[3] = static_cast<std::uint8_t>(n >> 8);
        for (std::size_t i = 0; i < n; ++i) {
            reply[4 + i] = static_cast<std::uint8_t>(i * 7 + number);
        }
        std::uint32_t crc = shfw::crc32_calc(reply.data(), shfw::frame_crc_offset(n));
        if ((how & 0x04) != 0) {
            crc = ~crc; // a frame damaged on the way
        }
        shfw::put_le32(reply.data() + shfw::frame_crc_offset(n), crc);
        break;
    }
    }
    return reply;
}

} // namespace lying_hub
