#include "sim/hub_side.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace vortan_sim {

namespace {

LoaderConfig loader_config(const Scenario &s, std::uint32_t index) {
    LoaderConfig config;
    config.whoami.assign(s.whoami.begin(), s.whoami.end());
    config.loader_version.assign(s.loader_version.begin(), s.loader_version.end());
    config.faults = s.faults_for(index);
    return config;
}

std::uint64_t time_of(FlashWork work, const HubTimes &times) {
    switch (work) {
    case FlashWork::none:
        break;
    case FlashWork::block_program:
        return times.block_program_ns;
    case FlashWork::page_program:
        return times.page_program_ns;
    case FlashWork::page_erase:
        return times.page_erase_ns;
    case FlashWork::sector_erase:
        return times.sector_erase_ns;
    }
    return 0;
}

std::optional<ScenarioPath> flash_of(const Scenario &s, std::uint32_t index) {
    if (!s.flash) {
        return std::nullopt;
    }
    return ScenarioPath{with_index(s.flash->path, index), s.flash->line};
}

void invert(std::span<std::uint8_t> bytes) {
    std::ranges::transform(bytes, bytes.begin(),
                           [](std::uint8_t b) { return static_cast<std::uint8_t>(~b); });
}

} // namespace

HubSide::HubSide(const Scenario &scenario, std::uint32_t index, Fatal fatal)
    : bus_(scenario.hub_bus), times_(scenario.hub_times()), loader_(loader_config(scenario, index)),
      flash_path_(flash_of(scenario, index)), plugged_(scenario.plug.has_value()),
      label_(scenario.label), fatal_(std::move(fatal)) {}

void HubSide::flash_fault(const std::string &fault) const {
    const std::string where =
        plugged_ ? unit_->where : label_ + ":" + std::to_string(flash_path_->line);
    fatal_(where + ": " + fault);
    std::abort(); // fatal_ never returns
}

void HubSide::take_flash() {
    held_ = true;
    if (plugged_ ? !unit_ : !flash_path_) {
        return;
    }
    const std::filesystem::path &path = plugged_ ? unit_->flash : flash_path_->path;
    // A unit's file is made when the unit is placed; the scenario's at the
    // first change.
    std::error_code ec;
    const bool create = plugged_ && !std::filesystem::exists(path, ec) && !ec;
    std::vector<std::uint8_t> image(flash_size);
    if (std::string fault = flash_file_.open(path, image); !fault.empty()) {
        flash_fault(fault);
    }
    loader_.load_flash(image);
    if (create) {
        if (std::string fault = flash_file_.save(loader_.flash()); !fault.empty()) {
            flash_fault(fault);
        }
    }
}

void HubSide::release_flash() {
    held_ = false;
    flash_file_.close();
}

void HubSide::place(const std::optional<Unit> &unit) {
    if (!plugged_ || unit == unit_) {
        return;
    }
    flash_file_.close();
    unit_ = unit;
    if (!unit_) {
        return;
    }
    // A unit placed powers up, its flash as its file holds it.
    if (held_) {
        take_flash();
    } else {
        loader_.erase_all();
    }
    power_up();
}

void HubSide::power_up() {
    app_running_ = false;
    reply_.reset();
    irq_low_from_ns_.reset();
    busy_until_ns_ = 0;
}

std::optional<std::int32_t> HubSide::injected_failure(std::uint64_t number) const {
    const auto it = faults().fail.find(number);
    if (it == faults().fail.end()) {
        return std::nullopt;
    }
    return it->second;
}

IrqMode HubSide::irq_mode() const {
    if (faults().irq_never_after && transfers_ >= *faults().irq_never_after) {
        return IrqMode::never;
    }
    return faults().irq.value_or(IrqMode::normal);
}

bool HubSide::irq_asserted(std::uint64_t at_ns) const {
    if (!present()) {
        return false; // no hub, nothing pulls the line
    }
    switch (irq_mode()) {
    case IrqMode::low:
        return true;
    case IrqMode::never:
        return false;
    case IrqMode::normal:
        break;
    }
    return irq_low_from_ns_ && at_ns >= *irq_low_from_ns_;
}

void HubSide::release_irq(std::uint64_t at_ns) {
    // Only a line already pulled low is released: a hub still programming
    // pulls it low when it is done, whatever crosses the bus meanwhile.
    if (irq_low_from_ns_ && *irq_low_from_ns_ <= at_ns) {
        irq_low_from_ns_.reset();
    }
}

std::uint64_t HubSide::take_command(std::span<const std::uint8_t> command, std::uint64_t ready_ns) {
    // A command replaces whatever reply was still waiting to be read.
    reply_.reset();
    CommandOutcome outcome = loader_.execute(command);
    std::uint64_t programming = 0;
    if (outcome.work != FlashWork::none) {
        // The file holds the change before the reply can be seen, so a tool
        // killed at any moment leaves exactly the accepted commands in it.
        if (flash_file_.is_open()) {
            if (std::string fault = flash_file_.save(loader_.flash()); !fault.empty()) {
                flash_fault(fault);
            }
        }
        programming = time_of(outcome.work, times_);
        ready_ns += programming;
    }
    if (outcome.boot) {
        app_running_ = true;
    }
    if (!outcome.carried_out || irq_mode() == IrqMode::never) {
        // Ignored commands get no reply and leave the line released; with the
        // IRQ disabled the loader prepares no reply either.
        return programming;
    }
    if (!outcome.reply.empty()) {
        reply_ = std::move(outcome.reply);
        reply_ready_ns_ = ready_ns;
    }
    irq_low_from_ns_ = ready_ns;
    return programming;
}

void HubSide::read_reply(std::span<std::uint8_t> out, std::uint64_t at_ns) {
    std::fill(out.begin(), out.end(), std::uint8_t{0x00});
    if (!reply_ || reply_ready_ns_ > at_ns) {
        return; // nothing ready: the hub clocks out zeros
    }
    const std::size_t n = std::min(out.size(), reply_->size());
    std::copy_n(reply_->begin(), n, out.begin());
    reply_.reset(); // a read consumes the reply, however much of it was read
}

void HubSide::corrupt_if_aimed(std::uint64_t number, std::span<std::uint8_t> rx) const {
    if (faults().corrupt_at.count(number) != 0) {
        invert(rx);
    }
}

bool HubSide::i2c_acknowledges(bool address_is_hubs, std::uint64_t start_ns) {
    const bool addressed = address_is_hubs && bus_ != HubBus::spi && present();
    if (addressed) {
        release_irq(start_ns);
    }
    return addressed && !app_running_;
}

std::uint64_t HubSide::i2c_bytes(std::uint64_t number, std::span<const std::uint8_t> tx,
                                 std::span<std::uint8_t> rx, std::uint64_t bus_end_ns) {
    std::uint64_t stretch = 0;
    if (!tx.empty()) {
        // The hub stretches the clock while it programs, so the transaction
        // ends when the reply is ready.
        stretch = take_command(tx, bus_end_ns);
    }
    if (!rx.empty()) {
        read_reply(rx, bus_end_ns + stretch);
        corrupt_if_aimed(number, rx);
    }
    return stretch;
}

std::uint64_t HubSide::spi_transfer(std::uint64_t number, bool selected,
                                    std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx,
                                    std::uint64_t start_ns, std::uint64_t end_ns) {
    const bool addressed = selected && bus_ != HubBus::i2c && present();
    if (addressed) {
        release_irq(start_ns);
    }
    if (!addressed || app_running_) {
        std::fill(rx.begin(), rx.end(), std::uint8_t{0xFF}); // nothing drives MISO
        return 0;
    }
    std::uint64_t programming = 0;
    if (!tx.empty() && is_command_code(tx[0])) {
        // The hub clocks zeros while it takes the command in, and carries it
        // out when the transfer ends. (It takes the command before the zeros
        // are written: the caller may pass one buffer both ways.)
        programming = take_command(tx, end_ns);
        std::fill(rx.begin(), rx.end(), std::uint8_t{0x00});
        if (programming != 0) {
            busy_until_ns_ = std::max(busy_until_ns_, end_ns + programming);
        }
    } else {
        read_reply(rx, end_ns);
    }
    corrupt_if_aimed(number, rx);
    return programming;
}

} // namespace vortan_sim
