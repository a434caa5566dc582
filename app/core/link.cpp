#include "app/core/link.h"

#include "app/core/bridges.h"
#include "app/core/text.h"
#include "protocol/frames.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace shfw::core {

std::string command_label(std::uint8_t code) {
    const LoaderCommand *command = find_loader_command(code);
    return command != nullptr ? std::string(command->name) : "0x" + hex_of(&code, 1);
}

HubLink::HubLink(Bus &bus, Observer &observer, unsigned retries, StopSignal stop)
    : bus_(bus), observer_(observer), retries_(retries), stop_(stop) {}

void HubLink::keep_transfer_error(void *link, const char *bus_name, const VORTAN_WCHAR *text,
                                  std::int32_t result) {
    static_cast<HubLink *>(link)->last_error_ = {bus_name, utf8_of(text), result};
}

void HubLink::attach() {
    bus_.report_error = keep_transfer_error;
    bus_.report_context = this;
    bus_.cs_every_transfer = false;
}

void HubLink::end_on_absence(std::int64_t absent_ms, std::int64_t irq_ms) {
    absence_ends_ = true;
    wait_.millis = platform_milliseconds;
    wait_.limit_ms = irq_ms;
    wait_.absent_ms = absent_ms;
}

HubLink::Attempt HubLink::timed_out_on_station(const Attempt &timeout) {
    WaitLimits probe;
    probe.millis = platform_milliseconds;
    probe.limit_ms = wait_.absent_ms;
    probe.absent_ms = wait_.absent_ms;
    std::array<std::uint8_t, 1024> frame{};
    std::array<std::uint8_t, 1024> reply{};
    const std::int32_t status =
        sh_command(bus_, probe, loader_command(SH_CMD_WHOAMI), 0, frame.data(), reply.data());
    const auto size = loader_command(SH_CMD_WHOAMI).reply_size;
    const bool answers = status == 0 && std::any_of(reply.begin(), reply.begin() + size,
                                                    [](std::uint8_t b) { return b != 0xFF; });
    Attempt attempt = timeout;
    attempt.kind = Attempt::final_failure;
    if (!answers) {
        absent_ = true;
        attempt.reason = "the unit does not answer: it was taken off";
    } else {
        attempt.reason +=
            " (not sent again: on a station a unit that stops answering may have been "
            "taken off and another placed)";
    }
    return attempt;
}

bool HubLink::take_absence() {
    const bool absent = absent_;
    absent_ = false;
    return absent;
}

HubLink::Attempt HubLink::transfer_failure(std::int32_t status) const {
    Attempt attempt;
    attempt.transfer = status;
    if (status == SH_ERR_ABSENT || (absence_ends_ && status == VORTAN_ERR_NACK)) {
        absent_ = true;
        attempt.kind = Attempt::final_failure;
        attempt.reason = "the unit does not answer: it was taken off";
        return attempt;
    }
    if (status == SH_ERR_TIMEOUT) {
        attempt.kind = Attempt::transient;
        attempt.reason =
            wait_.millis != nullptr
                ? "no reply: the hub's IRQ line did not go low within " +
                      std::to_string(wait_.limit_ms) + " ms"
                : std::string("no reply: the hub's IRQ line did not go low within 2 s");
        return attempt;
    }
    const TransferError &error = last_error_;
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
                            unsigned retries, F attempt) {
    Reply reply;
    const unsigned attempts = retries + 1;
    const bool told = observer_.wants_frames();
    for (unsigned n = 1;; ++n) {
        if (told) {
            observer_.frame_sent(command_label(frame.code).c_str(), frame.number, n, attempts);
        }
        Attempt result = attempt();
        if (absence_ends_ && retries > 0 && result.kind == Attempt::transient &&
            result.transfer == SH_ERR_TIMEOUT) {
            result = timed_out_on_station(result);
        }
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
        if (const int signal = stop_(); signal != 0) {
            // Stopped: the failed frame is not sent again.
            reply.status = Status::failed;
            reply.message =
                result.reason + " (not retried: stopped by " + platform_signal_name(signal) + ")";
            return reply;
        }
        observer_.retry(phase, block, n, retries, result.reason);
    }
}

Reply HubLink::query(const LoaderCommand &command, std::uint8_t *reply, const char *phase,
                     bool expect_answer) {
    return query_with(command, reply, phase, expect_answer, retries_, wait_);
}

Reply HubLink::query_once(const LoaderCommand &command, std::uint8_t *reply, const char *phase,
                          const WaitLimits &wait) {
    return query_with(command, reply, phase, true, 0, wait);
}

Reply HubLink::query_with(const LoaderCommand &command, std::uint8_t *reply, const char *phase,
                          bool expect_answer, unsigned retries, const WaitLimits &wait) {
    const std::uint16_t size = command.reply_size;
    return with_retries(phase, std::nullopt, Frame{command.code, std::nullopt}, retries, [&] {
        std::fill(reply_.begin(), reply_.end(), std::uint8_t{0});
        const std::int32_t status =
            sh_command(bus_, wait, command, 0, frame_.data(), reply_.data());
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

Reply HubLink::erase(const LoaderCommand &command, std::uint16_t number, const char *phase) {
    return with_retries(phase, std::nullopt, Frame{command.code, number}, retries_, [&] {
        std::fill(reply_.begin(), reply_.end(), std::uint8_t{0});
        const std::int32_t status =
            sh_command(bus_, wait_, command, number, frame_.data(), reply_.data());
        if (status != 0) {
            return transfer_failure(status);
        }
        return write_reply(command.code, number, "erase");
    });
}

Reply HubLink::read(const LoaderCommand &command, std::uint16_t number, std::uint8_t *data,
                    std::uint32_t *crc, const char *phase) {
    const std::size_t n = command.unit;
    return with_retries(phase, number, Frame{command.code, number}, retries_, [&] {
        std::fill(frame_.begin(), frame_.end(), std::uint8_t{0});
        const std::int32_t status =
            sh_command(bus_, wait_, command, number, frame_.data(), frame_.data());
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
        if (frame_[1] != command.code || length != n) {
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
    constexpr const LoaderCommand &command = loader_command(SH_CMD_WRITE_BLOCK);
    return with_retries(phase, number, Frame{command.code, number}, retries_, [&] {
        reply_.fill(0);
        const std::int32_t status =
            sh_command(bus_, wait_, command, number, frame_.data(), reply_.data());
        if (status != 0) {
            return transfer_failure(status);
        }
        return write_reply(SH_CMD_WRITE_BLOCK, number, "write");
    });
}

} // namespace shfw::core
