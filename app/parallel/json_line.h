// One JSON object as the program prints it, in events, summaries and report
// lines alike: compact on one line, and a stray invalid UTF-8 byte (from a
// file name or a bridge's text) replaced rather than thrown on.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace shfw::parallel {

template <typename Json>
std::string json_line(const Json &object) {
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace shfw::parallel
