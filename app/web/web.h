// The dashboard's server, as the command line sees it: a module of its own
// (shfw-web.so, with the HTTP library behind it), loaded only when --http is
// given, so that no other run pays for that library at its start. The
// station hands it every event through its tap; the server keeps the board,
// serves the page and its JSON, and reads the controls into the station's
// StationControl.
#pragma once

#include "app/parallel/station.h"
#include "app/web/records.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shfw::web {

struct WebOptions {
    std::string host = "127.0.0.1"; // the address bound
    unsigned port = 0;              // 0: any free port (tests)
    // The file of the secret the controls carry (--http-token), read and
    // checked at the start; empty: the server is read-only.
    std::string token_file;
    // The station's controls; null: a server of records alone.
    parallel::StationControl *control = nullptr;
    // The records a query finds (the station's own units, or a store's).
    RecordSearch search;
    // Lines for the station's output (a control refused or obeyed): called
    // on a thread of the server, so it must not block.
    std::function<void(const std::string &)> notice;
    // The page's title: the station's name, else "shfw station".
    std::string title = "shfw station";
};

class WebServer : public parallel::StationTap {
public:
    // Binds and starts serving on threads of its own; false with the reason.
    virtual bool start(std::string &error) = 0;
    // The address it serves, as a URL (http://127.0.0.1:8080/).
    virtual std::string url() const = 0;
    // Stops serving and ends its threads.
    virtual void stop() = 0;
};

// The module's one entry, by this name: makes a server (not started yet).
using MakeServer = WebServer *(*)(const WebOptions &options);
constexpr const char *make_server_symbol = "shfw_web_make_server";
// The module's version of this interface, which must be this program's.
using InterfaceVersion = int (*)();
constexpr const char *interface_symbol = "shfw_web_interface";
constexpr int interface_version = 1;

} // namespace shfw::web
