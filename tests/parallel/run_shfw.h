// Runs the built shfw with arguments, as a station script does: in the
// test's scratch folder, with a scenario of simulated bridges, the bridge
// locks in that folder, standard input empty.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace shfw_test {

struct Shfw {
    int exit_code = -1; // -1 when it did not exit normally
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct Running {
    int pid = -1;
    std::filesystem::path out;
    std::filesystem::path err;
};

// Starts shfw with `args` and VORTAN_SIM naming `scenario` (written to
// scenario.txt in the scratch folder); `tag` keeps the output files of two
// programs running at once apart.
Running start_shfw(const std::vector<std::string> &args, const std::string &scenario,
                   const std::string &tag = "run");
Shfw finish_shfw(const Running &running, int timeout_s = 120);
Shfw run_shfw(const std::vector<std::string> &args, const std::string &scenario);

// The lines of a text.
std::vector<std::string> lines_of(const std::string &text);

} // namespace shfw_test
