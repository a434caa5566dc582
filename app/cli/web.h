// The station's dashboard as the command line starts it (--http): its
// address read, its module (shfw-web.so, which brings the HTTP library)
// loaded only then.
#pragma once

#include "app/records/url.h"
#include "app/web/web.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace shfw::cli {

// "[ADDR:]PORT": PORT from 0 to 65535 (0: a free one, which the station
// tells), ADDR an IPv4 address, an IPv6 one in brackets or a host name;
// 127.0.0.1 unless given. False with the reason.
bool parse_http_address(const std::string &text, std::string &host, unsigned &port,
                        std::string &error);

// The dashboard's server, made by its module and started; null with the
// reason (no module in this build, one that cannot be loaded, an address
// that cannot be served, a token file that cannot be used).
std::unique_ptr<web::WebServer> start_dashboard(const web::WebOptions &options, std::string &error);

// How many of a store's newest records a search of the dashboard looks
// through (a line's store may hold millions; a search looks at the shift's).
constexpr std::size_t store_search_window = 20000;

// The records' search over the record store at `url`: the newest
// store_search_window records of the station (of every station without
// one) that the store gives, matched as the station's own units are. It has
// a connection of its own, opened at its first search, used by one search at
// a time (the dashboard's threads share it).
web::RecordSearch store_search(const records::StoreUrl &url, std::optional<std::string> station);

} // namespace shfw::cli
