// The few things the simulator needs from the operating system beyond the
// C++ library: reading its environment variable and replacing a file in one
// step. Everything POSIX- or Windows-specific lives in platform.cpp.
#ifndef SHFW_SIM_PLATFORM_H
#define SHFW_SIM_PLATFORM_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace vortan_sim {

// The value of environment variable `name` as a path; nullopt when it is not
// set or empty.
std::optional<std::filesystem::path> environment_path(const char *name);

// Replaces the file at `target` with `bytes` so that a reader (or a process
// killed at any moment) sees either the old or the new content in full: the
// bytes go to a temporary file in the same folder, which is then renamed over
// the target. False when any step fails (the target is then unchanged).
bool replace_file(const std::filesystem::path &target, std::span<const std::uint8_t> bytes);

} // namespace vortan_sim

#endif
