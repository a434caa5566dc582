/*
 * Builds the help texts as plain strings and finds the nearest name for a mistyped one.
 * global_help and command_help set a usage head and then add lines made by entry, which puts a
 * term in the left column and lets wrapped break the help text beside it; option_groups and
 * exit_lines supply the sections that both share. No state is kept between calls. Commands and
 * options come from their tables, so a new row there appears in the help without a change here,
 * while the wording of the exit statuses stands in exit_texts.
 */
#include "app/cli/help.h"

#include "app/cli/options.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <numeric>
#include <string>
#include <utility>

namespace shfw::cli {

namespace {

using core::Exit;

constexpr std::size_t width = 79;      // the longest line
constexpr std::size_t term_width = 27; // where the help of an option or argument starts

// What each exit status means, in the order help lists them.
struct ExitText {
    // exit_lines tests this bit against the set a command's row gives in its exits, so each entry
    // needs a bit of its own.
    ExitSet bit;
    const char *code;
    const char *text;
};
// Rows are picked by bit and printed in this order. A status added here shows in the program's
// help at once, in a command's help only when that command's exits holds its bit.
constexpr auto exit_texts = std::to_array<ExitText>({
    {exit_bit(Exit::ok), "0", "success"},
    {exit_bit(Exit::failed), "1", "the operation failed on the bus, or the loader refused it"},
    {exit_bit(Exit::usage), "2", "bad arguments, environment variables or settings file"},
    {exit_bit(Exit::bridge), "3", "no bridge found, it cannot be opened, or another shfw holds it"},
    {exit_bit(Exit::mismatch), "4", "verify found the flash different from the image"},
    {exit_bit(Exit::file), "5",
     "the image, target, report or trace file or the record store cannot be read or written, or "
     "the image does not "
     "fit the application area (0x2000 to 0xFFFF)"},
    {exit_bit(Exit::some_failed), "6", "(several bridges) at least one hub failed"},
    {exit_bit(Exit::wrong_target), "7",
     "wrong target or image: the hub's who-am-I or loader version, or the image's SHA-256, is not "
     "the one --expect-... names; nothing was written"},
    {exit_bit(Exit::line_stopped), "8",
     "(station) it closed after --stop-after-failures units in a row failed"},
    {exit_signal_bit, "128+N",
     "stopped by signal N (130: Ctrl-C, 143: SIGTERM, 129: SIGHUP, 141: SIGPIPE); the blocks done "
     "are "
     "reported, and the image is then incomplete"},
});

// `text` broken into lines of at most `width` columns, each after the
// first indented by `indent`; a word longer than a line stands alone.
std::string wrapped(const std::string &text, std::size_t first_column, std::size_t indent) {
    std::string out;
    std::size_t column = first_column;
    std::size_t start = 0;
    while (start < text.size()) {
        // find gives npos for the last word; the minimum turns that into the end of the text.
        const std::size_t end = std::min(text.find(' ', start), text.size());
        const std::string word = text.substr(start, end - start);
        // A line may fill exactly 79 columns: at column 70 a word of eight letters gives 70 + 1 +
        // 8 = 79 and stays, one of nine moves down. The first test keeps an overlong word at the
        // start of the text from leaving an empty line above it.
        if (column > first_column && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            // The callers pass the same number for first_column and indent. With a smaller indent,
            // a short word after a break would leave column below first_column, and the next word
            // would be joined to it without a space.
            column = indent;
        } else if (column > first_column || (column == first_column && !out.empty())) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        // Steps over the space; after the last word start is size() + 1, which ends the loop.
        start = end + 1;
    }
    return out;
}

// "  TERM   help", the help wrapped under itself.
std::string entry(const std::string &term, const std::string &help) {
    std::string line = "  " + term;
    // At least two spaces part term and help. A line of 25 characters keeps its help beside it (25
    // + 2 = 27), one of 26 sends the help to the next line; the subtraction below therefore cannot
    // wrap round.
    if (line.size() + 2 > term_width) {
        line += "\n" + std::string(term_width, ' ');
    } else {
        line += std::string(term_width - line.size(), ' ');
    }
    return line + wrapped(help, term_width, term_width) + "\n";
}

// "-b, --bus i2c|spi".
std::string option_term(const OptionRow &row) {
    const std::string short_form = short_name(row);
    std::string term = short_form.empty() ? long_name(row) : short_form + ", " + long_name(row);
    if (*row.value_name != '\0') {
        term += std::string(" ") + row.value_name;
    }
    return term;
}

std::string option_entry(const OptionRow &row) {
    // The default is joined on before wrapping, so that help and default break as one text.
    std::string help = row.help;
    if (*row.default_text != '\0') {
        help += std::string(" (default: ") + row.default_text + ")";
    }
    return entry(option_term(row), help);
}

// "read app1|app2 FILE".
std::string synopsis(const CommandInfo &info) {
    std::string text = info.name;
    for (std::size_t k = 0; k < argument_count(info); ++k) {
        const Argument &argument = info.arguments[k];
        // An argument with a fixed choice shows its words, any other its name.
        const std::string shown = *argument.words != '\0' ? argument.words : argument.name;
        text += " " + (argument.optional ? "[" + shown + "]" : shown);
    }
    return text;
}

// Which of a command's options a part of its help lists.
enum class Groups {
    all,  // every group (the program's help, which has no command)
    own,  // the command's own, those of every command left out
    every // those of every command alone
};

// The options of each scope that includes `command` (every command's
// last) that `groups` asks for, a heading before each group; all of them for
// no command.
std::string option_groups(std::optional<Command> command, Groups groups = Groups::all) {
    std::vector<Scope> scopes;
    for (const OptionRow &row : option_rows()) {
        const Scope scope = option_scope(row);
        // For own and every, the two comparisons must agree: own with a scope of a few commands
        // gives false == false and is in, own with every command's scope gives false == true and
        // is out.
        const bool in_part =
            groups == Groups::all || (groups == Groups::every) == (scope == every_command);
        // A scope is collected only from rows that will be printed, so one with hidden rows alone
        // gets no heading.
        const bool wanted = !row.hidden && in_part && (!command || in_scope(scope, *command));
        // Scopes are compared, not groups: two groups that the same commands take come under one
        // heading.
        if (wanted && std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) {
            scopes.push_back(scope);
        }
    }
    // The program's help begins with the options of every command, a
    // command's help with its own.
    std::stable_partition(scopes.begin(), scopes.end(),
                          [&](Scope scope) { return (scope == every_command) == !command; });
    std::string text;
    for (const Scope scope : scopes) {
        text += scope != every_command ? "options of " + scope_text(scope) + ":\n"
                : command              ? std::string("options of every command:\n")
                                       : std::string("options (before or after the command):\n");
        for (const OptionRow &row : option_rows()) {
            if (!row.hidden && option_scope(row) == scope) {
                text += option_entry(row);
            }
        }
        // Help and version have no row in the option table, so their lines are added by hand.
        if (scope == every_command && !command) {
            text += entry("-h, --help", "this text; with a command, that command's help");
            text += entry("-V, --version", "the program's version");
        }
    }
    return text;
}

std::string exit_lines(ExitSet exits) {
    std::string text = "exit status:\n";
    for (const ExitText &exit : exit_texts) {
        if ((exits & exit.bit) != 0) {
            const std::string code = std::string("  ") + exit.code;
            // The text starts at column 9 or later: "  0" is 3 characters and gets 6 spaces, "
            // 128+N" is 7 and gets the least gap of 2.
            const std::size_t column = std::max<std::size_t>(code.size() + 2, 9);
            text += code + std::string(column - code.size(), ' ') +
                    wrapped(exit.text, column, column) + "\n";
        }
    }
    return text;
}

} // namespace

std::string global_help() {
    std::string text =
        "shfw: writes, verifies and reads the firmware of a sensor hub through its\n"
        "secondary loader, over I2C or SPI, via a VORTAN USB bridge.\n"
        "\n"
        "usage:\n" +
        entry("shfw", "the interactive menu") +
        entry("shfw [OPTIONS] COMMAND [ARGS]", "one command, for scripts") +
        entry("shfw help COMMAND", "a command's arguments, options, example and exit statuses") +
        "\ncommands:\n";
    for (const CommandInfo *info : shown_commands()) {
        text += entry(synopsis(*info), info->summary);
    }
    text += "\n" + option_groups(std::nullopt) + "\n" +
            wrapped("Numbers are decimal or 0x hexadecimal. Settings come from the command "
                    "line, then the environment (SHFW_BUS, ...), then the settings file "
                    "(--config FILE, else shfw/config.toml in the user's configuration folder; "
                    "a shfw.toml here only when --config names it); `shfw config` shows those "
                    "in force.",
                    0, 0) +
            "\n\n";
    // The bits of the whole table are joined into one set, which makes exit_lines print each row.
    text += exit_lines(
        std::accumulate(exit_texts.begin(), exit_texts.end(), ExitSet{0},
                        [](ExitSet all, const ExitText &exit) { return all | exit.bit; }));
    return text + "\n"
                  "More: the manual page shfw(1), and docs/cli.md (installed in\n"
                  "/usr/share/doc/shfw/docs/): every command's output, the JSON events, the\n"
                  "image formats, many hubs at once, the Linux bridge.\n";
}

std::string command_help(Command command) {
    const CommandInfo &info = command_info(command);
    std::string text =
        "usage: shfw " + synopsis(info) + " [OPTIONS]\n\n" + wrapped(info.summary, 0, 0) + "\n";
    if (argument_count(info) > 0) {
        text += "\narguments:\n";
        for (std::size_t k = 0; k < argument_count(info); ++k) {
            const Argument &argument = info.arguments[k];
            const std::string term =
                *argument.words != '\0' ? argument.words : std::string(argument.name);
            text += entry(term, argument.help);
        }
    }
    // What is the command's own first, then its example, and only then the
    // options every command takes.
    const std::string own = option_groups(command, Groups::own);
    // Without options of its own, a command gets no blank section here.
    if (!own.empty()) {
        text += "\n" + own;
    }
    text += std::string("\nexample:\n  ") + info.example + "\n";
    text += "\n" + option_groups(command, Groups::every) + "\n";
    return text + exit_lines(info.exits);
}

// Ties go to the name that stands first in the list, because only a smaller distance replaces the
// best one.
std::optional<std::string> nearest_name(std::string_view typed,
                                        const std::vector<std::string> &names) {
    // The optimal string alignment distance: letters changed, added,
    // dropped, or two neighbours swapped, each counting one.
    const auto distance = [&](const std::string &name) {
        // d[i][j] is the distance between the first i letters typed and the first j of the name;
        // the borders are the cost of dropping or adding that many letters.
        std::vector<std::vector<std::size_t>> d(typed.size() + 1,
                                                std::vector<std::size_t>(name.size() + 1));
        for (std::size_t i = 0; i <= typed.size(); ++i) {
            d[i][0] = i;
        }
        for (std::size_t j = 0; j <= name.size(); ++j) {
            d[0][j] = j;
        }
        for (std::size_t i = 1; i <= typed.size(); ++i) {
            for (std::size_t j = 1; j <= name.size(); ++j) {
                const std::size_t cost = typed[i - 1] == name[j - 1] ? 0 : 1;
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
                // Two swapped neighbours count once, taken from the cell before both: "verfiy" is
                // 1 away from "verify", where plain changes would count 2.
                if (i > 1 && j > 1 && typed[i - 1] == name[j - 2] && typed[i - 2] == name[j - 1]) {
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
                }
            }
        }
        return d[typed.size()][name.size()];
    };
    std::optional<std::string> best;
    // One more than the largest distance allowed below, so the first near name is taken.
    std::size_t best_distance = 3;
    for (const std::string &name : names) {
        // A short word is near only when one letter is off.
        const std::size_t allowed = name.size() <= 4 ? 1 : 2;
        const std::size_t found = distance(name);
        if (found <= allowed && found < best_distance) {
            best = name;
            best_distance = found;
        }
    }
    return best;
}

} // namespace shfw::cli
