#include "app/cli/cli.h"

#include "app/cli/bridges.h"
#include "app/cli/hub_link.h"
#include "app/cli/options.h"
#include "app/cli/output.h"
#include "app/cli/text.h"
#include "app/parallel/command.h"
#include "bridge/bus.h"
#include "console/platform.h"
#include "image/image_file.h"
#include "protocol/commands.h"
#include "protocol/frames.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace shfw::cli {

namespace {

// Exit statuses (docs/cli.md has the table).
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_mismatch = 4;
constexpr int exit_file = 5;

std::string hex_address(std::uint32_t address) {
    return format("0x%04" PRIx32, address);
}

// A text of the device information, null when the bridge gives none.
nlohmann::ordered_json text_or_null(bool known, const std::string &text) {
    return known ? nlohmann::ordered_json(text) : nlohmann::ordered_json();
}

std::string plural(std::size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Closes the bridge however a command ends.
struct BridgeGuard {
    BridgeGuard() = default;
    BridgeGuard(const BridgeGuard &) = delete;
    BridgeGuard &operator=(const BridgeGuard &) = delete;
    ~BridgeGuard() { close_bridge(); }
};

// One command's run: its options, its output and what the result reports.
class Run {
public:
    Run(const Options &options, Output &output)
        : options_(options), output_(output), link_(output, options.retries) {
        outcome_.command = command_name(options.command);
    }

    int execute();

private:
    int fail(int exit_code, const std::string &message) {
        output_.error(message);
        return output_.finish(exit_code, message, outcome_);
    }
    int succeed(const std::string &message) { return output_.finish(exit_ok, message, outcome_); }

    int list();
    // Opens the bridge and reports it; 0, or the exit status after the
    // failure was reported.
    int open();
    // Asks the loader who-am-I and its version and reports them.
    int check_hub();
    int info();
    int write_or_verify();
    int dry_run(const HubImage &image);
    int write_blocks(const HubImage &image, const std::vector<std::uint16_t> &blocks);
    int verify_blocks(const HubImage &image, const std::vector<std::uint16_t> &blocks);
    int read_area();
    int erase();
    int dump();
    int reset();
    int boot();
    int irq();

    const Options &options_;
    Output &output_;
    HubLink link_;
    Outcome outcome_;
    BridgeGuard guard_;
};

int Run::execute() {
    switch (options_.command) {
    case Command::list:
        return list();
    case Command::info:
        return info();
    case Command::write:
    case Command::verify:
        return write_or_verify();
    case Command::read:
        return read_area();
    case Command::erase:
        return erase();
    case Command::dump:
        return dump();
    case Command::reset:
        return reset();
    case Command::boot:
        return boot();
    case Command::irq:
        return irq();
    }
    return fail(exit_failed, "unknown command");
}

int Run::list() {
    const std::vector<BridgeEntry> bridges = list_bridges();
    if (!bridges.empty()) {
        output_.text("index  model   serial            manufacturer / product");
    }
    for (const BridgeEntry &bridge : bridges) {
        nlohmann::ordered_json event{
            {"event", "bridge"}, {"index", bridge.index}, {"model", bridge.model}};
        if (bridge.has_info) {
            event["serial"] = bridge.serial;
            event["manufacturer"] = bridge.manufacturer;
            event["product"] = bridge.product;
        } else {
            event["serial"] = nullptr;
        }
        output_.event(event);
        std::string line = format("%-6" PRIu32 " %-7s %-17s ", bridge.index, bridge.model,
                                  bridge.has_info ? bridge.serial.c_str() : "-");
        line += bridge.has_info ? bridge.manufacturer + " / " + bridge.product
                                : std::string("(no device information)");
        output_.text(line);
    }
    if (bridges.empty()) {
        return succeed("no VORTAN bridge attached (looked for USB 1209:0001 Dravex and 1209:0002 "
                       "Tolmer): check the USB cable and that the bridge is powered");
    }
    return succeed(plural(bridges.size(), "bridge", "bridges") + " attached");
}

int Run::open() {
    const BusSettings bus{options_.spi, options_.i2c_clock_hz, options_.spi_clock_hz};
    const OpenedBridge opened = open_bridge(options_.device, bus);
    // Once the bridge is known its serial goes with every event (null when
    // the library gives no device information).
    if (opened.ok || opened.entry.has_info) {
        output_.set_serial(opened.entry.serial);
        outcome_.product = opened.entry.product;
    }
    if (!opened.ok) {
        return fail(opened.exit_code, opened.message);
    }
    link_.attach();
    const std::uint32_t clock = options_.spi ? options_.spi_clock_hz : options_.i2c_clock_hz;
    nlohmann::ordered_json event{
        {"event", "bridge"},
        {"index", opened.entry.index},
        {"model", opened.entry.model},
        {"manufacturer", text_or_null(opened.entry.has_info, opened.entry.manufacturer)},
        {"product", text_or_null(opened.entry.has_info, opened.entry.product)},
        {"version", opened.version},
        {"bus", options_.spi ? "spi" : "i2c"},
        {"clock_hz", clock}};
    output_.event(event);
    output_.text("Bridge #" + std::to_string(opened.entry.index) + ": " + opened.entry.model + " " +
                 (opened.entry.has_info ? opened.entry.serial + " (" + opened.entry.manufacturer +
                                              ", " + opened.entry.product + ")"
                                        : std::string("(no device information)")) +
                 ", version " + opened.version + "; " + bus_label(options_.spi) + " at " +
                 std::to_string(clock) + " Hz");
    return exit_ok;
}

int Run::check_hub() {
    std::array<std::uint8_t, 8> whoami{};
    const Reply who = link_.query(SH_CMD_WHOAMI, whoami.data(), 4, "whoami", true);
    if (who.status != Status::ok) {
        std::string message =
            std::string("the hub does not answer who-am-I on ") + bus_label(options_.spi) +
            (options_.spi ? " (chip select GPIO 0 pin 20, " + std::to_string(options_.spi_clock_hz)
                          : " (address 0x18, " + std::to_string(options_.i2c_clock_hz)) +
            " Hz): " + who.message +
            ". Check that the hub is powered and running its loader (reset it), the cable "
            "between the bridge and the hub, and that --bus names the bus it is wired to (now " +
            (options_.spi ? "spi; try --bus i2c" : "i2c; try --bus spi") + ")";
        if (options_.spi) {
            message += "; on SPI also the hub's IRQ line to the bridge's GPIO 0 pin 6, which "
                       "must go low when the hub has answered";
        }
        return fail(exit_failed, message);
    }
    std::array<std::uint8_t, 8> version{};
    const Reply ver = link_.query(SH_CMD_GET_VERSION, version.data(), 6, "version", true);
    if (ver.status != Status::ok) {
        return fail(exit_failed, "the hub answered who-am-I but not the version query: " +
                                     ver.message + ". Check the wiring and reset the hub");
    }
    outcome_.whoami = hex_of(whoami.data(), 4);
    outcome_.loader_version = hex_of(version.data(), 6);
    output_.event({{"event", "hub"},
                   {"whoami", outcome_.whoami},
                   {"loader_version", outcome_.loader_version}});
    output_.text("Hub loader: who-am-I " + outcome_.whoami + ", version " +
                 outcome_.loader_version);
    return exit_ok;
}

int Run::info() {
    if (const int status = open(); status != exit_ok) {
        return status;
    }
    if (const int status = check_hub(); status != exit_ok) {
        return status;
    }
    return succeed("the bridge and the hub's loader answer");
}

int Run::write_or_verify() {
    const ImageLoad load = load_image_file(options_.image, options_.format, options_.base);
    outcome_.image = options_.image;
    if (!load.ok) {
        return fail(exit_file, load.error);
    }
    const HubImage &image = load.image;
    outcome_.sha256 = image.sha256;
    if (options_.dry_run) {
        return dry_run(image);
    }
    const std::vector<std::uint16_t> blocks = image.blocks();
    if (const int status = open(); status != exit_ok) {
        return status;
    }
    if (const int status = check_hub(); status != exit_ok) {
        return status;
    }
    output_.event({{"event", "image"},
                   {"file", options_.image},
                   {"format", image_format_name(image.format)},
                   {"sha256", image.sha256},
                   {"blocks", blocks.size()},
                   {"data_bytes", image.data_bytes}});
    output_.text("Image " + options_.image + ": " + image_format_name(image.format) + ", " +
                 plural(image.data_bytes, "byte", "bytes") + " of data in " +
                 plural(blocks.size(), "block", "blocks") + ", SHA-256 " + image.sha256);
    if (options_.command == Command::write) {
        if (const int status = write_blocks(image, blocks); status != exit_ok) {
            return status;
        }
        if (options_.no_verify) {
            return succeed("wrote " + plural(blocks.size(), "block", "blocks") + " of " +
                           options_.image + " (not verified: --no-verify)");
        }
    }
    if (const int status = verify_blocks(image, blocks); status != exit_ok) {
        return status;
    }
    if (options_.command == Command::write) {
        return succeed("wrote and verified " + plural(blocks.size(), "block", "blocks") + " of " +
                       options_.image + ": the flash holds the image");
    }
    return succeed("verified " + plural(blocks.size(), "block", "blocks") + ": the flash holds " +
                   options_.image);
}

int Run::dry_run(const HubImage &image) {
    const std::vector<BlockRange> ranges = block_ranges(image);
    std::size_t blocks = 0;
    nlohmann::ordered_json json_ranges = nlohmann::ordered_json::array();
    output_.text("Plan for " + options_.image + " (" + image_format_name(image.format) +
                 ", SHA-256 " + image.sha256 + "):");
    for (const BlockRange &range : ranges) {
        blocks += static_cast<std::size_t>(range.last - range.first) + 1;
        json_ranges.push_back({{"first", range.first},
                               {"last", range.last},
                               {"begin", hex_address(range.begin)},
                               {"end", hex_address(range.end)},
                               {"data_bytes", range.data_bytes}});
        output_.text(format("  blocks %3u to %3u  0x%04" PRIx32 " to 0x%04" PRIx32
                            "  %zu bytes of data",
                            range.first, range.last, range.begin, range.end - 1, range.data_bytes));
    }
    output_.event({{"event", "plan"},
                   {"file", options_.image},
                   {"format", image_format_name(image.format)},
                   {"sha256", image.sha256},
                   {"blocks", blocks},
                   {"data_bytes", image.data_bytes},
                   {"verify", !options_.no_verify},
                   {"ranges", json_ranges}});
    return succeed("dry run: " + plural(blocks, "block", "blocks") + " with " +
                   plural(image.data_bytes, "byte", "bytes") +
                   " of image data would be written from " + options_.image +
                   "; no bridge was opened and nothing was sent");
}

int Run::write_blocks(const HubImage &image, const std::vector<std::uint16_t> &blocks) {
    outcome_.blocks_written = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::uint16_t block = blocks[i];
        const Reply reply =
            link_.write_block(block, image.bytes.data() + block * block_size, "write");
        if (reply.status == Status::refused) {
            return fail(exit_failed,
                        format("the loader refused block %u (0x%04zx) with result 0x%08" PRIx32
                               "; %zu of %zu blocks were written, nothing after it was sent: the "
                               "application is incomplete",
                               block, block * block_size, reply.result, i, blocks.size()));
        }
        if (reply.status != Status::ok) {
            return fail(exit_failed,
                        format("writing block %u (0x%04zx) failed: %s; %zu of %zu blocks were "
                               "written: the application is incomplete, check the wiring and "
                               "write it again",
                               block, block * block_size, reply.message.c_str(), i, blocks.size()));
        }
        outcome_.blocks_written = i + 1;
        output_.progress("write", block, i + 1, blocks.size());
    }
    output_.progress_done();
    output_.text("Wrote " + plural(blocks.size(), "block", "blocks") + ".");
    return exit_ok;
}

int Run::verify_blocks(const HubImage &image, const std::vector<std::uint16_t> &blocks) {
    std::array<std::uint8_t, block_size> data{};
    std::size_t matching = 0;
    std::size_t differing = 0;
    std::uint16_t first_block = 0;
    std::uint32_t first_address = 0;
    outcome_.blocks_verified = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::uint16_t block = blocks[i];
        std::uint32_t crc = 0;
        const Reply reply =
            link_.read(SH_CMD_READ_BLOCK, block, block_size, data.data(), &crc, "verify");
        if (reply.status != Status::ok) {
            return fail(exit_failed, "reading block " + std::to_string(block) + " (" +
                                         hex_address(block * block_size) + ") back failed: " +
                                         reply.message + "; the flash was not verified");
        }
        const std::uint8_t *expected = image.bytes.data() + block * block_size;
        const auto at = static_cast<std::size_t>(
            std::mismatch(data.begin(), data.end(), expected).first - data.begin());
        if (at == block_size) {
            ++matching;
            outcome_.blocks_verified = matching;
        } else if (differing++ == 0) {
            first_block = block;
            first_address = static_cast<std::uint32_t>(block * block_size + at);
        }
        output_.progress("verify", block, i + 1, blocks.size());
    }
    output_.progress_done();
    if (differing > 0) {
        output_.event({{"event", "mismatch"},
                       {"block", first_block},
                       {"address", hex_address(first_address)},
                       {"blocks_differing", differing}});
        return fail(exit_mismatch,
                    "verify: the flash differs from " + options_.image + " at block " +
                        std::to_string(first_block) + ", address " + hex_address(first_address) +
                        " (the first difference); " + std::to_string(differing) + " of " +
                        std::to_string(blocks.size()) +
                        " blocks differ. Write the image again; if it still differs, the "
                        "flash may be worn or the loader faulty");
    }
    output_.text("Verified " + plural(blocks.size(), "block", "blocks") +
                 ": the flash matches the image.");
    return exit_ok;
}

int Run::read_area() {
    const std::uint16_t first =
        static_cast<std::uint16_t>(app_first_block + (options_.app == 2 ? app2_block_offset : 0));
    const std::string &file = options_.file;
    const std::string partial = file + ".partial";
    outcome_.image = file;

    // The file is made under another name and renamed only once it is whole,
    // so a read that fails never leaves a file that looks complete.
    std::FILE *out = std::fopen(partial.c_str(), "wb");
    if (out == nullptr) {
        return fail(exit_file, "cannot create " + partial + " (for " + file +
                                   "): check that its folder exists and can be written");
    }
    struct FileGuard {
        std::FILE *&file;
        const std::string &name;
        ~FileGuard() {
            if (file != nullptr) {
                // Nothing more can be done about a close or removal that
                // fails on the way out.
                (void)std::fclose(file);
                (void)std::remove(name.c_str());
            }
        }
    } partial_guard{out, partial};

    if (const int status = open(); status != exit_ok) {
        return status;
    }
    if (const int status = check_hub(); status != exit_ok) {
        return status;
    }
    std::vector<std::uint8_t> area(static_cast<std::size_t>(read_back_blocks) * block_size);
    for (std::uint16_t i = 0; i < read_back_blocks; ++i) {
        const auto block = static_cast<std::uint16_t>(first + i);
        std::uint32_t crc = 0;
        const Reply reply = link_.read(SH_CMD_READ_BLOCK, block, block_size,
                                       area.data() + i * block_size, &crc, "read");
        if (reply.status != Status::ok) {
            return fail(exit_failed, "reading block " + std::to_string(block) + " (" +
                                         hex_address(block * block_size) + ") failed: " +
                                         reply.message + "; " + file + " was not written");
        }
        outcome_.blocks_read = i + 1U;
        output_.progress("read", block, i + 1U, read_back_blocks);
    }
    output_.progress_done();
    const bool written = std::fwrite(area.data(), 1, area.size(), out) == area.size();
    const bool closed = std::fclose(out) == 0;
    out = nullptr;
    std::error_code error;
    if (written && closed) {
        std::filesystem::rename(partial, file, error);
    }
    if (!written || !closed || error) {
        (void)std::remove(partial.c_str());
        return fail(exit_file, "could not write " + file +
                                   (error ? ": " + error.message() : std::string()) +
                                   "; check the free space and the folder's rights");
    }
    const std::uint32_t begin = first * static_cast<std::uint32_t>(block_size);
    const std::uint32_t end = begin + read_back_blocks * static_cast<std::uint32_t>(block_size);
    return succeed("read application " + std::to_string(options_.app) + " (blocks " +
                   std::to_string(first) + " to " + std::to_string(first + read_back_blocks - 1) +
                   ", " + hex_address(begin) + " to " + hex_address(end - 1) + ") into " + file +
                   ", " + std::to_string(area.size()) + " bytes");
}

int Run::erase() {
    const bool page = options_.what == "page";
    const std::uint32_t unit = static_cast<std::uint32_t>(page ? page_size : sector_size);
    const std::uint32_t begin = options_.number * unit;
    const std::string what = options_.what + " " + std::to_string(options_.number) + " (" +
                             hex_address(begin) + " to " + hex_address(begin + unit - 1) + ")";
    if (const int status = open(); status != exit_ok) {
        return status;
    }
    if (const int status = check_hub(); status != exit_ok) {
        return status;
    }
    const Reply reply = link_.erase(page ? SH_CMD_ERASE_PAGE : SH_CMD_ERASE_SECTOR,
                                    static_cast<std::uint16_t>(options_.number), "erase");
    if (reply.status == Status::refused) {
        return fail(exit_failed,
                    "the loader refused to erase " + what + " with result " +
                        format("0x%08" PRIx32, reply.result) +
                        (begin < APP_BASE_OFFSET ? "; it lies in the loader's own area below 0x2000"
                                                 : std::string()));
    }
    if (reply.status != Status::ok) {
        return fail(exit_failed, "erasing " + what + " failed: " + reply.message);
    }
    return succeed("erased " + what);
}

int Run::dump() {
    const bool page = options_.what == "page";
    const std::size_t n = page ? page_size : block_size;
    const auto address = static_cast<std::uint32_t>(options_.number * n);
    if (const int status = open(); status != exit_ok) {
        return status;
    }
    if (const int status = check_hub(); status != exit_ok) {
        return status;
    }
    std::array<std::uint8_t, block_size> data{};
    std::uint32_t crc = 0;
    const Reply reply =
        link_.read(page ? SH_CMD_READ_PAGE : SH_CMD_READ_BLOCK,
                   static_cast<std::uint16_t>(options_.number), n, data.data(), &crc, "dump");
    const std::string what = options_.what + " " + std::to_string(options_.number);
    if (reply.status != Status::ok) {
        return fail(exit_failed, "reading " + what + " failed: " + reply.message);
    }
    const std::string crc_text = format("0x%08" PRIx32, crc);
    output_.event({{"event", "dump"},
                   {"unit", options_.what},
                   {"number", options_.number},
                   {"address", hex_address(address)},
                   {"bytes", n},
                   {"crc", crc_text},
                   {"data", hex_of(data.data(), n)}});
    output_.text(std::string(page ? "Page " : "Block ") + std::to_string(options_.number) + " at " +
                 hex_address(address) + ", " + std::to_string(n) + " bytes, CRC " + crc_text +
                 " (checked):");
    for (std::size_t line = 0; line < n; line += 16) {
        std::string text = hex_address(static_cast<std::uint32_t>(address + line)) + ":";
        for (std::size_t i = 0; i < 16; ++i) {
            text += ' ';
            text += hex_of(data.data() + line + i, 1);
        }
        output_.text(text);
    }
    return succeed("read " + what + " (" + hex_address(address) + " to " +
                   hex_address(static_cast<std::uint32_t>(address + n - 1)) + ")");
}

int Run::reset() {
    if (const int status = open(); status != exit_ok) {
        return status;
    }
    if (const int status = check_hub(); status != exit_ok) {
        return status;
    }
    std::array<std::uint8_t, 8> reply{};
    const Reply answer = link_.query(SH_CMD_RESET, reply.data(), 6, "reset", true);
    if (answer.status != Status::ok) {
        return fail(exit_failed, "the reset was not answered: " + answer.message);
    }
    return succeed("reset the loader; it answered with version " + hex_of(reply.data(), 6));
}

int Run::boot() {
    if (const int status = open(); status != exit_ok) {
        return status;
    }
    if (const int status = check_hub(); status != exit_ok) {
        return status;
    }
    std::array<std::uint8_t, 8> reply{};
    const Reply answer = link_.query(SH_CMD_BOOT, reply.data(), 0, "boot", false);
    if (answer.status != Status::ok) {
        return fail(exit_failed, "the boot command failed: " + answer.message);
    }
    return succeed("sent boot: the hub runs its application and answers the loader's commands "
                   "again only once it is back in its loader (reset or power it)");
}

int Run::irq() {
    // The IRQ line is the bridge's GPIO; nothing is sent to the hub.
    if (const int status = open(); status != exit_ok) {
        return status;
    }
    if (options_.what == "low") {
        sh_irq_drive_low(device);
        return succeed("drove the hub's IRQ line (GPIO 0 pin 6) low; `shfw irq release` "
                       "releases it");
    }
    if (options_.what == "release") {
        sh_irq_release(device);
        return succeed("released the hub's IRQ line (GPIO 0 pin 6): it is an input again");
    }
    const bool low = sh_irq_asserted() == 1;
    output_.event({{"event", "irq"}, {"level", low ? "low" : "high"}, {"asserted", low}});
    return succeed(std::string("the hub's IRQ line (GPIO 0 pin 6) is ") +
                   (low ? "low: asserted" : "high: not asserted"));
}

} // namespace

int cli_main(int argc, const char *const *argv) {
    const Parsed parsed = parse_arguments(argc, argv);
    if (!parsed.options) {
        return parsed.exit_code;
    }
    Options options = *parsed.options;
    try {
        if (const std::optional<int> settled = parallel::settle(options)) {
            return *settled;
        }
    } catch (const std::exception &error) {
        (void)std::fprintf(stderr, "shfw: internal error: %s\n", error.what());
        return exit_failed;
    }
    bus_reset();
    Output output(options.json, !options.quiet && !options.json && platform_progress_terminal());
    output.set_report(options.report);
    try {
        Run run(options, output);
        return run.execute();
    } catch (const std::exception &error) {
        output.error(std::string("internal error: ") + error.what());
        return output.finish(exit_failed, std::string("internal error: ") + error.what(), {});
    }
}

} // namespace shfw::cli
