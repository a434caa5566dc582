// Reading what the command line prints with --json: one JSON object a line.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace shfw_test {

// Each line of standard output parsed as one JSON object with an "event"
// key; a line that is anything else fails the test and is left out.
std::vector<nlohmann::json> json_lines(const std::string &out);

// The last of those lines, the run's result. With none (a run that printed
// nothing) the test fails here, and an empty object stands in: reading a
// field of it with at() fails the test too, where taking the last of no
// lines would crash the whole test program.
nlohmann::json last_event(const std::string &out);

} // namespace shfw_test
