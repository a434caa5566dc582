#include "app/parallel/devices.h"

#include <algorithm>

namespace shfw::parallel {

std::string serial_for_file_name(std::string_view serial) {
    std::string name;
    for (const char c : serial) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        name += plain ? c : '_';
    }
    if (name.find_first_not_of('.') == std::string::npos) {
        name.assign(1, '_');
    }
    return name;
}

std::string file_name_for_bridge(std::string_view file, const core::BridgeEntry &bridge,
                                 const std::vector<core::BridgeEntry> &chosen) {
    std::string name = bridge.has_info ? serial_for_file_name(bridge.serial) : std::string();
    const auto same = std::count_if(chosen.begin(), chosen.end(), [&](const auto &other) {
        return other.has_info && serial_for_file_name(other.serial) == name;
    });
    if (!bridge.has_info || same > 1) {
        name += "@" + std::to_string(bridge.index);
    }
    return file_name_with(file, name);
}

std::string file_name_with(std::string_view file, std::string_view tag) {
    const std::size_t slash = file.find_last_of("/\\");
    const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    std::size_t dot = file.rfind('.');
    if (dot == std::string_view::npos || dot <= base) {
        dot = file.size();
    }
    return std::string(file.substr(0, dot)) + "-" + std::string(tag) +
           std::string(file.substr(dot));
}

} // namespace shfw::parallel
