// Runs the built shfw program as its users do: a separate process with a
// scenario in VORTAN_SIM, a typed input on standard input, and its standard
// output, standard error and exit code captured. Also runs shell commands
// for the tests that need a tool of the system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace shfw_test {

struct ProgramRun {
    int exit_code = -1; // -1 when it did not exit normally (killed, timed out)
    bool timed_out = false;
    std::string out;
    std::string err;
};

// The program under test: the SHFW_PROGRAM environment variable if set (with
// SHFW_LAUNCHER, if set, as a command placed before it, for example an
// emulator), otherwise the shfw built with these tests.
std::string program_under_test();

// The words of SHFW_LAUNCHER (a program the tests run theirs through, such
// as wine or the fake kernel), none when it is unset or empty.
std::vector<std::string> launcher_words();

// Runs the program with `typed` as standard input. The scenario is written to
// a file in the test's scratch folder and named in VORTAN_SIM; an empty
// scenario_text runs without VORTAN_SIM. extra_env holds further NAME=value
// pairs separated by newlines.
ProgramRun run_program(std::string_view scenario_text, std::string_view typed, int timeout_s = 60,
                       std::string_view extra_env = {});

// The same, started in the background: the test can act on the running
// program (kill it, change its files) and then collect it. The program
// leads a process group of its own (its id is the program's).
struct Started {
    int pid = -1;
    std::filesystem::path out;
    std::filesystem::path err;
};
Started start_program(std::string_view scenario_text, std::string_view typed,
                      std::string_view extra_env = {});
// The same with command-line arguments: args follow the program's name. A
// tag keeps the standard input and output files of programs running at once
// apart ("<tag>-stdout.txt"; none: "stdout.txt").
Started start_program_with_args(std::string_view scenario_text,
                                const std::vector<std::string> &args, std::string_view typed = {},
                                std::string_view extra_env = {}, std::string_view tag = {});
// The same, run by another user when other_user is set: as root, nobody
// (uid and gid 65534, no groups); otherwise in a user namespace of its own.
// other_user_unavailable says why neither can be had here ("" when one can).
Started start_program_as(bool other_user, std::string_view scenario_text,
                         const std::vector<std::string> &args, std::string_view typed = {},
                         std::string_view extra_env = {}, std::string_view tag = {});
std::string other_user_unavailable();
// In a child process: becomes that other user. False when it cannot.
bool become_other_user();
ProgramRun run_program_with_args(std::string_view scenario_text,
                                 const std::vector<std::string> &args, std::string_view typed = {},
                                 int timeout_s = 60, std::string_view extra_env = {});

// Waits for a started program (killing it after timeout_s) and collects it.
ProgramRun finish_program(const Started &started, int timeout_s = 60);
// Kills a started program at once (SIGKILL) and collects it.
ProgramRun kill_program(const Started &started);

// The device path that `shfw --json list` gives bridge `index` of the
// scenario (empty when it gives none): what the bridge lock goes by.
std::string bridge_path(std::string_view scenario_text, int index);

// A shell command's standard output and its wait status as pclose gives it
// (0 for a command that exited with 0; -1 when it could not be started).
struct ShellRun {
    int status = -1;
    std::string out;
};
ShellRun run_shell(const std::string &command);

} // namespace shfw_test
