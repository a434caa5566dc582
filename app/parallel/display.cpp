#include "app/parallel/display.h"

#include <algorithm>
#include <cstdio>

namespace shfw::parallel {

namespace {

std::size_t name_width(const std::vector<Hub> &hubs) {
    std::size_t width = 6; // "bridge"
    for (const Hub &hub : hubs) {
        width = std::max(width, hub_name(hub).size());
    }
    return width;
}

std::string padded(const std::string &text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

const char *result_word(const Hub &hub) {
    if (hub_ok(hub)) {
        return "ok";
    }
    const auto interrupted = hub.result.find("interrupted");
    return interrupted != hub.result.end() && interrupted->is_string() ? "stopped" : "failed";
}

} // namespace

std::string progress_line(const Hub &hub) {
    char counts[64];
    (void)std::snprintf(counts, sizeof counts, "%6lld/%-6lld retries %lld",
                        static_cast<long long>(hub.done), static_cast<long long>(hub.total),
                        static_cast<long long>(hub.retries));
    std::string state = hub.state;
    if (hub.finished && !hub_ok(hub)) {
        state = std::string(result_word(hub)) + " (exit " + std::to_string(hub_exit(hub)) + ")";
    }
    return hub_name(hub) + "  " + padded(hub.phase.empty() ? "-" : hub.phase, 6) + " " + counts +
           "  " + state;
}

std::string redraw(const std::vector<Hub> &hubs, std::size_t &drawn) {
    std::string text;
    if (drawn > 0) {
        text += "\x1b[" + std::to_string(drawn) + "A";
    }
    for (const Hub &hub : hubs) {
        text += "\r\x1b[2K" + progress_line(hub) + "\n";
    }
    drawn = hubs.size();
    return text;
}

std::string summary_table(const std::vector<Hub> &hubs) {
    const std::size_t width = name_width(hubs);
    std::string text = padded("bridge", width) + "  result   blocks  retries  seconds\n";
    std::size_t succeeded = 0;
    for (const Hub &hub : hubs) {
        char row[96];
        succeeded += hub_ok(hub) ? 1U : 0U;
        const std::int64_t blocks = hub_blocks(hub);
        const std::string counted =
            blocks < 0 ? std::string("-") : std::to_string(static_cast<long long>(blocks));
        (void)std::snprintf(row, sizeof row, "  %-7s  %6s  %7lld  %7.2f\n", result_word(hub),
                            counted.c_str(), static_cast<long long>(hub_retries(hub)),
                            hub_seconds(hub));
        text += padded(hub_name(hub), width) + row;
    }
    for (const Hub &hub : hubs) {
        if (!hub_ok(hub)) {
            text += hub_name(hub) + " " + result_word(hub) + " (exit status " +
                    std::to_string(hub_exit(hub)) + "): " + hub_message(hub) + "\n";
        }
    }
    text += std::to_string(succeeded) + " of " + std::to_string(hubs.size()) + " hubs succeeded\n";
    return text;
}

bool all_succeeded(const std::vector<Hub> &hubs) {
    return !hubs.empty() &&
           std::all_of(hubs.begin(), hubs.end(), [](const Hub &hub) { return hub_ok(hub); });
}

} // namespace shfw::parallel
