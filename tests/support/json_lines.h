// Reading what the command line prints with --json: one JSON object a line.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace shfw_test {

// Each line of standard output parsed as one JSON object with an "event"
// key; a line that is anything else fails the test and is left out.
std::vector<nlohmann::json> json_lines(const std::string &out);

} // namespace shfw_test
