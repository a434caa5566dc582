#include "app/parallel/display.h"

#include "app/parallel/json_line.h"

#include <algorithm>
#include <cstdio>

namespace shfw::parallel {

namespace {

std::size_t serial_width(const std::vector<Hub> &hubs) {
    std::size_t width = 6; // "serial"
    for (const Hub &hub : hubs) {
        width = std::max(width, hub.serial.size());
    }
    return width;
}

std::string padded(const std::string &text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

} // namespace

std::string progress_line(const Hub &hub) {
    char counts[64];
    (void)std::snprintf(counts, sizeof counts, "%6lld/%-6lld retries %lld",
                        static_cast<long long>(hub.done), static_cast<long long>(hub.total),
                        static_cast<long long>(hub.retries));
    std::string state = hub.state;
    if (hub.finished && !hub_ok(hub)) {
        state = "failed (exit " + std::to_string(hub_exit(hub)) + ")";
    }
    return hub.serial + "  " + padded(hub.phase.empty() ? "-" : hub.phase, 6) + " " + counts +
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
    const std::size_t width = serial_width(hubs);
    std::string text = padded("serial", width) + "  result  blocks  retries  seconds\n";
    std::size_t succeeded = 0;
    for (const Hub &hub : hubs) {
        char row[96];
        const bool ok = hub_ok(hub);
        succeeded += ok ? 1 : 0;
        (void)std::snprintf(row, sizeof row, "  %-6s  %6lld  %7lld  %7.2f\n", ok ? "ok" : "failed",
                            static_cast<long long>(hub_blocks(hub)),
                            static_cast<long long>(hub_retries(hub)), hub_seconds(hub));
        text += padded(hub.serial, width) + row;
    }
    for (const Hub &hub : hubs) {
        if (!hub_ok(hub)) {
            text += hub.serial + " failed (exit status " + std::to_string(hub_exit(hub)) +
                    "): " + hub_message(hub) + "\n";
        }
    }
    text += std::to_string(succeeded) + " of " + std::to_string(hubs.size()) + " hubs succeeded\n";
    return text;
}

std::string summary_json(const std::vector<Hub> &hubs, const std::string &command, double seconds) {
    nlohmann::ordered_json summary;
    summary["event"] = "summary";
    const int exit = parallel_exit(hubs);
    summary["ok"] = exit == 0;
    summary["exit"] = exit;
    summary["command"] = command;
    summary["hubs"] = hubs.size();
    nlohmann::ordered_json failed = nlohmann::ordered_json::array();
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    std::size_t succeeded = 0;
    for (const Hub &hub : hubs) {
        const bool ok = hub_ok(hub);
        succeeded += ok ? 1 : 0;
        nlohmann::ordered_json row;
        row["serial"] = hub.serial;
        row["ok"] = ok;
        row["exit"] = hub_exit(hub);
        row["blocks"] = hub_blocks(hub);
        row["retries"] = hub_retries(hub);
        row["seconds"] = hub_seconds(hub);
        row["message"] = hub_message(hub);
        if (!ok) {
            failed.push_back(
                {{"serial", hub.serial}, {"exit", hub_exit(hub)}, {"message", hub_message(hub)}});
        }
        results.push_back(row);
    }
    summary["succeeded"] = succeeded;
    summary["failed"] = failed;
    summary["results"] = results;
    summary["seconds"] = seconds;
    return json_line(summary);
}

int parallel_exit(const std::vector<Hub> &hubs) {
    const bool all =
        std::all_of(hubs.begin(), hubs.end(), [](const Hub &hub) { return hub_ok(hub); });
    return all && !hubs.empty() ? 0 : 6;
}

} // namespace shfw::parallel
