// The settings file: the settings a bench or a production station keeps
// for every run, in TOML, under the keys of the option table (`bus`,
// `i2c_clock`, `labels` as a table, ...) and of the commands' arguments
// that may stand there (`image`). It is outside input: only a regular file
// of at most max_settings_file_bytes is read, and a key the table does not
// know, a value of the wrong type or a bad value is refused naming the
// file, the line and the key.
#pragma once

#include "app/cli/options.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shfw::cli {

inline constexpr std::size_t max_settings_file_bytes = 64 * 1024;

// One setting of the file: the option's row (null for a command's
// argument, then `key` names it), its value as the command line gives it
// (a flag that is true: empty), and its line.
struct FileSetting {
    const OptionRow *row = nullptr;
    std::string key;
    std::string value;
    std::uint32_t line = 0;
};

// The file's settings in the order of its lines, up to its first fault
// (by line); its `json` setting, when it is true or false, whatever else is
// wrong (so that a refusal of the file is JSON when the file asks for it).
struct SettingsFile {
    std::string name; // as found or given
    std::vector<FileSetting> settings;
    std::string error; // "NAME:LINE: KEY: what is wrong", or empty
    std::optional<bool> json;
    std::string sha256; // of the file's bytes, when it was read
    // `locked = true`: the file is the whole truth for the keys it sets; the
    // environment and the command line may not change them.
    bool locked = false;
};

// The settings of a settings file's text.
SettingsFile parse_settings_file(std::string_view text, const std::string &name);

// Reads the settings file `name`: only a regular file, at most
// max_settings_file_bytes.
SettingsFile read_settings_file(const std::string &name);

} // namespace shfw::cli
