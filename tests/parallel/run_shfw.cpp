#include "tests/parallel/run_shfw.h"

#include "tests/support/files.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace shfw_test {

namespace {

std::string slurp(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

Running start_shfw(const std::vector<std::string> &args, const std::string &scenario,
                   const std::string &tag) {
    const std::filesystem::path dir = scratch_dir();
    {
        std::ofstream file(dir / "scenario.txt", std::ios::binary | std::ios::trunc);
        file << scenario;
    }
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (entry.rfind("VORTAN_SIM=", 0) != 0 && entry.rfind("XDG_RUNTIME_DIR=", 0) != 0) {
            env.push_back(entry);
        }
    }
    env.push_back("VORTAN_SIM=" + (dir / "scenario.txt").string());
    env.push_back("XDG_RUNTIME_DIR=" + dir.string());
    std::vector<char *> envp;
    for (std::string &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{SHFW_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    Running running{-1, dir / (tag + "-stdout.txt"), dir / (tag + "-stderr.txt")};
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(running.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(running.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    running.pid = pid;
    return running;
}

Shfw finish_shfw(const Running &running, int timeout_s) {
    Shfw run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int status = 0;
    while (waitpid(running.pid, &status, WNOHANG) != running.pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(running.pid, SIGKILL);
            waitpid(running.pid, &status, 0);
            run.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!run.timed_out && WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    }
    run.out = slurp(running.out);
    run.err = slurp(running.err);
    return run;
}

Shfw run_shfw(const std::vector<std::string> &args, const std::string &scenario) {
    return finish_shfw(start_shfw(args, scenario));
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace shfw_test
