/*
 * Turns a command's events and messages into text or JSON lines, and its end into a record and an
 * exit status. Output passes through put(), which flushes each write and remembers a failure of
 * standard output until with_standard_output() settles the status. During a run, Output keeps one
 * redrawn progress line on standard error and erases it before it writes another line of text.
 * finish() completes the record, asks the trace check, hands the record to the keeping sinks and
 * last to the sink that shows it, so the shown result already tells what could not be kept.
 */
#include "app/cli/output.h"

#include "app/core/text.h"
#include "platform/clock.h"
#include "platform/signals.h"

#include <cstdio>
#include <cstdlib>

namespace shfw::cli {

namespace {

// The progress line is redrawn at most this often (and at the last block).
constexpr auto redraw_interval = std::chrono::milliseconds(100);
// The bytes of one block, as the progress counts them.
constexpr std::size_t block_bytes = 512;

} // namespace

// Units are decimal, and the unit is chosen before rounding: 999.6 is below 1e3 and prints as
// "1000 B/s".
std::string rate_text(double bytes_per_second) {
    if (bytes_per_second >= 1e6) {
        return core::format("%.1f MB/s", bytes_per_second / 1e6);
    }
    if (bytes_per_second >= 1e3) {
        return core::format("%.1f kB/s", bytes_per_second / 1e3);
    }
    return core::format("%.0f B/s", bytes_per_second);
}

namespace {

// Nothing here clears it, so one lost write counts even if later ones succeed.
bool stdout_failed = false; // a write or flush of standard output failed

} // namespace

void put(std::FILE *stream, std::string_view text) {
    // The flush belongs to the test because fwrite may only fill the buffer, and a full disk then
    // shows at fflush.
    const bool whole =
        std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
    if (!whole && stream == stdout) {
        stdout_failed = true;
    }
}

int with_standard_output(int exit_code) {
    // ferror also catches a failed write to standard output that did not go through put().
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        stdout_failed = true;
    }
    // Only a success is replaced; a command that failed keeps its own, more telling status.
    if (!stdout_failed || exit_code != 0) {
        return exit_code;
    }
    if (platform_stopped_by_broken_pipe()) {
        // The reader went away after the work was done (`| head`): the
        // shells' status for it, and nothing to say.
        return 128 + platform_stop_signal();
    }
    put(stderr, "shfw: standard output could not be written (a full disk?): what the command "
                "printed, its result among it, is lost\n");
    return core::code(core::Exit::file);
}

// The JSON stream's sink: the record as the result event.
class Output::JsonStream : public core::RecordSink {
public:
    explicit JsonStream(Output &output) : output_(output) {}
    std::string name() const override { return "standard output"; }
    std::string target() const override { return "-"; }
    bool keeps() const override { return false; }
    bool check(std::string & /*error*/) override { return true; }
    // Calls emit() and not event(): finish() has already put a known bridge's index and serial in
    // the record. A failed write is still reported as true here, and is left to
    // with_standard_output().
    bool put(const core::UnitRecord &record, std::string & /*error*/) override {
        output_.emit(core::result_event(record));
        return true;
    }

private:
    Output &output_;
};

// The text output's sink: the record's message as the last line.
class Output::TextLine : public core::RecordSink {
public:
    explicit TextLine(Output &output) : output_(output) {}
    std::string name() const override { return "standard output"; }
    std::string target() const override { return "-"; }
    bool keeps() const override { return false; }
    bool check(std::string & /*error*/) override { return true; }
    bool put(const core::UnitRecord &record, std::string & /*error*/) override {
        output_.show_text(record);
        return true;
    }

private:
    Output &output_;
};

// The sink holds a reference to this object, which stays valid because Output cannot be copied and
// owns the sink.
Output::Output(bool json, bool show_progress) : json_(json), show_progress_(show_progress) {
    if (json) {
        shown_ = std::make_unique<JsonStream>(*this);
    } else {
        shown_ = std::make_unique<TextLine>(*this);
    }
}

Output::~Output() = default;

void Output::set_bridge(std::uint32_t index, const std::optional<std::string> &serial) {
    index_ = index;
    serial_ = serial;
    bridge_known_ = true;
}

// The bridge, the sinks and the moved byte count stay as they were until set again; finish()
// itself resets the message and the unkept reasons.
void Output::restart() {
    finished_ = false;
    retries_ = 0;
    started_ = std::chrono::steady_clock::now();
}

double Output::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void Output::emit(const nlohmann::ordered_json &object) {
    put(stdout, core::json_line(object) + "\n");
}

void Output::event(nlohmann::ordered_json object) {
    if (!json_) {
        return;
    }
    // An object that brings its own "serial" is printed as it is.
    if (!bridge_known_ || object.contains("serial")) {
        emit(object);
        return;
    }
    // "index" and "serial" right after "event", as every line of a bridge
    // begins.
    nlohmann::ordered_json line{{"event", object["event"]}};
    // index_ has a value here, since set_bridge() sets it together with bridge_known_.
    line["index"] = *index_;
    line["serial"] = serial_ ? nlohmann::ordered_json(*serial_) : nlohmann::ordered_json();
    // "event" is skipped because it already leads the line. An "index" in the object replaces the
    // bridge's value but keeps its place, as assigning to an existing key does not move it.
    for (const auto &[key, value] : object.items()) {
        if (key != "event") {
            line[key] = value;
        }
    }
    emit(line);
}

// The flag makes repeated calls harmless, and keeps escape sequences out of standard error when no
// progress was drawn.
void Output::erase_progress() {
    if (progress_shown_) {
        put(stderr, "\r\x1b[K");
        progress_shown_ = false;
    }
}

void Output::text(const std::string &line) {
    if (json_) {
        return;
    }
    // The progress line is on standard error, but both streams may be the same terminal, so it
    // goes even before a line for standard output.
    erase_progress();
    // The newline is added after shown(), which would turn it into '?'.
    put(text_stream_, shown(line) + "\n");
}

void Output::progress(const char *phase, std::size_t block, std::size_t done, std::size_t total) {
    event({{"event", "progress"},
           {"phase", phase},
           {"block", block},
           {"done", done},
           {"total", total}});
    // With --json each call has sent its event by now; the redraw interval below limits only the
    // drawn line.
    if (json_ || !show_progress_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // A count lower than the phase's first means the same phase began again, so its rate starts
    // afresh too.
    if (phase_ != phase || done < phase_first_done_) {
        // The rate is measured from the phase's first block on.
        phase_ = phase;
        phase_first_done_ = done;
        phase_first_at_ = now;
    }
    // The last block is drawn regardless of the interval, and so is a line that was just erased by
    // another message.
    if (done != total && progress_shown_ && now - last_drawn_ < redraw_interval) {
        return;
    }
    last_drawn_ = now;
    std::string rate;
    const double elapsed = std::chrono::duration<double>(now - phase_first_at_).count();
    // Needs at least one block since the first, which also keeps the division below from being by
    // zero. From block count 1 to 101 in 2 s is 50 blocks/s, shown as "25.6 kB/s"; with a total of
    // 211, 110 / 50 + 0.5 = 2.7 prints as "3 s left".
    if (done > phase_first_done_ && elapsed > 0) {
        const double blocks_per_second = static_cast<double>(done - phase_first_done_) / elapsed;
        rate = ", " + rate_text(blocks_per_second * static_cast<double>(block_bytes));
        if (done < total) {
            rate += core::format(", %.0f s left",
                                 static_cast<double>(total - done) / blocks_per_second + 0.5);
        }
    }
    // The line ends without a newline so that the next "\r" overwrites it, and the closing escape
    // clears what a longer earlier line left behind. A total of 0 counts as 100%.
    put(stderr,
        core::format("\r%s: block %zu, %zu of %zu (%zu%%)%s\x1b[K", phase, block, done, total,
                     total == 0 ? std::size_t{100} : done * 100 / total, rate.c_str()));
    progress_shown_ = true;
}

void Output::progress_done() {
    erase_progress();
}

void Output::retry(const char *phase, std::optional<std::size_t> block, unsigned attempt,
                   unsigned of, const std::string &reason) {
    // Counted with or without --json, as finish() stores the count in the record.
    ++retries_;
    nlohmann::ordered_json object{
        {"event", "retry"}, {"phase", phase}, {"attempt", attempt}, {"of", of}, {"reason", reason}};
    if (block) {
        object["block"] = *block;
    }
    event(object);
    if (!json_) {
        erase_progress();
        const std::string where = block ? " of block " + std::to_string(*block) : std::string();
        put(stderr, shown(core::format("shfw: retry %u of %u (%s%s): %s", attempt, of, phase,
                                       where.c_str(), reason.c_str())) +
                        "\n");
    }
}

// Checks neither json_ nor the verbose level: wants_frames() is what tells a caller whether to
// report frames, and the lines go to standard error even with --json.
void Output::frame_sent(const char *command, std::optional<std::uint32_t> number, unsigned attempt,
                        unsigned attempts) {
    erase_progress();
    const std::string which = number ? " " + std::to_string(*number) : std::string();
    put(stderr, core::format("shfw: sent %s%s (attempt %u of %u)\n", command, which.c_str(),
                             attempt, attempts));
}

void Output::reply(const char *command, std::optional<std::uint32_t> number, const char *outcome,
                   const std::string &detail) {
    erase_progress();
    const std::string which = number ? " " + std::to_string(*number) : std::string();
    put(stderr, shown(core::format("shfw: reply to %s%s: %s%s%s", command, which.c_str(), outcome,
                                   detail.empty() ? "" : ", ", detail.c_str())) +
                    "\n");
}

void Output::note(const std::string &message) {
    if (!json_) {
        erase_progress();
        put(stderr, shown("shfw: " + message) + "\n");
    }
}

// Neither ends the command nor sets a status; finish() must still follow, and it does not print
// this message again as text.
void Output::error(const std::string &message) {
    event({{"event", "error"}, {"message", message}});
    if (!json_) {
        erase_progress();
        const std::string line = shown("shfw: " + message);
        // Colour goes on after shown(), which would otherwise replace the escape characters.
        put(stderr, (colour_err_ ? coloured(line, false) : line) + "\n");
    }
}

// A record that could not be kept (the report, the trace) is a failure of
// the command: the event at once, and a success becomes exit 5 saying why.
void Output::unrecorded(core::UnitRecord &record, const std::string &target,
                        const std::string &error) {
    if (unit_wording_) {
        event({{"event", "unrecorded"}, {"message", error}});
    } else {
        event({{"event", "error"}, {"message", error}});
    }
    // The first failure changes the status to Exit::file, so a second one for the same result
    // takes the other branch.
    if (record.exit == core::Exit::ok) {
        record.exit = core::Exit::file;
        text_message_ =
            unit_wording_
                ? "programmed and verified, but its record could not be written to " + target
                : record.message + "; but " + error;
        record.message = text_message_;
    } else {
        // Only the reasons are gathered here, since a failed command's own message was already
        // printed by error().
        text_message_ = unkept_.empty() ? error : unkept_ + "; " + error;
        if (unit_wording_) {
            record.message += "; and its record could not be written to " + target;
        }
    }
    unkept_ = unkept_.empty() ? error : unkept_ + "; " + error;
}

void Output::show_text(const core::UnitRecord &record) {
    if (record.hubs) {
        return; // the summary table has told it
    }
    // A failure with every record kept matches neither branch and prints nothing, because error()
    // has told it.
    if (record.exit == core::Exit::ok) {
        const double took = record.seconds;
        const std::string line = shown(
            moved_bytes_ && unkept_.empty()
                ? text_message_ + core::format(" (%.2f s, ", took) +
                      rate_text(took > 0 ? static_cast<double>(*moved_bytes_) / took : 0) + ")"
                : text_message_);
        // The final line goes where the text goes (standard error when the
        // data takes standard output).
        const bool colour = text_stream_ == stdout ? colour_out_ : colour_err_;
        erase_progress();
        put(text_stream_, (colour ? coloured(line, true) : line) + "\n");
    } else if (!unkept_.empty()) {
        erase_progress();
        const std::string line = shown("shfw: " + text_message_);
        put(stderr, (colour_err_ ? coloured(line, false) : line) + "\n");
    }
}

core::Exit Output::finish(core::Exit exit, const std::string &message, core::UnitRecord record) {
    finished_ = true;
    erase_progress();
    // An index the caller put in the record wins. A bridge without a serial, null in the events,
    // is an empty string here.
    if (bridge_known_ && !record.index) {
        record.index = index_;
        record.serial = serial_.value_or("");
    }
    // A record with hubs keeps the retry count its caller gave it.
    if (!record.hubs) {
        record.retries = retries_;
    }
    record.exit = exit;
    record.message = message;
    record.seconds = seconds();
    record.ended = platform_seconds();
    text_message_ = message;
    unkept_.clear();
    // The records are part of the promise: without them a success is not
    // one. The trace is looked at first, so that the report says so too.
    if (trace_check_) {
        if (const std::string unwritten = trace_check_(); !unwritten.empty()) {
            unrecorded(record, "the trace", unwritten);
        }
    }
    if (!record.hubs) {
        // The sinks get a snapshot, as unrecorded() alters the record in the loop. A sink that did
        // keep it therefore holds the status from before another sink's failure.
        const core::UnitRecord kept = record;
        for (const core::Sinks::Unkept &failure : sinks_.keep(kept)) {
            unrecorded(record, failure.target, failure.reason);
        }
    }
    std::string unshown;
    (void)shown_->put(record, unshown);
    // May differ from the exit passed in, so callers must use this value.
    return record.exit;
}

} // namespace shfw::cli
