// The process's environment: the user's configuration folder and the
// variables its children inherit.
#pragma once

#include <string>

namespace shfw {

// The user's configuration folder: %APPDATA% on Windows; elsewhere
// XDG_CONFIG_HOME when it is an absolute path, else ~/.config. Empty when
// none can be told.
std::string platform_config_folder();

// Sets an environment variable of this process; the children it starts
// from then on have it too.
void platform_set_variable(const std::string &name, const std::string &value);

// This machine's name ("line3-pc"); empty when it cannot be told.
std::string platform_host_name();

} // namespace shfw
