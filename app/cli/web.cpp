#include "app/cli/web.h"

#include "app/records/store.h"
#include "platform/library.h"
#include "platform/process.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

namespace shfw::cli {

bool parse_http_address(const std::string &text, std::string &host, unsigned &port,
                        std::string &error) {
    std::string port_text = text;
    host = "127.0.0.1";
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
            if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
                error = "'" + text + "': '" + host + "' is not an IPv6 address";
                return false;
            }
        } else if (host.empty() || host.size() > 253 || host.find(':') != std::string::npos ||
                   host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789.-") != std::string::npos) {
            error = "'" + text + "' is not [ADDR:]PORT (an IPv6 address goes in brackets)";
            return false;
        }
    }
    if (port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port_text) > 65535) {
        error = "'" + text + "' is not [ADDR:]PORT with a port from 0 to 65535";
        return false;
    }
    port = static_cast<unsigned>(std::stoul(port_text));
    return true;
}

namespace {

#if defined(SHFW_WEB_MODULE)
// Where the module may be: beside the program (the build tree), then where
// the package puts it, by the path from the program's folder to it.
std::vector<std::filesystem::path> module_places() {
    const std::filesystem::path program = own_executable();
    if (program.empty()) {
        return {};
    }
    const std::filesystem::path folder = program.parent_path();
    std::vector<std::filesystem::path> places{folder / "shfw-web.so"};
#  if defined(SHFW_WEB_MODULE_FROM_BIN)
    places.push_back(folder / SHFW_WEB_MODULE_FROM_BIN / "shfw-web.so");
#  endif
    return places;
}
#endif

// The store a dashboard searches, with the one connection its searches take
// in turn.
struct SearchedStore {
    records::StoreUrl url;
    std::optional<std::string> station;
    std::mutex mutex;
    std::unique_ptr<records::Store> store;
};

web::RecordPage search_store(SearchedStore &searched, const web::RecordQuery &query) {
    web::RecordPage page;
    const std::lock_guard<std::mutex> lock(searched.mutex);
    if (!searched.store) {
        searched.store = records::Store::open(searched.url, page.error);
        if (!searched.store) {
            return page;
        }
    }
    records::Filter filter;
    filter.station = searched.station;
    if (!query.result.empty()) {
        filter.result = query.result;
    }
    filter.limit = store_search_window;
    // The lines that match, oldest first as the store lists them; only
    // those of the page asked for are kept as JSON.
    std::vector<std::string> found;
    const bool listed = searched.store->list(
        filter,
        [&](const std::string &line) {
            const nlohmann::ordered_json record =
                nlohmann::ordered_json::parse(line, nullptr, false);
            if (record.is_object() && web::matches(record, query)) {
                found.push_back(line);
            }
        },
        page.error);
    if (!listed) {
        // A connection that failed is opened again at the next search.
        searched.store.reset();
        return page;
    }
    page.matched = found.size();
    const std::size_t skipped = std::min(query.offset, found.size());
    const std::size_t shown = std::min(query.limit, found.size() - skipped);
    for (std::size_t i = 0; i < shown; ++i) {
        page.records.push_back(
            nlohmann::ordered_json::parse(found[found.size() - 1 - skipped - i], nullptr, false));
    }
    return page;
}

} // namespace

web::RecordSearch store_search(const records::StoreUrl &url, std::optional<std::string> station) {
    auto searched = std::make_shared<SearchedStore>();
    searched->url = url;
    searched->station = std::move(station);
    return [searched](const web::RecordQuery &query) { return search_store(*searched, query); };
}

std::unique_ptr<web::WebServer> start_dashboard(const web::WebOptions &options,
                                                std::string &error) {
#if !defined(SHFW_WEB_MODULE)
    (void)options;
    error = "--http: this build of shfw has no dashboard (it was built without cpp-httplib)";
    return nullptr;
#else
    void *module = nullptr;
    std::string why = "--http: the dashboard's module shfw-web.so is not installed beside shfw";
    for (const std::filesystem::path &place : module_places()) {
        std::error_code missing;
        if (!std::filesystem::exists(place, missing)) {
            continue;
        }
        module = platform_load_library(place.string(), why);
        if (module != nullptr) {
            break;
        }
        why.insert(0, "--http: ");
    }
    if (module == nullptr) {
        error = why;
        return nullptr;
    }
    const auto version = reinterpret_cast<web::InterfaceVersion>(
        platform_library_symbol(module, web::interface_symbol));
    const auto make =
        reinterpret_cast<web::MakeServer>(platform_library_symbol(module, web::make_server_symbol));
    if (version == nullptr || version() != web::interface_version || make == nullptr) {
        error = "--http: the dashboard's module shfw-web.so is not this shfw's";
        return nullptr;
    }
    std::unique_ptr<web::WebServer> server(make(options));
    if (!server->start(error)) {
        return nullptr;
    }
    return server;
#endif
}

} // namespace shfw::cli
