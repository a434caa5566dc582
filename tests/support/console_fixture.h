// Points the console at a typed input and a captured output for a test.
#pragma once

#include "console/console_io.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace shfw_test {

// A temporary file holding `text`, rewound for reading.
std::FILE *input_file(std::string_view text);

// Everything written to `file` so far (the stream stays open).
std::string read_all(std::FILE *file);

// The rest of `file` from its current position (what is left unread).
std::string unread(std::FILE *file);

// Console with `text` as the typed input and a temporary file as the output.
class ConsoleFixture {
public:
    explicit ConsoleFixture(std::string_view text = {});
    ~ConsoleFixture();
    ConsoleFixture(const ConsoleFixture &) = delete;
    ConsoleFixture &operator=(const ConsoleFixture &) = delete;

    // What the program printed so far.
    std::string output() const;
    // What the program left unread: pushed-back characters first.
    std::string rest();

    std::FILE *in;
    std::FILE *out;
};

} // namespace shfw_test
