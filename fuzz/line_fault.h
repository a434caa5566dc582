// Shared by the fuzz targets of the line-based text parsers: whether a fault
// has the form "<label>:<line>: what" with a line that lies within the text.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace line_fault {

inline bool names_a_line_of(const std::string &fault, std::string_view label,
                            std::string_view text) {
    const std::string prefix = std::string(label) + ":";
    if (fault.rfind(prefix, 0) != 0) {
        return false;
    }
    const std::size_t colon = fault.find(':', prefix.size());
    if (colon == std::string::npos || colon == prefix.size()) {
        return false;
    }
    const unsigned long line =
        std::strtoul(fault.substr(prefix.size(), colon - prefix.size()).c_str(), nullptr, 10);
    std::size_t lines = 1;
    for (char c : text) {
        lines += c == '\n' ? 1U : 0U;
    }
    return line != 0 && line <= lines;
}

} // namespace line_fault
