/*
 * Splits a run into a start and a finish, so a test can act while shfw runs, and chains the two
 * for the plain case.
 */
#include "tests/parallel/run_shfw.h"

#include <sstream>

namespace shfw_test {

Running start_shfw(const std::vector<std::string> &args, const std::string &scenario,
                   const std::string &tag) {
    return start_program_with_args(scenario, args, {}, {}, tag);
}

Shfw finish_shfw(const Running &running, int timeout_s) {
    return finish_program(running, timeout_s);
}

Shfw run_shfw(const std::vector<std::string> &args, const std::string &scenario) {
    return finish_shfw(start_shfw(args, scenario));
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line, but blank lines inside stay: "a\n\nb\n" gives "a", "",
    // "b".
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace shfw_test
