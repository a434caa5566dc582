// A shared library loaded while the program runs, only when it is needed
// (libpq, for a record store on a PostgreSQL server): a program that never
// names such a store never maps it, nor what it depends on.
#pragma once

#include <string>

namespace shfw {

// The library of this name ("libpq.so.5", "libpq.dll"), loaded once and
// kept for the rest of the run; null, with the loader's reason in `error`,
// when it cannot be loaded.
void *platform_load_library(const std::string &name, std::string &error);

// The file name of the library `base` of this major version as the system
// names it: libpq.so.5 on Linux, libpq.dll on Windows.
std::string platform_library_file(const char *base, int version);

// The address of `symbol` in a library that platform_load_library gave;
// null when the library has none of that name.
void *platform_library_symbol(void *library, const char *symbol);

} // namespace shfw
