// The faults of the hub and of the wire behind a bridge, as one set: the
// scenario's keys for every bridge give one, each `KEY@INDEX` aimed at a
// bridge another, and the two combined are what that bridge's hub carries
// out (HubSide: the transfers' faults and the IRQ line; the loader behind
// it: the blocks' faults).
#ifndef SHFW_SIM_FAULTS_H
#define SHFW_SIM_FAULTS_H

#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace vortan_sim {

enum class IrqMode {
    normal, // asserted after each command, released at the next transfer
    never,  // never asserted, and the loader prepares no replies
    low     // held asserted all the time
};

struct HubFaults {
    std::optional<IrqMode> irq; // none: normal
    // From this transfer on (that one included) the hub behaves as with
    // irq = never.
    std::optional<std::uint64_t> irq_never_after;
    std::map<std::uint64_t, std::int32_t> fail;    // transfer number -> result
    std::set<std::uint64_t> corrupt_at;            // transfer numbers
    std::map<std::uint16_t, std::uint32_t> refuse; // block -> write result
    std::set<std::uint16_t> corrupt;               // blocks whose read replies carry a bad CRC
    // Blocks whose writes are answered as accepted but stored with their
    // first data byte inverted: a hub that lies about what it stored.
    std::set<std::uint16_t> miswrite;

    // These faults with those of `aimed` on top: an aimed irq or
    // irq_never_after replaces this one, an aimed fail or refuse the one of
    // the same transfer or block, and the aimed sets add to these.
    HubFaults with(const HubFaults &aimed) const;
};

} // namespace vortan_sim

#endif
