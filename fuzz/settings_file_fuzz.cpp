// Fuzzes the settings file's reading with arbitrary text: it must never
// crash; it either gives settings of keys the option table knows, each
// value then read as its option reads one, or names a line of the text and
// keeps only the settings of the lines before it.
#include "app/cli/settings_file.h"
#include "fuzz/line_fault.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The keys the program's tables give a settings file: those of the options
// a file may set, and the names (in lower case) of the commands' arguments
// a file may give.
std::vector<std::string> table_keys() {
    std::vector<std::string> keys;
    for (const shfw::cli::OptionRow &row : shfw::cli::option_rows()) {
        if ((row.sources & shfw::cli::settings_file) != 0) {
            keys.push_back(shfw::cli::file_key(row));
        }
    }
    for (const shfw::cli::CommandInfo &info : shfw::cli::command_rows()) {
        for (std::size_t k = 0; k < shfw::cli::argument_count(info); ++k) {
            if (info.arguments[k].in_settings_file) {
                std::string key = info.arguments[k].name;
                for (char &c : key) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                keys.push_back(key);
            }
        }
    }
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const shfw::cli::SettingsFile file = shfw::cli::parse_settings_file(text, "fuzz");
    if (!file.error.empty()) {
        if (!line_fault::names_a_line_of(file.error, "fuzz", text)) {
            std::abort();
        }
        // What is kept stands before the fault, by line.
        const unsigned long fault_line = std::strtoul(file.error.c_str() + 5, nullptr, 10);
        for (const shfw::cli::FileSetting &setting : file.settings) {
            if (setting.line >= fault_line) {
                std::abort();
            }
        }
        return 0;
    }
    static const std::vector<std::string> keys = table_keys();
    shfw::cli::Options options;
    options.command = shfw::cli::Command::config;
    for (const shfw::cli::FileSetting &setting : file.settings) {
        if (std::find(keys.begin(), keys.end(), setting.key) == keys.end()) {
            std::abort(); // a key the tables do not know was let through
        }
        if (setting.row != nullptr) {
            (void)setting.row->read(options, setting.value);
        }
    }
    return 0;
}
