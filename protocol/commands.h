// The loader's commands as one table, and the single command as an
// operation over an open bus: each row says what a command sends and what
// comes back, so one operation sends any of them. The operation takes its
// inputs as arguments and leaves the reply in the caller's area; it prints
// nothing of its own, so every front end can use it.
#pragma once

#include "protocol/exchange.h"
#include "protocol/frames.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace shfw {

// ---- The loader's commands ---------------------------------------------------
// Their codes, then their table: a row each.
inline constexpr std::uint8_t SH_CMD_WHOAMI = 0xA0;
inline constexpr std::uint8_t SH_CMD_GET_VERSION = 0xA1;
inline constexpr std::uint8_t SH_CMD_RESET = 0xA2;
inline constexpr std::uint8_t SH_CMD_BOOT = 0xA3; // starts the application
inline constexpr std::uint8_t SH_CMD_WRITE_BLOCK = 0xA6;
inline constexpr std::uint8_t SH_CMD_READ_BLOCK = 0xA7;
inline constexpr std::uint8_t SH_CMD_ERASE_SECTOR = 0xA8;
inline constexpr std::uint8_t SH_CMD_ERASE_PAGE = 0xA9;
inline constexpr std::uint8_t SH_CMD_WRITE_PAGE = 0xAA;
inline constexpr std::uint8_t SH_CMD_READ_PAGE = 0xAB;

// What a loader command sends: its code alone, a command header naming a
// page, sector or block, or a data frame carrying one.
enum class Sent : std::uint8_t { code, header, data_frame };

// What comes back: nothing, reply_size bytes of the loader's own (its
// identity, its version), a write reply (an erase, a write), or a data
// frame (a read).
enum class Answer : std::uint8_t { none, bytes, write_reply, data_frame };

struct LoaderCommand {
    std::uint8_t code;
    const char *name; // as the command line labels it: "WRITE_BLOCK"
    Sent sent;
    Answer answer;
    // The bytes of the page, sector or block the command's number names
    // (a data frame carries that many); 0 for a command of its code alone.
    std::size_t unit;
    std::uint16_t reply_size; // the bytes of its reply

    // The bytes the command sends.
    constexpr std::uint16_t sent_size() const {
        return static_cast<std::uint16_t>(sent == Sent::code     ? 1
                                          : sent == Sent::header ? header_size
                                                                 : frame_size(unit));
    }
};

inline constexpr auto loader_commands = std::to_array<LoaderCommand>({
    {SH_CMD_WHOAMI, "WHOAMI", Sent::code, Answer::bytes, 0, 4},
    {SH_CMD_GET_VERSION, "GET_VERSION", Sent::code, Answer::bytes, 0, 6},
    {SH_CMD_RESET, "RESET", Sent::code, Answer::bytes, 0, 6},
    {SH_CMD_BOOT, "BOOT", Sent::code, Answer::none, 0, 0},
    {SH_CMD_WRITE_BLOCK, "WRITE_BLOCK", Sent::data_frame, Answer::write_reply, block_size,
     write_reply_size},
    {SH_CMD_READ_BLOCK, "READ_BLOCK", Sent::header, Answer::data_frame, block_size,
     frame_size(block_size)},
    {SH_CMD_ERASE_SECTOR, "ERASE_SECTOR", Sent::header, Answer::write_reply, sector_size,
     write_reply_size},
    {SH_CMD_ERASE_PAGE, "ERASE_PAGE", Sent::header, Answer::write_reply, page_size,
     write_reply_size},
    {SH_CMD_WRITE_PAGE, "WRITE_PAGE", Sent::data_frame, Answer::write_reply, page_size,
     write_reply_size},
    {SH_CMD_READ_PAGE, "READ_PAGE", Sent::header, Answer::data_frame, page_size,
     frame_size(page_size)},
});

// Whether a row's columns agree: a data frame, sent or answered, carries a
// page or a block; a reply's size is its layout's; every code once.
constexpr bool loader_table_consistent() {
    for (std::size_t i = 0; i < loader_commands.size(); ++i) {
        const LoaderCommand &c = loader_commands[i];
        const bool frame = c.sent == Sent::data_frame || c.answer == Answer::data_frame;
        if (frame && c.unit != page_size && c.unit != block_size) {
            return false;
        }
        if ((c.sent == Sent::code) != (c.unit == 0)) {
            return false;
        }
        const bool sized = c.answer == Answer::none          ? c.reply_size == 0
                           : c.answer == Answer::write_reply ? c.reply_size == write_reply_size
                           : c.answer == Answer::data_frame  ? c.reply_size == frame_size(c.unit)
                                                             : c.reply_size > 0;
        if (!sized) {
            return false;
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (loader_commands[j].code == c.code) {
                return false;
            }
        }
    }
    return true;
}
static_assert(loader_table_consistent());

// The row of `code`; null for a code that is no loader command.
constexpr const LoaderCommand *find_loader_command(std::uint8_t code) {
    const auto *found =
        std::find_if(loader_commands.begin(), loader_commands.end(),
                     [code](const LoaderCommand &command) { return command.code == code; });
    return found != loader_commands.end() ? found : nullptr;
}

// The row of `code`, found as the program is compiled: a code that is not in
// the table does not compile.
consteval const LoaderCommand &loader_command(std::uint8_t code) {
    return *find_loader_command(code);
}

// What a command sends: the code or the command header in `header`, or the
// data frame the caller holds, sealed.
struct Outgoing {
    std::array<std::uint8_t, header_size> header{};
    const std::uint8_t *frame = nullptr;
    std::uint16_t size = 0;

    const std::uint8_t *data() const { return frame != nullptr ? frame : header.data(); }
};

// Lays out `command` for page, sector or block `number` (a command of its
// code alone takes none). `frame` is the caller's frame buffer: a
// data-frame command's data bytes are already in it, and it is sealed here
// (code, number, CRC); the other commands leave it alone.
Outgoing outgoing(const LoaderCommand &command, std::uint16_t number, std::uint8_t *frame);

// Sends `command` as outgoing() lays it out and leaves its reply of
// reply_size bytes in `reply`, which holds at least 8 bytes, and for a
// data-frame command at least the frame (on SPI the command transfer clocks
// as many bytes into it as it sends). A read's frame CRC is not checked
// here.
std::int32_t sh_command(Bus &bus, const WaitLimits &wait, const LoaderCommand &command,
                        std::uint16_t number, std::uint8_t *frame, std::uint8_t *reply);

} // namespace shfw
