// The hub's side of the wire: one hub as the transfers that reach it see it,
// whatever carries them (the simulated USB bridge in simulator.cpp, or the
// fake kernel's i2c-dev and spidev in tests/fakekernel). It holds the loader
// and its flash file, the reply it has ready, the IRQ line it pulls, whether
// it runs its application, and the faults of the scenario aimed at its
// bridge, numbered by its own transfers. Times are in nanoseconds on the
// caller's clock (the simulator's modeled one, the fake kernel's real one).
#ifndef SHFW_SIM_HUB_SIDE_H
#define SHFW_SIM_HUB_SIDE_H

#include "sim/flash_file.h"
#include "sim/hub.h"
#include "sim/plug.h"
#include "sim/scenario.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vortan_sim {

class HubSide {
public:
    // Ends the process after a fault of the flash file, given as the line
    // "label:line: what"; never returns.
    using Fatal = std::function<void(const std::string &fault)>;

    // The hub of the bridge of `index`: the scenario's loader keys, the
    // faults aimed at that bridge (Scenario::faults_for), the flash's times
    // (Scenario::hub_times) and its flash file (`flash` with `%d` replaced
    // by the index).
    HubSide(const Scenario &scenario, std::uint32_t index, Fatal fatal);

    // Takes the flash file for this process and loads it (nothing without
    // `flash`, or without a unit under `plug`); release_flash lets it go. A
    // fault of the file ends the process.
    void take_flash();
    void release_flash();
    // Power-up: the loader runs with nothing pending and the line released.
    void power_up();

    // With `plug`: the unit now on the bridge, as the plug file lists it. A
    // different unit (another flash file) than before is a unit placed: it
    // powers up with its own flash (its file created erased if missing),
    // taken at once while the flash is held. None: no hub answers, as a real
    // absent one: no acknowledge on I2C, nothing on SPI, no IRQ.
    void place(const std::optional<Unit> &unit);
    // Whether a hub is there to answer (always without `plug`).
    bool present() const { return !plugged_ || unit_.has_value(); }

    // Counts one transfer call of the bridge; its number, from 1.
    std::uint64_t count_transfer() { return ++transfers_; }
    std::uint64_t transfers() const { return transfers_; }
    // The result that `fail` injects into transfer `number`, if any: the
    // transfer then never reaches the hub.
    std::optional<std::int32_t> injected_failure(std::uint64_t number) const;

    // An I2C transaction to `address_is_hubs` (whether its address is the
    // hub's) beginning at start_ns: whether the hub acknowledges it. Only
    // then may i2c_bytes follow.
    bool i2c_acknowledges(bool address_is_hubs, std::uint64_t start_ns);
    // The bytes of an acknowledged transaction, numbered `number`, whose bus
    // time ends at bus_end_ns: tx is taken in as one command, then rx reads
    // the reply (tx and rx may be one buffer). Returns the time the hub stretches the clock by
    // while it programs (0 without a write or erase), after which the reply is ready.
    std::uint64_t i2c_bytes(std::uint64_t number, std::span<const std::uint8_t> tx,
                            std::span<std::uint8_t> rx, std::uint64_t bus_end_ns);

    // An SPI transfer numbered `number` from start_ns to end_ns; `selected`:
    // the hub's chip select is active. rx gets what the hub clocks out.
    // Returns the time the hub programs for after the transfer (0 without a
    // write or erase), during which its reply is not ready.
    std::uint64_t spi_transfer(std::uint64_t number, bool selected,
                               std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx,
                               std::uint64_t start_ns, std::uint64_t end_ns);

    // Whether the hub pulls its IRQ line low at at_ns.
    bool irq_asserted(std::uint64_t at_ns) const;
    // The end of the hub's latest programming (0 before any).
    std::uint64_t busy_until_ns() const { return busy_until_ns_; }

    std::span<const std::uint8_t> flash() const { return loader_.flash(); }

private:
    const HubFaults &faults() const { return loader_.faults(); }
    IrqMode irq_mode() const;
    void release_irq(std::uint64_t at_ns);
    // Takes in a command (the flash file is rewritten here) and makes its
    // reply ready at ready_ns plus any programming; the programming time.
    // (Programming stands for every write and erase here.)
    std::uint64_t take_command(std::span<const std::uint8_t> command, std::uint64_t ready_ns);
    void read_reply(std::span<std::uint8_t> out, std::uint64_t at_ns);
    void corrupt_if_aimed(std::uint64_t number, std::span<std::uint8_t> rx) const;

    // The fault of the flash file in use, ended with its line.
    [[noreturn]] void flash_fault(const std::string &fault) const;

    HubBus bus_;
    HubTimes times_;
    HubLoader loader_;                       // holds the bridge's faults
    std::optional<ScenarioPath> flash_path_; // `%d` replaced
    bool plugged_;                           // units come and go by the plug file
    std::optional<Unit> unit_;
    bool held_ = false; // between take_flash and release_flash
    FlashFile flash_file_;
    std::string label_;
    Fatal fatal_;

    std::uint64_t transfers_ = 0;
    bool app_running_ = false;
    std::optional<std::vector<std::uint8_t>> reply_;
    std::uint64_t reply_ready_ns_ = 0;
    std::optional<std::uint64_t> irq_low_from_ns_; // the hub holds the line low from then on
    std::uint64_t busy_until_ns_ = 0;
};

} // namespace vortan_sim

#endif
