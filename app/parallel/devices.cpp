#include "app/parallel/devices.h"

#include <algorithm>

namespace shfw::parallel {

namespace {

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string attached_text(const std::vector<Bridge> &attached) {
    if (attached.empty()) {
        return "no bridge is attached";
    }
    std::string text = "attached:";
    for (const Bridge &bridge : attached) {
        // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) about
        // a literal put in front of a temporary string.
        text += ' ';
        text += std::to_string(bridge.index);
        text += " (";
        text += bridge.serial;
        text += ')';
    }
    return text;
}

const Bridge *find(std::string_view item, const std::vector<Bridge> &attached) {
    auto found = std::find_if(attached.begin(), attached.end(), [&](const Bridge &bridge) {
        return !bridge.serial.empty() && bridge.serial == item;
    });
    if (found == attached.end() && all_digits(item) && item.size() < 10) {
        const int index = std::stoi(std::string(item));
        found = std::find_if(attached.begin(), attached.end(),
                             [&](const Bridge &bridge) { return bridge.index == index; });
    }
    return found == attached.end() ? nullptr : &*found;
}

} // namespace

bool names_several(std::string_view which) {
    return which == "all" || which.find(',') != std::string_view::npos;
}

Choice choose_bridges(std::string_view which, const std::vector<Bridge> &attached,
                      std::vector<Bridge> &chosen, std::string &error) {
    chosen.clear();
    if (which == "all") {
        if (attached.empty()) {
            error = "--device all: no bridge is attached";
            return Choice::no_match;
        }
        chosen = attached;
        return Choice::chosen;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = which.find(',', start);
        const std::string_view item = which.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (item.empty()) {
            error = "--device " + std::string(which) + ": an empty item in the list";
            chosen.clear();
            return Choice::bad_list;
        }
        const Bridge *bridge = find(item, attached);
        if (bridge == nullptr) {
            error = "--device " + std::string(which) + ": no attached bridge has index or serial " +
                    std::string(item) + "; " + attached_text(attached);
            chosen.clear();
            return Choice::no_match;
        }
        const bool twice = std::any_of(chosen.begin(), chosen.end(),
                                       [&](const Bridge &b) { return b.index == bridge->index; });
        if (!twice) {
            chosen.push_back(*bridge);
        }
        if (comma == std::string_view::npos) {
            return Choice::chosen;
        }
        start = comma + 1;
    }
}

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

std::string file_name_for_bridge(std::string_view file, std::string_view serial) {
    const std::size_t slash = file.find_last_of("/\\");
    const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    std::size_t dot = file.rfind('.');
    if (dot == std::string_view::npos || dot <= base) {
        dot = file.size();
    }
    return std::string(file.substr(0, dot)) + "-" + serial_for_file_name(serial) +
           std::string(file.substr(dot));
}

} // namespace shfw::parallel
