#include "app/cli/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <utility>

namespace shfw::cli {

namespace {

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
    "                                       into FILE (- for standard output)\n"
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
    "  --format bin|hex|srec|elf   the image's format (default: from its name and content)\n"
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
    "  5  the image, target or report file cannot be read or written, or the\n"
    "     image does not fit the application area (0x2000 to 0xFFFF)\n"
    "  6  (several bridges) at least one hub failed\n"
    "  128+N  stopped by signal N (130: Ctrl-C, 143: SIGTERM, 129: SIGHUP); the\n"
    "     blocks done are reported, and the image is then incomplete\n"
    "\n"
    "More: the manual page shfw(1), and docs/cli.md (installed in\n"
    "/usr/share/doc/shfw/docs/): every command's output, the JSON events, the\n"
    "image formats, many hubs at once, the Linux bridge.\n";

// Which commands an option belongs to.
enum Scope : unsigned {
    every = 0,           // every command
    image_commands = 1U, // write, verify
    write_only = 2U,     // write
};

bool in_scope(Scope scope, Command command) {
    switch (scope) {
    case every:
        return true;
    case image_commands:
        return command == Command::write || command == Command::verify;
    case write_only:
        return command == Command::write;
    }
    return false;
}

const char *scope_text(Scope scope) {
    return scope == image_commands ? "write and verify" : "write";
}

// One option: its names (as CLI11 takes them), whether it takes a value,
// the commands it belongs to, how its value is read into the options (an
// error message, or empty) and how the options give it back (nothing when
// it has its default).
struct OptionRow {
    const char *names;
    bool takes_value;
    Scope scope;
    std::string (*read)(Options &options, const std::string &value);
    std::vector<std::string> (*write)(const Options &options);
};

std::string clock_value(const std::string &value, const char *name, std::uint32_t &target) {
    const auto hz = parse_number(value, 0xFFFFFFFFu);
    if (!hz || *hz == 0) {
        return std::string(name) + ": '" + value + "' is not a clock in hertz";
    }
    target = static_cast<std::uint32_t>(*hz);
    return {};
}

std::vector<std::string> pair(const char *name, std::string value) {
    return {name, std::move(value)};
}

constexpr std::array<OptionRow, 15> option_rows{{
    {"-b,--bus", true, every,
     [](Options &o, const std::string &v) -> std::string {
         if (v != "i2c" && v != "spi") {
             return "--bus: '" + v + "' is neither i2c nor spi";
         }
         o.spi = v == "spi";
         return {};
     },
     [](const Options &o) { return o.spi ? pair("--bus", "spi") : std::vector<std::string>{}; }},
    {"--i2c-clock", true, every,
     [](Options &o, const std::string &v) { return clock_value(v, "--i2c-clock", o.i2c_clock_hz); },
     [](const Options &o) {
         return o.i2c_clock_hz == cfgI2cParam.clock_hz
                    ? std::vector<std::string>{}
                    : pair("--i2c-clock", std::to_string(o.i2c_clock_hz));
     }},
    {"--spi-clock", true, every,
     [](Options &o, const std::string &v) { return clock_value(v, "--spi-clock", o.spi_clock_hz); },
     [](const Options &o) {
         return o.spi_clock_hz == cfgSpiParam.speed_hz
                    ? std::vector<std::string>{}
                    : pair("--spi-clock", std::to_string(o.spi_clock_hz));
     }},
    {"-d,--device", true, every,
     [](Options &o, const std::string &v) -> std::string {
         if (v.empty()) {
             return "--device: an empty name matches no bridge";
         }
         o.device = v;
         return {};
     },
     [](const Options &o) {
         return o.device ? pair("--device", *o.device) : std::vector<std::string>{};
     }},
    {"--retries", true, every,
     [](Options &o, const std::string &v) -> std::string {
         const auto value = parse_number(v, 1000);
         if (!value) {
             return "--retries: '" + v + "' is not a number from 0 to 1000";
         }
         o.retries = static_cast<unsigned>(*value);
         return {};
     },
     [](const Options &o) {
         return o.retries == 2 ? std::vector<std::string>{}
                               : pair("--retries", std::to_string(o.retries));
     }},
    {"--json", false, every,
     [](Options &o, const std::string &) -> std::string {
         o.json = true;
         return {};
     },
     [](const Options &o) {
         return o.json ? std::vector<std::string>{"--json"} : std::vector<std::string>{};
     }},
    {"-q,--quiet", false, every,
     [](Options &o, const std::string &) -> std::string {
         o.quiet = true;
         return {};
     },
     [](const Options &o) {
         return o.quiet ? std::vector<std::string>{"--quiet"} : std::vector<std::string>{};
     }},
    {"--report", true, every,
     [](Options &o, const std::string &v) -> std::string {
         if (v.empty()) {
             return "--report: an empty file name";
         }
         o.report = v;
         return {};
     },
     [](const Options &o) {
         return o.report.empty() ? std::vector<std::string>{} : pair("--report", o.report);
     }},
    {"--worker-index", true, every,
     [](Options &o, const std::string &v) -> std::string {
         const auto value = parse_number(v, 0xFFFFFFFFu);
         if (!value) {
             return "--worker-index: '" + v + "' is not a bridge index";
         }
         o.worker = station::Pinned{static_cast<std::uint32_t>(*value), std::nullopt};
         return {};
     },
     [](const Options &o) {
         return o.worker ? pair("--worker-index", std::to_string(o.worker->index))
                         : std::vector<std::string>{};
     }},
    {"--worker-serial", true, every,
     [](Options &o, const std::string &v) -> std::string {
         if (!o.worker) {
             return "--worker-serial goes with --worker-index";
         }
         o.worker->serial = v;
         return {};
     },
     [](const Options &o) {
         return o.worker && o.worker->serial ? pair("--worker-serial", *o.worker->serial)
                                             : std::vector<std::string>{};
     }},
    {"--worker-parent", true, every,
     [](Options &o, const std::string &v) -> std::string {
         const auto value = parse_number(v, 0x7FFFFFFFFFFFFFFFu);
         if (!value) {
             return "--worker-parent: '" + v + "' is not a process id";
         }
         o.worker_parent = static_cast<std::int64_t>(*value);
         return {};
     },
     [](const Options &o) {
         return o.worker_parent ? pair("--worker-parent", std::to_string(*o.worker_parent))
                                : std::vector<std::string>{};
     }},
    {"--format", true, image_commands,
     [](Options &o, const std::string &v) -> std::string {
         o.format = parse_image_format(v);
         if (!o.format) {
             return "--format: '" + v + "' is none of bin, hex, srec, elf";
         }
         return {};
     },
     [](const Options &o) {
         return o.format ? pair("--format", image_format_name(*o.format))
                         : std::vector<std::string>{};
     }},
    {"--base", true, image_commands,
     [](Options &o, const std::string &v) -> std::string {
         const auto value = parse_number(v, 0xFFFFFFFFFFFFFFFFu);
         if (!value) {
             return "--base: '" + v + "' is not an address";
         }
         o.base = *value;
         return {};
     },
     [](const Options &o) {
         return o.base == 0 ? std::vector<std::string>{} : pair("--base", std::to_string(o.base));
     }},
    {"--no-verify", false, write_only,
     [](Options &o, const std::string &) -> std::string {
         o.no_verify = true;
         return {};
     },
     [](const Options &o) {
         return o.no_verify ? std::vector<std::string>{"--no-verify"} : std::vector<std::string>{};
     }},
    {"--dry-run", false, write_only,
     [](Options &o, const std::string &) -> std::string {
         o.dry_run = true;
         return {};
     },
     [](const Options &o) {
         return o.dry_run ? std::vector<std::string>{"--dry-run"} : std::vector<std::string>{};
     }},
}};

// The long name of an option row ("--bus").
std::string long_name(const OptionRow &row) {
    const std::string names = row.names;
    const std::size_t at = names.find("--");
    return names.substr(at);
}

// A command's own arguments as the subcommand reads them.
struct Positionals {
    std::string first;
    std::string second;
};

// Sets the options from a command's own arguments; an error or empty.
std::string read_positionals(Options &options, const Positionals &given) {
    switch (options.command) {
    case Command::write:
    case Command::verify:
        options.image = given.first;
        return {};
    case Command::read:
        if (given.first != "app1" && given.first != "app2") {
            return "read: the area is app1 or app2, not '" + given.first + "'";
        }
        options.app = given.first == "app2" ? 2 : 1;
        options.file = given.second;
        return {};
    case Command::erase:
    case Command::dump: {
        const bool erase = options.command == Command::erase;
        const char *units = erase ? "page or sector" : "page or block";
        if (given.first != "page" && given.first != (erase ? "sector" : "block")) {
            return std::string(command_name(options.command)) + ": the unit is " + units +
                   ", not '" + given.first + "'";
        }
        options.what = given.first;
        // The flash holds 1024 pages, 16 sectors and 128 blocks.
        const std::uint64_t unit = options.what == "page"     ? page_size
                                   : options.what == "sector" ? sector_size
                                                              : block_size;
        const std::uint64_t last = FLASH_LIMIT / unit - 1;
        const auto value = parse_number(given.second, last);
        if (!value) {
            return options.what + " number '" + given.second + "' is not one of 0 to " +
                   std::to_string(last);
        }
        options.number = static_cast<std::uint32_t>(*value);
        return {};
    }
    case Command::irq:
        if (given.first != "low" && given.first != "release" && given.first != "sample") {
            return "irq: the action is low, release or sample, not '" + given.first + "'";
        }
        options.what = given.first;
        return {};
    default:
        return {};
    }
}

std::vector<std::string> write_positionals(const Options &options) {
    switch (options.command) {
    case Command::write:
    case Command::verify:
        return {options.image};
    case Command::read:
        return {options.app == 2 ? "app2" : "app1", options.file};
    case Command::erase:
    case Command::dump:
        return {options.what, std::to_string(options.number)};
    case Command::irq:
        return {options.what};
    default:
        return {};
    }
}

// The names of a command's own arguments, for CLI11 and its messages.
std::vector<const char *> positional_names(Command command) {
    switch (command) {
    case Command::write:
    case Command::verify:
        return {"IMAGE"};
    case Command::read:
        return {"AREA", "FILE"};
    case Command::erase:
    case Command::dump:
        return {"UNIT", "N"};
    case Command::irq:
        return {"ACTION"};
    default:
        return {};
    }
}

bool mentions_json(const std::vector<std::string> &args) {
    for (const std::string &arg : args) {
        if (arg == "--") {
            return false;
        }
        if (arg == "--json") {
            return true;
        }
    }
    return false;
}

Parsed refused(Parsed parsed, const std::string &message) {
    parsed.exit_code = station::code(station::Exit::usage);
    parsed.error = "shfw: " + message + "\n" + usage_line;
    parsed.options.reset();
    return parsed;
}

} // namespace

std::string help_text() {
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

Parsed parse_arguments(int argc, const char *const *argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return parse_arguments(args);
}

Parsed parse_arguments(const std::vector<std::string> &args) {
    Parsed parsed;
    parsed.json = mentions_json(args);

    CLI::App app{"shfw", "shfw"};
    app.set_help_flag("-h,--help");
    app.set_version_flag("-V,--version", std::string("shfw ") + SHFW_VERSION);
    // Options of the program stand before or after the command.
    app.fallthrough();
    app.require_subcommand(0, 1);

    std::array<std::string, option_rows.size()> values;
    std::array<bool, option_rows.size()> flags{};
    std::array<CLI::Option *, option_rows.size()> registered{};
    for (std::size_t i = 0; i < option_rows.size(); ++i) {
        registered[i] = option_rows[i].takes_value ? app.add_option(option_rows[i].names, values[i])
                                                   : app.add_flag(option_rows[i].names, flags[i]);
    }
    std::map<Command, CLI::App *> subcommands;
    Positionals given;
    for (const CommandInfo *info = commands_begin(); info != commands_end(); ++info) {
        CLI::App *sub = app.add_subcommand(info->name);
        const std::vector<const char *> names = positional_names(info->id);
        for (std::size_t k = 0; k < names.size(); ++k) {
            sub->add_option(names[k], k == 0 ? given.first : given.second)->required();
        }
        subcommands[info->id] = sub;
    }

    // CLI11 wants the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp &) {
        parsed.out = help;
        return parsed;
    } catch (const CLI::CallForVersion &version) {
        parsed.out = std::string(version.what()) + "\n";
        return parsed;
    } catch (const CLI::ParseError &error) {
        for (const auto &[command, sub] : subcommands) {
            if (sub->parsed()) {
                parsed.command = command;
            }
        }
        return refused(parsed, error.what());
    }

    Options options;
    for (const auto &[command, sub] : subcommands) {
        if (sub->parsed()) {
            options.command = command;
            parsed.command = command;
        }
    }
    if (!parsed.command) {
        return refused(parsed, "no command given");
    }
    for (std::size_t i = 0; i < option_rows.size(); ++i) {
        const OptionRow &row = option_rows[i];
        if (registered[i]->count() == 0) {
            continue;
        }
        if (!in_scope(row.scope, options.command)) {
            return refused(parsed, long_name(row) + " belongs to " + scope_text(row.scope) +
                                       ", not " + command_name(options.command));
        }
        if (const std::string error = row.read(options, values[i]); !error.empty()) {
            return refused(parsed, error);
        }
    }
    if (const std::string error = read_positionals(options, given); !error.empty()) {
        return refused(parsed, error);
    }
    if (options.dry_run && options.no_verify) {
        return refused(parsed, "--dry-run writes nothing: --no-verify has no meaning with it");
    }
    if (options.device && options.worker) {
        return refused(parsed, "--device and --worker-index do not go together");
    }
    parsed.options = std::move(options);
    return parsed;
}

std::vector<std::string> option_names() {
    std::vector<std::string> names(option_rows.size());
    std::transform(option_rows.begin(), option_rows.end(), names.begin(), long_name);
    return names;
}

std::vector<std::string> to_arguments(const Options &options) {
    std::vector<std::string> args;
    for (const OptionRow &row : option_rows) {
        const std::vector<std::string> given = row.write(options);
        args.insert(args.end(), given.begin(), given.end());
    }
    args.emplace_back(command_name(options.command));
    const std::vector<std::string> own = write_positionals(options);
    if (!own.empty()) {
        args.emplace_back("--");
        args.insert(args.end(), own.begin(), own.end());
    }
    return args;
}

} // namespace shfw::cli
