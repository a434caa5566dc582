/*
 * Holds the command line's commands as one constexpr table and carries out those that list, read,
 * erase, dump, reset, boot, work the IRQ line or show settings. execute() finds a command's row,
 * has prepare load and check any image, opens the bridge if the row needs one, then calls the
 * row's function with the Run. That function works through run.link or run.session, fills
 * run.record and ends in Run::succeed or Run::fail, which hand the record to the output. A
 * finished output is what stops execute between steps, so a failing step must end through fail,
 * not just return a status.
 */
#include "app/cli/commands.h"

#include "app/cli/run.h"
#include "app/core/areas.h"
#include "app/core/operations.h"
#include "app/core/text.h"
#include "bridge/bus.h"
#include "image/image_text.h"
#include "image/sha256.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "protocol/frames.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <numeric>
#include <vector>

namespace shfw::cli {

namespace {

// Declared ahead of their definitions because the table takes their addresses; the bodies further
// down use helpers that have no business above it.
Exit list(Run &run);
Exit info(Run &run);
Exit read_area(Run &run);
Exit erase(Run &run);
Exit dump(Run &run);
Exit reset(Run &run);
Exit boot(Run &run);
Exit irq(Run &run);
Exit show_config(Run &run);

// The statuses every command that opens a bridge can give, and those of a
// command that also runs on several bridges at once.
constexpr ExitSet bridge_exits =
    exits_of(Exit::ok, Exit::failed, Exit::usage, Exit::bridge, Exit::file) | exit_signal_bit;
// wrong_target belongs here because identify_hub gives it when an --expect- value differs from the
// hub's answer. The irq row needs no hub and skips that check, so it spells out its own set
// without it.
constexpr ExitSet several_exits =
    bridge_exits | exit_bit(Exit::some_failed) | exit_bit(Exit::wrong_target);

// Shared by the four rows that take an image: write, verify, station and station-slot. A change
// here changes the argument for all of them.
constexpr Argument image_argument{
    "IMAGE", "", "the image file: raw binary, Intel HEX, S-record or ELF", true, true};

// The groups of options of the commands that talk to the hub; of those that
// read an image; of a write, which a station's slot does to each unit.
using enum OptionGroup;
// For the commands that ask the loader but read no image: info, erase, dump, reset and boot.
constexpr OptionGroups hub_options = groups_of(hub_expected);
// A group added here also reaches write, station and station-slot, whose sets build on this one
// through write_options.
constexpr OptionGroups image_options = groups_of(file_format, hub_expected, image_sha256);
constexpr OptionGroups write_options = image_options | groups_of(writing);

// After the name, the three flags say whether the command needs a bridge opened, whether the hub's
// loader must answer first, and whether it may run on several bridges. For irq they are true,
// false, true: the bridge is opened, the loader is never asked, and several bridges are allowed.
// help and completion have no function, so they must be answered before execute would call one.
// Row order matters twice: shown_commands keeps it, and the first row is command_info's fallback.
// The closing true on station-slot hides it from shown_commands.
constexpr auto table = std::to_array<CommandInfo>({
    {Command::list,
     "list",
     false,
     false,
     false,
     list,
     "the attached bridges: index, model, serial, manufacturer, product",
     {},
     "shfw list",
     exits_of(Exit::ok, Exit::usage, Exit::file)},
    {Command::info,
     "info",
     true,
     true,
     true,
     info,
     "the bridge, its version, the loader's who-am-I and version",
     {},
     "shfw --bus spi info",
     several_exits,
     hub_options},
    {Command::write,
     "write",
     true,
     true,
     true,
     write_or_verify,
     "update the application from the image, then verify it",
     {image_argument},
     "shfw write build/app.elf --base 0x08000000 --after boot",
     several_exits | exit_bit(Exit::mismatch),
     write_options | groups_of(write_only, identity)},
    {Command::verify,
     "verify",
     true,
     true,
     true,
     write_or_verify,
     "compare the hub's flash with the image, changing nothing",
     {image_argument},
     "shfw verify release.hex",
     several_exits | exit_bit(Exit::mismatch),
     image_options},
    {Command::read,
     "read",
     true,
     true,
     true,
     read_area,
     "read an application area, the whole of it or a range of blocks into a file",
     {{{"AREA", "app1|app2|all",
        "application 1 (0x2000 to 0x8FFF), 2 (0x5800 to 0xC7FF), all (0x2000 to 0xFFFF), or "
        "BEGIN:END or BEGIN+LENGTH on block boundaries"},
       {"FILE", "",
        "the file to write: raw, or Intel HEX or S-record by its extension or "
        "--format (- for standard output)",
        true}}},
     "shfw read all backup.hex",
     several_exits,
     groups_of(file_format, hub_expected)},
    {Command::erase,
     "erase",
     true,
     true,
     true,
     erase,
     "erase a 64-byte page (0 to 1023), a 4096-byte sector (0 to 15), or exactly an "
     "application area or the whole application area",
     {{{"UNIT", "page|sector|app1|app2|all", "what to erase"},
       {"N", "", "the page's or the sector's number", false, false, true}}},
     "shfw erase app2",
     several_exits,
     hub_options},
    {Command::dump,
     "dump",
     true,
     true,
     true,
     dump,
     "print a page (0 to 1023) or a block (0 to 127) in hex, with its address",
     {{{"UNIT", "page|block", "what to print"}, {"N", "", "its number"}}},
     "shfw dump block 24",
     several_exits,
     hub_options},
    {Command::reset,
     "reset",
     true,
     true,
     true,
     reset,
     "reset the loader; it answers with its version",
     {},
     "shfw reset",
     several_exits,
     hub_options},
    {Command::boot,
     "boot",
     true,
     true,
     true,
     boot,
     "start the application",
     {},
     "shfw boot",
     several_exits,
     hub_options},
    {Command::irq,
     "irq",
     true,
     false,
     true,
     irq,
     "drive the hub's IRQ line low, release it, or read it once",
     {{{"ACTION", "low|release|sample", "what to do with the line (bridge GPIO 0 pin 6)"}}},
     "shfw irq low",
     exits_of(Exit::ok, Exit::usage, Exit::bridge, Exit::file, Exit::some_failed) |
         exit_signal_bit},
    {Command::config,
     "config",
     false,
     false,
     false,
     show_config,
     "the settings in force and where each came from: the command line, the environment, the "
     "settings file or the default",
     {},
     "SHFW_BUS=spi shfw --config station.toml config",
     exits_of(Exit::ok, Exit::usage)},
    {Command::help,
     "help",
     false,
     false,
     false,
     nullptr,
     "a command's synopsis, arguments, options, example and exit statuses",
     {{{"COMMAND", "", "the command (none: every command and option)", false, false, true}}},
     "shfw help write",
     exits_of(Exit::ok, Exit::usage)},
    {Command::completion,
     "completion",
     false,
     false,
     false,
     nullptr,
     "print the completion script of a shell (for example: source <(shfw completion bash))",
     {{{"SHELL", "bash|zsh|fish", "the shell"}}},
     "shfw completion bash > ~/.local/share/bash-completion/completions/shfw",
     exits_of(Exit::ok, Exit::usage)},
    {Command::station,
     "station",
     false,
     false,
     false,
     station_command,
     "program each unit placed on a bridge of the fixture, until stopped",
     {image_argument},
     "shfw station --config line3.toml",
     exits_of(Exit::ok, Exit::usage, Exit::bridge, Exit::file, Exit::wrong_target,
              Exit::line_stopped) |
         exit_signal_bit,
     write_options | groups_of(station, station_name, dashboard, identity, scanning)},
    {Command::records,
     "records",
     false,
     false,
     false,
     records_command,
     "ask the record store (--records): the units' records, a summary, an import of a report "
     "file, an export, or the records' pages in a browser",
     {{{"ACTION", "list|summary|import|export|serve",
        "list the records (the default), sum them up, import a report file's lines, export "
        "the records, or serve their pages and search (--http) until stopped",
        false, false, true},
       {"FILE", "",
        "import: the report file to load; export: the file to write (default: "
        "standard output)",
        true, false, true}}},
     "shfw records --serial SIM00001 --since 8h",
     exits_of(Exit::ok, Exit::usage, Exit::file) | exit_signal_bit,
     groups_of(station_name, records_filter, records_output, dashboard)},
    {Command::station_slot,
     "station-slot",
     true,
     false,
     false,
     station_slot,
     "",
     {image_argument},
     "",
     bridge_exits,
     write_options | groups_of(slot_worker, station_name, identity),
     true},
});

// The row needs no bridge, so execute calls this without opening a session. Finding no bridge is a
// success with its own message, not a failure.
Exit list(Run &run) {
    const std::vector<core::BridgeEntry> bridges = core::list_bridges();
    if (!bridges.empty()) {
        run.output.text("index  model   serial            manufacturer / product");
    }
    for (const core::BridgeEntry &bridge : bridges) {
        // The keys are the same for each bridge: what the library did not tell is null, so a
        // reader can tell an unknown serial from an empty one.
        nlohmann::ordered_json event{
            {"event", "bridge"}, {"index", bridge.index}, {"model", bridge.model}};
        if (bridge.has_info) {
            event["serial"] = bridge.serial;
            event["manufacturer"] = bridge.manufacturer;
            event["product"] = bridge.product;
        } else {
            event["serial"] = nullptr;
            event["manufacturer"] = nullptr;
            event["product"] = nullptr;
        }
        // The device's path, which the bridge lock goes by (see docs/parallel.md).
        event["path"] =
            bridge.path.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(bridge.path);
        run.output.event(event);
        // The widths 6, 7 and 17, each with a space after it, start the columns at 0, 7, 15 and
        // 33, under the words of the header line; change both together. A longer serial is not cut
        // but pushes the rest of its line to the right.
        std::string line = format("%-6" PRIu32 " %-7s %-17s ", bridge.index, bridge.model,
                                  bridge.has_info ? bridge.serial.c_str() : "-");
        line += bridge.has_info ? bridge.manufacturer + " / " + bridge.product
                                : std::string("(no device information)");
        run.output.text(line);
    }
    if (bridges.empty()) {
        return run.succeed("no VORTAN bridge attached (looked for USB 1209:0001 Dravex and "
                           "1209:0002 Tolmer): check the USB cable and that the bridge is powered");
    }
    return run.succeed(plural(bridges.size(), "bridge", "bridges") + " attached");
}

// open_hub has already opened and reported the bridge and identify_hub has reported the loader, or
// execute would have stopped. Only the closing result is left to give.
Exit info(Run &run) {
    return run.succeed("the bridge and the hub's loader answer");
}

// The read's file in the format --format names, or its name gives (raw
// binary when it gives none): the area's bytes at their hub addresses
// shifted by --base.
std::string area_file_text(const Options &options, const core::Area &area,
                           const std::vector<std::uint8_t> &bytes) {
    // --format wins over the file's name, so `read all backup.hex --format` with another format
    // does not write Intel HEX. The name - stands for standard output and has no extension to go
    // by, so without --format it gives raw bytes.
    const std::optional<ImageFormat> format =
        options.format ? options.format
                       : (options.file == "-" ? std::nullopt : image_format_of_name(options.file));
    // Application 1 begins at 0x2000, so with --base 0x08000000 its first byte is given the
    // address 0x08002000. Raw binary carries no addresses, and there the base has no effect.
    const std::uint64_t address = area.begin + options.base;
    switch (format.value_or(ImageFormat::bin)) {
    case ImageFormat::hex:
        return intel_hex_text(bytes, address);
    case ImageFormat::srec:
        return srecord_text(bytes, address, "shfw " SHFW_VERSION);
    default:
        return std::string(bytes.begin(), bytes.end());
    }
}

// Writes the area to standard output.
// The record of a read holds the digest of the file as it was written, the
// image a later write of it would send.
void record_digest(Run &run, const std::string &text) {
    // The digest covers the finished text, so the same area saved as raw binary and as Intel HEX
    // gives two digests. Both callers come here only after the write has succeeded; a failed one
    // leaves the record without this digest.
    Sha256 digest;
    digest.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(text.data()),
                                                text.size()));
    run.record.sha256 = digest.hex_digest();
}

// The area's bytes must be alone on standard output, which is why cli_main calls
// set_text_to_stderr for this case.
Exit read_to_stdout(Run &run, const std::string &text, const std::string &done) {
    // The flush is checked as well as the count: fwrite may only have filled the buffer, and a
    // full disk or a closed pipe then shows up at the flush.
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (!written || std::fflush(stdout) != 0) {
        return run.fail(Exit::file, "could not write the area to standard output");
    }
    record_digest(run, text);
    return run.succeed(done + " to standard output");
}

// Writes the area into a new file beside the target and puts it in the
// target's place once it is whole; a read that fails on the way leaves the
// target as it was and no file of its own.
Exit read_to_file(Run &run, const std::string &text, const std::string &done) {
    const std::string &file = run.options.file;
    // A symbolic link stays: the file it names is replaced.
    const std::string target = platform_link_target(file);
    std::string temporary;
    std::string error;
    std::FILE *out = platform_create_beside(target, temporary, error);
    if (out == nullptr) {
        return run.fail(Exit::file, "cannot create a file beside " + file + " (" + error +
                                        "): check that its folder exists and can be written");
    }
    // The file is closed in a statement of its own, so it is closed even after a short write and
    // before it is replaced or removed. fclose writes out what is still buffered, so its failure
    // counts as a failed write.
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    const bool closed = std::fclose(out) == 0;
    // The replacement is tried only when both the write and the close succeeded, so a partial file
    // never takes the target's place. After a failed write or close there may be no error text,
    // hence the test for an empty one in the message.
    if (!written || !closed || !platform_replace(temporary, target, error)) {
        (void)std::remove(temporary.c_str());
        return run.fail(Exit::file, "could not write " + file +
                                        (error.empty() ? std::string() : ": " + error) +
                                        "; check the free space and the folder's rights");
    }
    record_digest(run, text);
    return run.succeed(done + " into " + file + ", " + std::to_string(text.size()) + " bytes");
}

// Reads the area's blocks from the hub into memory, turns them into the file's format and only
// then writes anything. By now check_read_target has accepted the target and the hub has been
// identified.
Exit read_area(Run &run) {
    const Options &options = run.options;
    std::string error;
    // The result is used without a test: options.what must already have been accepted as an area
    // before the command runs.
    const core::Area area = *core::parse_area(options.what, error);
    const std::string target = options.file == "-" ? "standard output" : options.file;
    // The area as consecutive block numbers, from its first block on, which is the list
    // read_listed works through.
    std::vector<std::uint16_t> blocks(area.blocks());
    std::iota(blocks.begin(), blocks.end(), area.first_block());
    // A picture of the whole flash, so that hub addresses serve directly as indexes. Bytes that
    // are not read keep 0xFF, the value of erased flash, and the slice below leaves out those
    // outside the area.
    std::vector<std::uint8_t> flash(FLASH_LIMIT, 0xFF);
    // Set before the first transfer and again before the result is judged, so the record of a read
    // that broke off still says how many blocks arrived.
    run.record.blocks_read = 0;
    const core::BlocksResult read =
        core::read_listed(run.link, blocks, flash.data(), "read", target + " was not written");
    run.record.blocks_read = read.done;
    if (!read.ok()) {
        return run.fail(read.exit, read.message);
    }
    // area.end is one past the last byte: application 1, 0x2000 to 0x8FFF, ends at 0x9000 and
    // gives 0x7000 (28672) bytes.
    const std::vector<std::uint8_t> bytes(flash.begin() + area.begin, flash.begin() + area.end);
    // Counts the area's own bytes, not the file's: Intel HEX or S-record text is longer than the
    // data it carries.
    run.output.set_moved_bytes(bytes.size());
    const std::string text = area_file_text(options, area, bytes);
    const std::string done = "read " + core::describe_area(area);
    return options.file == "-" ? read_to_stdout(run, text, done) : read_to_file(run, text, done);
}

// Takes one of two paths: a named area is erased as a list of sector and page steps, and anything
// else is a single page or sector chosen by its number.
Exit erase(Run &run) {
    const Options &options = run.options;
    if (const auto area = core::named_area(options.what)) {
        const std::vector<core::EraseStep> steps = core::erase_steps(*area);
        const std::string what = core::describe_area(*area);
        const core::BlocksResult erased = core::erase_area(run.link, steps, what);
        if (!erased.ok()) {
            return run.fail(erased.exit, erased.message);
        }
        // Steps that are not sectors are pages, so the page count is the remainder. Both kinds can
        // be needed: application 2, 0x5800 to 0xC7FF, neither begins nor ends on a 4096-byte
        // boundary, so whole sectors alone cannot cover it exactly.
        const auto sectors = static_cast<std::size_t>(std::count_if(
            steps.begin(), steps.end(), [](const core::EraseStep &step) { return step.sector; }));
        return run.succeed("erased " + what + ": " + plural(sectors, "sector", "sectors") +
                           " and " + plural(steps.size() - sectors, "page", "pages"));
    }
    // By now the area names are dealt with, so what is not a page is taken as a sector.
    const bool page = options.what == "page";
    const core::OpResult done = core::erase_unit(run.link, page, options.number);
    if (!done.ok()) {
        return run.fail(done.exit, done.message);
    }
    const std::uint32_t unit = static_cast<std::uint32_t>(page ? page_size : sector_size);
    // The number counts units from address 0, and the message gives the last byte, not the one
    // after it: sector 3 is 0x3000 to 0x3FFF, and page 128 is 0x2000 to 0x203F.
    const std::uint32_t begin = options.number * unit;
    return run.succeed("erased " + options.what + " " + std::to_string(options.number) + " (" +
                       hex_address(begin) + " to " + hex_address(begin + unit - 1) + ")");
}

Exit dump(Run &run) {
    const Options &options = run.options;
    const bool page = options.what == "page";
    const std::size_t n = page ? page_size : block_size;
    const auto address = static_cast<std::uint32_t>(options.number * n);
    // Sized for a block, the larger unit. A page fills only its beginning, so everything below
    // must stop at n and not at the array's size.
    std::array<std::uint8_t, block_size> data{};
    const core::DumpResult dumped = core::dump_unit(run.link, page, options.number, data.data());
    if (!dumped.ok()) {
        return run.fail(dumped.exit, dumped.message);
    }
    const std::string crc_text = core::hex32(dumped.crc);
    // The event carries the data as one hex string; the rows of 16 below are only for the text
    // output.
    run.output.event({{"event", "dump"},
                      {"unit", options.what},
                      {"number", options.number},
                      {"address", hex_address(address)},
                      {"bytes", n},
                      {"crc", crc_text},
                      {"data", core::hex_of(data.data(), n)}});
    run.output.text(std::string(page ? "Page " : "Block ") + std::to_string(options.number) +
                    " at " + hex_address(address) + ", " + std::to_string(n) + " bytes, CRC " +
                    crc_text + " (checked):");
    // Each row reads a full 16 bytes, so n has to be a multiple of 16. Page 128, 64 bytes long,
    // gives four rows, at 0x2000, 0x2010, 0x2020 and 0x2030.
    for (std::size_t line = 0; line < n; line += 16) {
        std::string text = hex_address(static_cast<std::uint32_t>(address + line)) + ":";
        for (std::size_t i = 0; i < 16; ++i) {
            text += ' ';
            text += core::hex_of(data.data() + line + i, 1);
        }
        run.output.text(text);
    }
    return run.succeed("read " + options.what + " " + std::to_string(options.number) + " (" +
                       hex_address(address) + " to " +
                       hex_address(static_cast<std::uint32_t>(address + n - 1)) + ")");
}

// The version in the message comes from the answer after the reset. The record keeps the one
// identify_hub read before it.
Exit reset(Run &run) {
    const core::ResetResult done = core::reset_loader(run.link);
    if (!done.ok()) {
        return run.fail(done.exit, done.message);
    }
    return run.succeed("reset the loader; it answered with version " + done.version);
}

// This has to be the command's last exchange with the hub, because the loader stops answering once
// the application runs.
Exit boot(Run &run) {
    const core::OpResult done = core::boot_application(run.link);
    if (!done.ok()) {
        return run.fail(done.exit, done.message);
    }
    return run.succeed("sent boot: the hub runs its application and answers the loader's "
                       "commands again only once it is back in its loader (reset or power it)");
}

Exit irq(Run &run) {
    // The IRQ line is the bridge's GPIO; nothing is sent to the hub.
    const std::string &what = run.options.what;
    // The GPIO calls take the session's own bus, not run.link, which carries the loader's frames.
    // The two that drive the line need only its device handle, while the sample is given the whole
    // bus.
    const Bus &bus = run.session.bus();
    if (what == "low") {
        bus_irq_drive_low(bus.device);
        return run.succeed("drove the hub's IRQ line (GPIO 0 pin 6) low; `shfw irq release` "
                           "releases it");
    }
    if (what == "release") {
        bus_irq_release(bus.device);
        return run.succeed("released the hub's IRQ line (GPIO 0 pin 6): it is an input again");
    }
    // Reached for sample, the one action the argument allows besides low and release.
    const bool low = bus_irq_asserted(bus) == 1;
    // The line is active low, so a low level is the asserted state; the event gives both to spare
    // its reader that rule.
    run.output.event({{"event", "irq"}, {"level", low ? "low" : "high"}, {"asserted", low}});
    return run.succeed(std::string("the hub's IRQ line (GPIO 0 pin 6) is ") +
                       (low ? "low: asserted" : "high: not asserted"));
}

// The settings in force: a line each (a `setting` event with --json), the
// settings file read first.
Exit show_config(Run &run) {
    // A first pass finds the widest key and value, since the padding of the first line already
    // depends on the last one. As these are the maxima of the same settings, the subtractions
    // below cannot go under zero. With a widest key of 10 characters, a key of 3 is followed by 10
    // - 3 + 2 = 9 spaces.
    std::size_t width = 0;
    std::size_t value_width = 0;
    for (const Setting &setting : run.settings) {
        width = std::max(width, setting.key.size());
        value_width = std::max(value_width, setting.value.size());
    }
    // Stays empty without a settings file, even if the locked flag were set; both the heading and
    // the closing message test for that.
    const std::string file =
        run.settings_file.empty()
            ? std::string()
            : run.settings_file + (run.settings_locked ? " (locked)" : std::string());
    run.output.text("Settings file: " + (file.empty() ? std::string("none") : file));
    for (const Setting &setting : run.settings) {
        run.output.event({{"event", "setting"},
                          {"key", setting.key},
                          {"value", setting.value},
                          {"from", setting.from}});
        run.output.text(setting.key + std::string(width - setting.key.size() + 2, ' ') +
                        setting.value + std::string(value_width - setting.value.size() + 2, ' ') +
                        "(" + setting.from + ")");
    }
    return run.succeed(
        plural(run.settings.size(), "setting", "settings") + " in force" +
        (file.empty() ? std::string(", no settings file") : ", settings file " + file));
}

} // namespace

// execute calls this once a single bridge is chosen and before it is opened, so a target that
// cannot take the area is refused before the hub is read. With several bridges the parent does not
// come here: each worker checks the file named after its own bridge.
Exit check_read_target(Run &run) {
    const std::string &file = run.options.file;
    if (file == "-") {
        if (run.options.json) {
            return run.fail(Exit::usage, "read: - (standard output) cannot take the area with "
                                         "--json, whose events go there; name a file");
        }
        if (platform_stdout_terminal()) {
            return run.fail(Exit::usage,
                            "read: - writes the area's bytes to standard output, which is a "
                            "terminal here; redirect it (> file) or name a file");
        }
        return Exit::ok;
    }
    // Every kind below either returns or sets this, so the message never receives a null pointer.
    // A new PathKind needs a case of its own here.
    const char *what = nullptr;
    switch (platform_path_kind(file)) {
    // A missing file is fine, since read_to_file creates it; an existing regular file will be
    // replaced.
    case PathKind::missing:
    case PathKind::regular:
        return Exit::ok;
    case PathKind::folder:
        what = "a folder";
        break;
    case PathKind::other:
        what = "a named pipe, a device or a socket";
        break;
    }
    return run.fail(Exit::file, "read: " + file + " is " + what +
                                    "; the area is written only into a regular file (or - for "
                                    "standard output)");
}

// link is built from session.bus(), so session has to be declared before link in the class:
// members are initialised in the order of their declaration. No bridge is open yet at this point;
// open_bridge_of opens the session and then attaches the link.
Run::Run(const Options &options_, Output &output_)
    : options(options_),
      output(output_), bus{options_.spi, options_.i2c_clock_hz, options_.spi_clock_hz},
      link(session.bus(), output_, options_.retries) {
    // Done in the body because first_record reads options, which must be bound by then.
    record = first_record();
}

// Builds a record from the options, the host and the clock alone, with nothing learned from a
// bridge, a hub or an image. The constructor uses it for the first unit and next_unit for each one
// after, so what should start afresh for a unit belongs here.
core::UnitRecord Run::first_record() const {
    core::UnitRecord first;
    // A station's slot programs its units as `write` does.
    const bool writes =
        options.command == Command::write || options.command == Command::station_slot;
    first.command = writes ? "write" : command_name(options.command);
    first.started = platform_seconds();
    first.labels = options.labels;
    first.run = options.run_id;
    first.host = platform_host_name();
    first.operator_name = options.operator_name;
    first.settings_file = options.settings_used;
    first.settings_sha256 = options.settings_used_sha256;
    // A station's units are recorded under its name, the host's unless
    // --station gives another.
    if (options.command == Command::station || options.command == Command::station_slot) {
        first.station = options.station_name.empty() ? first.host : options.station_name;
    }
    // Filled in only for commands that program a hub; other records keep the defaults of these
    // fields. The station command itself counts as one of the others, and only its slots write.
    if (writes) {
        first.erase = options.erase_first;
        first.diff = options.diff;
        first.keep_unwritten = options.keep_unwritten;
        first.after = after_name(options.after);
    }
    first.expected = {options.expect_whoami, options.expect_loader_version, options.expect_sha256};
    return first;
}

// Starts the record of the next unit on the same bridge. What belongs to the bridge and the image
// is copied across, while what belongs to the last hub, such as its who-am-I, loader version and
// retries, is dropped with the old record, and the start time is new. A field that should outlast
// a unit has to be added to this list.
void Run::next_unit() {
    core::UnitRecord next = first_record();
    next.index = record.index;
    next.serial = record.serial;
    next.product = record.product;
    next.bus = record.bus;
    next.clock_hz = record.clock_hz;
    next.image = record.image;
    next.sha256 = record.sha256;
    record = next;
    // The last unit's result has finished the output; it must be restarted before another can be
    // given.
    output.restart();
}

// Ends the command with a failure and returns the status to pass on. If a stop signal has arrived,
// its status replaces the one given, because the failure may only be the interruption showing,
// while the message still tells which step broke off.
Exit Run::fail(Exit exit, const std::string &message) {
    if (const int signal = platform_stop_signal(); signal != 0 && exit != Exit::ok) {
        exit = core::interrupted_by(signal);
    }
    output.error(message);
    return output.finish(exit, message, record);
}

// Unlike fail, this does not look at the stop signal: work that was completed is reported as done
// even if a signal came in meanwhile.
Exit Run::succeed(const std::string &message) {
    return output.finish(Exit::ok, message, record);
}

// Makes ready what a command needs before any bridge is touched. Returning ok with the output
// unfinished tells execute to go on. When several bridges are chosen it runs in the parent first
// and again in each worker, so an unusable image is refused once, before any worker starts.
Exit prepare(Run &run) {
    const Options &options = run.options;
    switch (options.command) {
    case Command::write:
    case Command::verify:
    case Command::station:
    case Command::station_slot: {
        // A station's worker reads the station's copy of the image; the
        // record names the image as it was given.
        const std::string &file = !run.image_file.empty()       ? run.image_file
                                  : !options.image_from.empty() ? options.image_from
                                                                : options.image;
        ImageLoad load = load_image_file(file, options.format, options.base);
        // Recorded before the load is judged, so that the record of an unreadable image still
        // names it.
        run.record.image = options.image;
        if (!load.ok) {
            return run.fail(Exit::file, load.error);
        }
        // Recorded before the two comparisons, so a refused image leaves its actual digest in the
        // record. Both comparisons are of text, so the expected digests must be written in the
        // same letter case as this one.
        run.record.sha256 = load.image.sha256;
        if (options.image_sha256 && *options.image_sha256 != load.image.sha256) {
            return run.fail(Exit::file, "the station's copy of " + options.image +
                                            " is not the image the station read (SHA-256 " +
                                            load.image.sha256 + "); nothing was sent");
        }
        // The image is checked before any bridge is opened.
        if (options.expect_sha256 && *options.expect_sha256 != load.image.sha256) {
            return run.fail(Exit::wrong_target, "wrong target or image: " + options.image +
                                                    " has the SHA-256 " + load.image.sha256 +
                                                    ", but --expect-sha256 expects " +
                                                    *options.expect_sha256 +
                                                    "; no bridge was opened, nothing was sent");
        }
        // The image is moved out of load here, so every use of load.image has to come before this
        // line.
        run.image = std::move(load.image);
        // verify changes nothing on the hub and so has no identity to plan. The other commands of
        // this case do, and prepare_identity finds run.image already in place.
        if (options.command != Command::verify) {
            if (const Exit planned = prepare_identity(run); planned != Exit::ok) {
                return planned;
            }
        }
        return options.dry_run ? dry_run(run) : Exit::ok;
    }
    // There is no image to load: the record names the file the area will go to, which in a worker
    // is the one named after its bridge.
    case Command::read:
        run.record.image = options.file;
        return Exit::ok;
    default:
        return Exit::ok;
    }
}

// Finds the row by its id, not by position, so the table need not follow the order of the
// enumerators. A Command without a row would be taken for the first one, list, so a new enumerator
// needs its row at the same time.
const CommandInfo &command_info(Command command) {
    const auto found = std::find_if(table.begin(), table.end(),
                                    [&](const CommandInfo &info) { return info.id == command; });
    return found != table.end() ? *found : table.front();
}

// The name is a string literal and stays valid until the program ends; finish_on_exit relies on
// that when it uses the name during exit.
const char *command_name(Command command) {
    return command_info(command).name;
}

// Matches the whole name exactly, with no abbreviations. Hidden commands are found too, so
// station-slot can be given on a command line although shown_commands leaves it out.
std::optional<Command> find_command(std::string_view name) {
    const auto found = std::find_if(table.begin(), table.end(),
                                    [&](const CommandInfo &info) { return name == info.name; });
    return found != table.end() ? std::optional<Command>(found->id) : std::nullopt;
}

// The arguments sit in an array of fixed size whose unused places have a null name: write counts
// 1, read 2 and list 0.
std::size_t argument_count(const CommandInfo &info) {
    return static_cast<std::size_t>(
        std::count_if(info.arguments.begin(), info.arguments.end(),
                      [](const Argument &argument) { return argument.name != nullptr; }));
}

// The pointers lead into the constexpr table, so they stay valid and nobody has to free them.
std::vector<const CommandInfo *> shown_commands() {
    std::vector<const CommandInfo *> shown;
    for (const CommandInfo &info : table) {
        if (!info.hidden) {
            shown.push_back(&info);
        }
    }
    return shown;
}

std::vector<std::string> shown_command_names() {
    const std::vector<const CommandInfo *> shown = shown_commands();
    std::vector<std::string> names(shown.size());
    std::transform(shown.begin(), shown.end(), names.begin(),
                   [](const CommandInfo *info) { return std::string(info->name); });
    return names;
}

// Unlike shown_commands this includes the hidden rows, so a caller that prints them has to test
// hidden itself.
std::span<const CommandInfo> command_rows() {
    return table;
}

// The group every goes with all commands without being set in a row; any other is tested as a bit
// of the row's set. verify, for example, has file_format but not writing.
bool takes_options(const CommandInfo &info, OptionGroup group) {
    return group == OptionGroup::every || (info.options & group_bit(group)) != 0;
}

} // namespace shfw::cli
