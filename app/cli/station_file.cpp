#include "app/cli/station_file.h"

#include "app/cli/help.h"
#include "console/platform.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

namespace shfw::cli {

namespace {

// What a key of the file names: an option's row, or a command's argument.
struct Known {
    const OptionRow *row = nullptr;
    std::string key;
};

std::vector<Known> known_keys() {
    std::vector<Known> known;
    for (const OptionRow &row : option_rows()) {
        if ((row.sources & station_file) != 0) {
            known.push_back({&row, file_key(row)});
        }
    }
    for (const CommandInfo *info = commands_begin(); info != commands_end(); ++info) {
        for (std::size_t k = 0; k < argument_count(*info); ++k) {
            const Argument &argument = info->arguments[k];
            std::string key = argument.name;
            std::transform(key.begin(), key.end(), key.begin(), [](char c) {
                return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            });
            const bool listed = std::any_of(known.begin(), known.end(),
                                            [&](const Known &other) { return other.key == key; });
            if (argument.in_station_file && !listed) {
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
        return text->get();
    }
    if (const auto *number = node.as_integer()) {
        return std::to_string(number->get());
    }
    return std::nullopt;
}

// The line of the first byte outside ASCII that stands outside a string
// and a comment, or 0. TOML has none there in a valid file, and the TOML
// library (3.3) reaches undefined behaviour on some of them (its test for
// non-ASCII white space): such a file is refused before it is parsed. A
// quote opens a string only where TOML lets one begin (a key or a value:
// at the start of a line, after '=', '[', ',', '{' or '.'), three quotes a
// multi-line string only after '=' or '[' (a key is never one; in a list
// running over lines, one is refused here that the library would take);
// anywhere else what follows counts as outside.
std::uint32_t stray_byte_line(std::string_view text) {
    // The library also tests what follows a backslash for white space (a
    // line-ending backslash, which takes the blanks and line ends after it
    // away), in a string or not: a byte outside ASCII after the last of an
    // odd run of backslashes, blanks and line ends between or not, is
    // refused anywhere (an even run is escaped backslashes).
    std::uint32_t at_line = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        at_line += text[i] == '\n' ? 1U : 0U;
        if (text[i] != '\\') {
            continue;
        }
        std::size_t next = i;
        while (next < text.size() && text[next] == '\\') {
            ++next;
        }
        const bool odd = (next - i) % 2 == 1;
        i = next - 1;
        std::uint32_t lines = 0;
        while (odd && next < text.size() &&
               std::string_view(" \t\r\n").find(text[next]) != std::string_view::npos) {
            lines += text[next] == '\n' ? 1U : 0U;
            ++next;
        }
        if (odd && next < text.size() && static_cast<unsigned char>(text[next]) >= 0x80) {
            return at_line + lines;
        }
    }
    enum { plain, comment, basic, literal, multi_basic, multi_literal } in = plain;
    char last = '\n'; // the last character outside strings and white space on the line
    const auto run_of = [&](std::size_t at, char quote) {
        std::size_t n = 0;
        while (at + n < text.size() && text[at + n] == quote) {
            ++n;
        }
        return n;
    };
    std::uint32_t line = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            in = in == multi_basic || in == multi_literal ? in : plain;
            last = in == plain ? '\n' : last;
            continue;
        }
        const bool quote = c == '"' || c == '\'';
        const bool opens = std::string_view("\n=[,{.").find(last) != std::string_view::npos;
        switch (in) {
        case plain:
            if (static_cast<unsigned char>(c) >= 0x80) {
                return line;
            }
            if (c == '#') {
                in = comment;
            } else if (quote && (last == '=' || last == '[') && run_of(i, c) >= 3) {
                in = c == '"' ? multi_basic : multi_literal;
                i += 2;
            } else if (quote && opens) {
                in = c == '"' ? basic : literal;
            }
            last = c == ' ' || c == '\t' || c == '\r' ? last : c;
            break;
        case basic:
        case multi_basic:
            if (c == '\\' && i + 1 < text.size()) {
                ++i; // the escaped character, perhaps the line end of a continuation
                line += text[i] == '\n' ? 1U : 0U;
            } else if (c == '"' && in == basic) {
                in = plain;
            } else if (c == '"' && run_of(i, c) >= 3) {
                // Up to two quotes more belong to the string.
                i += std::min<std::size_t>(run_of(i, c), 5) - 1;
                in = plain;
            }
            break;
        case literal:
        case multi_literal:
            if (c == '\'' && in == literal) {
                in = plain;
            } else if (c == '\'' && run_of(i, c) >= 3) {
                i += std::min<std::size_t>(run_of(i, c), 5) - 1;
                in = plain;
            }
            break;
        case comment:
            break;
        }
    }
    return 0;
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
                return "a table of KEY = \"VALUE\" lines (" + std::string(key.str()) +
                       " is no string or number)";
            }
            out.push_back({known.row, known.key, std::string(key.str()) + "=" + *text,
                           static_cast<std::uint32_t>(key.source().begin.line)});
        }
        return {};
    }
    return {};
}

} // namespace

StationFile parse_station_file(std::string_view text, const std::string &name) {
    StationFile file;
    file.name = name;
    if (const std::uint32_t line = stray_byte_line(text); line != 0) {
        file.error = place(name, line) + "a character outside ASCII where TOML takes none (outside "
                                         "a string or a comment, or after a backslash)";
        return file;
    }
    toml::parse_result parsed = toml::parse(text, name);
    if (!parsed) {
        const toml::parse_error &error = parsed.error();
        file.error = place(name, static_cast<std::uint32_t>(error.source().begin.line)) +
                     std::string(error.description());
        return file;
    }
    const std::vector<Known> known = known_keys();
    for (auto &&[key, node] : parsed.table()) {
        const auto line = static_cast<std::uint32_t>(key.source().begin.line);
        const std::string_view typed = key.str(); // (clang 14 captures no structured binding)
        const auto found = std::find_if(known.begin(), known.end(),
                                        [&](const Known &k) { return k.key == typed; });
        if (found == known.end()) {
            std::vector<std::string> names(known.size());
            std::transform(known.begin(), known.end(), names.begin(),
                           [](const Known &k) { return k.key; });
            const std::optional<std::string> near = nearest_name(key.str(), names);
            file.error = place(name, line) + "unknown key '" + std::string(key.str()) + "'" +
                         (near ? "; did you mean '" + *near + "'?" : std::string());
            file.settings.clear();
            return file;
        }
        if (const std::string wanted = settings_of(*found, node, line, file.settings);
            !wanted.empty()) {
            file.error =
                place(name, line) + found->key + ": " + wanted + ", not " + type_name(node);
            file.settings.clear();
            return file;
        }
    }
    return file;
}

StationFile read_station_file(const std::string &name) {
    StationFile file;
    file.name = name;
    std::FILE *in = platform_open_regular(name.c_str());
    if (in == nullptr) {
        file.error = name + ": cannot read the station file: it is missing, or not a regular file";
        return file;
    }
    std::string text(max_station_file_bytes + 1, '\0');
    const std::size_t got = std::fread(text.data(), 1, text.size(), in);
    const bool failed = std::ferror(in) != 0;
    (void)std::fclose(in);
    if (failed) {
        file.error = name + ": cannot read the station file";
        return file;
    }
    if (got > max_station_file_bytes) {
        file.error = name + ": the station file is larger than " +
                     std::to_string(max_station_file_bytes / 1024) + " KiB";
        return file;
    }
    text.resize(got);
    return parse_station_file(text, name);
}

std::vector<std::string> station_file_keys() {
    const std::vector<Known> known = known_keys();
    std::vector<std::string> keys(known.size());
    std::transform(known.begin(), known.end(), keys.begin(), [](const Known &k) { return k.key; });
    return keys;
}

} // namespace shfw::cli
