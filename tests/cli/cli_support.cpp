/*
 * Runs the program under a scenario and turns what it leaves behind, its JSON lines and flash
 * file, into values a test can compare with an expected flash image.
 */
#include "tests/cli/cli_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace shfw_cli_test {

ProgramRun shfw(const std::vector<std::string> &args, const std::string &scenario) {
    // An empty scenario still gets a file of its own, so that no VORTAN_SIM
    // of the environment leaks in.
    return shfw_test::run_program_with_args(scenario.empty() ? "# default\n" : scenario, args);
}

// Keeps the order of the lines. A line without an "event" key counts as "" and so matches no named
// kind.
std::vector<nlohmann::json> events(const std::vector<nlohmann::json> &lines,
                                   const std::string &kind) {
    std::vector<nlohmann::json> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const nlohmann::json &line) { return line.value("event", "") == kind; });
    return found;
}

std::vector<std::uint8_t> flash(const std::string &name) {
    return shfw_test::read_file(shfw_test::scratch_dir() / name);
}

// The image is always the full 64 KiB, so address plus the number of bytes must not pass 0x10000;
// the copy does not check it.
std::vector<std::uint8_t> flash_with(std::uint32_t address,
                                     const std::vector<std::uint8_t> &bytes) {
    std::vector<std::uint8_t> image(0x10000, 0xFF);
    std::copy(bytes.begin(), bytes.end(), image.begin() + address);
    return image;
}

std::string describe(const ProgramRun &run) {
    return "exit " + std::to_string(run.exit_code) + "\nstdout:\n" + run.out + "stderr:\n" +
           run.err;
}

} // namespace shfw_cli_test
