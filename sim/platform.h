// What the simulator needs from the operating system beyond the C++ library:
// reading its environment variables and making the default hub's folder. The POSIX and Windows
// differences live here and in flash_file.cpp (locking a file, replacing a file in one step), which
// keeps them so that it stands on its own.
#ifndef SHFW_SIM_PLATFORM_H
#define SHFW_SIM_PLATFORM_H

#include <filesystem>
#include <optional>

namespace vortan_sim {

// The value of environment variable `name` as a path; nullopt when it is not
// set or empty.
std::optional<std::filesystem::path> environment_path(const char *name);

// The folder where the default hub (no VORTAN_SIM) keeps its flash between
// runs, the user's state folder: $XDG_STATE_HOME/shfw when XDG_STATE_HOME
// is an absolute path (on Windows one from a root, as wine passes a Unix
// path on), else ~/.local/state/shfw (on Windows %LOCALAPPDATA%\shfw), its
// missing folders created with mode 0700. Returns
// "" with the folder in `folder`, or why there is none: no such variable,
// a folder that cannot be made, or one that is not safe to keep a file in
// (a symbolic link, not a folder, another user's, or one that others may
// write in).
std::string state_folder(std::filesystem::path &folder);

// This process's id.
unsigned long process_id();

} // namespace vortan_sim

#endif
