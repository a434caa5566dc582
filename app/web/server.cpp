// The dashboard's HTTP server (cpp-httplib): the page and its files, the
// board as JSON and as a stream of server-sent events, the records' search,
// and the controls. Its threads are its own: the station's tap only puts an
// event in, a thread of the server applies the events to the board and
// sends the changes at most every 100 ms, and each browser's stream is
// written by a thread of its own, which a browser that stops reading holds
// for at most the write timeout before it is dropped.
#include "app/web/assets.h"
#include "app/web/board.h"
#include "app/web/guard.h"
#include "app/web/records.h"
#include "app/web/web.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace shfw::web {

namespace {

using nlohmann::ordered_json;

// The station's events waiting for the server's thread; past this many
// (the thread is starved) the newest are dropped and the page told.
constexpr std::size_t intake_max = 20000;
// How often the board's changes go to the browsers, at most.
constexpr auto flush_every = std::chrono::milliseconds(100);
// A stream with nothing to send says so this often, so that a browser can
// tell a live connection from a stalled one.
constexpr auto heartbeat = std::chrono::seconds(2);
// The changes kept for the streams: one that falls further behind gets the
// whole board again.
constexpr std::size_t feed_kept = 64;
// Browsers' streams at once, and the server's threads (a stream holds one).
constexpr int streams_max = 100;
constexpr std::size_t pool_threads = streams_max + 16;
// A browser that takes longer than this to take a write is dropped.
constexpr time_t write_timeout_s = 2;
constexpr time_t read_timeout_s = 5;
constexpr std::size_t request_max = 4096;
// What the kernel holds of a browser's stream that it has not taken: small,
// so that one that stops reading is found out (its writes time out) within
// seconds rather than after the megabytes the kernel would let queue up.
constexpr int send_buffer = 64 * 1024;

constexpr const char *policy = "default-src 'self'; script-src 'self'; style-src 'self'; "
                               "img-src 'self'; connect-src 'self'; object-src 'none'; "
                               "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string dumped(const ordered_json &value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string sse(const char *name, const std::string &data) {
    return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

void answer_json(httplib::Response &res, int status, const ordered_json &body) {
    res.status = status;
    res.set_content(dumped(body) + "\n", "application/json");
}

std::string machine_name() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return {};
    }
    return name.data();
}

struct Stream {
    bool started = false;
    std::uint64_t seen = 0;
};

// Connections waiting to be taken: the library listens with a backlog of 5,
// so that the browsers of a line reconnecting at once (the station started
// again) had their connections dropped and tried again a second or more
// later.
constexpr int backlog = 128;

class HttpServer : public httplib::Server {
public:
    bool widen_backlog() { return ::listen(svr_sock_, backlog) == 0; }
};

class Server final : public WebServer {
public:
    explicit Server(const WebOptions &options) : options_(options) {}
    ~Server() override { stop(); }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    void event(const ordered_json &event) override;
    bool start(std::string &error) override;
    std::string url() const override;
    void stop() override;

private:
    void routes();
    void hub();
    void flush(Clock::time_point now);
    void events(httplib::Response &res);
    bool feed(Stream &stream, httplib::DataSink &sink);
    std::string whole(Stream &stream);
    void records(const httplib::Request &req, httplib::Response &res);
    void control(const httplib::Request &req, httplib::Response &res, const std::string &action);
    std::string refusal(const httplib::Request &req) const;

    WebOptions options_;
    std::optional<std::string> token_;
    std::vector<std::string> names_;
    unsigned port_ = 0;
    HttpServer http_;
    std::thread listener_;
    std::thread hub_thread_;
    bool started_ = false;

    std::mutex intake_mutex_;
    std::condition_variable intake_cv_;
    std::vector<ordered_json> intake_;
    std::size_t dropped_ = 0;
    bool stopping_ = false;

    std::mutex board_mutex_;
    Board board_;

    std::mutex feed_mutex_;
    std::condition_variable feed_cv_;
    std::deque<std::pair<std::uint64_t, std::string>> feed_;
    std::uint64_t feed_seq_ = 0;
    bool feed_stopping_ = false;
    std::atomic<int> streams_{0};
};

void Server::event(const ordered_json &event) {
    {
        const std::lock_guard<std::mutex> lock(intake_mutex_);
        if (intake_.size() >= intake_max) {
            ++dropped_;
            return;
        }
        intake_.push_back(event);
    }
    intake_cv_.notify_one();
}

void Server::hub() {
    Clock::time_point last = Clock::now() - flush_every;
    bool dirty = false;
    bool stopping = false;
    while (!stopping) {
        std::vector<ordered_json> arrived;
        std::size_t dropped = 0;
        {
            std::unique_lock<std::mutex> lock(intake_mutex_);
            const auto wait =
                dirty ? std::max(Clock::duration::zero(), last + flush_every - Clock::now())
                      : Clock::duration(std::chrono::seconds(1));
            intake_cv_.wait_for(lock, wait, [&] { return stopping_ || !intake_.empty(); });
            stopping = stopping_;
            arrived.swap(intake_);
            std::swap(dropped, dropped_);
        }
        const Clock::time_point now = Clock::now();
        if (!arrived.empty() || dropped > 0) {
            const std::lock_guard<std::mutex> lock(board_mutex_);
            for (const ordered_json &one : arrived) {
                board_.apply(one, now);
            }
            if (dropped > 0) {
                board_.note("the dashboard fell behind the station: " + std::to_string(dropped) +
                                " events were not shown",
                            now);
            }
            dirty = true;
        }
        // The last changes go out as the server stops (the station's last
        // units, its closing).
        if (dirty && (now - last >= flush_every || stopping)) {
            flush(now);
            last = now;
            dirty = false;
        }
    }
}

void Server::flush(Clock::time_point now) {
    const std::lock_guard<std::mutex> lock(board_mutex_);
    const std::optional<ordered_json> changes = board_.changes(now);
    if (!changes) {
        return;
    }
    {
        const std::lock_guard<std::mutex> feed_lock(feed_mutex_);
        feed_.emplace_back(++feed_seq_, sse("update", dumped(*changes)));
        while (feed_.size() > feed_kept) {
            feed_.pop_front();
        }
    }
    feed_cv_.notify_all();
}

std::string Server::whole(Stream &stream) {
    const std::lock_guard<std::mutex> lock(board_mutex_);
    const std::lock_guard<std::mutex> feed_lock(feed_mutex_);
    stream.seen = feed_seq_;
    return sse("state", dumped(board_.state(Clock::now())));
}

bool Server::feed(Stream &stream, httplib::DataSink &sink) {
    std::string out;
    if (!stream.started) {
        stream.started = true;
        out = "retry: 1000\n\n" + whole(stream);
    } else {
        std::unique_lock<std::mutex> lock(feed_mutex_);
        feed_cv_.wait_for(lock, heartbeat,
                          [&] { return feed_stopping_ || feed_seq_ > stream.seen; });
        if (feed_stopping_ && feed_seq_ == stream.seen) {
            return false; // what there was to say is said
        }
        if (feed_seq_ == stream.seen) {
            out = "event: alive\ndata: {}\n\n";
        } else if (feed_.empty() || feed_.front().first > stream.seen + 1) {
            lock.unlock();
            out = whole(stream); // fallen behind the changes kept
        } else {
            for (const auto &[seq, message] : feed_) {
                if (seq > stream.seen) {
                    out += message;
                }
            }
            stream.seen = feed_seq_;
        }
    }
    return sink.write(out.data(), out.size());
}

void Server::events(httplib::Response &res) {
    if (streams_.fetch_add(1) >= streams_max) {
        streams_.fetch_sub(1);
        res.status = 503;
        res.set_content("too many browsers connected\n", "text/plain");
        return;
    }
    res.set_header("Cache-Control", "no-store");
    auto stream = std::make_shared<Stream>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](std::size_t, httplib::DataSink &sink) { return feed(*stream, sink); },
        [this](bool) { streams_.fetch_sub(1); });
}

void Server::records(const httplib::Request &req, httplib::Response &res) {
    std::string error;
    const std::optional<RecordQuery> query = parse_query(
        [&](const char *key) { return req.has_param(key) ? req.get_param_value(key) : ""; }, error);
    if (!query) {
        answer_json(res, 400, {{"error", error}});
        return;
    }
    const RecordPage page = options_.search ? options_.search(*query) : RecordPage{};
    if (!page.error.empty()) {
        answer_json(res, 503, {{"error", page.error}});
        return;
    }
    answer_json(res, 200,
                {{"records", page.records},
                 {"matched", page.matched},
                 {"offset", query->offset},
                 {"limit", query->limit}});
}

// Why a control is refused; empty when it is taken.
std::string Server::refusal(const httplib::Request &req) const {
    if (options_.control == nullptr) {
        return "this server has no station to control";
    }
    if (!token_) {
        return "the dashboard is read-only (the station was started without --http-token)";
    }
    if (!origin_allowed(req.get_header_value("Origin"), req.get_header_value("Host"))) {
        return "the request came from another site's page";
    }
    if (!content_type_allowed(req.get_header_value("Content-Type"), req.body)) {
        return "a control is sent with no body or as application/json";
    }
    const std::string given = bearer_token(req.get_header_value("Authorization"));
    if (given.empty()) {
        return "it carries no token";
    }
    if (!same_secret(given, *token_)) {
        return "its token is wrong";
    }
    return {};
}

void Server::control(const httplib::Request &req, httplib::Response &res,
                     const std::string &action) {
    const std::string who = req.remote_addr + " port " + std::to_string(req.remote_port);
    const std::string what = action == "pause"    ? "pause the station"
                             : action == "resume" ? "resume the station"
                                                  : "end the batch";
    if (const std::string why = refusal(req); !why.empty()) {
        if (options_.notice) {
            options_.notice("dashboard: refused to " + what + " from " + who + ": " + why);
        }
        answer_json(res, 403, {{"ok", false}, {"error", why}});
        return;
    }
    if (action == "pause") {
        options_.control->paused = true;
    } else if (action == "resume") {
        options_.control->paused = false;
    } else {
        options_.control->end_batch = true;
    }
    if (options_.notice) {
        options_.notice("dashboard: asked to " + what + " from " + who);
    }
    answer_json(res, 200, {{"ok", true}, {"action", action}});
}

void Server::routes() {
    http_.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        if (!host_allowed(req.get_header_value("Host"), names_)) {
            res.status = 403;
            res.set_content("refused: the Host header does not name this server\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    for (std::size_t i = 0; i < asset_count; ++i) {
        const Asset &asset = assets[i];
        http_.Get(asset.path, [&asset](const httplib::Request &, httplib::Response &res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(reinterpret_cast<const char *>(asset.bytes), asset.size, asset.type);
        });
    }
    http_.Get("/api/state", [this](const httplib::Request &, httplib::Response &res) {
        ordered_json state;
        {
            const std::lock_guard<std::mutex> lock(board_mutex_);
            state = board_.state(Clock::now());
        }
        res.set_header("Cache-Control", "no-store");
        answer_json(res, 200, state);
    });
    http_.Get("/api/events",
              [this](const httplib::Request &, httplib::Response &res) { events(res); });
    http_.Get("/api/records",
              [this](const httplib::Request &req, httplib::Response &res) { records(req, res); });
    for (const char *action : {"pause", "resume", "end"}) {
        http_.Post(std::string("/api/") + action,
                   [this, name = std::string(action)](const httplib::Request &req,
                                                      httplib::Response &res) {
                       control(req, res, name);
                   });
    }
}

bool Server::start(std::string &error) {
    if (!options_.token_file.empty()) {
        token_ = read_token_file(options_.token_file, error);
        if (!token_) {
            return false;
        }
    }
    board_.controls = token_.has_value() && options_.control != nullptr;
    board_.records_only = options_.control == nullptr;
    if (options_.search) {
        // The page lists the last records from the start: a record store's
        // hold the station's earlier runs.
        RecordQuery last;
        last.limit = last_records;
        const RecordPage page = options_.search(last);
        board_.earlier_records(page.records);
    }
    names_ = {"localhost", machine_name(), options_.host};
    http_.set_default_headers({{"Content-Security-Policy", policy},
                               {"X-Content-Type-Options", "nosniff"},
                               {"X-Frame-Options", "DENY"},
                               {"Referrer-Policy", "no-referrer"},
                               {"Cross-Origin-Resource-Policy", "same-origin"}});
    http_.set_read_timeout(read_timeout_s);
    http_.set_write_timeout(write_timeout_s);
    http_.set_keep_alive_timeout(write_timeout_s);
    http_.set_payload_max_length(request_max);
    http_.new_task_queue = [] { return new httplib::ThreadPool(pool_threads); };
    // The library's own (the address may be bound again at once), and the
    // send buffer the connections take from the listening socket.
    http_.set_socket_options([](socket_t sock) {
        const int yes = 1;
        (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        (void)::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    });
    routes();
    const std::string shown = options_.host + ":" + std::to_string(options_.port);
    if (options_.port == 0) {
        const int port = http_.bind_to_any_port(options_.host);
        if (port <= 0) {
            error = "--http " + shown + ": cannot serve the dashboard there";
            return false;
        }
        port_ = static_cast<unsigned>(port);
    } else if (!http_.bind_to_port(options_.host, static_cast<int>(options_.port))) {
        error = "--http " + shown +
                ": cannot serve the dashboard there (the port is taken, or the address is not "
                "this machine's)";
        return false;
    } else {
        port_ = options_.port;
    }
    if (!http_.widen_backlog()) {
        error = "--http " + shown + ": cannot serve the dashboard there";
        return false;
    }
    hub_thread_ = std::thread([this] { hub(); });
    listener_ = std::thread([this] { http_.listen_after_bind(); });
    started_ = true;
    return true;
}

std::string Server::url() const {
    const bool v6 = options_.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + options_.host + "]" : options_.host) + ":" +
           std::to_string(port_) + "/";
}

void Server::stop() {
    if (!started_) {
        return;
    }
    started_ = false;
    {
        const std::lock_guard<std::mutex> lock(intake_mutex_);
        stopping_ = true;
    }
    intake_cv_.notify_all();
    hub_thread_.join(); // after its last changes
    {
        const std::lock_guard<std::mutex> lock(feed_mutex_);
        feed_stopping_ = true;
    }
    feed_cv_.notify_all();
    http_.stop();
    listener_.join();
}

} // namespace

} // namespace shfw::web

extern "C" {
__attribute__((visibility("default"))) int shfw_web_interface() {
    return shfw::web::interface_version;
}
__attribute__((visibility("default"))) shfw::web::WebServer *
shfw_web_make_server(const shfw::web::WebOptions &options) {
    return new shfw::web::Server(options);
}
}
