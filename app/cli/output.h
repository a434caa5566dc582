// What the command line tells its user: plain text (results on standard
// output, errors and retries on standard error, a progress line on a
// terminal), or with --json one event object a line on standard output and
// nothing else there. The events and their fields are shared with the
// parallel runner, which reads them from the children it starts.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace shfw::cli {

// The figures the last line ("result") reports; fields left empty or unset
// are omitted.
struct Outcome {
    std::string command;
    std::string product;
    std::string whoami;
    std::string loader_version;
    std::string image;
    std::string sha256;
    std::optional<std::size_t> blocks_written;
    std::optional<std::size_t> blocks_verified;
    std::optional<std::size_t> blocks_read;
};

class Output {
public:
    Output(bool json, bool show_progress);

    bool json() const { return json_; }

    // Appends the result's line to this report file (--report) as well.
    void set_report(const std::string &file) { report_ = file; }

    // From now on every event carries the bridge's serial number (an empty
    // one, when the bridge gives none, is sent as null).
    void set_serial(const std::string &serial);

    // One event, completed with "serial". Nothing is printed without --json.
    void event(nlohmann::ordered_json object);

    // A line of text on standard output; nothing with --json.
    void text(const std::string &line);

    // Progress of a phase over total blocks: the event after each block, the
    // redrawn line on a terminal.
    void progress(const char *phase, std::size_t block, std::size_t done, std::size_t total);
    void progress_done();

    // A retry of a frame: the event, or a line on standard error.
    void retry(const char *phase, std::optional<std::size_t> block, unsigned attempt, unsigned of,
               const std::string &reason);
    unsigned retries() const { return retries_; }

    // A failure: the event, or the message on standard error.
    void error(const std::string &message);

    // The last line: the result event with the outcome, or the message as
    // text (standard output on success; a failure was printed by error()).
    // Returns exit_code.
    int finish(int exit_code, const std::string &message, const Outcome &outcome);

private:
    void emit(const nlohmann::ordered_json &object);
    void erase_progress();

    bool json_;
    bool show_progress_;
    std::string report_;
    std::optional<std::string> serial_;
    unsigned retries_ = 0;
    bool progress_shown_ = false;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_drawn_{};
};

} // namespace shfw::cli
