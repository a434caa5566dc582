/*
 * Holds the latest line back as a pending run and counts its repeats, so text reaches done_ and
 * the file only once a different line or a flush ends the run.
 */
#include "sim/trace.h"

namespace vortan_sim {

std::string Trace::rendered_run() const {
    if (run_count_ == 0) {
        return {};
    }
    std::string line = run_line_;
    if (run_count_ > 1) {
        line += " *" + std::to_string(run_count_);
    }
    line += '\n';
    return line;
}

bool Trace::write(const std::string &text) {
    done_ += text;
    if (!file_) {
        return true;
    }
    if (!out_.is_open()) {
        out_.open(*file_, std::ios::binary | std::ios::app);
    }
    out_ << text;
    out_.flush();
    return static_cast<bool>(out_);
}

bool Trace::attach(std::filesystem::path file) {
    file_ = std::move(file);
    // write appends to done_ again, so the earlier text is moved out first; otherwise it would
    // stand there twice. The pending run stays pending.
    std::string held;
    held.swap(done_);
    return held.empty() || write(held);
}

bool Trace::add(const std::string &line) {
    if (run_count_ > 0 && line == run_line_) {
        ++run_count_;
        return true;
    }
    const bool ok = flush();
    run_line_ = line;
    run_count_ = 1;
    return ok;
}

bool Trace::flush() {
    if (run_count_ == 0) {
        return true;
    }
    // Rendered before the reset, which clears the line and count it reads.
    const std::string run = rendered_run();
    run_count_ = 0;
    run_line_.clear();
    return write(run);
}

std::string Trace::text() const {
    return done_ + rendered_run();
}

} // namespace vortan_sim
