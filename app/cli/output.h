// What the command line tells its user: plain text (results on standard
// output, errors and retries on standard error, a progress line on a
// terminal), or with --json one event object a line on standard output and
// nothing else there. Every text line goes through one filter, so a control
// character from a device's text or a file name never reaches the terminal
// (it is shown as '?'); JSON escapes them.
#pragma once

#include "app/core/exit.h"
#include "app/core/observer.h"
#include "app/core/record.h"
#include "app/core/sinks.h"
#include "app/core/text.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shfw::cli {

using core::coloured;
using core::no_colour_asked;
using core::shown;

class Output : public core::Observer {
public:
    Output(bool json, bool show_progress);
    ~Output() override;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    bool json() const { return json_; }

    // Where the result's record is kept besides being shown (the report
    // file, --report): the keeping sinks. Without any, nothing is kept.
    void keep_in(core::Sinks sinks) { sinks_ = std::move(sinks); }
    // Before the result, asks whether the trace (--trace) was written whole:
    // the reason it was not, or empty.
    void set_trace_check(std::function<std::string()> check) { trace_check_ = std::move(check); }
    // -v: each frame and reply on standard error.
    void set_verbose(unsigned level) { verbose_ = level; }
    // Whether standard output and standard error show colour: the final
    // line of a success green, a failure red.
    void set_colour(bool out, bool err) {
        colour_out_ = out;
        colour_err_ = err;
    }
    // The bytes of image a write, verify or read moved: the final line of
    // a success then ends with the time the command took and their rate.
    void set_moved_bytes(std::size_t bytes) { moved_bytes_ = bytes; }
    // A dry run records nothing; a parent of workers keeps nothing of its
    // own (each worker keeps its hub's record).
    void set_no_report() { sinks_ = core::Sinks(); }
    // A station's unit: a record that cannot be kept fails it in the
    // station's words ("programmed and verified, but its record could not
    // be written to FILE"), and is told in an `unrecorded` event that the
    // station reads.
    void set_unit_wording() { unit_wording_ = true; }

    // Standard output carries data (a read-back to `-`): the text lines go
    // to standard error instead.
    void set_text_to_stderr() { text_stream_ = stderr; }

    // From now on every event carries the bridge's index and serial number
    // (a bridge without device information has a null serial).
    void set_bridge(std::uint32_t index, const std::optional<std::string> &serial);

    // One event, completed with "index" and "serial". Nothing is printed
    // without --json.
    void event(nlohmann::ordered_json object);

    // A line of text on standard output; nothing with --json.
    void text(const std::string &line);

    // The observer: progress events and the redrawn line on a terminal,
    // retry events or lines on standard error.
    void progress(const char *phase, std::size_t block, std::size_t done,
                  std::size_t total) override;
    void progress_done() override;
    void retry(const char *phase, std::optional<std::size_t> block, unsigned attempt, unsigned of,
               const std::string &reason) override;
    bool wants_frames() const override { return verbose_ > 0; }
    void frame_sent(const char *command, std::optional<std::uint32_t> number, unsigned attempt,
                    unsigned attempts) override;
    void reply(const char *command, std::optional<std::uint32_t> number, const char *outcome,
               const std::string &detail) override;
    unsigned retries() const { return retries_; }

    // A failure: the event, or the message on standard error.
    void error(const std::string &message);
    // A note on standard error that is no failure (where the settings came
    // from); nothing with --json, whose events say it.
    void note(const std::string &message);

    // The last line: the record, with its status, message and time, kept
    // (the report) and then shown (the result event with --json, or the
    // message as text: on standard output on success; a failure was printed
    // by error()). A record that cannot be kept turns a success into exit 5
    // naming the sink. Returns the exit status.
    core::Exit finish(core::Exit exit, const std::string &message, core::UnitRecord record);

    // Whether finish() has run (its result was printed).
    bool finished() const { return finished_; }

    // For the next of several results (a station's units, one after the
    // other): not finished, no retries counted, the time from now.
    void restart();

    double seconds() const;

private:
    class JsonStream;
    class TextLine;
    void emit(const nlohmann::ordered_json &object);
    void erase_progress();
    void unrecorded(core::UnitRecord &record, const std::string &target, const std::string &error);
    // The result as text (TextLine's put()).
    void show_text(const core::UnitRecord &record);

    bool json_;
    bool show_progress_;
    std::FILE *text_stream_ = stdout;
    bool finished_ = false;
    core::Sinks sinks_;
    // The sink that shows the record: the JSON stream, or the text line.
    std::unique_ptr<core::RecordSink> shown_;
    bool unit_wording_ = false;
    // What finish() shows as text besides the record: the message (a
    // success's, or the reasons its record was not kept), and those reasons.
    std::string text_message_;
    std::string unkept_;
    std::function<std::string()> trace_check_;
    unsigned verbose_ = 0;
    bool colour_out_ = false;
    bool colour_err_ = false;
    std::optional<std::uint32_t> index_;
    std::optional<std::string> serial_;
    bool bridge_known_ = false;
    unsigned retries_ = 0;
    bool progress_shown_ = false;
    std::optional<std::size_t> moved_bytes_;
    // The phase of the progress line, and when and at which count of blocks
    // its rate is measured from.
    std::string phase_;
    std::size_t phase_first_done_ = 0;
    std::chrono::steady_clock::time_point phase_first_at_{};
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_drawn_{};
};

// "512 B/s", "5.8 kB/s", "1.2 MB/s".
std::string rate_text(double bytes_per_second);

// Writes text to stream and flushes it. A standard stream that cannot be
// written leaves nowhere to report it at the time; a failure of standard
// output is noted for with_standard_output.
void put(std::FILE *stream, std::string_view text);

// The exit status of a command that ended with exit_code: a success whose
// standard output could not all be written (a full disk) is status 5, with
// a line on standard error, since what it printed (its result) is lost.
int with_standard_output(int exit_code);

} // namespace shfw::cli
