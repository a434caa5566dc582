#include "tests/support/json_lines.h"

#include <gtest/gtest.h>

#include <sstream>

namespace shfw_test {

std::vector<nlohmann::json> json_lines(const std::string &out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << "not a JSON object: " << line;
        if (parsed.is_object()) {
            EXPECT_TRUE(parsed.contains("event")) << line;
            lines.push_back(parsed);
        }
    }
    return lines;
}

nlohmann::json last_event(const std::string &out) {
    const std::vector<nlohmann::json> lines = json_lines(out);
    if (lines.empty()) {
        ADD_FAILURE() << "no JSON line in the output: '" << out << "'";
        return nlohmann::json::object();
    }
    return lines.back();
}

} // namespace shfw_test
