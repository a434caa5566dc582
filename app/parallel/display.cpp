#include "app/parallel/display.h"

#include <algorithm>
#include <cstdio>

namespace shfw::parallel {

namespace {

std::size_t name_width(const std::vector<HubRun> &hubs) {
    std::size_t width = 6; // "bridge"
    for (const HubRun &hub : hubs) {
        width = std::max(width, hub_name(hub.bridge).size());
    }
    return width;
}

std::string padded(const std::string &text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

const char *result_word(const HubRun &hub) {
    if (hub.ok()) {
        return "ok";
    }
    return hub.finished && core::is_interruption(hub.record.exit) ? "stopped" : "failed";
}

int exit_of(const HubRun &hub) {
    return core::code(hub.record.exit);
}

} // namespace

std::string progress_line(const HubRun &hub) {
    char counts[64];
    (void)std::snprintf(counts, sizeof counts, "%6lld/%-6lld retries %lld",
                        static_cast<long long>(hub.done), static_cast<long long>(hub.total),
                        static_cast<long long>(hub.retries));
    std::string state = hub.state;
    if (hub.finished && !hub.ok()) {
        state = std::string(result_word(hub)) + " (exit " + std::to_string(exit_of(hub)) + ")";
    }
    return hub_name(hub.bridge) + "  " + padded(hub.phase.empty() ? "-" : hub.phase, 6) + " " +
           counts + "  " + state;
}

std::string redraw(const std::vector<HubRun> &hubs, std::size_t &drawn) {
    std::string text;
    if (drawn > 0) {
        text += "\x1b[" + std::to_string(drawn) + "A";
    }
    for (const HubRun &hub : hubs) {
        text += "\r\x1b[2K" + progress_line(hub) + "\n";
    }
    drawn = hubs.size();
    return text;
}

std::string summary_table(const std::vector<HubRun> &hubs) {
    const std::size_t width = name_width(hubs);
    std::string text = padded("bridge", width) + "  result   blocks  retries  seconds\n";
    std::size_t succeeded = 0;
    for (const HubRun &hub : hubs) {
        char row[96];
        succeeded += hub.ok() ? 1U : 0U;
        const std::optional<std::size_t> blocks = hub.record.blocks();
        const std::string counted = blocks ? std::to_string(*blocks) : std::string("-");
        (void)std::snprintf(row, sizeof row, "  %-7s  %6s  %7u  %7.2f\n", result_word(hub),
                            counted.c_str(), hub.record.retries, hub.record.seconds);
        text += padded(hub_name(hub.bridge), width) + row;
    }
    for (const HubRun &hub : hubs) {
        if (!hub.ok()) {
            text += hub_name(hub.bridge) + " " + result_word(hub) + " (exit status " +
                    std::to_string(exit_of(hub)) + "): " + hub.record.message + "\n";
        }
    }
    text += std::to_string(succeeded) + " of " + std::to_string(hubs.size()) + " hubs succeeded\n";
    return text;
}

bool all_succeeded(const std::vector<HubRun> &hubs) {
    return !hubs.empty() &&
           std::all_of(hubs.begin(), hubs.end(), [](const HubRun &hub) { return hub.ok(); });
}

} // namespace shfw::parallel
