// Fuzzes the command line's reading with arbitrary words (the input split at
// NUL bytes): it must never crash; it either refuses with a message, answers
// at once (help, version), or gives options that the worker arguments made
// from them read back into exactly, as a parallel run's workers rely on.
#include "app/cli/options.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> args;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        args.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    // No environment and no settings file: only the words count.
    const shfw::cli::Surroundings nothing{[](const std::string &) { return std::nullopt; }, {}};
    const shfw::cli::Parsed parsed = shfw::cli::parse_arguments(args, nothing);
    if (!parsed.options) {
        if (parsed.out.empty() && parsed.error.empty()) {
            std::abort(); // refused without a word
        }
        return 0;
    }
    const shfw::cli::Parsed again =
        shfw::cli::parse_arguments(shfw::cli::to_arguments(*parsed.options), nothing);
    if (!again.options || !(*again.options == *parsed.options)) {
        std::abort(); // the worker would run with other options
    }
    return 0;
}
