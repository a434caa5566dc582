// What the simulator needs from the operating system beyond the C++ library:
// reading its environment variable. The POSIX and Windows differences live
// here and in flash_file.cpp (locking a file, replacing a file in one step),
// which keeps them so that it stands on its own.
#ifndef SHFW_SIM_PLATFORM_H
#define SHFW_SIM_PLATFORM_H

#include <filesystem>
#include <optional>

namespace vortan_sim {

// The value of environment variable `name` as a path; nullopt when it is not
// set or empty.
std::optional<std::filesystem::path> environment_path(const char *name);

} // namespace vortan_sim

#endif
