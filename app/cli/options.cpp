#include "app/cli/options.h"

#include "app/cli/text.h"
#include "bridge/settings.h"

#include <CLI/CLI.hpp>

#include <array>
#include <charconv>
#include <cstdio>
#include <tuple>
#include <utility>

namespace shfw::cli {

namespace {

constexpr std::array<std::pair<Command, const char *>, 10> command_names{{
    {Command::list, "list"},
    {Command::info, "info"},
    {Command::write, "write"},
    {Command::verify, "verify"},
    {Command::read, "read"},
    {Command::erase, "erase"},
    {Command::dump, "dump"},
    {Command::reset, "reset"},
    {Command::boot, "boot"},
    {Command::irq, "irq"},
}};

constexpr const char *usage_line =
    "usage: shfw [OPTIONS] COMMAND [ARGS]   (shfw --help lists them)\n";

constexpr const char *help =
    "shfw: writes, verifies and reads the firmware of a sensor hub through its\n"
    "secondary loader, over I2C or SPI, via a VORTAN USB bridge.\n"
    "\n"
    "usage:\n"
    "  shfw                                 the interactive menu\n"
    "  shfw [OPTIONS] COMMAND [ARGS]        one command, for scripts\n"
    "\n"
    "commands:\n"
    "  list                                 attached bridges: index, model, serial,\n"
    "                                       manufacturer, product\n"
    "  info                                 the bridge, its version, the loader's\n"
    "                                       who-am-I and version\n"
    "  write IMAGE [--no-verify]            update the application from block 16,\n"
    "              [--dry-run]              then verify it; --dry-run shows the plan\n"
    "                                       and opens no bridge\n"
    "  verify IMAGE                         compare the hub's flash with IMAGE,\n"
    "                                       changing nothing\n"
    "  read app1|app2 FILE                  read an application area (56 blocks)\n"
    "                                       into FILE\n"
    "  erase page N | erase sector N        erase a 64-byte page or 4096-byte sector\n"
    "  dump page N | dump block N           print a page or block (hex, with its\n"
    "                                       address)\n"
    "  reset | boot                         reset the loader, or start the application\n"
    "  irq low | irq release | irq sample   drive the hub's IRQ line low, release it,\n"
    "                                       or read it once\n"
    "\n"
    "options (before or after the command):\n"
    "  -b, --bus i2c|spi       the bus the hub is wired to (default i2c)\n"
    "  -d, --device WHICH      a bridge index from `list`, or its serial number\n"
    "                          (default: the first); a comma-separated list of\n"
    "                          them, or all: write, verify, read and info run on\n"
    "                          every bridge at once (read's FILE gets the serial)\n"
    "  --report FILE           append a JSON line per hub to FILE when it is done\n"
    "  --retries N             retries of one frame after a transient failure: a\n"
    "                          bus error, no IRQ in time, a reply that does not\n"
    "                          check (default 2; 0 turns them off)\n"
    "  --i2c-clock HZ          I2C clock (default 100000)\n"
    "  --spi-clock HZ          SPI clock (default 1000000)\n"
    "  --json                  one JSON object per line on standard output\n"
    "  -q, --quiet             no progress line\n"
    "  -h, --help              this text\n"
    "  -V, --version           the program's version\n"
    "image options (write, verify):\n"
    "  --format bin|hex|srec|elf   the image's format (default: from its content)\n"
    "  --base ADDR             the image address of the hub's byte 0 (default 0);\n"
    "                          a raw binary always starts at block 16 (0x2000)\n"
    "\n"
    "Numbers are decimal or 0x hexadecimal.\n"
    "\n"
    "exit status:\n"
    "  0  success\n"
    "  1  the operation failed on the bus, or the loader refused it\n"
    "  2  bad arguments\n"
    "  3  no bridge found, it cannot be opened, or another shfw holds it\n"
    "  4  verify found the flash different from the image\n"
    "  5  the image or target file cannot be read or written, or the image does\n"
    "     not fit the application area (0x2000 to 0xFFFF)\n"
    "  6  (several bridges) at least one hub failed\n"
    "\n"
    "More: the manual page shfw(1), and docs/cli.md (installed in\n"
    "/usr/share/doc/shfw/docs/): every command's output, the JSON events, the\n"
    "image formats, many hubs at once, the Linux bridge.\n";

// Prints a bad argument's message and the usage on standard error.
int bad_argument(const std::string &message) {
    put(stderr, "shfw: " + message + "\n" + usage_line);
    return 2;
}

} // namespace

const char *command_name(Command command) {
    for (const auto &[known, name] : command_names) {
        if (known == command) {
            return name;
        }
    }
    return "?";
}

const char *help_text() {
    return help;
}

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
    int radix = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    }
    std::uint64_t value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, radix);
    if (text.empty() || error != std::errc() || stop != end || value > max) {
        return std::nullopt;
    }
    return value;
}

DeviceChoice parse_device(std::string_view text) {
    DeviceChoice choice;
    choice.given = true;
    choice.text = std::string(text);
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
        if (const auto value = parse_number(text, 0xFFFFFFFFu)) {
            choice.is_number = true;
            choice.index = static_cast<std::uint32_t>(*value);
        }
    }
    return choice;
}

Parsed parse_arguments(int argc, const char *const *argv) {
    CLI::App app{"shfw", "shfw"};
    app.set_help_flag("-h,--help");
    app.set_version_flag("-V,--version", std::string("shfw ") + SHFW_VERSION);
    // Options of the program stand before or after the command.
    app.fallthrough();
    app.require_subcommand(0, 1);

    Options options;
    std::string bus = "i2c";
    std::string device;
    std::string retries;
    std::string i2c_clock;
    std::string spi_clock;
    std::string format_name;
    std::string base;
    std::string number;
    std::string app_name;

    app.add_option("-b,--bus", bus)->check(CLI::IsMember({"i2c", "spi"}));
    app.add_option("-d,--device", device);
    app.add_option("--retries", retries);
    app.add_option("--i2c-clock", i2c_clock);
    app.add_option("--spi-clock", spi_clock);
    app.add_flag("--json", options.json);
    app.add_flag("-q,--quiet", options.quiet);
    app.add_option("--report", options.report);

    auto *list = app.add_subcommand("list");
    auto *info = app.add_subcommand("info");
    auto *write = app.add_subcommand("write");
    auto *verify = app.add_subcommand("verify");
    for (auto *image_command : {write, verify}) {
        image_command->add_option("IMAGE", options.image)->required();
        image_command->add_option("--format", format_name)
            ->check(CLI::IsMember({"bin", "hex", "srec", "elf"}));
        image_command->add_option("--base", base);
    }
    write->add_flag("--no-verify", options.no_verify);
    write->add_flag("--dry-run", options.dry_run);
    auto *read = app.add_subcommand("read");
    read->add_option("AREA", app_name)->required()->check(CLI::IsMember({"app1", "app2"}));
    read->add_option("FILE", options.file)->required();
    auto *erase = app.add_subcommand("erase");
    erase->add_option("UNIT", options.what)->required()->check(CLI::IsMember({"page", "sector"}));
    erase->add_option("N", number)->required();
    auto *dump = app.add_subcommand("dump");
    dump->add_option("UNIT", options.what)->required()->check(CLI::IsMember({"page", "block"}));
    dump->add_option("N", number)->required();
    auto *reset = app.add_subcommand("reset");
    auto *boot = app.add_subcommand("boot");
    auto *irq = app.add_subcommand("irq");
    irq->add_option("ACTION", options.what)
        ->required()
        ->check(CLI::IsMember({"low", "release", "sample"}));

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        put(stdout, help);
        return {std::nullopt, 0};
    } catch (const CLI::CallForVersion &version) {
        put(stdout, std::string(version.what()) + "\n");
        return {std::nullopt, 0};
    } catch (const CLI::ParseError &error) {
        return {std::nullopt, bad_argument(error.what())};
    }

    const std::array<std::pair<CLI::App *, Command>, 10> subcommands{{
        {list, Command::list},
        {info, Command::info},
        {write, Command::write},
        {verify, Command::verify},
        {read, Command::read},
        {erase, Command::erase},
        {dump, Command::dump},
        {reset, Command::reset},
        {boot, Command::boot},
        {irq, Command::irq},
    }};
    bool found = false;
    for (const auto &[subcommand, command] : subcommands) {
        if (subcommand->parsed()) {
            options.command = command;
            found = true;
        }
    }
    if (!found) {
        return {std::nullopt, bad_argument("no command given")};
    }

    options.spi = bus == "spi";
    if (options.report.empty() && app.count("--report") > 0) {
        return {std::nullopt, bad_argument("--report: an empty file name")};
    }
    if (!device.empty()) {
        options.device = parse_device(device);
    } else if (app.count("--device") > 0) {
        return {std::nullopt, bad_argument("--device: an empty name matches no bridge")};
    }
    if (!retries.empty()) {
        const auto value = parse_number(retries, 1000);
        if (!value) {
            return {std::nullopt,
                    bad_argument("--retries: '" + retries + "' is not a number from 0 to 1000")};
        }
        options.retries = static_cast<unsigned>(*value);
    }
    options.i2c_clock_hz = cfgI2cParam.clock_hz;
    options.spi_clock_hz = cfgSpiParam.speed_hz;
    for (const auto &[text, target, name] :
         {std::tuple{&i2c_clock, &options.i2c_clock_hz, "--i2c-clock"},
          std::tuple{&spi_clock, &options.spi_clock_hz, "--spi-clock"}}) {
        if (!text->empty()) {
            const auto value = parse_number(*text, 0xFFFFFFFFu);
            if (!value || *value == 0) {
                return {std::nullopt, bad_argument(std::string(name) + ": '" + *text +
                                                   "' is not a clock in hertz")};
            }
            *target = static_cast<std::uint32_t>(*value);
        }
    }
    if (!format_name.empty()) {
        options.format = parse_image_format(format_name);
    }
    if (!base.empty()) {
        const auto value = parse_number(base, 0xFFFFFFFFFFFFFFFFu);
        if (!value) {
            return {std::nullopt, bad_argument("--base: '" + base + "' is not an address")};
        }
        options.base = *value;
    }
    if (options.dry_run && options.no_verify) {
        return {std::nullopt,
                bad_argument("--dry-run writes nothing: --no-verify has no meaning with it")};
    }
    if (options.command == Command::read) {
        options.app = app_name == "app2" ? 2 : 1;
    }
    if (options.command == Command::erase || options.command == Command::dump) {
        // The flash holds 1024 pages, 16 sectors and 128 blocks.
        const std::uint64_t unit = options.what == "page"     ? page_size
                                   : options.what == "sector" ? sector_size
                                                              : block_size;
        const std::uint64_t last = FLASH_LIMIT / unit - 1;
        const auto value = parse_number(number, last);
        if (!value) {
            return {std::nullopt, bad_argument(options.what + " number '" + number +
                                               "' is not one of 0 to " + std::to_string(last))};
        }
        options.number = static_cast<std::uint32_t>(*value);
    }
    return {std::move(options), 0};
}

} // namespace shfw::cli
