// The call trace: one line per library call, runs of identical consecutive
// lines folded into one line with " *N" appended.
#ifndef SHFW_SIM_TRACE_H
#define SHFW_SIM_TRACE_H

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vortan_sim {

class Trace {
public:
    Trace() = default;
    // Lines are also appended to this file as soon as they are final.
    explicit Trace(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

    // From now on lines also go to `file`, which first gets every line made
    // final so far. False when the file could not be written.
    bool attach(std::filesystem::path file);

    // The file the lines go to, if any.
    const std::optional<std::filesystem::path> &file() const { return file_; }

    // Adds the line of one call. A different line finalises the pending run.
    // False when the file could not be written.
    bool add(const std::string &line);

    // Finalises the pending run (at Close and at exit). False when the file
    // could not be written.
    bool flush();

    // Everything traced so far, the pending run included as it stands.
    std::string text() const;

private:
    std::string rendered_run() const;
    bool write(const std::string &text);

    std::optional<std::filesystem::path> file_;
    std::ofstream out_;
    std::string done_;
    std::string run_line_;
    std::uint64_t run_count_ = 0;
};

} // namespace vortan_sim

#endif
