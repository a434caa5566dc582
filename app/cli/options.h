// The command line's arguments: what `shfw [OPTIONS] COMMAND [ARGS]` asks
// for, read with CLI11 and checked before anything touches a bridge.
#pragma once

#include "image/image_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shfw::cli {

enum class Command { list, info, write, verify, read, erase, dump, reset, boot, irq };

// The command's name as it is typed ("write", "irq", ...).
const char *command_name(Command command);

// Which bridge --device names: an index from `list` or a serial number. A
// text of decimal digits is an index unless an attached bridge has it as its
// serial number (settled when the bridges are known).
struct DeviceChoice {
    bool given = false;      // false: the first bridge, as the menu takes it
    std::string text;        // as typed
    bool is_number = false;  // whether text is a decimal index
    std::uint32_t index = 0; // its value when it is
};

// Reads the text of --device. Nothing in it is refused here: a choice that
// matches no attached bridge is refused once the bridges are listed.
DeviceChoice parse_device(std::string_view text);

struct Options {
    Command command = Command::list;
    bool spi = false;
    std::uint32_t i2c_clock_hz = 0; // set from the menu's configuration when not given
    std::uint32_t spi_clock_hz = 0;
    DeviceChoice device;
    unsigned retries = 2;
    bool json = false;
    bool quiet = false;
    std::string report; // --report: the file a JSON line per hub is appended to

    // write, verify
    std::string image;
    bool no_verify = false;
    bool dry_run = false;
    std::optional<ImageFormat> format;
    std::uint64_t base = 0;

    // read
    int app = 1;
    std::string file;

    // erase, dump, irq: the word after the command ("page", "sector",
    // "block", "low", "release", "sample") and the number, where one is.
    std::string what;
    std::uint32_t number = 0;
};

// What reading the arguments came to: options to run, or an exit status
// with the text already printed (help and version on standard output, a bad
// argument with the usage on standard error, exit status 2).
struct Parsed {
    std::optional<Options> options;
    int exit_code = 0;
};

Parsed parse_arguments(int argc, const char *const *argv);

// A number as the command line takes it: decimal, or hexadecimal after 0x;
// nullopt when the text is not one or exceeds max.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max);

// The text of `shfw --help`.
const char *help_text();

} // namespace shfw::cli
