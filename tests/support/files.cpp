#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

namespace shfw_test {

std::filesystem::path scratch_dir() {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name()
                                       : std::string("shfw-test");
    for (char &c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    // One root a build, so that two builds running the same tests at once keep
    // out of each other's way; short, since the tests type these paths into
    // the program, which takes names of up to 255 characters.
    static const std::string root =
        "shfw-tests-" + std::to_string(std::hash<std::string>{}(SHFW_BUILD_DIR) % 1000000007u);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / root / name;
    // The first call of each test starts from an empty folder.
    static std::string last_test;
    if (name != last_test) {
        std::filesystem::remove_all(dir);
        last_test = name;
    }
    std::filesystem::create_directories(dir);
    return dir;
}

std::filesystem::path write_file(const std::string &name, const std::vector<std::uint8_t> &bytes) {
    const std::filesystem::path path = scratch_dir() / name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path &path, std::string_view text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(n);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto &b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

std::vector<std::uint8_t> flashed(const std::vector<std::uint8_t> &image, std::size_t blocks) {
    constexpr std::size_t block = 512;
    constexpr std::size_t app_base = 0x2000;
    std::vector<std::uint8_t> flash(65536, 0xFF);
    std::fill_n(flash.begin() + app_base, blocks * block, 0);
    std::copy_n(image.begin(), std::min(image.size(), blocks * block), flash.begin() + app_base);
    return flash;
}

std::vector<std::string> trace_lines(const std::string &trace, std::string_view prefix) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < trace.size()) {
        std::size_t end = trace.find('\n', start);
        if (end == std::string::npos) {
            end = trace.size();
        }
        std::string line = trace.substr(start, end - start);
        if (line.compare(0, prefix.size(), prefix) == 0) {
            lines.push_back(std::move(line));
        }
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> expand_runs(const std::vector<std::string> &lines) {
    std::vector<std::string> expanded;
    for (const std::string &line : lines) {
        std::size_t times = 1;
        std::string call = line;
        const std::size_t star = line.rfind(" *");
        if (star != std::string::npos && star + 2 < line.size() &&
            line.find_first_not_of("0123456789", star + 2) == std::string::npos) {
            times = std::stoul(line.substr(star + 2));
            call = line.substr(0, star);
        }
        expanded.insert(expanded.end(), times, call);
    }
    return expanded;
}

std::size_t calls(const std::string &trace, std::string_view prefix) {
    return expand_runs(trace_lines(trace, prefix)).size();
}

std::size_t count_of(std::string_view haystack, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

std::string escaped(std::string_view text) {
    std::string result;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            result += "\\n\n";
        } else if (c == '\r') {
            result += "\\r";
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            result += buf;
        } else {
            result.push_back(ch);
        }
    }
    return result;
}

} // namespace shfw_test
