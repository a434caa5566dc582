#include "app/core/operations.h"

#include "app/core/text.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "protocol/commands.h"
#include "protocol/frames.h"

#include <algorithm>
#include <cinttypes>
#include <optional>
#include <span>

namespace shfw::core {

namespace {

template <typename Result>
Result failed(Exit exit, const std::string &message) {
    Result result;
    result.exit = exit;
    result.message = message;
    return result;
}

std::uint32_t block_address(std::uint16_t block) {
    return static_cast<std::uint32_t>(block * block_size);
}

// The hub address of the first byte of `data` (one block) that differs from
// the block as a write sends it.
std::optional<std::uint32_t> first_difference_of_block(const HubImage &image, std::uint16_t block,
                                                       const std::uint8_t *data) {
    const std::uint8_t *sent = image.bytes.data() + block_address(block);
    const auto at =
        static_cast<std::size_t>(std::mismatch(data, data + block_size, sent).first - data);
    if (at == block_size) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(block_address(block) + at);
}

// What a verify that found the flash different says. When every block
// differs and each reads erased (all 0xFF), nothing of the image is there at
// all: it was never written (a fresh hub, a simulated one with new flash),
// which is not a worn flash.
std::string mismatch_message(const VerifyResult &verified, std::size_t blocks,
                             std::size_t erased_differing, const std::string &image_name,
                             std::uint64_t base) {
    if (verified.differing == blocks && erased_differing == blocks) {
        return "verify: nothing of " + image_name + " is in the flash: all " +
               std::to_string(blocks) + (blocks == 1 ? " block" : " blocks") +
               " it covers read erased (every byte 0xFF); was it written?";
    }
    const std::uint64_t image_address = verified.first_address + base;
    return "verify: the flash differs from " + image_name + " at block " +
           std::to_string(verified.first_block) + ", address " +
           hex_address(verified.first_address) +
           (base != 0 ? format(" (image address 0x%" PRIx64 ")", image_address) : std::string()) +
           " (the first difference); " + std::to_string(verified.differing) + " of " +
           std::to_string(blocks) +
           " blocks differ. Write the image again; if it still differs, the flash may be worn "
           "or the loader faulty";
}

// The stop asked for by a signal since the command began, as the result of a
// phase stopped after `done` of `total` blocks (or other units: an erase
// counts its page and sector erases); ok when none came.
BlocksResult stopped(const HubLink &link, const std::string &what, std::size_t done,
                     std::size_t total, const char *one = "block", const char *many = "blocks") {
    BlocksResult result;
    const int signal = link.stop_signal();
    if (signal != 0) {
        result.exit = interrupted_by(signal);
        result.message = std::string("interrupted by ") + platform_signal_name(signal) + " after " +
                         std::to_string(done) + " of " + plural(total, one, many) + " " + what;
        result.done = done;
    }
    return result;
}

} // namespace

Identity identify(HubLink &link, const BusSettings &bus) {
    constexpr const LoaderCommand &who_am_i = loader_command(SH_CMD_WHOAMI);
    constexpr const LoaderCommand &get_version = loader_command(SH_CMD_GET_VERSION);
    std::array<std::uint8_t, 8> whoami{};
    const Reply who = link.query(who_am_i, whoami.data(), "whoami", true);
    if (who.status != Status::ok) {
        std::string message =
            std::string("the hub does not answer who-am-I on ") + bus_label(bus.spi) +
            (bus.spi ? " (chip select GPIO 0 pin 20, " + std::to_string(bus.spi_clock_hz)
                     : " (address 0x18, " + std::to_string(bus.i2c_clock_hz)) +
            " Hz): " + who.message +
            ". Check that the hub is powered and running its loader (reset it), the cable "
            "between the bridge and the hub, and that --bus names the bus it is wired to (now " +
            (bus.spi ? "spi; try --bus i2c" : "i2c; try --bus spi") + ")";
        if (bus.spi) {
            message += "; on SPI also the hub's IRQ line to the bridge's GPIO 0 pin 6, which "
                       "must go low when the hub has answered";
        }
        return failed<Identity>(Exit::failed, message);
    }
    std::array<std::uint8_t, 8> version{};
    const Reply ver = link.query(get_version, version.data(), "version", true);
    if (ver.status != Status::ok) {
        return failed<Identity>(
            Exit::failed, "the hub answered who-am-I but not the version query: " + ver.message +
                              ". Check the wiring and reset the hub");
    }
    Identity identity;
    identity.whoami = hex_of(whoami.data(), who_am_i.reply_size);
    identity.loader_version = hex_of(version.data(), get_version.reply_size);
    return identity;
}

Presence probe_hub(HubLink &link, std::int64_t wait_ms) {
    WaitLimits wait;
    wait.millis = platform_milliseconds;
    wait.limit_ms = wait_ms;
    // A command that nothing on SPI took in (MISO high all along) ends the
    // probe at once, without a wait for the IRQ line.
    wait.absent_ms = 0;
    std::array<std::uint8_t, 8> whoami{};
    const Reply who = link.query_once(loader_command(SH_CMD_WHOAMI), whoami.data(), "probe", wait);
    if (who.status == Status::ok) {
        return Presence::answers;
    }
    // A bridge taken away fails every request; an absent hub does not
    // acknowledge (I2C), or leaves the IRQ line high and MISO up (SPI).
    return who.transfer == VORTAN_ERR_IO || who.transfer == VORTAN_ERR_HANDLE
               ? Presence::bridge_gone
               : Presence::absent;
}

BlocksResult write_blocks(HubLink &link, const HubImage &image,
                          const std::vector<std::uint16_t> &blocks, const std::string &image_name) {
    BlocksResult transfer;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (auto stop =
                stopped(link, "were written: the application is incomplete", i, blocks.size());
            !stop.ok()) {
            link.observer().progress_done();
            return stop;
        }
        const std::uint16_t block = blocks[i];
        const Reply reply =
            link.write_block(block, image.bytes.data() + block_address(block), "write");
        if (reply.status == Status::refused) {
            link.observer().progress_done();
            return BlocksResult{
                {Exit::failed,
                 format("the loader refused block %u (0x%04" PRIx32
                        ") of %s with result 0x%08" PRIx32
                        "; %zu of %zu blocks were written, nothing after it was sent: "
                        "the application is incomplete",
                        block, block_address(block), image_name.c_str(), reply.result, i,
                        blocks.size())},
                i};
        }
        if (reply.status != Status::ok) {
            link.observer().progress_done();
            return BlocksResult{
                {Exit::failed,
                 format("writing block %u (0x%04" PRIx32
                        ") failed: %s; %zu of %zu blocks were written: the "
                        "application is incomplete, check the wiring and write it "
                        "again",
                        block, block_address(block), reply.message.c_str(), i, blocks.size())},
                i};
        }
        transfer.done = i + 1;
        link.observer().progress("write", block, i + 1, blocks.size());
    }
    link.observer().progress_done();
    return transfer;
}

VerifyResult verify_blocks(HubLink &link, const HubImage &image,
                           const std::vector<std::uint16_t> &blocks, const std::string &image_name,
                           bool whole_blocks, std::uint64_t base) {
    VerifyResult verified;
    std::array<std::uint8_t, block_size> data{};
    std::size_t erased_differing = 0; // differing blocks that read all 0xFF
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (auto stop =
                stopped(link, "were read back: the flash was not verified", i, blocks.size());
            !stop.ok()) {
            link.observer().progress_done();
            verified.exit = stop.exit;
            verified.message = stop.message;
            return verified;
        }
        const std::uint16_t block = blocks[i];
        std::uint32_t crc = 0;
        const Reply reply =
            link.read(loader_command(SH_CMD_READ_BLOCK), block, data.data(), &crc, "verify");
        if (reply.status != Status::ok) {
            link.observer().progress_done();
            verified.exit = Exit::failed;
            verified.message = "reading block " + std::to_string(block) + " (" +
                               hex_address(block_address(block)) +
                               ") back failed: " + reply.message + "; the flash was not verified";
            return verified;
        }
        // A write's own verify compares the blocks as it sent them, 0xFF fill
        // and all; a verify of a file only the bytes the file gives.
        const auto differs =
            whole_blocks ? first_difference_of_block(image, block, data.data())
                         : first_difference(image, block, std::span<const std::uint8_t>(data));
        if (!differs) {
            ++verified.done;
        } else {
            if (verified.differing++ == 0) {
                verified.first_block = block;
                verified.first_address = *differs;
            }
            if (std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0xFF; })) {
                ++erased_differing;
            }
        }
        link.observer().progress("verify", block, i + 1, blocks.size());
    }
    link.observer().progress_done();
    if (verified.differing > 0) {
        verified.exit = Exit::mismatch;
        verified.message =
            mismatch_message(verified, blocks.size(), erased_differing, image_name, base);
    }
    return verified;
}

BlocksResult read_listed(HubLink &link, const std::vector<std::uint16_t> &blocks,
                         std::uint8_t *flash, const char *phase, const std::string &failed_what) {
    BlocksResult transfer;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (auto stop = stopped(link, "were read: " + failed_what, i, blocks.size()); !stop.ok()) {
            link.observer().progress_done();
            return stop;
        }
        const std::uint16_t block = blocks[i];
        std::uint32_t crc = 0;
        const Reply reply = link.read(loader_command(SH_CMD_READ_BLOCK), block,
                                      flash + block_address(block), &crc, phase);
        if (reply.status != Status::ok) {
            link.observer().progress_done();
            return BlocksResult{{Exit::failed, "reading block " + std::to_string(block) + " (" +
                                                   hex_address(block_address(block)) +
                                                   ") failed: " + reply.message + "; " +
                                                   failed_what},
                                i};
        }
        transfer.done = i + 1U;
        link.observer().progress(phase, block, i + 1U, blocks.size());
    }
    link.observer().progress_done();
    return transfer;
}

BlocksResult erase_area(HubLink &link, const std::vector<EraseStep> &steps,
                        const std::string &what) {
    BlocksResult transfer;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (auto stop = stopped(link, "of " + what + " were done: it is partly erased", i,
                                steps.size(), "erase", "erases");
            !stop.ok()) {
            link.observer().progress_done();
            return stop;
        }
        const OpResult done = erase_unit(link, !steps[i].sector, steps[i].number);
        if (!done.ok()) {
            link.observer().progress_done();
            return BlocksResult{{done.exit, done.message + "; " + std::to_string(i) + " of " +
                                                std::to_string(steps.size()) + " erases of " +
                                                what + " were done"},
                                i};
        }
        transfer.done = i + 1;
        const std::uint32_t unit =
            static_cast<std::uint32_t>(steps[i].sector ? sector_size : page_size);
        link.observer().progress("erase",
                                 static_cast<std::size_t>(steps[i].number) * unit / block_size,
                                 i + 1, steps.size());
    }
    link.observer().progress_done();
    return transfer;
}

OpResult erase_unit(HubLink &link, bool page, std::uint32_t number) {
    const std::uint32_t unit = static_cast<std::uint32_t>(page ? page_size : sector_size);
    const std::uint32_t begin = number * unit;
    const std::string what = std::string(page ? "page " : "sector ") + std::to_string(number) +
                             " (" + hex_address(begin) + " to " + hex_address(begin + unit - 1) +
                             ")";
    const Reply reply =
        link.erase(page ? loader_command(SH_CMD_ERASE_PAGE) : loader_command(SH_CMD_ERASE_SECTOR),
                   static_cast<std::uint16_t>(number), "erase");
    if (reply.status == Status::refused) {
        return {Exit::failed,
                "the loader refused to erase " + what + " with result " + hex32(reply.result) +
                    (begin < APP_BASE_OFFSET ? "; it lies in the loader's own area below 0x2000"
                                             : std::string())};
    }
    if (reply.status != Status::ok) {
        return {Exit::failed, "erasing " + what + " failed: " + reply.message};
    }
    return {};
}

DumpResult dump_unit(HubLink &link, bool page, std::uint32_t number, std::uint8_t *data) {
    DumpResult dumped;
    const Reply reply =
        link.read(page ? loader_command(SH_CMD_READ_PAGE) : loader_command(SH_CMD_READ_BLOCK),
                  static_cast<std::uint16_t>(number), data, &dumped.crc, "dump");
    if (reply.status != Status::ok) {
        dumped.exit = Exit::failed;
        dumped.message = std::string("reading ") + (page ? "page " : "block ") +
                         std::to_string(number) + " failed: " + reply.message;
    }
    return dumped;
}

ResetResult reset_loader(HubLink &link) {
    std::array<std::uint8_t, 8> reply{};
    ResetResult reset;
    constexpr const LoaderCommand &command = loader_command(SH_CMD_RESET);
    const Reply answer = link.query(command, reply.data(), "reset", true);
    if (answer.status != Status::ok) {
        reset.exit = Exit::failed;
        reset.message = "the reset was not answered: " + answer.message;
        return reset;
    }
    reset.version = hex_of(reply.data(), command.reply_size);
    return reset;
}

OpResult boot_application(HubLink &link) {
    std::array<std::uint8_t, 8> reply{};
    const Reply answer = link.query(loader_command(SH_CMD_BOOT), reply.data(), "boot", false);
    if (answer.status != Status::ok) {
        return {Exit::failed, "the boot command failed: " + answer.message};
    }
    return {};
}

} // namespace shfw::core
