// What an operation on a hub tells while it runs, for a front end to show:
// the progress over the blocks and every retry. The station core prints
// nothing itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace shfw::station {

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
};

} // namespace shfw::station
