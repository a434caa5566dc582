/*
 * Turns the words of a command line into an Options value, and an Options value back into words. A
 * table of rows gives each option its names, help, kind, sources and scope, with one function that
 * reads a value into Options and one that writes it out again; parsing, the help and the list of
 * settings in force work from these rows. parse_arguments has CommandLineReader sort the words,
 * then lays the settings file, the environment and the command line over the defaults in that
 * order, so the later source wins unless the file is locked. Where each setting came from is noted
 * on the way. A fault ends in refused, which gives a message and an exit code and drops the
 * options.
 */
#include "app/cli/options.h"

#include "app/cli/completion.h"
#include "app/cli/help.h"
#include "app/cli/settings_file.h"
#include "app/cli/web.h"
#include "app/core/areas.h"
#include "app/core/text.h"
#include "app/identity/format.h"
#include "app/identity/plan.h"
#include "app/records/filter.h"
#include "app/records/url.h"
#include "platform/environment.h"
#include "platform/files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <utility>

namespace shfw::cli {

using core::parse_number;

namespace {

constexpr const char *usage_line =
    "usage: shfw [OPTIONS] COMMAND [ARGS]   (shfw --help lists them)\n";

// Like the other readers here, returns what is wrong or an empty string, and writes the target
// only when the value is good. The cast loses nothing, as parse_number was given the 32-bit limit.
std::string clock_value(const std::string &value, std::uint32_t &target) {
    const auto hz = parse_number(value, 0xFFFFFFFFu);
    if (!hz || *hz == 0) {
        return "'" + value + "' is not a clock in hertz";
    }
    target = static_cast<std::uint32_t>(*hz);
    return {};
}

// What a row's write function gives for a value that differs from the default: name and value as
// two words. to_arguments joins them, and shown_value knows a set value by the size of 2.
std::vector<std::string> pair(const char *name, std::string value) {
    return {name, std::move(value)};
}

// Stands for a setting at its default: to_arguments then writes nothing, and shown_value falls
// back on the row's default text.
std::vector<std::string> none() {
    return {};
}

// A label's key: letters, digits, '_', '-' and '.', as a settings file's
// table and a JSON object take it without quoting surprises.
bool label_key(std::string_view key) {
    // The ranges are compared by hand, so the locale has no say in what a letter is. The names of
    // unit fields are held to the same rule.
    return !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    });
}

std::string read_label(Options &o, const std::string &v) {
    // The first '=' parts key and value, so "order=a=b" has the key order and the value "a=b". An
    // empty value is accepted, an empty key is not.
    const std::size_t equals = v.find('=');
    if (equals == std::string::npos || !label_key(std::string_view(v).substr(0, equals))) {
        return "'" + v +
               "' is not KEY=VALUE with a KEY of letters, digits, '_', '-' and '.' (at most 64)";
    }
    const std::string key = v.substr(0, equals);
    const std::string value = v.substr(equals + 1);
    // The cast to unsigned char is needed where char is signed: the bytes of a UTF-8 letter, 0x80
    // and up, would be negative there and pass for control characters.
    if (value.size() > 256 || std::any_of(value.begin(), value.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        })) {
        return "the value of " + key + " is longer than 256 bytes or holds a control character";
    }
    // A key given again replaces the value in its old place instead of adding a second pair. This
    // is how a label on the command line overrides the same label of the settings file.
    const auto same = std::find_if(o.labels.begin(), o.labels.end(),
                                   [&](const auto &label) { return label.first == key; });
    if (same != o.labels.end()) {
        same->second = value;
    } else {
        o.labels.emplace_back(key, value);
    }
    return {};
}

// "--label a=1 --label b=2": an option of pairs as the command line gives it.
std::vector<std::string>
pair_arguments(const char *name, const std::vector<std::pair<std::string, std::string>> &pairs) {
    // The name is repeated before each pair, and settings_in_force counts on that when it takes
    // every second word as a pair.
    std::vector<std::string> args;
    for (const auto &[key, value] : pairs) {
        args.emplace_back(name);
        args.push_back(key);
        args.back().append("=").append(value);
    }
    return args;
}

// A name of 1 to 64 bytes without control characters (an operator's, a
// station's).
std::string read_name(const std::string &v, std::string &into) {
    // The name is stored only after the check, so a refused one leaves the earlier value standing.
    // The cast lets UTF-8 bytes through, as in read_label.
    if (v.empty() || v.size() > 64 || std::any_of(v.begin(), v.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        })) {
        return "'" + v + "' is not a name of 1 to 64 bytes without control characters";
    }
    into = v;
    return {};
}

// A value to look records up by: 1 to 256 bytes.
std::string read_text(const std::string &v, std::optional<std::string> &into) {
    if (v.empty() || v.size() > 256) {
        // The message does not repeat the value; assign puts the option's name before it.
        return "an empty value, or one longer than 256 bytes";
    }
    into = v;
    return {};
}

// A record store's URL, checked as it is read; a URI's password is never
// repeated (the caller names the option, not the value).
std::string read_records_url(Options &o, const std::string &v) {
    // The parse serves as a check only. The URL is kept as text, so to_arguments hands on the same
    // words that were given.
    std::string error;
    if (!records::parse_store_url(v, error)) {
        return error;
    }
    o.records = v;
    return {};
}

// A time of --since or --until, kept as given (a relative one counts back
// from when records runs).
std::string read_time(const std::string &v, std::optional<std::string> &into) {
    // Only the form of the time is judged here, and the parsed result is dropped.
    std::string error;
    if (!records::parse_time(v, 0, error)) {
        return error;
    }
    into = v;
    return {};
}

using enum OptionKind;
using enum OptionGroup;
// The sources are bits: settings_in_force lists a row by the settings_file bit, and
// environment_name gives it a variable by the environment bit.
constexpr unsigned file_and_environment = settings_file | environment;

// An expected value given as `digits` hex digits (either case, 0x allowed),
// kept in lower case; what is wrong with it, or empty.
std::string expected_hex(const std::string &value, std::size_t digits,
                         std::optional<std::string> &target) {
    // The 0x is cut off before the digits are counted: for 8 digits, "0x1A2B3C4D" has ten
    // characters, loses two and is kept as "1a2b3c4d". A bare "0x" is not cut, and fails the test
    // for its length or its letter x.
    std::string text = value;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.erase(0, 2);
    }
    const bool hex = text.size() == digits &&
                     text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!hex) {
        return "'" + value + "' is not " + std::to_string(digits) + " hex digits";
    }
    // Only A to F are changed, by the ASCII distance of 32 to the small letter; after the check
    // above the rest are digits or small letters already.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c); });
    target = text;
    return {};
}

// The writing side of a flag: shown_value reads the empty list as false and a list with the name
// as true.
std::vector<std::string> flag_if(bool set, const char *name) {
    return set ? std::vector<std::string>{name} : std::vector<std::string>{};
}

// The largest --base: the hub's flash (0 to 0xFFFF) moved by it ends at
// the last 32-bit address.
constexpr std::uint64_t max_base = 0x100000000u - FLASH_LIMIT;

// The address of a unit's own value: a byte of the application area.
std::string field_address(const std::string &value, std::uint32_t &into) {
    // The range is half open, so area_end itself is refused. Only the place of the first byte is
    // judged here, since the length of the value depends on its format.
    const auto address = parse_number(value, 0xFFFFFFFFu);
    if (!address || *address < identity::area_begin || *address >= identity::area_end) {
        return "'" + value + "' is not an address of the hub's application area (0x2000 to 0xffff)";
    }
    into = static_cast<std::uint32_t>(*address);
    return {};
}

// Turns the outcome of parse_format into the convention of the readers, where an empty string
// means that nothing is wrong.
std::string format_fault(const std::string &value) {
    std::string error;
    return identity::parse_format(value, error) ? std::string() : error;
}

// Serves both --serial-start and --serial-step. `step` is true for the second, where 0 is refused;
// a start of 0 is accepted.
std::string read_serial_number(const std::string &value, std::uint64_t &into, bool step) {
    const auto n = parse_number(value, std::numeric_limits<std::uint64_t>::max());
    if (!n || (step && *n == 0)) {
        return step ? "'" + value +
                          "' is not a step from 1 to 18446744073709551615 (a step of 0 "
                          "would give every unit the same serial)"
                    : "'" + value + "' is not a number from 0 to 18446744073709551615";
    }
    into = *n;
    return {};
}

std::string read_pool(Options &o, const std::string &v) {
    // An empty name has to be refused: the row's write function takes an empty serial_pool to mean
    // that none was given.
    if (v.empty() || v.size() > 64 || std::any_of(v.begin(), v.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        })) {
        return "'" + v + "' is not a name of 1 to 64 bytes without control characters";
    }
    o.serial_pool = v;
    return {};
}

// --unit-field NAME=ADDRESS,FORMAT: where the list's field NAME goes.
std::string read_unit_field(Options &o, const std::string &v) {
    const std::size_t equals = v.find('=');
    // The comma is looked for only after the '='. In "mac=0x3000,hex:6" the '=' is at 3 and the
    // comma at 10, so the name is "mac", the address the 10 - 3 - 1 = 6 characters "0x3000", and
    // the format what follows the comma.
    const std::size_t comma = v.find(',', equals == std::string::npos ? 0 : equals);
    if (equals == std::string::npos || comma == std::string::npos ||
        !label_key(std::string_view(v).substr(0, equals))) {
        return "'" + v +
               "' is not NAME=ADDRESS,FORMAT with a NAME of letters, digits, '_', '-' and '.' (at "
               "most 64)";
    }
    const std::string name = v.substr(0, equals);
    std::uint32_t address = 0;
    // Address and format are both checked before anything is stored, and their messages begin with
    // the field's name, because several fields can be given in one run.
    if (std::string error = field_address(v.substr(equals + 1, comma - equals - 1), address);
        !error.empty()) {
        return name + ": " + error;
    }
    if (std::string error = format_fault(v.substr(comma + 1)); !error.empty()) {
        return name + ": " + error;
    }
    // The address is written anew from its number, so a decimal and a hexadecimal spelling of one
    // place are kept alike. v.substr(comma) still begins with the comma, which joins the two
    // parts.
    const std::string where = core::hex_address(address) + v.substr(comma);
    const auto same = std::find_if(o.unit_fields.begin(), o.unit_fields.end(),
                                   [&](const auto &field) { return field.first == name; });
    // As with labels, a field named again takes the new place and format and keeps its position in
    // the list.
    if (same != o.unit_fields.end()) {
        same->second = where;
    } else {
        o.unit_fields.emplace_back(name, where);
    }
    return {};
}

// The order of the rows matters. The reader hands over the options in this order, not as typed, so
// a row whose read function needs another's result must stand below it, as --worker-serial does. A
// read function returns an error or an empty string. A write function returns the words that would
// set the same value again, and none at the default. The unqualified words value, flag, count,
// pairs and every come from the `using enum` lines above.
constexpr auto rows = std::to_array<OptionRow>({
    {"-b,--bus", "i2c|spi", "the bus the hub is wired to", "i2c", value, false,
     file_and_environment, every,
     [](Options &o, const std::string &v) -> std::string {
         if (v != "i2c" && v != "spi") {
             return "'" + v + "' is neither i2c nor spi";
         }
         // Only spi is ever written out again: i2c is the default, which is left unsaid.
         o.spi = v == "spi";
         return {};
     },
     [](const Options &o) { return o.spi ? pair("--bus", "spi") : none(); }},
    {"-d,--device", "WHICH",
     "a bridge index from `list` or its serial; a comma-separated list of them, or all: "
     "a command that opens a bridge runs on every one at once",
     "the first", value, false, file_and_environment, every,
     [](Options &o, const std::string &v) -> std::string {
         if (v.empty()) {
             return "an empty name matches no bridge";
         }
         // Kept as one text: neither the commas nor the word all are taken apart here.
         o.device = v;
         return {};
     },
     [](const Options &o) { return o.device ? pair("--device", *o.device) : none(); }},
    {"--report", "FILE", "append a JSON line per hub to FILE when it is done", "", value, false,
     file_and_environment, every,
     [](Options &o, const std::string &v) -> std::string {
         // The write function below takes an empty name as "no report", so an empty value must not
         // get in.
         if (v.empty()) {
             return "an empty file name";
         }
         o.report = v;
         return {};
     },
     [](const Options &o) { return o.report.empty() ? none() : pair("--report", o.report); }},
    {"--records", "URL",
     "keep every hub's record also in a record store: sqlite:FILE (or FILE.db) on this machine, "
     "or a postgresql:// URI for a line of stations (docs/records.md)",
     "", value, false, file_and_environment, every, read_records_url,
     [](const Options &o) { return o.records.empty() ? none() : pair("--records", o.records); }},
    {"--retries", "N",
     "retries of one frame after a transient failure: a bus error, no IRQ in time, a reply "
     "that does not check (0 turns them off)",
     "2", value, false, file_and_environment, every,
     [](Options &o, const std::string &v) -> std::string {
         // Inside the lambda this local hides the OptionKind of the same name; in the row's own
         // fields the word still means the kind.
         const auto value = parse_number(v, 1000);
         if (!value) {
             return "'" + v + "' is not a number from 0 to 1000";
         }
         o.retries = static_cast<unsigned>(*value);
         return {};
     },
     [](const Options &o) {
         // The 2 here, the row's default text and the initial value of the field must agree. If
         // one of them changes alone, to_arguments leaves out a value that the reader of its words
         // does not have by default.
         return o.retries == 2 ? none() : pair("--retries", std::to_string(o.retries));
     }},
    {"--i2c-clock", "HZ", "the I2C clock", "100000", value, false, file_and_environment, every,
     [](Options &o, const std::string &v) { return clock_value(v, o.i2c_clock_hz); },
     [](const Options &o) {
         // The clock is compared with cfgI2cParam, not with the text in the row, which is there
         // for the help and `shfw config`. A change of the default needs both, and the SPI row
         // works the same way with cfgSpiParam.
         return o.i2c_clock_hz == cfgI2cParam.clock_hz
                    ? none()
                    : pair("--i2c-clock", std::to_string(o.i2c_clock_hz));
     }},
    {"--spi-clock", "HZ", "the SPI clock", "1000000", value, false, file_and_environment, every,
     [](Options &o, const std::string &v) { return clock_value(v, o.spi_clock_hz); },
     [](const Options &o) {
         return o.spi_clock_hz == cfgSpiParam.speed_hz
                    ? none()
                    : pair("--spi-clock", std::to_string(o.spi_clock_hz));
     }},
    {"--json", "", "one JSON object per line on standard output", "", flag, false, settings_file,
     every,
     [](Options &o, const std::string &) -> std::string {
         // A flag's read function does not look at the text it gets and can only switch the
         // setting on. There is no option that switches it off again, so the command line cannot
         // undo what a settings file has switched on.
         o.json = true;
         return {};
     },
     [](const Options &o) { return o.json ? std::vector<std::string>{"--json"} : none(); }},
    {"-q,--quiet", "", "no progress line", "", flag, false, settings_file, every,
     [](Options &o, const std::string &) -> std::string {
         o.quiet = true;
         return {};
     },
     [](const Options &o) { return o.quiet ? std::vector<std::string>{"--quiet"} : none(); }},
    {"-v,--verbose", "",
     "each frame sent and each reply on standard error; -vv also every bridge call", "", count,
     false, settings_file, every,
     [](Options &o, const std::string &v) -> std::string {
         // The value is the number of repetitions as text: -vv arrives as "2", and more than nine
         // are refused. The level replaces one set beneath the command line and is not added to
         // it.
         const auto value = parse_number(v, 9);
         if (!value) {
             return "'" + v + "' is not a level from 0 to 9";
         }
         o.verbose = static_cast<unsigned>(*value);
         return {};
     },
     [](const Options &o) { return std::vector<std::string>(o.verbose, "--verbose"); }},
    {"--trace", "FILE",
     "write every bridge call, its arguments, result and time in microseconds to FILE", "", value,
     false, settings_file, every,
     [](Options &o, const std::string &v) -> std::string {
         if (v.empty()) {
             return "an empty file name";
         }
         o.trace = v;
         return {};
     },
     [](const Options &o) { return o.trace.empty() ? none() : pair("--trace", o.trace); }},
    {"--label", "KEY=VALUE",
     "a label of the run, given as often as needed (a unit's barcode, an order, the station)", "",
     pairs, false, settings_file, every, read_label,
     [](const Options &o) { return pair_arguments("--label", o.labels); }},
    {"--operator", "NAME", "who runs it, in every record (an operator's name or badge)", "", value,
     false, file_and_environment, every,
     [](Options &o, const std::string &v) -> std::string {
         if (v.empty() || v.size() > 64 || std::any_of(v.begin(), v.end(), [](char c) {
                 return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
             })) {
             return "'" + v + "' is not a name of 1 to 64 bytes without control characters";
         }
         o.operator_name = v;
         return {};
     },
     [](const Options &o) {
         return o.operator_name.empty() ? none() : pair("--operator", o.operator_name);
     }},
    {"--run-id", "ID", "", "", value, true, command_line_only, every,
     [](Options &o, const std::string &v) -> std::string {
         if (v.empty() || v.size() > 64) {
             return "'" + v + "' is not a run identifier";
         }
         o.run_id = v;
         return {};
     },
     [](const Options &o) { return o.run_id.empty() ? none() : pair("--run-id", o.run_id); }},
    {"--settings-used", "FILE", "", "", value, true, command_line_only, every,
     [](Options &o, const std::string &v) -> std::string {
         o.settings_used = v;
         return {};
     },
     [](const Options &o) {
         return o.settings_used.empty() ? none() : pair("--settings-used", o.settings_used);
     }},
    {"--settings-used-sha256", "DIGEST", "", "", value, true, command_line_only, every,
     [](Options &o, const std::string &v) -> std::string {
         // expected_hex writes to an optional, while the field is a plain string in which empty
         // means not given; the local carries the digest from one to the other.
         std::optional<std::string> digest;
         std::string error = expected_hex(v, 64, digest);
         o.settings_used_sha256 = digest.value_or("");
         return error;
     },
     [](const Options &o) {
         return o.settings_used_sha256.empty()
                    ? none()
                    : pair("--settings-used-sha256", o.settings_used_sha256);
     }},
    {"--config", "FILE",
     "the settings file to read (default: shfw/config.toml in the user's configuration "
     "folder, if there is one; a shfw.toml here is read only when named)",
     "", value, false, command_line_only, every,
     [](Options &o, const std::string &v) -> std::string {
         if (v.empty()) {
             return "an empty file name";
         }
         // By the time this runs the file has already been read: settings_file_name takes the name
         // straight from the command line's assignments. Storing it here lets to_arguments write
         // it out again.
         o.config = v;
         return {};
     },
     [](const Options &o) { return o.config.empty() ? none() : pair("--config", o.config); }},
    {"--worker-index", "N", "", "", value, true, command_line_only, every,
     [](Options &o, const std::string &v) -> std::string {
         const auto value = parse_number(v, 0xFFFFFFFFu);
         if (!value) {
             return "'" + v + "' is not a bridge index";
         }
         // Makes a new Pinned without a serial, so a serial that was read earlier would be lost;
         // the row of --worker-serial has to stay below this one.
         o.worker = core::Pinned{static_cast<std::uint32_t>(*value), std::nullopt};
         return {};
     },
     [](const Options &o) {
         return o.worker ? pair("--worker-index", std::to_string(o.worker->index)) : none();
     }},
    {"--worker-serial", "SERIAL", "", "", value, true, command_line_only, every,
     [](Options &o, const std::string &v) -> std::string {
         // The index must be there first, since the serial is stored beside it. The reader applies
         // the options in the table's order, so the order in which the two were typed does not
         // matter.
         if (!o.worker) {
             return "goes with --worker-index";
         }
         o.worker->serial = v;
         return {};
     },
     [](const Options &o) {
         return o.worker && o.worker->serial ? pair("--worker-serial", *o.worker->serial) : none();
     }},
    {"--worker-parent", "PID", "", "", value, true, command_line_only, every,
     [](Options &o, const std::string &v) -> std::string {
         // The limit is the largest std::int64_t, so the cast below cannot turn a process id
         // negative.
         const auto value = parse_number(v, 0x7FFFFFFFFFFFFFFFu);
         if (!value) {
             return "'" + v + "' is not a process id";
         }
         o.worker_parent = static_cast<std::int64_t>(*value);
         return {};
     },
     [](const Options &o) {
         return o.worker_parent ? pair("--worker-parent", std::to_string(*o.worker_parent))
                                : none();
     }},
    {"--format", "bin|hex|srec|elf", "the image's format; for read, the file's (bin, hex or srec)",
     "from its name and content", value, false, settings_file, file_format,
     [](Options &o, const std::string &v) -> std::string {
         // The field is assigned before the check, so an unknown word empties it. That has no
         // effect, as the error ends the parse and refused drops the options.
         o.format = parse_image_format(v);
         if (!o.format) {
             return "'" + v + "' is none of bin, hex, srec, elf";
         }
         return {};
     },
     [](const Options &o) {
         return o.format ? pair("--format", image_format_name(*o.format)) : none();
     }},
    {"--base", "ADDR",
     "the image address of the hub's byte 0; a raw binary always starts at block 16 (0x2000)", "0",
     value, false, settings_file, file_format,
     [](Options &o, const std::string &v) -> std::string {
         // The application area moved by the base must stay inside the
         // 32-bit addresses of HEX and S-record files.
         const auto value = parse_number(v, max_base);
         // max_base comes to 0x100000000 - 0x10000 = 0xFFFF0000: with it, the hub's last byte
         // 0xFFFF lies at 0xFFFFFFFF, the last address of 32 bits.
         if (!value) {
             return "'" + v +
                    "' is not an address from 0 to 0xffff0000 (the hub's flash, up to 0xffff, "
                    "moved by it must lie below 4 GiB)";
         }
         o.base = *value;
         return {};
     },
     [](const Options &o) {
         return o.base == 0 ? none() : pair("--base", std::to_string(o.base));
     }},
    {"--no-verify", "", "no read-back after the write", "", flag, false, settings_file, write_only,
     [](Options &o, const std::string &) -> std::string {
         o.no_verify = true;
         return {};
     },
     [](const Options &o) {
         return o.no_verify ? std::vector<std::string>{"--no-verify"} : none();
     }},
    {"--dry-run", "", "read and check the image, show the plan; open no bridge, send nothing", "",
     flag, false, settings_file, write_only,
     [](Options &o, const std::string &) -> std::string {
         o.dry_run = true;
         return {};
     },
     [](const Options &o) { return o.dry_run ? std::vector<std::string>{"--dry-run"} : none(); }},
    {"--expect-whoami", "HEX",
     "the loader's who-am-I must be this (8 hex digits), checked before the first frame", "", value,
     false, settings_file, hub_expected,
     [](Options &o, const std::string &v) { return expected_hex(v, 8, o.expect_whoami); },
     [](const Options &o) {
         return o.expect_whoami ? pair("--expect-whoami", *o.expect_whoami) : none();
     }},
    {"--expect-loader-version", "HEX",
     "the loader's version must be this (12 hex digits), checked before the first frame", "", value,
     false, settings_file, hub_expected,
     [](Options &o, const std::string &v) { return expected_hex(v, 12, o.expect_loader_version); },
     [](const Options &o) {
         return o.expect_loader_version ? pair("--expect-loader-version", *o.expect_loader_version)
                                        : none();
     }},
    {"--expect-sha256", "DIGEST",
     "the image file's SHA-256 must be this, checked before any bridge is opened", "", value, false,
     settings_file, image_sha256,
     [](Options &o, const std::string &v) { return expected_hex(v, 64, o.expect_sha256); },
     [](const Options &o) {
         return o.expect_sha256 ? pair("--expect-sha256", *o.expect_sha256) : none();
     }},
    {"--erase", "", "first erase the whole application area; verify then reads it all", "", flag,
     false, settings_file, writing,
     [](Options &o, const std::string &) -> std::string {
         o.erase_first = true;
         return {};
     },
     [](const Options &o) { return flag_if(o.erase_first, "--erase"); }},
    {"--diff", "", "write only the blocks whose flash differs from the image", "", flag, false,
     settings_file, writing,
     [](Options &o, const std::string &) -> std::string {
         o.diff = true;
         return {};
     },
     [](const Options &o) { return flag_if(o.diff, "--diff"); }},
    {"--keep-unwritten", "", "keep the bytes of a block the image leaves out, not 0xFF", "", flag,
     false, settings_file, writing,
     [](Options &o, const std::string &) -> std::string {
         o.keep_unwritten = true;
         return {};
     },
     [](const Options &o) { return flag_if(o.keep_unwritten, "--keep-unwritten"); }},
    {"--after", "boot|reset|none", "the loader command sent after a successful write", "none",
     value, false, settings_file, writing,
     [](Options &o, const std::string &v) -> std::string {
         if (v == "none" || v == "boot" || v == "reset") {
             // after_name is the other half of this mapping. A new value needs its word in the
             // test above, in this line, in after_name and in the row's value name.
             o.after = v == "boot" ? After::boot : v == "reset" ? After::reset : After::none;
             return {};
         }
         return "'" + v + "' is none of boot, reset, none";
     },
     [](const Options &o) {
         return o.after == After::none ? none() : pair("--after", after_name(o.after));
     }},
    {"--units", "N", "stop after N units have ended (a batch)", "", value, false, settings_file,
     station,
     [](Options &o, const std::string &v) -> std::string {
         const auto value = parse_number(v, 1000000);
         // No number of units is an unset optional, not 0, so 0 is refused here, whereas
         // --stop-after-failures gives 0 a meaning.
         if (!value || *value == 0) {
             return "'" + v + "' is not a number of units from 1 to 1000000";
         }
         o.units = static_cast<std::size_t>(*value);
         return {};
     },
     [](const Options &o) { return o.units ? pair("--units", std::to_string(*o.units)) : none(); }},
    {"--slot-name", "SERIAL=NAME",
     "the name the station shows for the slot of the bridge with this serial (SERIAL@INDEX "
     "for bridges that share one)",
     "", pairs, false, settings_file, station,
     [](Options &o, const std::string &v) -> std::string {
         // The first '=' ends the serial, so "A17=left=1" names the slot "left=1". Both sides must
         // hold something, and the two together with the '=' may take 256 bytes.
         const std::size_t equals = v.find('=');
         if (equals == std::string::npos || equals == 0 || equals + 1 == v.size() ||
             v.size() > 256) {
             return "'" + v + "' is not SERIAL=NAME";
         }
         o.slot_names.emplace_back(v.substr(0, equals), v.substr(equals + 1));
         return {};
     },
     [](const Options &o) { return pair_arguments("--slot-name", o.slot_names); }},
    {"--stop-after-failures", "N",
     "close the station after N units in a row have failed, on any slots (0: never)", "5", value,
     false, settings_file, station,
     [](Options &o, const std::string &v) -> std::string {
         const auto value = parse_number(v, 1000000);
         if (!value) {
             return "'" + v + "' is not a number of units from 0 to 1000000";
         }
         o.stop_after_failures = static_cast<std::size_t>(*value);
         return {};
     },
     [](const Options &o) {
         // The same rule as for --retries: this 5, the row's default text and the initial value of
         // the field have to stay equal.
         return o.stop_after_failures == 5
                    ? none()
                    : pair("--stop-after-failures", std::to_string(o.stop_after_failures));
     }},
    {"--no-report", "", "program units without keeping their records (refused otherwise)", "", flag,
     false, settings_file, station,
     [](Options &o, const std::string &) -> std::string {
         o.no_report = true;
         return {};
     },
     [](const Options &o) { return flag_if(o.no_report, "--no-report"); }},
    {"--http", "[ADDR:]PORT",
     "serve the station's dashboard (records serve: the records' pages) on PORT (ADDR: the "
     "address bound, 127.0.0.1 unless given)",
     "", value, false, settings_file, dashboard,
     [](Options &o, const std::string &v) -> std::string {
         // Host and port are parsed to check the value and are then dropped; the option keeps the
         // text as given.
         std::string host;
         unsigned port = 0;
         if (std::string error; !parse_http_address(v, host, port, error)) {
             return error;
         }
         o.http = v;
         return {};
     },
     [](const Options &o) { return o.http ? pair("--http", *o.http) : none(); }},
    {"--http-token", "FILE",
     "the file of the secret the dashboard's controls (pause, resume, end the batch) must carry; "
     "without it the dashboard is read-only",
     "", value, false, settings_file, station,
     [](Options &o, const std::string &v) -> std::string {
         if (v.empty()) {
             return "the token's file name is empty";
         }
         o.http_token = v;
         return {};
     },
     [](const Options &o) {
         return o.http_token.empty() ? none() : pair("--http-token", o.http_token);
     }},
    {"--serial-at", "ADDR",
     "write each unit a serial number of its own at ADDR, taken from the record store's pool", "",
     value, false, settings_file, identity,
     [](Options &o, const std::string &v) -> std::string {
         // The address goes through a local, so that serial_at is set only by a good value. The
         // write function gives it back in hexadecimal, whichever way it was typed.
         std::uint32_t address = 0;
         std::string error = field_address(v, address);
         if (error.empty()) {
             o.serial_at = address;
         }
         return error;
     },
     [](const Options &o) {
         return o.serial_at ? pair("--serial-at", core::hex_address(*o.serial_at)) : none();
     }},
    {"--serial-format", "FORMAT",
     "the serial as it lies in flash: u32le, u32be, u64le, u64be, ascii:WIDTH (decimal, "
     "zero-padded), text:TEMPLATE (SH-{n:06}), or hex:BYTES for a list's raw bytes",
     "u32le", value, false, settings_file, identity,
     [](Options &o, const std::string &v) -> std::string {
         // The format is parsed for its faults and kept as text. The default, u32le, is spelled
         // out again in the write function and in the row's default text.
         std::string error = format_fault(v);
         if (error.empty()) {
             o.serial_format = v;
         }
         return error;
     },
     [](const Options &o) {
         return o.serial_format == "u32le" ? none() : pair("--serial-format", o.serial_format);
     }},
    {"--serial-start", "N", "the first serial of a new pool", "1", value, false, settings_file,
     identity,
     [](Options &o, const std::string &v) { return read_serial_number(v, o.serial_start, false); },
     [](const Options &o) {
         return o.serial_start == 1 ? none()
                                    : pair("--serial-start", std::to_string(o.serial_start));
     }},
    {"--serial-step", "K", "the step from one serial to the next", "1", value, false, settings_file,
     identity,
     [](Options &o, const std::string &v) { return read_serial_number(v, o.serial_step, true); },
     [](const Options &o) {
         return o.serial_step == 1 ? none() : pair("--serial-step", std::to_string(o.serial_step));
     }},
    {"--serial-pool", "NAME",
     "the pool the serials are taken from, shared by every station of the record store",
     "the image's file name; with --unit-data, the list's", value, false, settings_file, identity,
     read_pool,
     [](const Options
            &o) { return o.serial_pool.empty() ? none() : pair("--serial-pool", o.serial_pool); }},
    {"--serial-overwrite", "", "the serial may cover bytes the image gives (not 0xFF)", "", flag,
     false, settings_file, identity,
     [](Options &o, const std::string &) -> std::string {
         o.serial_overwrite = true;
         return {};
     },
     [](const Options &o) { return flag_if(o.serial_overwrite, "--serial-overwrite"); }},
    {"--keep-serial", "",
     "a unit that holds a serial at --serial-at already keeps it (and its fields) and takes none",
     "", flag, false, settings_file, identity,
     [](Options &o, const std::string &) -> std::string {
         o.keep_serial = true;
         return {};
     },
     [](const Options &o) { return flag_if(o.keep_serial, "--keep-serial"); }},
    {"--unit-data", "FILE",
     "a CSV list of the units: a header of field names, then a row a unit, its serial first; "
     "each row is used once",
     "", value, false, settings_file, identity,
     [](Options &o, const std::string &v) -> std::string {
         if (v.empty()) {
             return "an empty file name";
         }
         o.unit_data = v;
         return {};
     },
     [](const Options &o) {
         return o.unit_data.empty() ? none() : pair("--unit-data", o.unit_data);
     }},
    {"--unit-field", "NAME=ADDRESS,FORMAT",
     "where the list's field NAME goes, in FORMAT (hex:6 for a MAC); the settings file's "
     "[unit_data.NAME] table",
     "", pairs, false, settings_file, identity, read_unit_field,
     [](const Options &o) { return pair_arguments("--unit-field", o.unit_fields); }},
    {"--scan", "",
     "each unit takes a code scanned off its label (a line on standard input: CODE, or "
     "SLOT=CODE); a unit placed without one waits for it",
     "", flag, false, settings_file, scanning,
     [](Options &o, const std::string &) -> std::string {
         o.scan = true;
         return {};
     },
     [](const Options &o) { return flag_if(o.scan, "--scan"); }},
    {"--scan-from", "FILE",
     "read the scanned codes from FILE (a FIFO or a file a scanner's "
     "daemon writes) instead of standard input",
     "", value, false, settings_file, scanning,
     [](Options &o, const std::string &v) -> std::string {
         if (v.empty()) {
             return "an empty file name";
         }
         o.scan_from = v;
         return {};
     },
     [](const Options &o) {
         return o.scan_from.empty() ? none() : pair("--scan-from", o.scan_from);
     }},
    {"--station", "NAME",
     "the station's name, under which its units are numbered and recorded; records: only that "
     "station's",
     "the host's name", value, false, file_and_environment, station_name,
     [](Options &o, const std::string &v) { return read_name(v, o.station_name); },
     [](const Options &o) {
         return o.station_name.empty() ? none() : pair("--station", o.station_name);
     }},
    {"--serial", "SERIAL", "only the records of the bridge with this serial", "", value, false,
     command_line_only, records_filter,
     [](Options &o, const std::string &v) { return read_text(v, o.query_serial); },
     [](const Options &o) { return o.query_serial ? pair("--serial", *o.query_serial) : none(); }},
    {"--unit-serial", "SERIAL", "only the record of the unit given this serial (--serial-at)", "",
     value, false, command_line_only, records_filter,
     [](Options &o, const std::string &v) { return read_text(v, o.query_unit_serial); },
     [](const Options &o) {
         return o.query_unit_serial ? pair("--unit-serial", *o.query_unit_serial) : none();
     }},
    {"--image-sha256", "DIGEST", "only the records of the image with this SHA-256", "", value,
     false, command_line_only, records_filter,
     [](Options &o, const std::string &v) { return expected_hex(v, 64, o.query_sha256); },
     [](const Options &o) {
         return o.query_sha256 ? pair("--image-sha256", *o.query_sha256) : none();
     }},
    {"--slot", "NAME", "only the records of the station's slot of this name", "", value, false,
     command_line_only, records_filter,
     [](Options &o, const std::string &v) { return read_text(v, o.query_slot); },
     [](const Options &o) { return o.query_slot ? pair("--slot", *o.query_slot) : none(); }},
    {"--result", "ok|failed|interrupted", "only the records of this result", "", value, false,
     command_line_only, records_filter,
     [](Options &o, const std::string &v) -> std::string {
         if (v != "ok" && v != "failed" && v != "interrupted") {
             return "'" + v + "' is none of ok, failed, interrupted";
         }
         o.query_result = v;
         return {};
     },
     [](const Options &o) { return o.query_result ? pair("--result", *o.query_result) : none(); }},
    {"--since", "TIME",
     "only the units that ended at TIME or after: ISO 8601 (2026-12-22T18:00, local time "
     "without Z or an offset) or a time before now (30m, 8h, 2d)",
     "", value, false, command_line_only, records_filter,
     [](Options &o, const std::string &v) { return read_time(v, o.query_since); },
     [](const Options &o) { return o.query_since ? pair("--since", *o.query_since) : none(); }},
    {"--until", "TIME", "only the units that ended before TIME (as --since takes it)", "", value,
     false, command_line_only, records_filter,
     [](Options &o, const std::string &v) { return read_time(v, o.query_until); },
     [](const Options &o) { return o.query_until ? pair("--until", *o.query_until) : none(); }},
    {"--limit", "N", "only the last N records", "", value, false, command_line_only, records_filter,
     [](Options &o, const std::string &v) -> std::string {
         const auto value = parse_number(v, 1000000000);
         if (!value || *value == 0) {
             return "'" + v + "' is not a number of records from 1 to 1000000000";
         }
         o.query_limit = static_cast<std::size_t>(*value);
         return {};
     },
     [](const Options &o) {
         return o.query_limit ? pair("--limit", std::to_string(*o.query_limit)) : none();
     }},
    {"--by", "station|slot|image|hour", "what a summary's rows are", "station", value, false,
     command_line_only, records_output,
     [](Options &o, const std::string &v) -> std::string {
         // Only checked here; what is kept is the word itself, which the write function compares
         // with the default.
         if (!records::parse_summary_by(v)) {
             return "'" + v + "' is none of station, slot, image, hour";
         }
         o.summary_by = v;
         return {};
     },
     [](const Options &o) {
         return o.summary_by == "station" ? none() : pair("--by", o.summary_by);
     }},
    {"--csv", "", "comma-separated values, a header line first, instead of a table", "", flag,
     false, command_line_only, records_output,
     [](Options &o, const std::string &) -> std::string {
         o.csv = true;
         return {};
     },
     [](const Options &o) { return flag_if(o.csv, "--csv"); }},
    {"--worker-slot", "NAME", "", "", value, true, command_line_only, slot_worker,
     [](Options &o, const std::string &v) -> std::string {
         o.slot = v;
         return {};
     },
     [](const Options &o) { return o.slot.empty() ? none() : pair("--worker-slot", o.slot); }},
    {"--slot-units", "N", "", "", value, true, command_line_only, slot_worker,
     [](Options &o, const std::string &v) -> std::string {
         const auto value = parse_number(v, 0xFFFFFFFFu);
         if (!value) {
             return "'" + v + "' is not a count of units";
         }
         o.slot_units = static_cast<std::size_t>(*value);
         return {};
     },
     [](const Options &o) {
         return o.slot_units == 0 ? none() : pair("--slot-units", std::to_string(o.slot_units));
     }},
    {"--unit-recorded", "", "", "", flag, true, command_line_only, slot_worker,
     [](Options &o, const std::string &) -> std::string {
         o.unit_recorded = true;
         return {};
     },
     [](const Options &o) { return flag_if(o.unit_recorded, "--unit-recorded"); }},
    {"--trace-append", "", "", "", flag, true, command_line_only, slot_worker,
     [](Options &o, const std::string &) -> std::string {
         o.trace_append = true;
         return {};
     },
     [](const Options &o) { return flag_if(o.trace_append, "--trace-append"); }},
    {"--image-from", "FILE", "", "", value, true, command_line_only, slot_worker,
     [](Options &o, const std::string &v) -> std::string {
         if (v.empty()) {
             return "an empty file name";
         }
         o.image_from = v;
         return {};
     },
     [](const Options &o) {
         return o.image_from.empty() ? none() : pair("--image-from", o.image_from);
     }},
    {"--unit-data-from", "FILE", "", "", value, true, command_line_only, slot_worker,
     [](Options &o, const std::string &v) -> std::string {
         if (v.empty()) {
             return "an empty file name";
         }
         o.unit_data_from = v;
         return {};
     },
     [](const Options &o) {
         return o.unit_data_from.empty() ? none() : pair("--unit-data-from", o.unit_data_from);
     }},
    {"--worker-image-sha256", "DIGEST", "", "", value, true, command_line_only, slot_worker,
     [](Options &o, const std::string &v) { return expected_hex(v, 64, o.image_sha256); },
     [](const Options &o) {
         return o.image_sha256 ? pair("--worker-image-sha256", *o.image_sha256) : none();
     }},
});

// A command's own arguments as the subcommand reads them (those given).
using Positionals = std::array<std::optional<std::string>, 2>;

// records: its action (list when none is given) and FILE, which import
// needs and export may take.
std::string read_records_action(Options &options, const std::array<std::string, 2> &given) {
    // The words come from the command table, the same list that the synopsis in the help shows, so
    // an action is added there; the message below names the actions by hand.
    const std::vector<std::string> actions =
        value_words(command_info(options.command).arguments[0].words);
    // An action left out becomes list here, so the tests below and to_arguments see a word in
    // either case.
    options.what = given[0].empty() ? "list" : given[0];
    if (std::find(actions.begin(), actions.end(), options.what) == actions.end()) {
        return "records: the action is list, summary, import, export or serve, not '" + given[0] +
               "'";
    }
    if (options.what == "import" && given[1].empty()) {
        return "records import: FILE is required (the report file to load)";
    }
    // export stands in neither this test nor the one above, so it goes with a FILE or without one.
    if ((options.what == "list" || options.what == "summary" || options.what == "serve") &&
        !given[1].empty()) {
        return "records " + options.what + " takes no FILE";
    }
    options.file = given[1];
    return {};
}

// Sets the options from a command's own arguments; an error or empty.
std::string read_positionals(Options &options, const Positionals &arguments) {
    // The arguments are already merged, the command line's over the settings file's, so an
    // argument that is required may also come from the file.
    const CommandInfo &info = command_info(options.command);
    std::array<std::string, 2> given;
    for (std::size_t k = 0; k < argument_count(info); ++k) {
        // An argument that is missing but optional becomes an empty string below, and the cases of
        // the switch test for that.
        if (!arguments[k] && !info.arguments[k].optional) {
            return std::string(info.name) + ": " + info.arguments[k].name + " is required";
        }
        given[k] = arguments[k].value_or("");
    }
    switch (options.command) {
    case Command::write:
    case Command::verify:
    case Command::station:
    case Command::station_slot:
        options.image = given[0];
        return {};
    case Command::read: {
        std::string error;
        // The area is parsed to find a fault early; options.what keeps the text, so a range can be
        // written out again as it was typed.
        if (!core::parse_area(given[0], error)) {
            return "read: the area is app1, app2, all or a range BEGIN:END or BEGIN+LENGTH; " +
                   error;
        }
        options.what = given[0];
        options.file = given[1];
        return {};
    }
    case Command::erase:
    case Command::dump: {
        // erase and dump share the form "unit N". They differ in the units they take, and only
        // erase also takes a named area.
        const bool erase = options.command == Command::erase;
        // A named area is dealt with first because it needs no number. With dump, a word such as
        // app1 goes on to the test of the unit and is refused there.
        if (erase && core::named_area(given[0])) {
            if (!given[1].empty()) {
                return "erase " + given[0] + " takes no number";
            }
            options.what = given[0];
            return {};
        }
        const char *units = erase ? "page, sector, app1, app2 or all" : "page or block";
        // This test also keeps the choice of the unit size below correct: once it is passed, a
        // word that is neither page nor sector can only be block.
        if (given[0] != "page" && given[0] != (erase ? "sector" : "block")) {
            return std::string(command_name(options.command)) + ": the unit is " + units +
                   ", not '" + given[0] + "'";
        }
        if (given[1].empty()) {
            return std::string(command_name(options.command)) + " " + given[0] + ": N is required";
        }
        options.what = given[0];
        // The flash holds 1024 pages, 16 sectors and 128 blocks.
        const std::uint64_t unit = options.what == "page"     ? page_size
                                   : options.what == "sector" ? sector_size
                                                              : block_size;
        // Numbers count from 0, so with 128 blocks the last is 127. As this is the limit given to
        // parse_number, a number beyond the flash is refused in the same way as one that is no
        // number.
        const std::uint64_t last = FLASH_LIMIT / unit - 1;
        const auto value = parse_number(given[1], last);
        if (!value) {
            return options.what + " number '" + given[1] + "' is not one of 0 to " +
                   std::to_string(last);
        }
        options.number = static_cast<std::uint32_t>(*value);
        return {};
    }
    case Command::irq:
        if (given[0] != "low" && given[0] != "release" && given[0] != "sample") {
            return "irq: the action is low, release or sample, not '" + given[0] + "'";
        }
        options.what = given[0];
        return {};
    case Command::help:
        // The name is not checked here; asked_for_help looks it up and refuses an unknown one.
        options.what = given[0];
        return {};
    case Command::records:
        return read_records_action(options, given);
    case Command::completion: {
        // Taken from the command table, like the actions of records.
        const std::vector<std::string> shells = value_words(info.arguments[0].words);
        if (std::find(shells.begin(), shells.end(), given[0]) == shells.end()) {
            return "completion: the shell is bash, zsh or fish, not '" + given[0] + "'";
        }
        options.what = given[0];
        return {};
    }
    default:
        return {};
    }
}

// The counterpart of read_positionals, used by to_arguments. A command that gets arguments of its
// own needs a case in both, or the words written would not give the same options when read.
std::vector<std::string> write_positionals(const Options &options) {
    switch (options.command) {
    case Command::write:
    case Command::verify:
    case Command::station:
    case Command::station_slot:
        return {options.image};
    case Command::read:
        return {options.what, options.file};
    case Command::erase:
    case Command::dump:
        // A named area was stored without a number, so "erase app1" is written as one word and
        // "erase page 5" as two.
        if (core::named_area(options.what)) {
            return {options.what};
        }
        return {options.what, std::to_string(options.number)};
    case Command::irq:
    case Command::completion:
        return {options.what};
    case Command::records:
        // An empty FILE is left out and not written as an empty word, so that the list holds just
        // the arguments in use.
        return options.file.empty() ? std::vector<std::string>{options.what}
                                    : std::vector<std::string>{options.what, options.file};
    case Command::help:
        return options.what.empty() ? std::vector<std::string>{}
                                    : std::vector<std::string>{options.what};
    default:
        return {};
    }
}

// Takes the Parsed as it stands, so the command and the json flag found so far stay in the
// refusal, and the caller can still give the message in the form asked for. The options are
// dropped, so half-read settings cannot be used.
Parsed refused(Parsed parsed, const std::string &message) {
    parsed.exit_code = core::code(core::Exit::usage);
    parsed.error = "shfw: " + message + "\n" + usage_line;
    parsed.options.reset();
    return parsed;
}

// One value of an option, from wherever it came.
struct Assignment {
    // Points into the table `rows`, which lasts as long as the program; nothing is owned here.
    const OptionRow *row;
    std::string value;
};

// What the command line itself holds: the command, the options in the
// table's order, the command's own arguments (those given), and whether
// help or the version was asked for; or the first thing wrong with it, by
// its place. `json` says whether --json stood among the options (wherever
// the rest went wrong), `config_named` whether --config did.
struct CommandLine {
    // Empty both when no command was named and when the word was not known. In the second case an
    // error is set as well; in the first, parse_arguments supplies the message.
    std::optional<Command> command;
    std::vector<Assignment> given;
    Positionals positionals;
    std::string error;
    std::string out; // --help, --version
    bool json = false;
    bool config_named = false;
};

// The names of the options a user is shown, for suggestions.
std::vector<std::string> shown_option_names() {
    std::vector<std::string> names;
    for (const OptionRow &row : rows) {
        if (!row.hidden) {
            names.push_back(long_name(row));
        }
    }
    return names;
}

// Suggestions are drawn from the rows that are not hidden, and in their long form, so a misspelt
// internal option is not given away and a short name is not offered.
std::string unknown_option(const std::string &typed) {
    const std::optional<std::string> near = nearest_name(typed, shown_option_names());
    return "unknown option '" + typed + "'" +
           (near ? "; did you mean '" + *near + "'?" : std::string());
}

// An unknown command (and the nearest one).
std::string unknown_command(const std::string &typed) {
    const std::optional<std::string> near = nearest_name(typed, shown_command_names());
    return "unknown command '" + typed + "'" +
           (near ? "; did you mean '" + *near + "'?" : std::string(" (shfw help lists them)"));
}

// "(i2c or spi)", "(FILE)": what an option's value is, for the message
// that it is missing.
std::string value_hint(const OptionRow &row) {
    // For "bin|hex|srec|elf" the result is "(bin, hex, srec or elf)": the first word gets no
    // separator, the last one " or ", those between a comma. A value name without a bar gives no
    // words and is shown as it is.
    const std::vector<std::string> words = value_words(row.value_name);
    if (words.empty()) {
        return std::string("(") + row.value_name + ")";
    }
    std::string hint = "(";
    for (std::size_t i = 0; i < words.size(); ++i) {
        hint += i == 0 ? "" : (i + 1 == words.size() ? " or " : ", ");
        hint += words[i];
    }
    return hint + ")";
}

// What one word of the command line names: an option of the table, help
// or the version; none of them (an unknown option).
struct OptionName {
    // Stays null for help and version, which have no row. Code that uses the row has to rule these
    // two out first, as given does, or ask takes_value, which is false without a row.
    const OptionRow *row = nullptr;
    bool help = false;
    bool version = false;
    bool known() const { return row != nullptr || help || version; }
    // Flags and counts stand alone: their number of repetitions is what matters, and a word after
    // them is read as a word of its own.
    bool takes_value() const {
        return row != nullptr && (row->kind == value || row->kind == pairs);
    }
};

OptionName option_named(std::string_view name) {
    OptionName named;
    named.help = name == "-h" || name == "--help";
    named.version = name == "-V" || name == "--version";
    for (const OptionRow &row : rows) {
        // An option without a short form has an empty short_name, which would equal an empty word;
        // the names looked up here begin with a dash, so it does not match.
        if (name == long_name(row) || name == short_name(row)) {
            named.row = &row;
        }
    }
    return named;
}

// Reads the command line from left to right: options (`--name`,
// `--name=VALUE`, `--name VALUE`, `-n`, `-nVALUE`, `-n=VALUE`, `-n VALUE`,
// flags grouped as in `-qvv`) before or after the command, the command's
// own arguments, and after `--` only arguments. A flag takes no value. An
// option that takes one and is not a list of pairs may be given once.
class CommandLineReader {
public:
    // Keeps a reference to the caller's words, which must therefore outlive the reader. One reader
    // reads one command line, since read does not clear what an earlier call has gathered.
    explicit CommandLineReader(const std::vector<std::string> &args) : args_(args) {}

    CommandLine read() {
        bool options_ended = false;
        // at_ is a member and not a local counter because next_value moves it on when an option
        // takes the following word as its value.
        for (at_ = 0; at_ < args_.size(); ++at_) {
            const std::string &word = args_[at_];
            // `-` (standard output) and numbers such as -1 are arguments.
            const bool option =
                !options_ended && word.size() > 1 && word[0] == '-' &&
                (word[1] == '-' || std::isdigit(static_cast<unsigned char>(word[1])) == 0);
            if (!option) {
                argument(word);
            } else if (word == "--") {
                // The first "--" itself is dropped. The words after it are arguments even when
                // they begin with a dash, and so is a second "--".
                options_ended = true;
            } else if (word[1] == '-') {
                long_option(word);
            } else {
                short_options(word);
            }
        }
        return finish();
    }

private:
    // Keeps the first message only, and reading goes on after it. That way a --help, --json or
    // --config further to the right still has its effect on how the refusal is given, or replaces
    // it.
    void fail(const std::string &message) {
        if (line_.error.empty()) {
            line_.error = message;
        }
    }

    // A word that is no option: the command, then its arguments.
    void argument(const std::string &word) {
        // Two flags tell three states apart: no command yet, a word that was no command, and a
        // known command whose arguments follow.
        if (!command_known_) {
            if (command_named_) {
                return; // the arguments of an unknown command
            }
            command_named_ = true;
            line_.command = find_command(word);
            command_known_ = line_.command.has_value();
            if (!command_known_) {
                fail(unknown_command(word));
            }
            return;
        }
        const CommandInfo &info = command_info(*line_.command);
        // This check also keeps the index within positionals, which has two places; the command
        // table may not give a command more than two arguments unless that array grows.
        if (arguments_ >= argument_count(info)) {
            fail(std::string(info.name) + ": unexpected argument '" + word + "'");
            return;
        }
        line_.positionals[arguments_++] = word;
    }

    void long_option(const std::string &word) {
        const std::size_t equals = word.find('=');
        // Without a '=' find gives npos, and substr then takes the whole word. For "--bus=spi" the
        // name is "--bus" and the value is what follows the '=' at 5.
        const std::string name = word.substr(0, equals);
        const OptionName named = option_named(name);
        if (!named.known()) {
            fail(unknown_option(name));
            return;
        }
        // Help and version come through here as well, so "--help=x" is refused like a value given
        // to a flag.
        if (!named.takes_value()) {
            if (equals != std::string::npos) {
                fail(name + " takes no value");
                return;
            }
            given(named, {});
            return;
        }
        // An empty value, as in "--bus=", is handed on as given and is not taken from the next
        // word; whether it is allowed is for the row's read function to say.
        if (equals != std::string::npos) {
            given(named, word.substr(equals + 1));
            return;
        }
        next_value(named);
    }

    void short_options(const std::string &word) {
        // `-dry-run`: a long option's name with one dash is not `-d ry-run`.
        if (const std::string name = "-" + word.substr(0, word.find('='));
            word.size() > 2 && option_named(name).row != nullptr) {
            fail("unknown option '" + word.substr(0, word.find('=')) + "'; did you mean '" + name +
                 "'?");
            return;
        }
        // Goes through the letters until one takes a value, which then has the rest of the word.
        // "-qvv" is three options without a value; "-qbspi" is -q and then -b with "spi".
        for (std::size_t i = 1; i < word.size(); ++i) {
            const std::string name = std::string("-") + word[i];
            const OptionName named = option_named(name);
            if (!named.known()) {
                fail("unknown option '" + name + "'" +
                     (word.size() > 2 ? " in '" + word + "'" : std::string()));
                return;
            }
            if (named.takes_value()) {
                std::string rest = word.substr(i + 1);
                if (rest.empty()) {
                    next_value(named);
                    return;
                }
                // Just one '=' is dropped, so a value that itself begins with '=' can be given
                // with two: "-d==x" is the value "=x".
                given(named, rest[0] == '=' ? rest.substr(1) : rest);
                return;
            }
            // Without this test the '=' would be looked up as an option of its own in the next
            // round, and the message would speak of an unknown option "-=".
            if (i + 1 < word.size() && word[i + 1] == '=') {
                fail(name + " takes no value");
                return;
            }
            given(named, {});
        }
    }

    // The value of an option that stands as the next word.
    void next_value(const OptionName &named) {
        // Only the end of the line or "--" counts as a missing value. Another word that begins
        // with a dash is taken as the value, which is how a negative number or "-" gets to the
        // row's read function.
        if (at_ + 1 >= args_.size() || args_[at_ + 1] == "--") {
            fail(long_name(*named.row) + " needs a value " + value_hint(*named.row));
            // The option is noted even though it has no value: for --config that keeps another
            // settings file from being read in its place.
            note_option(named);
            return;
        }
        ++at_;
        // Taking a command's name as a value is not a fault in itself, since a file may be called
        // "write". The message is kept back, the first one only, and finish uses it when no
        // command is left: in "shfw --report write" the word went to --report.
        if (find_command(args_[at_]) && taken_command_.empty()) {
            taken_command_ = long_name(*named.row) + " needs a value " + value_hint(*named.row) +
                             "; '" + args_[at_] + "' is a command";
        }
        given(named, args_[at_]);
    }

    void note_option(const OptionName &named) {
        if (named.row != nullptr && long_name(*named.row) == "--config") {
            line_.config_named = true;
        }
    }

    void given(const OptionName &named, std::string value) {
        // Noted before the test for a second value, so config_named is set however this call ends.
        note_option(named);
        if (named.help) {
            help_ = true;
            return;
        }
        if (named.version) {
            version_ = true;
            return;
        }
        // The distance from the start of the table is the row's index. This holds because
        // option_named points into `rows` itself and not at a copy.
        std::vector<std::string> &values =
            values_[static_cast<std::size_t>(named.row - rows.data())];
        // Repeating is refused for a single value alone; flags and counts gather one empty entry
        // each time, pairs their texts. An empty value counts as given too, as the list then has
        // an entry. The parameter hides the enumerator of the same name, hence OptionKind in full.
        if (named.row->kind == OptionKind::value && !values.empty()) {
            fail(long_name(*named.row) + " given twice");
            return;
        }
        values.push_back(std::move(value));
    }

    CommandLine finish() {
        // Help comes before the version and before any error: parse_arguments looks at `out`
        // first, so "shfw --nonsense --help" prints the help. With a known command it is that
        // command's help, otherwise the program's.
        if (help_) {
            line_.out = command_known_ ? command_help(*line_.command) : global_help();
            return line_;
        }
        if (version_) {
            line_.out = std::string("shfw ") + SHFW_VERSION + "\n";
            return line_;
        }
        // fail keeps an earlier message, so this one is heard only when nothing else was wrong
        // before.
        if (!command_named_ && !taken_command_.empty()) {
            fail(taken_command_);
        }
        // Walks the table and not the words, which gives the assignments the order of the rows
        // whatever the order typed. --worker-serial depends on this.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::vector<std::string> &values = values_[i];
            if (values.empty()) {
                continue;
            }
            switch (rows[i].kind) {
            case flag:
                // A flag given several times still makes one assignment.
                line_.given.push_back({&rows[i], {}});
                // Set here, before an error empties the list below, so a refusal still knows that
                // JSON was asked for.
                line_.json = line_.json || long_name(rows[i]) == "--json";
                break;
            case count:
                // Three separate -v and one -vvv both arrive as "3".
                line_.given.push_back({&rows[i], std::to_string(values.size())});
                break;
            case value:
            case pairs:
                for (const std::string &one : values) {
                    line_.given.push_back({&rows[i], one});
                }
                break;
            }
        }
        // The program's own commands (a station's slot worker) are its own:
        // typed by hand they are as unknown as help says.
        if (command_known_ && command_info(*line_.command).hidden &&
            std::none_of(line_.given.begin(), line_.given.end(), [](const Assignment &given) {
                // The presence of --worker-parent is what lets a hidden command through; its value
                // is judged later, by the row's read function.
                return long_name(*given.row) == "--worker-parent";
            })) {
            fail(unknown_command(command_name(*line_.command)));
        }
        if (!line_.error.empty()) {
            // Only --config stays: the settings file it names may ask for
            // JSON, which the refusal then is.
            std::erase_if(line_.given, [](const Assignment &given) {
                return long_name(*given.row) != "--config";
            });
        }
        return line_;
    }

    // A reference, not a copy; see the constructor.
    const std::vector<std::string> &args_;
    std::size_t at_ = 0;
    CommandLine line_;
    // The values each row was given, one (empty) for each time a flag was.
    std::array<std::vector<std::string>, rows.size()> values_;
    bool command_named_ = false;
    bool command_known_ = false;
    // How many of the command's arguments are filled, and so the index of the next free place in
    // positionals.
    std::size_t arguments_ = 0;
    bool help_ = false;
    bool version_ = false;
    // The message for an option that took a command's name as its value,
    // when then no command is left.
    std::string taken_command_;
};

CommandLine read_command_line(const std::vector<std::string> &args) {
    return CommandLineReader(args).read();
}

// Where each setting came from, by its key (`labels.KEY` for a label).
using Origins = std::vector<std::pair<std::string, std::string>>;

// One entry a key: a later source overwrites the text of an earlier one. As file, environment and
// command line are noted in the order they are applied, the entry left at the end names the source
// that is in force.
void note(Origins &origins, const std::string &key, const std::string &from) {
    const auto found = std::find_if(origins.begin(), origins.end(),
                                    [&](const auto &origin) { return origin.first == key; });
    if (found != origins.end()) {
        found->second = from;
    } else {
        origins.emplace_back(key, from);
    }
}

std::string origin_key(const OptionRow &row, const std::string &value) {
    // "--label order=7" has the key "labels.order", so each label has an origin and a lock of its
    // own. The value may be unchecked at this point: without a '=', the whole text becomes the
    // last part of the key.
    return row.kind == pairs ? file_key(row) + "." + value.substr(0, value.find('='))
                             : file_key(row);
}

// Sets one option from the command line; what is wrong with it, naming
// it, or empty. `config` takes every option, to show it.
std::string assign(Options &options, const Assignment &assignment, Origins &origins) {
    const OptionRow &row = *assignment.row;
    // Tested before the read function runs, so an option that does not belong to the command
    // changes nothing in Options.
    if (!in_scope(option_scope(row), options.command) && options.command != Command::config) {
        return long_name(row) + " belongs to " + scope_text(option_scope(row)) + ", not " +
               command_name(options.command);
    }
    const std::string error = row.read(options, assignment.value);
    note(origins, origin_key(row, assignment.value), "command line");
    // The read functions do not know the name they were given under, so it is put before their
    // message here.
    return error.empty() ? error : long_name(row) + ": " + error;
}

// The settings beneath the command line: a settings file's, then the
// environment's. What a file gives for a command's own argument goes into
// `arguments`.
struct Beneath {
    // Empty when no settings file was read. parse_arguments copies it to its result, and
    // locked_out names it in its message.
    std::string settings_file;
    std::string sha256; // of the settings file's bytes
    bool locked = false;
    std::vector<std::string> file_keys; // the keys the file set (`labels.KEY` for a label)
    // The file's settings that have no option row. They are collected for whichever command is
    // run, and arguments_with picks those that fit it.
    std::vector<FileSetting> arguments;
    std::string error;
    bool json = false; // the file's `json = true`, whatever else is wrong with it
};

std::string settings_file_name(const CommandLine &line, const Surroundings &around) {
    const auto named = std::find_if(line.given.begin(), line.given.end(), [](const auto &given) {
        return long_name(*given.row) == "--config";
    });
    // An empty name from "--config=" is returned as it is: no file is read then, and the option's
    // own read function refuses the empty name later.
    if (named != line.given.end()) {
        return named->value;
    }
    // Falling back on the usual file here would apply settings other than the ones asked for.
    if (line.config_named) {
        return {}; // --config stood there, but was refused
    }
    const auto found = std::find_if(
        around.settings_files.begin(), around.settings_files.end(),
        [](const std::string &file) { return platform_path_kind(file) != PathKind::missing; });
    // The first one that exists is the only one used; several settings files are not merged.
    return found != around.settings_files.end() ? *found : std::string();
}

// "shfw.toml:3: ".
std::string place_of(const std::string &name, std::uint32_t line) {
    return name + ":" + std::to_string(line) + ": ";
}

// A file a settings file names (a row whose value is a FILE, the image) is
// where the settings file says it is: a relative path is taken against the
// settings file's own folder, whatever the working folder.
std::string beside(const std::string &settings_file, const std::string &path) {
    const std::filesystem::path named(path);
    // Left alone are a path that is absolute, one with a drive on Windows, the empty one, and "-",
    // which is no file.
    if (path.empty() || named.is_absolute() || named.has_root_name() || path == "-") {
        return path;
    }
    const std::filesystem::path folder = std::filesystem::path(settings_file).parent_path();
    // With the settings file "line/shfw.toml", the path "../fw/app.hex" becomes
    // "line/../fw/app.hex" and then "fw/app.hex". A settings file named without a folder has an
    // empty parent, and the path stays as it was.
    return folder.empty() ? path : (folder / named).lexically_normal().string();
}

bool names_a_file(const OptionRow *row, const std::string &key) {
    if (row != nullptr) {
        // The word FILE in the row is more than help text: it decides that a relative path counts
        // from the settings file's folder. A path option with another value name would be taken
        // against the working folder.
        return std::string_view(row->value_name) == "FILE";
    }
    // A key without a row is a command's argument, whose name in lower case is the key. The
    // arguments of each command are searched, not only those of the one being run, since the file
    // may serve several.
    for (const CommandInfo &info : command_rows()) {
        for (std::size_t k = 0; k < argument_count(info); ++k) {
            std::string name = info.arguments[k].name;
            std::transform(name.begin(), name.end(), name.begin(), [](char c) {
                return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            });
            if (name == key && info.arguments[k].file) {
                return true;
            }
        }
    }
    return false;
}

Beneath apply_settings_file(Options &options, const std::string &name, Origins &origins) {
    Beneath beneath;
    beneath.settings_file = name;
    SettingsFile file = read_settings_file(name);
    // Taken before any setting is applied, so that a refusal over a fault in this same file can
    // already be given as JSON.
    beneath.json = file.json.value_or(false);
    beneath.sha256 = file.sha256;
    beneath.locked = file.locked;
    for (FileSetting &setting : file.settings) {
        if (names_a_file(setting.row, setting.key)) {
            // Done for the whole file before the loop below, so options and command arguments both
            // get the resolved path.
            setting.value = beside(name, setting.value);
        }
    }
    // The settings before the file's first fault, by line: a bad value
    // among them is the first fault.
    for (const FileSetting &setting : file.settings) {
        if (setting.row == nullptr) {
            beneath.arguments.push_back(setting);
            // The key is recorded for arguments too; locked_argument later finds it here when the
            // file is locked.
            beneath.file_keys.push_back(setting.key);
            continue;
        }
        // A setting of other commands waits for them.
        if (!in_scope(option_scope(*setting.row), options.command) &&
            options.command != Command::config) {
            // Such a setting is passed over without checking its value, and it is not recorded
            // among the keys the file set.
            continue;
        }
        // The first bad value ends the work, and the settings above it have already been read into
        // `options`. The caller must therefore look at beneath.error before it uses them.
        if (const std::string error = setting.row->read(options, setting.value); !error.empty()) {
            beneath.error = place_of(name, setting.line) + setting.key;
            beneath.error += ": ";
            beneath.error += error;
            return beneath;
        }
        note(origins, origin_key(*setting.row, setting.value),
             name + " line " + std::to_string(setting.line));
        // For a pair this is the full key, so a locked file locks just the labels it names.
        beneath.file_keys.push_back(origin_key(*setting.row, setting.value));
    }
    beneath.error = file.error;
    return beneath;
}

// With a locked settings file, a key it sets may not be set again by the
// environment or the command line (`by`): what is wrong, or empty.
std::string locked_out(const Beneath &beneath, const std::string &key, const std::string &given,
                       const char *by) {
    // The keys must match exactly. If a locked file sets labels.order, another --label order=...
    // is refused, while a label with a new key may still be added.
    if (!beneath.locked || std::find(beneath.file_keys.begin(), beneath.file_keys.end(), key) ==
                               beneath.file_keys.end()) {
        return {};
    }
    return given + ": " + key + " is set by the locked settings file " + beneath.settings_file +
           " (locked = true): " + by + " may not change it; change the file, or name another";
}

std::string apply_environment(Options &options, const Surroundings &around, Origins &origins,
                              const Beneath &beneath) {
    // The lookup is a std::function that may be empty, and calling an empty one throws
    // std::bad_function_call.
    if (!around.variable) {
        return {};
    }
    for (const OptionRow &row : rows) {
        // Empty for a row that the environment may not set; that row is then skipped without
        // asking for a variable.
        const std::string name = environment_name(row);
        const std::optional<std::string> value =
            name.empty() ? std::nullopt : around.variable(name);
        // An empty variable counts as unset.
        if (!value || value->empty() ||
            (!in_scope(option_scope(row), options.command) && options.command != Command::config)) {
            continue;
        }
        // Asked before the value is read, and without comparing: a variable that repeats the
        // file's own value is refused as well.
        if (std::string locked =
                locked_out(beneath, origin_key(row, *value), name, "the environment");
            !locked.empty()) {
            return locked;
        }
        if (const std::string error = row.read(options, *value); !error.empty()) {
            std::string message = "environment " + name;
            message += ": ";
            message += error;
            return message;
        }
        // The word "environment" and the space after it are not just for show: note_provenance
        // recognises the source by them and cuts off their length to get the name of the variable.
        note(origins, origin_key(row, *value), "environment " + name);
    }
    return {};
}

// Whether the command line alone decides: a worker (its parent decided
// for it), help and completion.
bool command_line_alone(const CommandLine &line) {
    // With these, neither the settings file nor the environment is looked at, so a fault in one of
    // them cannot stop `shfw help`. An empty line.command compares unequal to both commands.
    return line.command == Command::help || line.command == Command::completion ||
           std::any_of(line.given.begin(), line.given.end(), [](const Assignment &given) {
               return long_name(*given.row) == "--worker-index";
           });
}

// Options that do not go together: what is wrong, or empty.
std::string clashing_options(const Options &options) {
    // The options are already merged here, so the two halves of a clash may come from different
    // sources, such as --no-verify from the settings file and --dry-run from the command line.
    if (options.dry_run && options.no_verify) {
        return "--dry-run writes nothing: --no-verify has no meaning with it";
    }
    if (options.erase_first && (options.diff || options.keep_unwritten)) {
        // When both are set, the message names --diff only.
        return std::string("--erase erases every block first: ") +
               (options.diff ? "--diff" : "--keep-unwritten") + " has nothing to keep with it";
    }
    if (options.command == Command::read && options.format == ImageFormat::elf) {
        return "read: --format elf: the area is written as bin, hex or srec";
    }
    // Without --format the file's name decides the format, so the name has to be tested too. "-"
    // is standard output and has no name to go by.
    if (options.command == Command::read && !options.format && options.file != "-" &&
        image_format_of_name(options.file) == ImageFormat::elf) {
        // Raw bytes under an ELF name would be refused when written back.
        return "read: " + options.file +
               ": the area is written as bin, hex or srec, not ELF; name the file .bin, .hex or "
               ".srec, or give --format";
    }
    if (options.device && options.worker) {
        return "--device and --worker-index do not go together";
    }
    return {};
}

// A command's own argument that a locked settings file gives may not come
// from the command line either: what is wrong, or empty.
std::string locked_argument(const CommandLine &line, const Beneath &beneath, Command command) {
    const CommandInfo &info = command_info(command);
    for (std::size_t k = 0; k < argument_count(info); ++k) {
        std::string key = info.arguments[k].name;
        std::transform(key.begin(), key.end(), key.begin(), [](char c) {
            return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        });
        // Looks at the command line's own arguments and not at the merged ones; otherwise the
        // value from the locked file would be refused as a change to itself.
        if (line.positionals[k] && info.arguments[k].in_settings_file) {
            if (std::string locked =
                    locked_out(beneath, key, info.arguments[k].name, "the command line");
                !locked.empty()) {
                return locked;
            }
        }
    }
    return {};
}

// Where the settings beneath the command line came from, for the command to
// say: the file read (its digest, whether it is locked), the keys it set, the
// variables that set one.
void note_provenance(Parsed &parsed, const Beneath &beneath, const Origins &origins) {
    parsed.settings_sha256 = beneath.sha256;
    parsed.settings_locked = beneath.locked;
    for (const auto &[key, from] : origins) {
        // The first part is 12 characters long, so "environment SHFW_BUS" gives "SHFW_BUS".
        // apply_environment writes this form, and the two have to be changed together.
        if (from.rfind("environment ", 0) == 0) {
            parsed.from_environment.push_back(from.substr(12));
        } else if (from != "command line" && from != "default") {
            // What is left is a place in the settings file. A key that the environment or the
            // command line set again has a later origin by now and is not listed here.
            parsed.from_file.push_back(key);
        }
    }
}

// The command's own arguments: the command line's, else the station
// file's where it may give them.
Positionals arguments_with(const CommandLine &line, const Beneath &beneath, Origins &origins) {
    Positionals positionals = line.positionals;
    // The command is known at this point: parse_arguments has already refused a line without one.
    const CommandInfo &info = command_info(*line.command);
    for (std::size_t k = 0; k < argument_count(info); ++k) {
        const Argument &argument = info.arguments[k];
        for (const FileSetting &setting : beneath.arguments) {
            // Fills only the places the command line left empty, and the first setting that fits
            // wins, as the place is then taken. The comparison is given both ends of each text, so
            // they must have the same length: the key "file" fits FILE, but "files" does not.
            if (!positionals[k] && argument.in_settings_file &&
                std::equal(setting.key.begin(), setting.key.end(), argument.name,
                           argument.name + std::char_traits<char>::length(argument.name),
                           [](char a, char b) {
                               return a == std::tolower(static_cast<unsigned char>(b));
                           })) {
                positionals[k] = setting.value;
                note(origins, setting.key,
                     beneath.settings_file + " line " + std::to_string(setting.line));
            }
        }
    }
    return positionals;
}

// The value of a row as `shfw config` shows it.
std::string shown_value(const OptionRow &row, const Options &options) {
    const std::vector<std::string> args = row.write(options);
    switch (row.kind) {
    case flag:
        // The write function of a flag gives its name when it is set and nothing otherwise.
        return args.empty() ? "false" : "true";
    case count:
        // --verbose is written once for each level, so the number of words is the level.
        return std::to_string(args.size());
    case value:
        // Two words mean that the value differs from the default, and the second is the value.
        // Otherwise the row's default text is shown, or "none" when it has no such text.
        return args.size() == 2 ? args[1] : *row.default_text != '\0' ? row.default_text : "none";
    case pairs:
        // Pairs do not come here: settings_in_force gives each of them a line of its own.
        break;
    }
    return {};
}

std::string origin_of(const Origins &origins, const std::string &key) {
    const auto found = std::find_if(origins.begin(), origins.end(),
                                    [&](const auto &origin) { return origin.first == key; });
    // A key that was noted by none of the sources still has its default.
    return found != origins.end() ? found->second : std::string("default");
}

std::vector<Setting> settings_in_force(const Options &options, const Positionals &arguments,
                                       const Beneath &beneath, const Origins &origins) {
    std::vector<Setting> settings;
    for (const OptionRow &row : rows) {
        // Only what a settings file can set is listed, so --config and the internal options are
        // left out.
        if ((row.sources & settings_file) == 0) {
            continue;
        }
        if (row.kind != pairs) {
            settings.push_back(
                {file_key(row), shown_value(row, options), origin_of(origins, file_key(row))});
            continue;
        }
        // The row's pairs as the command line gives them: name, KEY=VALUE, ...
        const std::vector<std::string> given = row.write(options);
        // For "--label a=1 --label b=2" the words 1 and 3 are the pairs, which become the settings
        // "labels.a" and "labels.b".
        for (std::size_t i = 1; i < given.size(); i += 2) {
            const std::size_t equals = given[i].find('=');
            const std::string name = file_key(row) + "." + given[i].substr(0, equals);
            settings.push_back({name, given[i].substr(equals + 1), origin_of(origins, name)});
        }
    }
    const CommandInfo &info = command_info(options.command);
    for (std::size_t k = 0; k < argument_count(info); ++k) {
        // The merged arguments are used, so the value is right whether it came from the command
        // line or from the file, and the origin under the lower-case name tells which.
        if (info.arguments[k].in_settings_file && arguments[k]) {
            std::string key = info.arguments[k].name;
            std::transform(key.begin(), key.end(), key.begin(), [](char c) {
                return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            });
            settings.push_back({key, *arguments[k], origin_of(origins, key)});
        }
    }
    // `config` shows what the file gives every command's arguments too.
    for (const FileSetting &setting : beneath.arguments) {
        if (options.command == Command::config) {
            settings.push_back({setting.key, setting.value,
                                beneath.settings_file + " line " + std::to_string(setting.line)});
        }
    }
    return settings;
}

// `shfw help [COMMAND]`.
Parsed asked_for_help(Parsed parsed, const std::string &name) {
    if (name.empty()) {
        parsed.out = global_help();
        return parsed;
    }
    // A hidden command is treated like an unknown one, so its help is not shown by this way.
    if (const std::optional<Command> command = find_command(name);
        command && !command_info(*command).hidden) {
        parsed.out = command_help(*command);
        return parsed;
    }
    return refused(parsed, "help: " + unknown_command(name));
}

} // namespace

bool in_scope(Scope scope, Command command) {
    // A scope is a set with one bit a command, so asking for membership is a single mask.
    return (scope & scope_bit(command)) != 0;
}

std::string scope_text(Scope scope) {
    if (scope == every_command) {
        return "every command";
    }
    std::vector<const char *> names;
    for (const CommandInfo *info : shown_commands()) {
        if (in_scope(scope, info->id)) {
            // The names come from shown_commands, so a scope that also holds a hidden command does
            // not give its name away.
            names.push_back(info->name);
        }
    }
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Three names come out as "a, b and c": nothing before the first, " and " before the last,
        // a comma before the one between them. With two there is only the " and ".
        text += i == 0 ? "" : (i + 1 == names.size() ? " and " : ", ");
        text += names[i];
    }
    return text;
}

std::span<const OptionRow> option_rows() {
    // The span refers to a table that lasts as long as the program, so callers may keep it and
    // pointers to its rows.
    return rows;
}

Scope option_scope(const OptionRow &row) {
    if (row.group == OptionGroup::every) {
        return every_command;
    }
    const std::span<const CommandInfo> commands = command_rows();
    // The row names only its group, and the commands that take this group are found in the command
    // table. An option group is therefore given to a further command there, not here.
    return std::accumulate(
        commands.begin(), commands.end(), Scope{0}, [&](Scope scope, const CommandInfo &info) {
            return takes_options(info, row.group) ? scope | scope_bit(info.id) : scope;
        });
}

std::string long_name(const OptionRow &row) {
    const std::string names = row.names;
    // For "-b,--bus" this gives "--bus", for "--report" the whole text. Each row must have a long
    // name: without "--" find gives npos, and substr throws std::out_of_range.
    return names.substr(names.find("--"));
}

std::string short_name(const OptionRow &row) {
    const std::string names = row.names;
    // The comma marks a row with a short form: in "-b,--bus" it is at 2 and "-b" stands before it.
    // Rows without a comma give an empty string.
    const std::size_t comma = names.find(',');
    return comma == std::string::npos ? std::string() : names.substr(0, comma);
}

std::string file_key(const OptionRow &row) {
    // The serial's settings stand in a [serial] table of the settings file,
    // the unit-data list's in a [unit_data] table, each field's in a
    // [unit_data.FIELD] table of its own.
    static constexpr std::array<std::pair<std::string_view, const char *>, 9> in_tables{
        {{"--serial-at", "serial.at"},
         {"--serial-format", "serial.format"},
         {"--serial-start", "serial.start"},
         {"--serial-step", "serial.step"},
         {"--serial-pool", "serial.pool"},
         {"--serial-overwrite", "serial.overwrite"},
         {"--keep-serial", "serial.keep"},
         {"--unit-data", "unit_data.file"},
         {"--unit-field", "unit_data"}}};
    // Asked first, because these keys cannot be worked out from the option's name by the rule
    // below.
    for (const auto &[name, key] : in_tables) {
        if (long_name(row) == name) {
            return key;
        }
    }
    // "--i2c-clock" becomes "i2c_clock". Pairs get an s, since the file holds a table of them:
    // "--slot-name" becomes "slot_names" and "--label" becomes "labels".
    std::string key = long_name(row).substr(2);
    std::replace(key.begin(), key.end(), '-', '_');
    return row.kind == pairs ? key + "s" : key;
}

std::string environment_name(const OptionRow &row) {
    if ((row.sources & environment) == 0) {
        return {};
    }
    // "--i2c-clock" becomes "SHFW_I2C_CLOCK". A key with a dot would leave the dot in the
    // variable's name; the rows with such keys do not have the environment among their sources.
    std::string name = "SHFW_" + file_key(row);
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    return name;
}

std::vector<std::string> value_words(const char *value_name) {
    const std::string_view text = value_name;
    std::vector<std::string> words;
    // A text without a bar is a placeholder such as FILE and not a choice; the empty list tells
    // the caller so.
    if (text.find('|') == std::string_view::npos) {
        return words;
    }
    // For "i2c|spi" the bars are found at 3 and, standing for the end, at 7; start goes from 0 to
    // 4 to 8, which is past the size of 7 and ends the loop.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t bar = std::min(text.find('|', start), text.size());
        words.emplace_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    return words;
}

// Gives the words that --after accepts, so what its write function puts out can be read again.
const char *after_name(After after) {
    switch (after) {
    case After::boot:
        return "boot";
    case After::reset:
        return "reset";
    default:
        return "none";
    }
}

Surroundings process_surroundings() {
    Surroundings around;
    around.variable = [](const std::string &name) -> std::optional<std::string> {
        const char *value = std::getenv(name.c_str());
        // The text is copied at once, because the pointer from getenv may not stay valid when the
        // environment changes.
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
    // A shfw.toml in the working folder is not read unless --config names
    // it: a file that happens to lie where a command is run must not change
    // what the command does.
    if (const std::string folder = platform_config_folder(); !folder.empty()) {
        // Only a candidate: whether the file exists is looked up later, by settings_file_name.
        // Without a configuration folder there is no candidate, and only --config can name a
        // settings file.
        around.settings_files.push_back(folder + "/shfw/config.toml");
    }
    return around;
}

Parsed parse_arguments(int argc, const char *const *argv) {
    std::vector<std::string> args;
    // Starts at 1, since argv[0] is the name of the program.
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return parse_arguments(args, process_surroundings());
}

Parsed parse_arguments(const std::vector<std::string> &args, const Surroundings &around) {
    Parsed parsed;
    const CommandLine line = read_command_line(args);
    parsed.command = line.command;
    parsed.json = line.json;
    // Tested before the error, which is what lets help and version answer a line that is otherwise
    // wrong.
    if (!line.out.empty()) {
        parsed.out = line.out;
        return parsed;
    }
    if (!line.error.empty() || !parsed.command) {
        // The settings file's `json` makes the refusal JSON too.
        if (!command_line_alone(line)) {
            // Only the json setting is taken from the file here. Its other settings are not
            // applied, and a fault in the file does not replace the command line's own message.
            if (const std::string name = settings_file_name(line, around); !name.empty()) {
                parsed.json = parsed.json || read_settings_file(name).json.value_or(false);
            }
        }
        // An empty error at this point means that the words were in order but no command was among
        // them.
        return refused(parsed, line.error.empty() ? "no command given" : line.error);
    }
    Options options;
    options.command = *parsed.command;
    Origins origins;
    Beneath beneath;
    if (!command_line_alone(line)) {
        // The file comes before the environment, so that a variable can override it and the keys
        // of a locked file are known when the variables are read.
        if (const std::string name = settings_file_name(line, around); !name.empty()) {
            beneath = apply_settings_file(options, name, origins);
        }
        // After a fault in the file the environment is not read, and the file's message stands.
        if (beneath.error.empty()) {
            beneath.error = apply_environment(options, around, origins, beneath);
        }
        // Done before the test for an error, so that the refusal below is already in the form that
        // the file asks for.
        parsed.json = parsed.json || options.json || beneath.json;
        if (!beneath.error.empty()) {
            return refused(parsed, beneath.error);
        }
    }
    for (const Assignment &assignment : line.given) {
        // The lock is asked before the value is assigned, so a locked setting keeps the file's
        // value and the message is about the lock, even when the new value is bad as well.
        if (const std::string locked =
                locked_out(beneath, origin_key(*assignment.row, assignment.value),
                           long_name(*assignment.row), "the command line");
            !locked.empty()) {
            return refused(parsed, locked);
        }
        if (const std::string error = assign(options, assignment, origins); !error.empty()) {
            return refused(parsed, error);
        }
    }
    if (const std::string locked = locked_argument(line, beneath, options.command);
        !locked.empty()) {
        return refused(parsed, locked);
    }
    // Merged only after the lock has been checked, because from here on the two sources can no
    // longer be told apart.
    const Positionals arguments = arguments_with(line, beneath, origins);
    if (const std::string error = read_positionals(options, arguments); !error.empty()) {
        return refused(parsed, error);
    }
    // Help and completion end here with a text in `out` and with parsed.options left empty; the
    // caller has to look at the text before it asks for options.
    if (options.command == Command::help) {
        return asked_for_help(parsed, options.what);
    }
    if (options.command == Command::completion) {
        parsed.out = completion_script(options.what);
        return parsed;
    }
    if (const std::string clash = clashing_options(options); !clash.empty()) {
        return refused(parsed, clash);
    }
    // JSON may also have been asked for in the settings file, so --csv on the command line can
    // meet it without --json being typed.
    if (options.csv && options.json) {
        return refused(parsed, "records: --csv and --json are two forms of output; give one");
    }
    // Has to come before the options are moved into the result below, as it reads them through the
    // write function of each row.
    parsed.settings = settings_in_force(options, arguments, beneath, origins);
    parsed.settings_file = beneath.settings_file;
    note_provenance(parsed, beneath, origins);
    parsed.options = std::move(options);
    return parsed;
}

// Settings at their default are not written. The words give the same options again when nothing
// lies beneath the command line, which parse_arguments ensures when --worker-index is among them.
std::vector<std::string> to_arguments(const Options &options) {
    std::vector<std::string> args;
    for (const OptionRow &row : rows) {
        const std::vector<std::string> given = row.write(options);
        // `--name=VALUE` in one word: a value such as `--` or `-x` is then
        // never read as an option or the end of the options.
        for (std::size_t i = 0; i < given.size(); ++i) {
            // {"--bus", "spi"} becomes the one word "--bus=spi", and the extra step of i passes
            // over the value. A flag or a repeated --verbose takes no value and goes on alone.
            if (option_named(given[i]).takes_value() && i + 1 < given.size()) {
                args.push_back(given[i] + "=" + given[i + 1]);
                ++i;
            } else {
                args.push_back(given[i]);
            }
        }
    }
    args.emplace_back(command_name(options.command));
    const std::vector<std::string> own = write_positionals(options);
    if (!own.empty()) {
        // The command's arguments follow a "--", so a file name that begins with a dash is not
        // read as an option.
        args.emplace_back("--");
        args.insert(args.end(), own.begin(), own.end());
    }
    return args;
}

} // namespace shfw::cli
