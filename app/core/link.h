// The link to the hub: the loader's commands as the command line sends them,
// each through the operation of protocol/commands.h over one open bus,
// checked (a reply's CRC, a write reply answering its command) and retried
// after a transient failure, every retry told to the observer. A refusal by
// the loader is final, and so is a stop asked for by a signal: no frame is
// sent after it. Everything a command uses is the link's own or given to it
// (the bus, the wait limits, the stop flag, the observer, the retries, the
// last failed transfer), so links over two buses never meet.
#pragma once

#include "app/core/observer.h"
#include "bridge/bus.h"
#include "platform/signals.h"
#include "protocol/commands.h"
#include "protocol/exchange.h"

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

// Whether a stop was asked for: the first stop signal that arrived, 0 while
// none has.
using StopSignal = int (*)();

class HubLink {
public:
    // A link over `bus` (which the caller keeps open while the link is used),
    // telling `observer`, retrying a frame `retries` times, stopping when
    // `stop` says a signal came.
    HubLink(Bus &bus, Observer &observer, unsigned retries, StopSignal stop = platform_stop_signal);
    HubLink(const HubLink &) = delete;
    HubLink &operator=(const HubLink &) = delete;

    // Installs on the bus the reporter that keeps the library's error text
    // for the messages here, and prepares the SPI chip select once per
    // session.
    void attach();

    // A command of its code alone (who-am-I, version, reset, boot) with its
    // reply (at most 8 bytes) into reply. With expect_answer, a reply of only
    // 0x00 or only 0xFF bytes counts as none (retried, then failed).
    Reply query(const LoaderCommand &command, std::uint8_t *reply, const char *phase,
                bool expect_answer);

    // The same sent once, with no retry and the wait limits given (a probe
    // asks with a short wait whether a hub is there at all).
    Reply query_once(const LoaderCommand &command, std::uint8_t *reply, const char *phase,
                     const WaitLimits &wait);

    // A command for page or sector `number` answered by a write reply: an
    // erase.
    Reply erase(const LoaderCommand &command, std::uint16_t number, const char *phase);

    // A read of page or block `number`: the command's unit of data bytes
    // into data, and the received CRC.
    Reply read(const LoaderCommand &command, std::uint16_t number, std::uint8_t *data,
               std::uint32_t *crc, const char *phase);

    // A write of 512 bytes of data to block `number`.
    Reply write_block(std::uint16_t number, const std::uint8_t *data, const char *phase);

    // Where progress and retries are told.
    Observer &observer() { return observer_; }

    // The signal that asked for a stop, 0 while none has.
    int stop_signal() const { return stop_(); }

    // A station's slot: a hub that has gone (no acknowledge on I2C; on SPI
    // nothing on MISO and no IRQ within `absent_ms`) ends the command at
    // once instead of being retried, so that no retry carries a job from a
    // unit taken off into the next one placed. The IRQ line is waited for
    // `irq_ms` (far less than the seconds of a command line, far more than a
    // loader takes to program a block or erase a sector), and a command it
    // times out on is not sent again either: the hub is asked whether it is
    // still there, and one that is not was taken off.
    void end_on_absence(std::int64_t absent_ms, std::int64_t irq_ms);
    // Whether a command since the last call of this ended so.
    bool take_absence();

private:
    // The last failed transfer as the bus reported it.
    struct TransferError {
        std::string bus;
        std::string text;
        std::int32_t result = 0;
    };
    static void keep_transfer_error(void *link, const char *bus_name, const VORTAN_WCHAR *text,
                                    std::int32_t result);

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
    Reply with_retries(const char *phase, std::optional<std::size_t> block, Frame frame,
                       unsigned retries, F attempt);
    Reply query_with(const LoaderCommand &command, std::uint8_t *reply, const char *phase,
                     bool expect_answer, unsigned retries, const WaitLimits &wait);
    void tell_reply(Frame frame, const Attempt &attempt, bool last) const;
    Attempt transfer_failure(std::int32_t status) const;
    // On a station: a command the IRQ line timed out on ends the job, as
    // taken off when the hub no longer answers.
    Attempt timed_out_on_station(const Attempt &timeout);
    // Judges the write reply in reply_ to the erase or write of `number` by
    // command `code` (`what` names it for the message).
    Attempt write_reply(std::uint8_t code, std::uint16_t number, const char *what) const;

    Bus &bus_;
    Observer &observer_;
    unsigned retries_;
    StopSignal stop_;
    WaitLimits wait_; // the seconds rule
    TransferError last_error_;
    bool absence_ends_ = false;
    mutable bool absent_ = false;
    std::array<std::uint8_t, 1024> frame_{};
    std::array<std::uint8_t, 1024> reply_{};
};

} // namespace shfw::core
