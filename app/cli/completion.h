// The shell completion scripts of `shfw completion bash|zsh|fish`, made
// from the command table and the option table: the commands, each
// command's options, the words an option or an argument may be, file names
// where a file is asked for.
#pragma once

#include <string>

namespace shfw::cli {

// The script for `shell` ("bash", "zsh" or "fish"); empty for another.
std::string completion_script(const std::string &shell);

} // namespace shfw::cli
