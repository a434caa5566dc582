// Runs the built shfw with arguments, as a station script does: in the
// test's scratch folder, with a scenario of simulated bridges, the bridge
// locks in that folder, standard input empty. The support library's process
// runner does the work; these name its calls as the tests here use them.
#pragma once

#include "tests/support/process.h"

#include <string>
#include <vector>

namespace shfw_test {

using Shfw = ProgramRun;
using Running = Started;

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
