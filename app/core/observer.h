// What an operation on a hub tells while it runs, for a front end to show:
// the progress over the blocks, every retry, and for a front end that asks
// for them every frame sent and every reply. The station core prints
// nothing itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace shfw::core {

class Observer {
public:
    virtual ~Observer() = default;

    // A frame is about to be sent again (attempt of `of` retries) because of
    // `reason`; block is the block or page number of a block or page frame.
    virtual void retry(const char *phase, std::optional<std::size_t> block, unsigned attempt,
                       unsigned of, const std::string &reason) = 0;

    // `done` of `total` blocks of a phase ("write", "verify", "read") are
    // done, the last one `block`.
    virtual void progress(const char *phase, std::size_t block, std::size_t done,
                          std::size_t total) = 0;

    // The phase's last block is done (the progress line can go).
    virtual void progress_done() = 0;

    // Whether frame_sent() and reply() are wanted (their texts are made
    // only then).
    virtual bool wants_frames() const { return false; }

    // A frame of the loader's command (its name, "WRITE_BLOCK") is about to
    // be sent for page, sector or block `number` where it names one: try
    // `attempt` of `attempts`.
    virtual void frame_sent(const char * /*command*/, std::optional<std::uint32_t> /*number*/,
                            unsigned /*attempt*/, unsigned /*attempts*/) {}

    // Its reply, as the link judged it: `outcome` is "ok", "refused",
    // "retried" or "failed"; `detail` what the reply held (the loader's
    // result word, the CRC, the reply bytes) or what was wrong with it.
    virtual void reply(const char * /*command*/, std::optional<std::uint32_t> /*number*/,
                       const char * /*outcome*/, const std::string & /*detail*/) {}
};

} // namespace shfw::core
