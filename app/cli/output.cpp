#include "app/cli/output.h"

#include "app/cli/text.h"
#include "app/parallel/json_line.h"
#include "app/parallel/report.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace shfw::cli {

namespace {

// The progress line is redrawn at most this often (and at the last block).
constexpr auto redraw_interval = std::chrono::milliseconds(100);

} // namespace

Output::Output(bool json, bool show_progress) : json_(json), show_progress_(show_progress) {}

void Output::set_serial(const std::string &serial) {
    serial_ = serial;
}

void Output::emit(const nlohmann::ordered_json &object) {
    // Texts from the bridge are converted to UTF-8 before they get here; a
    // stray invalid byte (a file name) is replaced rather than thrown on.
    const std::string line = parallel::json_line(object);
    put(stdout, line + "\n");
}

void Output::event(nlohmann::ordered_json object) {
    if (!json_) {
        return;
    }
    if (!serial_ || object.contains("serial")) {
        emit(object);
        return;
    }
    // "serial" right after "event", as every line of a bridge begins.
    nlohmann::ordered_json line{{"event", object["event"]}};
    line["serial"] = serial_->empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(*serial_);
    for (const auto &[key, value] : object.items()) {
        if (key != "event") {
            line[key] = value;
        }
    }
    emit(line);
}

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
    erase_progress();
    put(stdout, line + "\n");
}

void Output::progress(const char *phase, std::size_t block, std::size_t done, std::size_t total) {
    event({{"event", "progress"},
           {"phase", phase},
           {"block", block},
           {"done", done},
           {"total", total}});
    if (json_ || !show_progress_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (done != total && progress_shown_ && now - last_drawn_ < redraw_interval) {
        return;
    }
    last_drawn_ = now;
    put(stderr, format("\r%s: block %zu, %zu of %zu (%zu%%)\x1b[K", phase, block, done, total,
                       total == 0 ? std::size_t{100} : done * 100 / total));
    progress_shown_ = true;
}

void Output::progress_done() {
    erase_progress();
}

void Output::retry(const char *phase, std::optional<std::size_t> block, unsigned attempt,
                   unsigned of, const std::string &reason) {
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
        put(stderr, format("shfw: retry %u of %u (%s%s): %s\n", attempt, of, phase, where.c_str(),
                           reason.c_str()));
    }
}

void Output::error(const std::string &message) {
    event({{"event", "error"}, {"message", message}});
    if (!json_) {
        erase_progress();
        put(stderr, "shfw: " + message + "\n");
    }
}

int Output::finish(int exit_code, const std::string &message, const Outcome &outcome) {
    erase_progress();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    nlohmann::ordered_json object{{"event", "result"}, {"ok", exit_code == 0}, {"exit", exit_code}};
    object["command"] = outcome.command;
    if (serial_) {
        object["serial"] =
            serial_->empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(*serial_);
    }
    for (const auto &[key, value] :
         {std::pair{"product", &outcome.product}, std::pair{"whoami", &outcome.whoami},
          std::pair{"loader_version", &outcome.loader_version}, std::pair{"image", &outcome.image},
          std::pair{"sha256", &outcome.sha256}}) {
        if (!value->empty()) {
            object[key] = *value;
        }
    }
    if (outcome.blocks_written) {
        object["blocks_written"] = *outcome.blocks_written;
    }
    if (outcome.blocks_verified) {
        object["blocks_verified"] = *outcome.blocks_verified;
    }
    if (outcome.blocks_read) {
        object["blocks_read"] = *outcome.blocks_read;
    }
    object["retries"] = retries_;
    object["seconds"] = std::round(seconds * 1000.0) / 1000.0;
    object["message"] = message;
    if (!report_.empty()) {
        std::string error_text;
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        if (!parallel::report_append(report_, parallel::report_line(nlohmann::json(object), now),
                                     error_text)) {
            error(error_text);
            if (exit_code == 0) {
                exit_code = 5;
                object["ok"] = false;
                object["exit"] = exit_code;
                object["message"] = error_text;
            }
        }
    }
    if (!json_) {
        if (exit_code == 0) {
            text(message);
        }
        return exit_code;
    }
    emit(object);
    return exit_code;
}

} // namespace shfw::cli
