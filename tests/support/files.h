// Files, patterns and text helpers shared by the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace shfw_test {

// A scratch folder of the test, emptied by the first call of each test.
std::filesystem::path scratch_dir();

// Writes bytes to a file in the scratch folder and returns its path.
std::filesystem::path write_file(const std::string &name, const std::vector<std::uint8_t> &bytes);
std::vector<std::uint8_t> read_file(const std::filesystem::path &path);

// A file's whole content as text (empty when it cannot be read), and a file
// made to hold exactly `text`.
std::string read_text(const std::filesystem::path &path);
void write_text(const std::filesystem::path &path, std::string_view text);

// n bytes of a fixed pseudo-random pattern (the same for the same seed).
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1);

// The hub's 64 KiB of flash after the menu's update wrote the first `blocks`
// blocks of `image` from byte 0x2000 into erased flash: the image, zero
// padding to the end of its last block, erased (0xFF) everywhere else.
std::vector<std::uint8_t> flashed(const std::vector<std::uint8_t> &image, std::size_t blocks);

// The trace lines that start with `prefix`.
std::vector<std::string> trace_lines(const std::string &trace, std::string_view prefix = {});

// The trace's lines with runs expanded: a line written once with " *N"
// (N identical calls in a row) stands N times.
std::vector<std::string> expand_runs(const std::vector<std::string> &lines);

// How many calls the trace records whose lines start with `prefix`.
std::size_t calls(const std::string &trace, std::string_view prefix);

// Counts occurrences of needle in haystack.
std::size_t count_of(std::string_view haystack, std::string_view needle);

// The C-escaped form of a string, for readable failure messages.
std::string escaped(std::string_view text);

} // namespace shfw_test
