// Fuzzes what the dashboard's server reads of a request (the input split at
// NUL bytes: Host, Origin, Content-Type, body, Authorization, and the
// records' query parameters q, result, offset, limit), then hands the rest,
// read as JSON, to the board as a station event and the search as a record:
// nothing may crash, a Host with a character no host name has is never
// taken, and a query taken is within its bounds.
#include "app/web/board.h"
#include "app/web/guard.h"
#include "app/web/records.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() < 9 && start <= text.size()) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    parts.resize(9);
    const std::string rest(start < text.size() ? text.substr(start) : std::string_view());

    using namespace shfw::web;
    const std::string &host = parts[0];
    if (host_allowed(host, {"localhost", "line3-pc"}) &&
        host.find_first_of("/@ \t\r\n\\?#") != std::string::npos) {
        std::abort();
    }
    (void)origin_allowed(parts[1], host);
    (void)content_type_allowed(parts[2], parts[3]);
    (void)same_secret(bearer_token(parts[4]), "line3-0123456789abcdef");

    std::string error;
    const auto query = parse_query(
        [&](const char *key) {
            const std::string name = key;
            return name == "q"        ? parts[5]
                   : name == "result" ? parts[6]
                   : name == "offset" ? parts[7]
                                      : parts[8];
        },
        error);
    if (query && (query->text.size() > query_text_max || query->limit == 0 ||
                  query->limit > page_limit_max)) {
        std::abort();
    }
    if (!query && error.empty()) {
        std::abort();
    }

    const nlohmann::ordered_json event = nlohmann::ordered_json::parse(rest, nullptr, false);
    Board board;
    const Clock::time_point now = Clock::now();
    board.apply(event, now);
    board.apply(event, now);
    (void)board.state(now).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    (void)board.changes(now);
    if (query && event.is_object()) {
        UnitLog log(4);
        log.add(event);
        (void)log.search(*query);
    }
    return 0;
}
