// Fuzzes what the record store reads from outside: a store's name (the
// command line, the settings file, SHFW_RECORDS), a time of --since or
// --until, and a line of a report file to import. The first byte says
// which. None may crash; a name that is read back has a kind and never
// holds a password; a password it is refused for is never repeated; a time
// read is a number of seconds; a report line read is imported into a store
// in memory, once (its second import adds nothing), and comes back as the
// line it was.
#include "app/records/store.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace shfw;

void name(std::string_view text) {
    std::string error;
    const auto url = records::parse_store_url(text, error);
    if (url) {
        if (url->text != text || url->location.empty()) {
            std::abort();
        }
        return;
    }
    // A refusal for a password repeats nothing of the name.
    if (error.find("holds a password") != std::string::npos && text.size() >= 16 &&
        error.find(text.substr(text.size() - 16)) != std::string::npos) {
        std::abort();
    }
}

void time(std::string_view text) {
    std::string error;
    if (!records::parse_time(text, 1798000000, error) && error.empty()) {
        std::abort();
    }
}

records::Store &memory_store() {
    static std::unique_ptr<records::Store> store = [] {
        std::string error;
        auto opened =
            records::Store::open(*records::parse_store_url("sqlite::memory:", error), error);
        if (!opened) {
            std::abort();
        }
        return opened;
    }();
    return *store;
}

void line(std::string_view text) {
    std::string error;
    const auto read = records::read_report_line(text, error);
    if (!read) {
        return;
    }
    records::Store &store = memory_store();
    const auto first = store.import({*read}, error);
    const auto again = store.import({*read}, error);
    if (!first || !again || again->added != 0 || again->held != 1) {
        std::abort();
    }
    if (first->added == 1) {
        records::Filter last;
        last.limit = 1;
        std::string back;
        if (!store.list(
                last, [&](const std::string &kept) { back = kept; }, error) ||
            back != read->text) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        name(text);
        break;
    case 1:
        time(text);
        break;
    default:
        line(text);
        break;
    }
    return 0;
}
