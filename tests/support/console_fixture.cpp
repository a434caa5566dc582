#include "tests/support/console_fixture.h"

#include <cstdlib>

namespace shfw_test {

std::FILE *input_file(std::string_view text) {
    std::FILE *file = std::tmpfile();
    if (file == nullptr) {
        std::abort();
    }
    std::fwrite(text.data(), 1, text.size(), file);
    std::rewind(file);
    return file;
}

std::string read_all(std::FILE *file) {
    std::fflush(file);
    const long position = std::ftell(file);
    std::rewind(file);
    std::string text;
    for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
        text.push_back(static_cast<char>(c));
    }
    std::clearerr(file);
    std::fseek(file, position, SEEK_SET);
    return text;
}

std::string unread(std::FILE *file) {
    std::string text;
    for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

ConsoleFixture::ConsoleFixture(std::string_view text) : in(input_file(text)), out(std::tmpfile()) {
    shfw::console_reset(in, out);
}

ConsoleFixture::~ConsoleFixture() {
    shfw::console_reset();
    std::fclose(in);
    std::fclose(out);
}

std::string ConsoleFixture::output() const {
    return read_all(out);
}

std::string ConsoleFixture::rest() {
    std::string text;
    for (int c = shfw::con_getc(); c != EOF; c = shfw::con_getc()) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

} // namespace shfw_test
