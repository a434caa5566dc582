#include "app/cli/text.h"

#include <cstdarg>
#include <vector>

namespace shfw::cli {

std::string format(const char *pattern, ...) {
    std::va_list args;
    va_start(args, pattern);
    std::va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text;
    if (size > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
        if (std::vsnprintf(buffer.data(), buffer.size(), pattern, again) == size) {
            text.assign(buffer.data(), static_cast<std::size_t>(size));
        }
    }
    va_end(again);
    return text;
}

void put(std::FILE *stream, std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stream) == text.size()) {
        (void)std::fflush(stream);
    }
}

} // namespace shfw::cli
