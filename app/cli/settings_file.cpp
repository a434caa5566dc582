#include "app/cli/settings_file.h"

#include "image/sha256.h"

#include "app/cli/help.h"
#include "app/core/text.h"
#include "platform/files.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <optional>

namespace shfw::cli {

namespace {

using core::append_utf8;
using core::utf8_at;

// The TOML library (3.3) reaches undefined behaviour when its test for
// non-ASCII white space meets many characters of the Basic Multilingual
// Plane outside ASCII (where TOML takes none, outside strings and
// comments), yet answers at once for every character above U+FEFF. So the
// text is handed to it with each such character moved up to plane 16
// (U+100080 to U+10FFFF), and every text taken from it is moved back;
// plane 16 itself (private use) is refused, which keeps the move one to
// one, and so is text that is not UTF-8.

constexpr std::uint32_t plane16 = 0x100000;

// The text as the library is given it, or the line of what is refused in
// `refused` ("not UTF-8", "a character of plane 16").
std::string shielded(std::string_view text, std::uint32_t &line, std::string &refused) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    line = 1;
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t code = 0;
        const std::size_t length = utf8_at(text, at, code);
        if (length == 0 || code >= plane16) {
            refused = length == 0 ? "the text is not UTF-8"
                                  : "a character of plane 16 (private use), which is not taken";
            return {};
        }
        line += code == '\n' ? 1U : 0U;
        append_utf8(out, code >= 0x80 && code < 0x10000 ? plane16 + code : code);
        at += length;
    }
    return out;
}

// A text the library gave back, its characters moved back from plane 16.
std::string unshielded(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t code = 0;
        const std::size_t length = std::max<std::size_t>(utf8_at(text, at, code), 1);
        if (length > 1 && code >= plane16 + 0x80) {
            append_utf8(out, code - plane16);
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

// What a key of the file names: an option's row, or a command's argument.
struct Known {
    const OptionRow *row = nullptr;
    std::string key;
};

std::vector<Known> known_keys() {
    std::vector<Known> known;
    for (const OptionRow &row : option_rows()) {
        if ((row.sources & settings_file) != 0) {
            known.push_back({&row, file_key(row)});
        }
    }
    for (const CommandInfo &info : command_rows()) {
        for (std::size_t k = 0; k < argument_count(info); ++k) {
            const Argument &argument = info.arguments[k];
            std::string key = argument.name;
            std::transform(key.begin(), key.end(), key.begin(), [](char c) {
                return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            });
            const bool listed = std::any_of(known.begin(), known.end(),
                                            [&](const Known &other) { return other.key == key; });
            if (argument.in_settings_file && !listed) {
                known.push_back({nullptr, key});
            }
        }
    }
    return known;
}

std::string place(const std::string &name, std::uint32_t line) {
    return name + ":" + std::to_string(line) + ": ";
}

// A value as the command line would give it: a string as it is, an
// integer in decimal; nullopt for any other type.
std::optional<std::string> text_of(const toml::node &node) {
    if (const auto *text = node.as_string()) {
        return unshielded(text->get());
    }
    if (const auto *number = node.as_integer()) {
        return std::to_string(number->get());
    }
    return std::nullopt;
}

std::string type_name(const toml::node &node) {
    switch (node.type()) {
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "a number";
    case toml::node_type::floating_point:
        return "a fractional number";
    case toml::node_type::boolean:
        return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::table:
        return "a table";
    default:
        return "a date or time";
    }
}

// The settings one key gives, or what is wrong with its value's type.
std::string settings_of(const Known &known, const toml::node &node, std::uint32_t line,
                        std::vector<FileSetting> &out) {
    const OptionKind kind = known.row != nullptr ? known.row->kind : OptionKind::value;
    switch (kind) {
    case OptionKind::flag:
        if (node.as_boolean() == nullptr) {
            return "true or false";
        }
        if (node.as_boolean()->get()) {
            out.push_back({known.row, known.key, {}, line});
        }
        return {};
    case OptionKind::count:
        if (node.as_integer() == nullptr) {
            return "a number";
        }
        out.push_back({known.row, known.key, std::to_string(node.as_integer()->get()), line});
        return {};
    case OptionKind::value:
        if (const auto text = text_of(node)) {
            out.push_back({known.row, known.key, *text, line});
            return {};
        }
        return "a string or a number";
    case OptionKind::pairs:
        if (node.as_table() == nullptr) {
            return "a table of KEY = \"VALUE\" lines";
        }
        for (auto &&[key, value] : *node.as_table()) {
            const auto text = text_of(value);
            if (!text) {
                return "a table of KEY = \"VALUE\" lines (" + unshielded(key.str()) +
                       " is no string or number)";
            }
            out.push_back({known.row, known.key, unshielded(key.str()) + "=" + *text,
                           static_cast<std::uint32_t>(key.source().begin.line)});
        }
        return {};
    }
    return {};
}

// One key of the file as it is taken, by its place: a top-level key, or a
// key of a table of keys of its own ([serial], [unit_data]) under its dotted
// name ("serial.at"); a [unit_data.FIELD] table is one entry of `field`.
struct Entry {
    toml::source_position at;
    std::string key;
    const toml::node *node;
    std::string field; // a [unit_data.FIELD] table: FIELD
};

// The tables whose keys are settings of their own, and the one whose tables
// place the list's fields.
constexpr std::array<std::string_view, 2> key_tables{"serial", "unit_data"};
constexpr std::string_view field_tables = "unit_data";

// The library keeps the keys in alphabetical order: they are taken in the
// file's, so that the fault named is the first one.
std::vector<Entry> entries_of(const toml::table &table) {
    std::vector<Entry> entries;
    for (auto &&[key, node] : table) {
        const std::string_view name = key.str();
        const bool keys_of_its_own =
            node.is_table() &&
            std::find(key_tables.begin(), key_tables.end(), name) != key_tables.end();
        if (!keys_of_its_own) {
            entries.push_back({key.source().begin, std::string(name), &node, {}});
            continue;
        }
        for (auto &&[inner, value] : *node.as_table()) {
            const bool field = name == field_tables && value.is_table();
            entries.push_back(
                {inner.source().begin,
                 field ? std::string(name) : std::string(name) + "." + std::string(inner.str()),
                 &value, field ? std::string(inner.str()) : std::string()});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
    });
    return entries;
}

// A [unit_data.FIELD] table as --unit-field gives it: FIELD=ADDRESS,FORMAT;
// what is wrong with it, or empty.
std::string field_setting(const Known &known, const Entry &entry, std::uint32_t line,
                          std::vector<FileSetting> &out) {
    const toml::table &table = *entry.node->as_table();
    std::optional<std::string> address;
    std::optional<std::string> format;
    for (auto &&[key, value] : table) {
        const std::string_view name = key.str();
        if (name != "address" && name != "format") {
            return "the field " + unshielded(entry.field) + ": unknown key '" + unshielded(name) +
                   "' (a field's table has an address and a format)";
        }
        (name == "address" ? address : format) = text_of(value);
        if (!(name == "address" ? address : format)) {
            return "the field " + unshielded(entry.field) + ": its " + std::string(name) +
                   " is a string or a number, not " + type_name(value);
        }
    }
    if (!address || !format) {
        return "the field " + unshielded(entry.field) +
               ": its table needs an address and a "
               "format ([unit_data." +
               unshielded(entry.field) + "] address = 0x3F00, format = \"hex:6\")";
    }
    out.push_back(
        {known.row, known.key, unshielded(entry.field) + "=" + *address + "," + *format, line});
    return {};
}

// Takes one entry into the file's settings: false, with the file's error
// set, at the first fault.
bool take_entry(const Entry &entry, const std::vector<Known> &known, const std::string &name,
                SettingsFile &file) {
    const auto line = static_cast<std::uint32_t>(entry.at.line);
    if (entry.field.empty() &&
        std::find(key_tables.begin(), key_tables.end(), entry.key) != key_tables.end()) {
        file.error = place(name, line) + entry.key + ": a table of settings (" +
                     (entry.key == field_tables
                          ? "[unit_data] file = \"units.csv\", and a [unit_data.FIELD] table "
                            "with the address and the format of each field"
                          : "[serial] at = 0x3F00, format = \"u32le\", ...") +
                     "), not " + type_name(*entry.node);
        return false;
    }
    const auto found = std::find_if(known.begin(), known.end(),
                                    [&](const Known &k) { return k.key == entry.key; });
    if (found == known.end()) {
        std::vector<std::string> names(known.size());
        std::transform(known.begin(), known.end(), names.begin(),
                       [](const Known &k) { return k.key; });
        const std::optional<std::string> near = nearest_name(entry.key, names);
        file.error = place(name, line) + "unknown key '" + unshielded(entry.key) + "'" +
                     (near ? "; did you mean '" + *near + "'?" : std::string());
        return false;
    }
    if (!entry.field.empty()) {
        const std::string wrong = field_setting(*found, entry, line, file.settings);
        if (!wrong.empty()) {
            file.error = place(name, line) + found->key + ": " + wrong;
        }
        return wrong.empty();
    }
    if (const std::string wanted = settings_of(*found, *entry.node, line, file.settings);
        !wanted.empty()) {
        file.error =
            place(name, line) + found->key + ": " + wanted + ", not " + type_name(*entry.node);
        // A table's pairs below its faulty line are no settings before the fault.
        std::erase_if(file.settings,
                      [line](const FileSetting &setting) { return setting.line >= line; });
        return false;
    }
    return true;
}

} // namespace

SettingsFile parse_settings_file(std::string_view text, const std::string &name) {
    SettingsFile file;
    file.name = name;
    // A byte-order mark, as some Windows editors write it, is no text.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    std::uint32_t refused_line = 0;
    std::string refused;
    const std::string given = shielded(text, refused_line, refused);
    if (!refused.empty()) {
        file.error = place(name, refused_line) + refused;
        return file;
    }
    toml::parse_result parsed = toml::parse(given, name);
    if (!parsed) {
        const toml::parse_error &error = parsed.error();
        file.error = place(name, static_cast<std::uint32_t>(error.source().begin.line)) +
                     unshielded(error.description());
        return file;
    }
    if (const auto *json = parsed.table()["json"].as_boolean()) {
        file.json = json->get();
    }
    if (const toml::node *locked = parsed.table().get("locked"); locked != nullptr) {
        if (locked->as_boolean() == nullptr) {
            file.error = place(name, static_cast<std::uint32_t>(locked->source().begin.line)) +
                         "locked: true or false, not " + type_name(*locked);
            return file;
        }
        file.locked = locked->as_boolean()->get();
    }
    std::vector<Entry> entries = entries_of(parsed.table());
    const std::vector<Known> known = known_keys();
    for (const Entry &entry : entries) {
        if (entry.key == "locked") {
            continue; // the file's own: read above
        }
        if (!take_entry(entry, known, name, file)) {
            return file;
        }
    }
    return file;
}

SettingsFile read_settings_file(const std::string &name) {
    SettingsFile file;
    file.name = name;
    std::FILE *in = platform_open_regular(name.c_str());
    if (in == nullptr) {
        file.error = name + ": cannot read the settings file: it is missing, or not a regular file";
        return file;
    }
    std::string text(max_settings_file_bytes + 1, '\0');
    const std::size_t got = std::fread(text.data(), 1, text.size(), in);
    const bool failed = std::ferror(in) != 0;
    (void)std::fclose(in);
    if (failed) {
        file.error = name + ": cannot read the settings file";
        return file;
    }
    if (got > max_settings_file_bytes) {
        file.error = name + ": the settings file is larger than " +
                     std::to_string(max_settings_file_bytes / 1024) + " KiB";
        return file;
    }
    text.resize(got);
    SettingsFile parsed = parse_settings_file(text, name);
    Sha256 digest;
    digest.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(text.data()),
                                                text.size()));
    parsed.sha256 = digest.hex_digest();
    return parsed;
}

} // namespace shfw::cli
