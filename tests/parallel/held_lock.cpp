#include "tests/parallel/held_lock.h"

#include "platform/lock.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace shfw_test {

HeldLock::HeldLock(const std::string &serial, int index, const std::string &scenario,
                   unsigned ordinal) {
    const std::uint32_t place =
        shfw::bridge_lock_place(bridge_path(scenario, index).c_str(), ordinal);
    std::vector<std::string> args = launcher_words();
    args.insert(args.end(), {SHFW_HOLD_LOCK, serial, std::to_string(place)});
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int in[2];
    int out[2];
    // Close-on-exec: no other program the test starts keeps the holder going.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        said_ = "no pipe";
        return;
    }
    // Where and with what the program runs: the scenario bridge_path wrote.
    const std::filesystem::path dir = scratch_dir();
    const std::string sim = (dir / "scenario.txt").string();
    pid_ = fork();
    if (pid_ == 0) {
        if (chdir(dir.c_str()) != 0 || setenv("VORTAN_SIM", sim.c_str(), 1) != 0) {
            _exit(127);
        }
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') {
        said_ += c;
    }
    close(out[0]);
    taken_ = said_ == "taken";
}

HeldLock::~HeldLock() {
    if (input_ >= 0) {
        close(input_);
    }
    if (pid_ > 0) {
        waitpid(pid_, nullptr, 0);
    }
}

} // namespace shfw_test
