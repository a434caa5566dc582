/*
 * Steers a running station through files in the scratch folder and judges it by what it leaves
 * there. A test rewrites the plug file, then polls the station's output file until the events it
 * expects have appeared, and afterwards reads the report and the flash files. Nothing is cached
 * between calls: each one reads its file or /proc afresh, so a result is a snapshot that may be
 * out of date while the station still runs.
 */
#include "tests/parallel/station_support.h"

#include "tests/support/files.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace shfw_test {

void plug(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    // The text goes to a second file first, because a rename within one folder swaps the name
    // atomically: a reader opens the old list or the new one, never half of one. An empty list
    // leaves an empty file, which means no bridges.
    write_text(scratch_dir() / "plug.new", text);
    std::filesystem::rename(scratch_dir() / "plug.new", scratch_dir() / "plug.txt");
}

std::string station_scenario(int bridges, const std::string &more) {
    return "dravex = " + std::to_string(bridges) + "\nplug = plug.txt\n" + more;
}

std::vector<nlohmann::json> events_of(const Started &running) {
    std::vector<nlohmann::json> events;
    std::ifstream file(running.out);
    for (std::string line; std::getline(file, line);) {
        // While the station is writing, the last line can be incomplete. Parsing without
        // exceptions turns it into a discarded value, which is skipped here and read whole on a
        // later call.
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object()) {
            events.push_back(event);
        }
    }
    return events;
}

std::size_t count(const std::vector<nlohmann::json> &events, const std::string &name,
                  const EventTest &also) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const nlohmann::json &event) {
            return event.value("event", "") == name && (!also || also(event));
        }));
}

bool wait_for(const Started &running, const std::string &name, std::size_t n,
              const EventTest &also) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // The count covers the output from its start, so `n` is a total and not a number of new
        // events: to await a second "unit", pass 2.
        if (count(events_of(running), name, also) >= n) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<nlohmann::json> report() {
    std::vector<nlohmann::json> lines;
    std::ifstream file(scratch_dir() / "report.jsonl");
    for (std::string line; std::getline(file, line);) {
        // Unlike the events, a malformed line throws here. A report not yet created reads as
        // empty.
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

bool holds_first(const std::string &unit, const std::vector<std::uint8_t> &image,
                 std::size_t bytes) {
    const std::vector<std::uint8_t> flash = read_file(scratch_dir() / unit);
    return flash.size() == 0x10000 && bytes <= image.size() &&
           std::equal(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(bytes),
                      flash.begin() + 0x2000);
}

bool holds(const std::string &unit, const std::vector<std::uint8_t> &image) {
    return holds_first(unit, image, image.size());
}

bool is_ok(const nlohmann::json &event) {
    return event.value("ok", false);
}

std::string events_off_schema(const std::vector<nlohmann::json> &events) {
    if (events.empty()) {
        return "no events";
    }
    std::string files;
    // A single event is the last one, so this loop writes nothing and the station check below is
    // skipped.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const std::string name =
            (scratch_dir() / ("event-" + std::to_string(i) + ".json")).string();
        write_text(name, events[i].dump());
        files += " " + name;
    }
    const std::string last = (scratch_dir() / "last.json").string();
    write_text(last, events.back().dump());
    const std::string check = "/usr/bin/python3 " + std::string(SHFW_SOURCE_DIR) +
                              "/tests/support/check_schema.py " + SHFW_SOURCE_DIR + "/docs/";
    std::string off;
    if (!files.empty()) {
        const ShellRun station = run_shell(check + "station-events.schema.json" + files);
        if (station.status != 0) {
            off += station.out;
        }
    }
    const ShellRun result = run_shell(check + "result.schema.json " + last);
    if (result.status != 0) {
        off += result.out;
    }
    return off;
}

std::vector<int> workers_of(int station, int index) {
    std::vector<int> pids;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The process name stands in parentheses and may itself hold spaces or ")", so the fields
        // are counted from the last one: "12 (a) b) S 7" leaves "S 7", state and parent.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(close + 2));
        char state = 0;
        int parent = 0;
        fields >> state >> parent;
        std::ifstream cmdline(entry.path() / "cmdline");
        const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
        // Arguments in cmdline end with a NUL; matching it too keeps index 1 from finding 10.
        if (parent == station &&
            args.find("--worker-index=" + std::to_string(index) + '\0') != std::string::npos) {
            pids.push_back(std::stoi(name));
        }
    }
    return pids;
}

} // namespace shfw_test
