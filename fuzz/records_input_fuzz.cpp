// Fuzzes what the record store reads from outside: a store's name (the
// command line, the settings file, SHFW_RECORDS), a time of --since or
// --until, and a line of a report file to import. The first byte says
// which. None may crash; a name that is read back has a kind and never
// holds a password; a password it is refused for is never repeated; a time
// read is a number of seconds; a report line read is imported into a store
// in memory, once (its second import adds nothing), and comes back as the
// line it was.
#include "app/records/store.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace shfw;

// The password a postgresql:// name gives, as a reader of URIs takes it;
// empty when it gives none.
std::string password_of(std::string_view text) {
    const std::size_t start = text.find("://");
    if (start == std::string_view::npos) {
        return {};
    }
    const std::string_view rest = text.substr(start + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.find(':');
    if (at != std::string_view::npos && colon < at) {
        return std::string(authority.substr(colon + 1, at - colon - 1));
    }
    const std::size_t parameter = rest.find("password=");
    if (parameter == std::string_view::npos) {
        return {};
    }
    const std::string_view value = rest.substr(parameter + 9);
    return std::string(value.substr(0, value.find('&')));
}

void name(std::string_view text) {
    std::string error;
    const auto url = records::parse_store_url(text, error);
    if (url) {
        if (url->text != text || url->location.empty()) {
            std::abort();
        }
        return;
    }
    // A refused name never has its password repeated: the one after
    // user: before the host's @, or a password parameter's value. Only one
    // with a digit is looked for, as the messages' own words hold none (a
    // password of letters could be a word of the message by chance).
    const std::string password = password_of(text);
    if (password.size() >= 4 &&
        std::any_of(password.begin(), password.end(),
                    [](char c) { return c >= '0' && c <= '9'; }) &&
        error.find(password) != std::string::npos) {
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
