#include "app/cli/completion.h"

#include "app/cli/commands.h"
#include "app/cli/options.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace shfw::cli {

namespace {

std::vector<const OptionRow *> shown_rows() {
    std::vector<const OptionRow *> rows;
    for (const OptionRow &row : option_rows()) {
        if (!row.hidden) {
            rows.push_back(&row);
        }
    }
    return rows;
}

bool takes_value(const OptionRow &row) {
    return row.kind == OptionKind::value || row.kind == OptionKind::pairs;
}

// Whether the completions offer an option with a command: config takes
// every option, to show it.
bool offered_for(const OptionRow &row, Command command) {
    return command == Command::config || in_scope(option_scope(row), command);
}

// The names of the options that take a value: "-b", "--bus", "-d", ...
std::vector<std::string> valued_names() {
    std::vector<std::string> names;
    for (const OptionRow *row : shown_rows()) {
        if (takes_value(*row)) {
            const std::string short_form = short_name(*row);
            if (!short_form.empty()) {
                names.push_back(short_form);
            }
            names.push_back(long_name(*row));
        }
    }
    return names;
}

bool is_file(const char *value_name) {
    return std::string_view(value_name) == "FILE";
}

std::string joined(const std::vector<std::string> &words, const char *between = " ") {
    std::string text;
    for (const std::string &word : words) {
        text += (text.empty() ? "" : between) + word;
    }
    return text;
}

// "-b --bus" of a row.
std::string both_names(const OptionRow &row) {
    const std::string short_form = short_name(row);
    return short_form.empty() ? long_name(row) : short_form + " " + long_name(row);
}

// The words a command's k-th argument may be: its own, the commands for
// help's COMMAND.
std::vector<std::string> argument_words(const CommandInfo &info, std::size_t k) {
    if (std::string_view(info.arguments[k].name) == "COMMAND") {
        return shown_command_names();
    }
    return value_words(info.arguments[k].words);
}

std::string command_names() {
    return joined(shown_command_names());
}

// ---- bash ----------------------------------------------------------------

std::string bash_values() {
    std::string text = "    case \"$prev\" in\n";
    for (const OptionRow *row : shown_rows()) {
        if (!takes_value(*row)) {
            continue;
        }
        std::string names = both_names(*row);
        std::replace(names.begin(), names.end(), ' ', '|');
        const std::vector<std::string> words = value_words(row->value_name);
        text += "    " + names + ")\n";
        if (is_file(row->value_name)) {
            text += "        COMPREPLY=($(compgen -f -- \"$cur\"))\n";
        } else if (!words.empty()) {
            text += "        COMPREPLY=($(compgen -W \"" + joined(words) + "\" -- \"$cur\"))\n";
        } else {
            text += "        COMPREPLY=()\n";
        }
        text += "        return ;;\n";
    }
    return text + "    esac\n";
}

std::string bash_options() {
    std::string text = "        case \"$command\" in\n";
    for (const CommandInfo *info : shown_commands()) {
        std::vector<std::string> names{"-h", "--help"};
        for (const OptionRow *row : shown_rows()) {
            if (offered_for(*row, info->id)) {
                names.push_back(both_names(*row));
            }
        }
        text += std::string("        ") + info->name + ") words=\"" + joined(names) + "\" ;;\n";
    }
    std::vector<std::string> every{"-h", "--help", "-V", "--version"};
    for (const OptionRow *row : shown_rows()) {
        if (option_scope(*row) == every_command) {
            every.push_back(both_names(*row));
        }
    }
    return text + "        *) words=\"" + joined(every) + "\" ;;\n        esac\n";
}

std::string bash_arguments() {
    std::string text = "    case \"$command:$n\" in\n";
    for (const CommandInfo *info : shown_commands()) {
        for (std::size_t k = 0; k < argument_count(*info); ++k) {
            const std::vector<std::string> words = argument_words(*info, k);
            text += std::string("    ") + info->name + ":" + std::to_string(k) + ") ";
            if (info->arguments[k].file) {
                text += "COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n";
            } else if (!words.empty()) {
                text += "COMPREPLY=($(compgen -W \"" + joined(words) + "\" -- \"$cur\")) ;;\n";
            } else {
                text += "COMPREPLY=() ;;\n";
            }
        }
    }
    return text + "    esac\n";
}

std::string bash_script() {
    return "# bash completion for shfw, made by `shfw completion bash`\n"
           "_shfw() {\n"
           "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
           "    local command=\"\" n=0 i=1 ended=\"\" glued=\"\" words\n"
           "    # bash splits a word at '=' and ':': --bus=spi comes as \"--bus\" \"=\" \"spi\",\n"
           "    # unit=SN1 and 0x2000:0x4000 as three words each. After --bus= come\n"
           "    # --bus's values; after another '=' or ':', nothing is offered.\n"
           "    case \"$cur\" in =|:) glued=\"$prev\" cur=\"\" ;; esac\n"
           "    case \"$prev\" in =|:) glued=\"${COMP_WORDS[COMP_CWORD-2]}\" ;; esac\n"
           "    if [ -n \"$glued\" ]; then prev=\"$glued\"; fi\n" +
           bash_values() +
           "    if [ -n \"$glued\" ]; then COMPREPLY=(); return; fi\n"
           "    # The command is the first word that is neither an option nor its value;\n"
           "    # n counts the words after it. After --, every word is an argument\n"
           "    # (\"1--bus\" and \"1-x\" are neither -- nor an option).\n"
           "    while [ \"$i\" -lt \"$COMP_CWORD\" ]; do\n"
           "        case \"$ended${COMP_WORDS[i]}\" in\n"
           "        --) ended=1 ;;\n"
           "        " +
           joined(valued_names(), "|") +
           ")\n"
           "            if [ \"${COMP_WORDS[i+1]}\" = \"=\" ]; then i=$((i + 1)); fi\n"
           "            i=$((i + 1)) ;;\n"
           "        -*) ;;\n"
           "        *) if [ -z \"$command\" ]; then command=\"${COMP_WORDS[i]}\"; "
           "else n=$((n + 1)); fi ;;\n"
           "        esac\n"
           "        i=$((i + 1))\n"
           "        # The rest of a word split at '=' or ':' (--json=true, unit=SN1).\n"
           "        while [ \"$((i + 1))\" -lt \"$COMP_CWORD\" ] && [[ \"${COMP_WORDS[i]}\" == "
           "[=:] ]]; "
           "do\n"
           "            i=$((i + 2))\n"
           "        done\n"
           "    done\n"
           "    if [ -z \"$ended\" ] && [[ \"$cur\" == -* ]]; then\n" +
           bash_options() +
           "        COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    if [ -z \"$command\" ]; then\n"
           "        COMPREPLY=($(compgen -W \"" +
           command_names() +
           "\" -- \"$cur\"))\n"
           "        return\n"
           "    fi\n" +
           bash_arguments() + "}\ncomplete -o filenames -F _shfw shfw\n";
}

// ---- zsh -----------------------------------------------------------------

// A text inside a single-quoted zsh word and an _arguments description.
std::string zsh_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else if (c == '[' || c == ']') {
            out += c == '[' ? '(' : ')';
        } else if (c == ':') {
            out += "\\:";
        } else {
            out += c;
        }
    }
    return out;
}

std::string zsh_action(const char *value_name) {
    if (is_file(value_name)) {
        return ":file:_files";
    }
    const std::vector<std::string> words = value_words(value_name);
    return words.empty() ? std::string(":") + zsh_text(value_name) + ":"
                         : std::string(":") + zsh_text(value_name) + ":(" + joined(words) + ")";
}

// The _arguments specs of the options of a command (every command's when
// `command` is null).
std::string zsh_specs(const CommandInfo *command) {
    std::string text = "'(- *)'{-h,--help}'[show the help]'";
    for (const OptionRow *row : shown_rows()) {
        const bool wanted = command != nullptr ? offered_for(*row, command->id)
                                               : option_scope(*row) == every_command;
        if (!wanted) {
            continue;
        }
        const std::string short_form = short_name(*row);
        const std::string repeat =
            row->kind == OptionKind::pairs || row->kind == OptionKind::count ? "*" : "";
        text += " \\\n        '";
        text += repeat;
        if (short_form.empty()) {
            text += long_name(*row);
        } else {
            text += "'{";
            text += short_form;
            text += ",";
            text += long_name(*row);
            text += "}'";
        }
        text += "[" + zsh_text(row->help) + "]";
        text += takes_value(*row) ? zsh_action(row->value_name) : std::string();
        text += "'";
    }
    return text;
}

std::string zsh_script() {
    std::string text = "#compdef shfw\n"
                       "# zsh completion for shfw, made by `shfw completion zsh`\n"
                       "_shfw() {\n"
                       "    local context state state_descr line\n"
                       "    typeset -A opt_args\n"
                       "    local -a commands\n"
                       "    commands=(\n";
    for (const CommandInfo *info : shown_commands()) {
        text += std::string("        '") + info->name + ":" + zsh_text(info->summary) + "'\n";
    }
    text += "    )\n"
            "    _arguments -C \\\n        " +
            zsh_specs(nullptr) +
            " \\\n        '(- *)'{-V,--version}'[show the version]' \\\n"
            "        '1:command:->command' '*::argument:->argument'\n"
            "    case $state in\n"
            "    command) _describe -t commands 'shfw command' commands ;;\n"
            "    argument)\n"
            "        case $words[1] in\n";
    for (const CommandInfo *info : shown_commands()) {
        text +=
            std::string("        ") + info->name + ") _arguments \\\n        " + zsh_specs(info);
        for (std::size_t k = 0; k < argument_count(*info); ++k) {
            const Argument &argument = info->arguments[k];
            const std::vector<std::string> words = argument_words(*info, k);
            const std::string action = argument.file   ? "_files"
                                       : words.empty() ? std::string()
                                                       : "(" + joined(words) + ")";
            text += " \\\n        '" + std::string(argument.optional ? "::" : "") +
                    (argument.optional ? "" : std::to_string(k + 1) + ":") +
                    zsh_text(argument.name) + ":" + action + "'";
        }
        text += " ;;\n";
    }
    return text + "        esac ;;\n"
                  "    esac\n"
                  "}\n"
                  "_shfw \"$@\"\n";
}

// ---- fish ----------------------------------------------------------------

std::string fish_text(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "'";
}

std::string fish_option(const OptionRow &row) {
    std::string text = "complete -c shfw";
    if (option_scope(row) != every_command) {
        std::vector<std::string> names;
        for (const CommandInfo *info : shown_commands()) {
            if (offered_for(row, info->id)) {
                names.emplace_back(info->name);
            }
        }
        text += " -n " + fish_text("__shfw_command_in " + joined(names));
    }
    const std::string short_form = short_name(row);
    if (!short_form.empty()) {
        text += " -s " + short_form.substr(1);
    }
    text += " -l " + long_name(row).substr(2);
    if (takes_value(row)) {
        const std::vector<std::string> words = value_words(row.value_name);
        text += is_file(row.value_name) ? " -r -F"
                : words.empty()         ? " -x"
                                        : " -x -a " + fish_text(joined(words));
    }
    return text + " -d " + fish_text(row.help) + "\n";
}

// The functions the conditions ask: __shfw_words prints the command and the
// number of its arguments before the cursor (the command is the first word
// that is neither an option nor an option's value; after --, every word is
// an argument).
std::string fish_functions() {
    return "function __shfw_words\n"
           "    set -l command\n"
           "    set -l n 0\n"
           "    set -l value 0\n"
           "    set -l ended 0\n"
           "    for word in (commandline -opc)[2..-1]\n"
           "        if test $value = 1\n"
           "            set value 0\n"
           "        else if test $ended = 0; and test \"x$word\" = x--\n"
           "            set ended 1\n"
           "        else if test $ended = 0; and contains -- $word " +
           joined(valued_names()) +
           "\n"
           "            set value 1\n"
           "        else if test $ended = 0; and string match -q -- '-*' $word\n"
           "        else if not set -q command[1]\n"
           "            set command $word\n"
           "        else\n"
           "            set n (math $n + 1)\n"
           "        end\n"
           "    end\n"
           "    echo $command\n"
           "    echo $n\n"
           "end\n"
           "function __shfw_needs_command\n"
           "    set -l words (__shfw_words)\n"
           "    test -z \"$words[1]\"\n"
           "end\n"
           "function __shfw_command_in\n"
           "    set -l words (__shfw_words)\n"
           "    contains -- \"$words[1]\" $argv\n"
           "end\n"
           "# The command is argv[1] and argv[2] of its arguments are given.\n"
           "function __shfw_argument\n"
           "    set -l words (__shfw_words)\n"
           "    test \"$words[1]\" = $argv[1]; and test \"$words[2]\" = $argv[2]\n"
           "end\n";
}

std::string fish_script() {
    std::string text = "# fish completion for shfw, made by `shfw completion fish`\n" +
                       fish_functions() +
                       "complete -c shfw -f\n"
                       "complete -c shfw -s h -l help -d 'show the help'\n"
                       "complete -c shfw -s V -l version -d 'show the version'\n";
    for (const CommandInfo *info : shown_commands()) {
        text += std::string("complete -c shfw -n __shfw_needs_command -a ") + info->name + " -d " +
                fish_text(info->summary) + "\n";
    }
    for (const OptionRow *row : shown_rows()) {
        text += fish_option(*row);
    }
    for (const CommandInfo *info : shown_commands()) {
        for (std::size_t k = 0; k < argument_count(*info); ++k) {
            const std::vector<std::string> words = argument_words(*info, k);
            const std::string when =
                " -n " +
                fish_text("__shfw_argument " + std::string(info->name) + " " + std::to_string(k));
            if (info->arguments[k].file) {
                text += "complete -c shfw" + when + " -F\n";
            } else if (!words.empty()) {
                text += "complete -c shfw" + when + " -a " + fish_text(joined(words)) + "\n";
            }
        }
    }
    return text;
}

} // namespace

std::string completion_script(const std::string &shell) {
    if (shell == "bash") {
        return bash_script();
    }
    if (shell == "zsh") {
        return zsh_script();
    }
    if (shell == "fish") {
        return fish_script();
    }
    return {};
}

} // namespace shfw::cli
