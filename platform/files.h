// The files the command line writes besides the image: a read-back's target,
// made whole under a temporary name and then put in place, and the report,
// to which several processes append at once. Every name is outside input: a
// named pipe, a device or a folder is refused before anything waits on it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace shfw {

// What a name stands for, its symbolic links followed.
enum class PathKind {
    missing, // nothing (yet)
    regular, // a regular file
    folder,
    other // a named pipe, a device, a socket
};
PathKind platform_path_kind(const std::string &path);

// The name a chain of symbolic links ends in (relative links taken against
// their own folder); `path` itself when it is no link. A chain of more than
// 40 links gives `path`.
std::string platform_link_target(const std::string &path);

// Creates a new empty file in the folder of `target` under a name no other
// file has (created exclusively), for writing; its name in `name`. Null,
// with the reason in `error`, when that fails.
std::FILE *platform_create_beside(const std::string &target, std::string &name, std::string &error);

// Puts the file `from` in the place of `to` (replacing it) in one step.
// False, with the reason in `error`, when that fails.
bool platform_replace(const std::string &from, const std::string &to, std::string &error);

// Appends `line` and a line end to `file` with one write, under an exclusive
// lock of the file, so that lines of processes appending at once never
// interleave, and forces it to disk before returning (a line that could not
// be is not written, for all a power cut knows). Only a regular file is written: created when
// missing (mode 0644 less the umask), otherwise only appended to; anything else is refused without
// waiting. False, with the reason in `error`, when that fails.
bool platform_append_line(const std::string &file, const std::string &line, std::string &error);

// Hands each line of `file` (without its line end) to `each`, the last
// line first, until `each` returns false or the file's start is reached.
// False when the file cannot be opened as a regular file.
bool platform_read_lines_backwards(const std::string &file,
                                   const std::function<bool(std::string_view line)> &each);

// Checks that `file` can be appended to as platform_append_line does,
// creating it when missing, without writing anything.
bool platform_check_appendable(const std::string &file, std::string &error);

// Whether standard output is a terminal.
bool platform_stdout_terminal();

// Whether both names stand for one file (an existing one, links followed, or
// one place for a file not made yet), and whether a name stands for the
// file standard output goes to: a trace or a report named so would
// overwrite or mix into it.
bool platform_same_file(const std::string &a, const std::string &b);
bool platform_is_stdout(const std::string &path);

// Opens a file for binary reading, as fopen(name, "rb") does, but only a
// regular file: a directory, a pipe or a device gives null at once (a named
// pipe is never waited on for a writer). On Windows the name is taken in the
// ANSI code page.
std::FILE *platform_open_regular(const char *name);

// Opens a file for binary writing, as fopen(name, "wb") does (created, or
// truncated when it exists), but only a regular file: a named pipe, a device
// or a directory gives null at once, and opening never waits (a named pipe
// is never waited on for a reader, a terminal never becomes the controlling
// one). On Windows the name is taken in the ANSI code page.
std::FILE *platform_create_regular(const char *name);

// Makes a new folder of this user's alone in the system's folder for
// temporary files; its path in `path`. False, with the reason in `error`.
bool platform_make_private_folder(std::string &path, std::string &error);

// Removes a folder and everything in it; what cannot be removed stays.
void platform_remove_folder(const std::string &path);

// Opens a file for appending, as fopen(name, "ab") does (created when
// missing), but only a regular file, never waiting (as
// platform_create_regular).
std::FILE *platform_append_regular(const char *name);

} // namespace shfw
