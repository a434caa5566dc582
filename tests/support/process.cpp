#include "tests/support/process.h"

#include "tests/support/files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// The variables a test run of the program gets from the test alone.
constexpr std::string_view replaced_variables[] = {
    "VORTAN_SIM=",    "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "XDG_STATE_HOME=", "SHFW_BUS=",
    "SHFW_DEVICE=",   "SHFW_I2C_CLOCK=",  "SHFW_SPI_CLOCK=",  "SHFW_RETRIES=",   "SHFW_REPORT=",
    "SHFW_OPERATOR=", "SHFW_RECORDS=",    "SHFW_STATION="};

// The other user of the tests that need two: nobody.
constexpr uid_t other_uid = 65534;

} // namespace

namespace shfw_test {

bool become_other_user() {
    if (geteuid() == 0) {
        return setgroups(0, nullptr) == 0 && setgid(other_uid) == 0 && setuid(other_uid) == 0;
    }
    return unshare(CLONE_NEWUSER) == 0;
}

} // namespace shfw_test

namespace shfw_test {

std::vector<std::string> launcher_words() {
    std::vector<std::string> words;
    if (const char *launcher = std::getenv("SHFW_LAUNCHER");
        launcher != nullptr && *launcher != '\0') {
        std::istringstream in{std::string(launcher)};
        for (std::string word; in >> word;) {
            words.push_back(word);
        }
    }
    return words;
}

std::string program_under_test() {
    if (const char *program = std::getenv("SHFW_PROGRAM"); program != nullptr && *program != '\0') {
        return program;
    }
    return SHFW_PROGRAM;
}

Started start_program(std::string_view scenario_text, std::string_view typed,
                      std::string_view extra_env) {
    return start_program_with_args(scenario_text, {}, typed, extra_env);
}

std::string other_user_unavailable() {
    const pid_t child = fork();
    if (child == 0) {
        _exit(become_other_user() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return "this test needs a second user: it runs as root (to be nobody) or where a "
               "user namespace can be made, and here neither works";
    }
    return {};
}

Started start_program_with_args(std::string_view scenario_text,
                                const std::vector<std::string> &program_args,
                                std::string_view typed, std::string_view extra_env,
                                std::string_view tag) {
    return start_program_as(false, scenario_text, program_args, typed, extra_env, tag);
}

Started start_program_as(bool other_user, std::string_view scenario_text,
                         const std::vector<std::string> &program_args, std::string_view typed,
                         std::string_view extra_env, std::string_view tag) {
    const std::filesystem::path dir = scratch_dir();
    const std::string prefix = tag.empty() ? std::string() : std::string(tag) + "-";
    const std::filesystem::path scenario = dir / "scenario.txt";
    const std::filesystem::path in = dir / (prefix + "stdin.txt");
    const std::filesystem::path out = dir / (prefix + "stdout.txt");
    const std::filesystem::path err = dir / (prefix + "stderr.txt");
    write_text(in, typed);
    if (!scenario_text.empty()) {
        write_text(scenario, scenario_text);
    }

    // Environment: ours without VORTAN_SIM and the command line's settings
    // (SHFW_BUS, ...), then the scenario and extras. The user's
    // configuration and state folders are the test's (unless the extras say
    // otherwise), so that no settings file of the one running the tests is
    // read and the default hub's flash is the test's alone. (Tests running
    // at once never hold each other's simulated bridges: each scenario file
    // gives its bridges device paths of their own, which the bridge lock
    // goes by.)
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const bool ours =
            std::any_of(std::begin(replaced_variables), std::end(replaced_variables),
                        [&](std::string_view name) { return entry.rfind(name, 0) == 0; });
        if (!ours) {
            env.emplace_back(*e);
        }
    }
    if (!scenario_text.empty()) {
        env.push_back("VORTAN_SIM=" + scenario.string());
    }
    for (const char *folder : {"XDG_CONFIG_HOME=", "XDG_STATE_HOME="}) {
        if (extra_env.find(folder) == std::string_view::npos) {
            env.push_back(folder + dir.string());
        }
    }
    std::istringstream extras{std::string(extra_env)};
    for (std::string line; std::getline(extras, line);) {
        if (!line.empty()) {
            env.push_back(line);
        }
    }
    std::vector<char *> envp;
    for (std::string &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> args = launcher_words();
    args.push_back(program_under_test());
    args.insert(args.end(), program_args.begin(), program_args.end());
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    Started started{-1, out, err};
    const pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own, so that a test can signal the program
        // and every process it starts at once, as a terminal's Ctrl-C does.
        (void)setpgid(0, 0);
        const int fd_in = open(in.c_str(), O_RDONLY);
        const int fd_out = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int fd_err = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd_in < 0 || fd_out < 0 || fd_err < 0 || chdir(dir.c_str()) != 0 ||
            (other_user && !become_other_user())) {
            _exit(127);
        }
        dup2(fd_in, 0);
        dup2(fd_out, 1);
        dup2(fd_err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    started.pid = pid;
    return started;
}

ProgramRun finish_program(const Started &started, int timeout_s) {
    ProgramRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(started.pid, &status, WNOHANG);
        if (done == started.pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(started.pid, SIGKILL);
            waitpid(started.pid, &status, 0);
            run.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!run.timed_out && WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    }
    run.out = read_text(started.out);
    run.err = read_text(started.err);
    return run;
}

ProgramRun kill_program(const Started &started) {
    kill(started.pid, SIGKILL);
    return finish_program(started, 10);
}

ShellRun run_shell(const std::string &command) {
    ShellRun run;
    std::FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        run.out.append(buffer, n);
    }
    run.status = pclose(pipe);
    return run;
}

ProgramRun run_program(std::string_view scenario_text, std::string_view typed, int timeout_s,
                       std::string_view extra_env) {
    return finish_program(start_program(scenario_text, typed, extra_env), timeout_s);
}

ProgramRun run_program_with_args(std::string_view scenario_text,
                                 const std::vector<std::string> &args, std::string_view typed,
                                 int timeout_s, std::string_view extra_env) {
    return finish_program(start_program_with_args(scenario_text, args, typed, extra_env),
                          timeout_s);
}

} // namespace shfw_test

namespace shfw_test {

std::string bridge_path(std::string_view scenario_text, int index) {
    const ProgramRun listed = run_program_with_args(scenario_text, {"--json", "list"});
    // One bridge event a line; the paths of the test bridges need no escapes.
    const std::string of = "\"index\":" + std::to_string(index) + ",";
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("{\"event\":\"bridge\"," + of, 0) != 0) {
            continue;
        }
        const std::string key = "\"path\":\"";
        const std::size_t start = line.find(key);
        if (start == std::string::npos) {
            return {};
        }
        const std::size_t from = start + key.size();
        return line.substr(from, line.find('"', from) - from);
    }
    return {};
}

} // namespace shfw_test
