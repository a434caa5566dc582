// Lines of text that arrive while a program does other things, read without
// ever waiting: from standard input (a USB barcode scanner types a code and
// Enter into it), from a named pipe another program writes, or from a file
// it appends to (only what is appended after it was opened is read). The
// name is outside input: anything but a named pipe or a regular file is
// refused, and opening never waits for a writer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace shfw {

class LineFeed {
public:
    LineFeed();
    ~LineFeed();
    LineFeed(const LineFeed &) = delete;
    LineFeed &operator=(const LineFeed &) = delete;

    // "-" for standard input; else the named pipe or regular file at
    // `path`. False, with the reason, when it cannot be read.
    bool open(const std::string &path, std::string &error);

    // The lines that have arrived since the last call, each without its
    // line end (a line longer than max_line_bytes comes cut in pieces of
    // that size); nothing is waited for.
    std::vector<std::string> lines();

    // Whether standard input has ended (a pipe or a file never does: its
    // writer may come back, or append again).
    bool ended() const;

    static constexpr std::size_t max_line_bytes = 4096;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace shfw
