// The link to the hub: the loader's commands as the command line sends them,
// each through the operations of protocol/commands.h, checked (a reply's
// CRC, a write reply answering its command) and retried after a transient
// failure, every retry told to the observer. A refusal by the loader is
// final, and so is a stop asked for by a signal: no frame is sent after it.
#pragma once

#include "app/core/observer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace shfw::core {

// How one command ended.
enum class Status {
    ok,
    failed,  // a transfer or reply that did not come right, after the retries
    refused, // the loader answered with a non-zero result
};

struct Reply {
    Status status = Status::failed;
    std::string message;       // what went wrong, when it did
    std::uint32_t result = 0;  // the loader's result of a refused command
    std::int32_t transfer = 0; // the last failed transfer's status (0: none failed)
};

// The loader command's name ("WRITE_BLOCK") of a code, "0xNN" for another.
std::string command_label(std::uint8_t code);

class HubLink {
public:
    HubLink(Observer &observer, unsigned retries);

    // Installs the transfer error reporter that keeps the library's error
    // text for the messages here, and prepares the SPI chip select once per
    // session.
    void attach();

    // A one-byte command with a reply of `size` bytes (at most 8) into reply.
    // With expect_answer, a reply of only 0x00 or only 0xFF bytes counts as
    // none (retried, then failed).
    Reply query(std::uint8_t code, std::uint8_t *reply, std::uint16_t size, const char *phase,
                bool expect_answer);

    // An erase of page or sector `number`.
    Reply erase(std::uint8_t code, std::uint16_t number, const char *phase);

    // A read of page or block `number` (n = 64 or 512): the n data bytes into
    // data, and the received CRC.
    Reply read(std::uint8_t code, std::uint16_t number, std::size_t n, std::uint8_t *data,
               std::uint32_t *crc, const char *phase);

    // Where progress and retries are told.
    Observer &observer() { return observer_; }

    // The retries of a frame from now on.
    unsigned retries() const { return retries_; }
    void set_retries(unsigned retries) { retries_ = retries; }

    // A write of 512 bytes of data to block `number`.
    Reply write_block(std::uint16_t number, const std::uint8_t *data, const char *phase);

private:
    // One attempt: ok, transient (retried) or final; on success `reason`
    // may say what the reply held, for an observer that wants frames.
    struct Attempt {
        enum Kind { ok, transient, final_failure, refused } kind = ok;
        std::string reason;
        std::uint32_t result = 0;
        std::int32_t transfer = 0;
    };
    // The command a frame carries, and the page, sector or block it names.
    struct Frame {
        std::uint8_t code;
        std::optional<std::uint32_t> number;
    };
    template <typename F>
    Reply with_retries(const char *phase, std::optional<std::size_t> block, Frame frame, F attempt);
    void tell_reply(Frame frame, const Attempt &attempt, bool last) const;
    Attempt transfer_failure(std::int32_t status) const;
    // Judges the write reply in reply_ to the erase or write of `number` by
    // command `code` (`what` names it for the message).
    Attempt write_reply(std::uint8_t code, std::uint16_t number, const char *what) const;

    Observer &observer_;
    unsigned retries_;
    std::array<std::uint8_t, 1024> frame_{};
    std::array<std::uint8_t, 1024> reply_{};
};

} // namespace shfw::core
