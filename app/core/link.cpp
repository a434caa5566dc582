#include "app/core/link.h"

#include "app/core/bridges.h"
#include "app/core/text.h"
#include "bridge/bus.h"
#include "platform/signals.h"
#include "protocol/commands.h"
#include "protocol/exchange.h"
#include "protocol/frames.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace shfw::core {

namespace {

// The last failed transfer as the bus reported it.
struct TransferError {
    std::string bus;
    std::string text;
    std::int32_t result = 0;
};
TransferError last_transfer_error;

void keep_transfer_error(const char *bus_name, const VORTAN_WCHAR *text, std::int32_t result) {
    last_transfer_error = {bus_name, utf8_of(text), result};
}

} // namespace

std::string command_label(std::uint8_t code) {
    switch (code) {
    case SH_CMD_WHOAMI:
        return "WHOAMI";
    case SH_CMD_GET_VERSION:
        return "GET_VERSION";
    case SH_CMD_RESET:
        return "RESET";
    case SH_CMD_BOOT:
        return "BOOT";
    case SH_CMD_WRITE_BLOCK:
        return "WRITE_BLOCK";
    case SH_CMD_READ_BLOCK:
        return "READ_BLOCK";
    case SH_CMD_ERASE_SECTOR:
        return "ERASE_SECTOR";
    case SH_CMD_ERASE_PAGE:
        return "ERASE_PAGE";
    case SH_CMD_WRITE_PAGE:
        return "WRITE_PAGE";
    case SH_CMD_READ_PAGE:
        return "READ_PAGE";
    default:
        return "0x" + hex_of(&code, 1);
    }
}

HubLink::HubLink(Observer &observer, unsigned retries) : observer_(observer), retries_(retries) {}

void HubLink::attach() {
    transfer_error_reporter = keep_transfer_error;
    spi_cs_every_transfer = false;
}

HubLink::Attempt HubLink::transfer_failure(std::int32_t status) const {
    Attempt attempt;
    attempt.transfer = status;
    if (status == SH_ERR_TIMEOUT) {
        attempt.kind = Attempt::transient;
        attempt.reason = "no reply: the hub's IRQ line did not go low within 2 s";
        return attempt;
    }
    const TransferError &error = last_transfer_error;
    attempt.reason =
        error.bus + " transfer failed: " + error.text + " (" + std::to_string(error.result) + ")";
    // A handle or an argument the library refuses will be refused again.
    attempt.kind = status == VORTAN_ERR_HANDLE || status == VORTAN_ERR_INVALID
                       ? Attempt::final_failure
                       : Attempt::transient;
    return attempt;
}

HubLink::Attempt HubLink::write_reply(std::uint8_t code, std::uint16_t number,
                                      const char *what) const {
    Attempt attempt;
    if (!write_reply_matches(reply_.data(), code, number)) {
        attempt.kind = Attempt::transient;
        attempt.reason = std::string("the reply does not answer the ") + what + " (word 0 " +
                         hex32(get_le32(reply_.data())) + ")";
        return attempt;
    }
    attempt.result = get_le32(reply_.data() + write_reply_result_offset);
    if (attempt.result != 0) {
        attempt.kind = Attempt::refused;
        attempt.reason = "the loader refused it with result " + hex32(attempt.result);
    } else if (observer_.wants_frames()) {
        attempt.reason = "result " + hex32(attempt.result);
    }
    return attempt;
}

void HubLink::tell_reply(Frame frame, const Attempt &attempt, bool last) const {
    const std::string name = command_label(frame.code);
    switch (attempt.kind) {
    case Attempt::ok:
        observer_.reply(name.c_str(), frame.number, "ok", attempt.reason);
        return;
    case Attempt::refused:
        observer_.reply(name.c_str(), frame.number, "refused", attempt.reason);
        return;
    case Attempt::transient:
    case Attempt::final_failure:
        observer_.reply(name.c_str(), frame.number,
                        last || attempt.kind == Attempt::final_failure ? "failed" : "retried",
                        attempt.reason);
        return;
    }
}

template <typename F>
Reply HubLink::with_retries(const char *phase, std::optional<std::size_t> block, Frame frame,
                            F attempt) {
    Reply reply;
    const unsigned attempts = retries_ + 1;
    const bool told = observer_.wants_frames();
    for (unsigned n = 1;; ++n) {
        if (told) {
            observer_.frame_sent(command_label(frame.code).c_str(), frame.number, n, attempts);
        }
        const Attempt result = attempt();
        if (told) {
            tell_reply(frame, result, n == attempts);
        }
        if (result.kind == Attempt::ok) {
            reply.status = Status::ok;
            return reply;
        }
        if (result.kind == Attempt::refused) {
            reply.status = Status::refused;
            reply.result = result.result;
            reply.message = result.reason;
            return reply;
        }
        reply.transfer = result.transfer;
        if (result.kind == Attempt::final_failure || n == attempts) {
            reply.status = Status::failed;
            reply.message = result.reason +
                            (n > 1 ? " (after " + std::to_string(n) + " attempts)" : std::string());
            return reply;
        }
        if (platform_stop_signal() != 0) {
            // Stopped: the failed frame is not sent again.
            reply.status = Status::failed;
            reply.message = result.reason + " (not retried: stopped by " +
                            platform_signal_name(platform_stop_signal()) + ")";
            return reply;
        }
        observer_.retry(phase, block, n, retries_, result.reason);
    }
}

Reply HubLink::query(std::uint8_t code, std::uint8_t *reply, std::uint16_t size, const char *phase,
                     bool expect_answer) {
    return with_retries(phase, std::nullopt, Frame{code, std::nullopt}, [&] {
        std::fill(reply_.begin(), reply_.end(), std::uint8_t{0});
        const std::int32_t status = sh_query(code, reply_.data(), size);
        if (status != 0) {
            return transfer_failure(status);
        }
        Attempt attempt;
        const auto end = reply_.begin() + size;
        if (expect_answer && size > 0 &&
            (std::all_of(reply_.begin(), end, [](std::uint8_t b) { return b == 0x00; }) ||
             std::all_of(reply_.begin(), end, [](std::uint8_t b) { return b == 0xFF; }))) {
            attempt.kind = Attempt::transient;
            attempt.reason = "no answer: the reply is all 0x" + hex_of(reply_.data(), 1);
            return attempt;
        }
        std::memcpy(reply, reply_.data(), size);
        if (observer_.wants_frames() && size > 0) {
            attempt.reason = "reply " + hex_of(reply_.data(), size);
        }
        return attempt;
    });
}

Reply HubLink::erase(std::uint8_t code, std::uint16_t number, const char *phase) {
    return with_retries(phase, std::nullopt, Frame{code, number}, [&] {
        std::fill(reply_.begin(), reply_.end(), std::uint8_t{0});
        const std::int32_t status = sh_erase(code, number, reply_.data());
        if (status != 0) {
            return transfer_failure(status);
        }
        return write_reply(code, number, "erase");
    });
}

Reply HubLink::read(std::uint8_t code, std::uint16_t number, std::size_t n, std::uint8_t *data,
                    std::uint32_t *crc, const char *phase) {
    return with_retries(phase, number, Frame{code, number}, [&] {
        std::fill(frame_.begin(), frame_.end(), std::uint8_t{0});
        const std::int32_t status = sh_read_frame(code, number, n, frame_.data());
        if (status != 0) {
            return transfer_failure(status);
        }
        Attempt attempt;
        std::uint32_t received = 0;
        std::uint32_t computed = 0;
        if (!check_data_frame(frame_.data(), n, &received, &computed)) {
            attempt.kind = Attempt::transient;
            attempt.reason = "the reply's CRC " + hex32(received) + " does not check (computed " +
                             hex32(computed) + ")";
            return attempt;
        }
        const std::size_t length = frame_[2] | static_cast<std::size_t>(frame_[3]) << 8;
        if (frame_[1] != code || length != n) {
            attempt.kind = Attempt::transient;
            attempt.reason = "the reply is not the frame asked for (header " +
                             hex32(get_le32(frame_.data())) + ")";
            return attempt;
        }
        std::memcpy(data, frame_.data() + frame_data_offset, n);
        *crc = received;
        if (observer_.wants_frames()) {
            attempt.reason = "CRC " + hex32(received) + " checks";
        }
        return attempt;
    });
}

Reply HubLink::write_block(std::uint16_t number, const std::uint8_t *data, const char *phase) {
    // The data goes into the frame once; each attempt seals the same frame
    // again (code, number, CRC) and leaves the data as it is.
    frame_.fill(0);
    std::memcpy(frame_.data() + frame_data_offset, data, block_size);
    return with_retries(phase, number, Frame{SH_CMD_WRITE_BLOCK, number}, [&] {
        reply_.fill(0);
        const std::int32_t status =
            sh_write_frame(SH_CMD_WRITE_BLOCK, number, block_size, frame_.data(), reply_.data());
        if (status != 0) {
            return transfer_failure(status);
        }
        return write_reply(SH_CMD_WRITE_BLOCK, number, "write");
    });
}

} // namespace shfw::core
