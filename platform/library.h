// A library loaded while the program runs (the dashboard's module), so that
// a run that does not use it never pays for loading it or what it needs.
#pragma once

#include <string>

namespace shfw {

// Loads the library at `path`; null, with the loader's reason, when it
// cannot. It stays loaded until the program ends.
void *platform_load_library(const std::string &path, std::string &error);

// The address of `name` in a library loaded so; null without it.
void *platform_library_symbol(void *library, const char *name);

} // namespace shfw
