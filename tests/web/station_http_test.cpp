// The station's --http options as the built program takes them: what it
// refuses before anything starts (with exit 2 and a line naming the option),
// and that a run without --http never loads the dashboard's module; the
// records' pages served alone over a record store (records serve).
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace shfw_test;

namespace {

std::vector<std::string> station_args(std::vector<std::string> more) {
    std::vector<std::string> args{"station", "fw.bin", "--no-report"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(StationHttp, WhatCannotBeServedIsRefusedBeforeAnythingStarts) {
    write_file("fw.bin", pattern(1024, 4));
    write_text(scratch_dir() / "open.txt", "line3-0123456789abcdef\n");
    ::chmod((scratch_dir() / "open.txt").c_str(), 0644);
    write_text(scratch_dir() / "short.txt", "short\n");
    ::chmod((scratch_dir() / "short.txt").c_str(), 0600);
    // A port this test holds, so that the station cannot bind it.
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string taken = std::to_string(ntohs(address.sin_port));
    const struct {
        std::vector<std::string> args;
        const char *said;
    } cases[] = {
        {{"--http", "65536"}, "port from 0 to 65535"},
        {{"--http", "x"}, "port from 0 to 65535"},
        {{"--http", "::1:8080"}, "an IPv6 address goes in brackets"},
        {{"--http", "[nope]:8080"}, "is not an IPv6 address"},
        {{"--http", "a b:8080"}, "is not [ADDR:]PORT"},
        {{"--http-token", "token.txt"}, "give --http too"},
        {{"--http", "0", "--http-token", "open.txt"}, "chmod 600"},
        {{"--http", "0", "--http-token", "short.txt"}, "shorter than 16"},
        {{"--http", "0", "--http-token", "missing.txt"}, "cannot open it"},
        {{"--http", "127.0.0.1:" + taken}, "cannot serve the dashboard there"},
    };
    for (const auto &c : cases) {
        const ProgramRun run = run_program_with_args("dravex = 1\n", station_args(c.args));
        EXPECT_EQ(run.exit_code, 2) << c.args.back() << ": " << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << c.args.back() << ": " << run.err;
    }
    ::close(held);
}

// Start-up pays nothing for the dashboard: the module and the libraries it
// brings (cpp-httplib, OpenSSL) are loaded only with --http.
TEST(StationHttp, OnlyARunWithHttpLoadsTheModule) {
    write_file("fw.bin", pattern(1024, 4));
    const ProgramRun plain = run_program_with_args("dravex = 1\n", {"write", "fw.bin", "--dry-run"},
                                                   {}, 60, "LD_DEBUG=files");
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.err.find("shfw-web"), std::string::npos);
    EXPECT_EQ(plain.err.find("libssl"), std::string::npos);
    EXPECT_EQ(plain.err.find("httplib"), std::string::npos);
    // With --http (and a bad token file, so that it stops at once) the
    // module is loaded.
    const ProgramRun served = run_program_with_args(
        "dravex = 1\n", station_args({"--http", "0", "--http-token", "missing.txt"}), {}, 60,
        "LD_DEBUG=files");
    EXPECT_EQ(served.exit_code, 2);
    EXPECT_NE(served.err.find("shfw-web.so"), std::string::npos) << served.err.substr(0, 2000);
    EXPECT_NE(served.err.find("libcpp-httplib"), std::string::npos);
}

// One request to 127.0.0.1:port, its whole answer (the status line, the
// headers and the body) as the server sent it.
std::string ask(unsigned port, const std::string &method, const std::string &target) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (sock >= 0) {
            ::close(sock);
        }
        return {};
    }
    const std::string request = method + " " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: "
                                "2\r\nConnection: close\r\n\r\n{}";
    (void)::send(sock, request.data(), request.size(), 0);
    std::string answer;
    char buffer[4096];
    for (ssize_t got = 0; (got = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(sock);
    return answer;
}

// A supervisor's desk: the records of a store, served with no station, found
// by the search; no control is taken, and a stop ends it as a signal does.
TEST(RecordsServe, ServesTheStoresRecordsAloneUntilStopped) {
    write_file("fw.bin", pattern(1024, 4));
    const std::string store = "sqlite:" + (scratch_dir() / "line.db").string();
    for (const char *serial : {"HUB-A7", "HUB-B9"}) {
        const ProgramRun wrote =
            run_program_with_args(std::string("dravex = 1\nserial = ") + serial + "\n",
                                  {"--records", store, "write", "fw.bin"});
        ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
    }
    const Started served = start_program_with_args(
        "", {"--records", store, "records", "serve", "--http", "127.0.0.1:0"});
    unsigned port = 0;
    const std::regex said("at http://127\\.0\\.0\\.1:([0-9]+)/");
    for (int i = 0; i < 100 && port == 0; ++i) {
        std::smatch found;
        const std::string out = read_text(served.out);
        if (std::regex_search(out, found, said)) {
            port = static_cast<unsigned>(std::stoul(found[1].str()));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_NE(port, 0U) << read_text(served.err);

    const std::string state = ask(port, "GET", "/api/state");
    EXPECT_NE(state.find("\"records_only\":true"), std::string::npos) << state;
    EXPECT_NE(state.find("HUB-A7"), std::string::npos) << state;
    const std::string found = ask(port, "GET", "/api/records?q=hub-b");
    EXPECT_NE(found.find("\"matched\":1"), std::string::npos) << found;
    EXPECT_NE(found.find("HUB-B9"), std::string::npos) << found;
    EXPECT_EQ(found.find("HUB-A7"), std::string::npos) << found;
    const std::string none = ask(port, "GET", "/api/records?result=failed");
    EXPECT_NE(none.find("\"matched\":0"), std::string::npos) << none;
    EXPECT_EQ(ask(port, "POST", "/api/pause").rfind("HTTP/1.1 403", 0), 0U);

    ::kill(served.pid, SIGINT);
    const ProgramRun ended = finish_program(served);
    EXPECT_EQ(ended.exit_code, 128 + SIGINT) << ended.err;
}

// A station that keeps its records in a store lists the store's last ones
// (of its earlier runs) from its start, and searches them.
TEST(StationHttp, AStationWithAStoreListsItsEarlierRecords) {
    write_file("fw.bin", pattern(1024, 4));
    const std::string store = "sqlite:" + (scratch_dir() / "line.db").string();
    const std::vector<std::string> station{"--records", store,    "--station",
                                           "line3",     "--json", "station",
                                           "fw.bin",    "--http", "127.0.0.1:0"};
    write_text(scratch_dir() / "plug.txt", "0 unit.bin\n");
    const ProgramRun first =
        run_program_with_args("dravex = 1\nplug = plug.txt\nserial = HUB-C3\n", [&] {
            std::vector<std::string> args = station;
            args.insert(args.end(), {"--units", "1"});
            return args;
        }());
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // The next run: the bridge is there, with no unit on it.
    write_text(scratch_dir() / "plug.txt", "0\n");
    const Started second = start_program_with_args("dravex = 1\nplug = plug.txt\nserial = HUB-C3\n",
                                                   station, {}, {}, "second");
    unsigned port = 0;
    const std::regex said("\"dashboard\":\"http://127\\.0\\.0\\.1:([0-9]+)/\"");
    for (int i = 0; i < 100 && port == 0; ++i) {
        std::smatch found;
        const std::string out = read_text(second.out);
        if (std::regex_search(out, found, said)) {
            port = static_cast<unsigned>(std::stoul(found[1].str()));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_NE(port, 0U) << read_text(second.err);
    const std::string state = ask(port, "GET", "/api/state");
    EXPECT_NE(state.find("\"records_only\":false"), std::string::npos) << state;
    // The store's line (with its `result`; this run's units have none yet).
    EXPECT_NE(state.find("\"result\":\"ok\""), std::string::npos) << state;
    const std::string found = ask(port, "GET", "/api/records?q=hub-c3");
    EXPECT_NE(found.find("\"matched\":1"), std::string::npos) << found;
    ::kill(second.pid, SIGINT);
    (void)finish_program(second);
}

TEST(RecordsServe, NeedsAnAddressAndTakesNoToken) {
    const std::string store = "sqlite:" + (scratch_dir() / "line.db").string();
    const ProgramRun bare = run_program_with_args("", {"--records", store, "records", "serve"});
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_NE(bare.err.find("give --http"), std::string::npos) << bare.err;
    const ProgramRun token = run_program_with_args(
        "", {"--records", store, "records", "serve", "--http", "0", "--http-token", "t.txt"});
    EXPECT_EQ(token.exit_code, 2);
    EXPECT_NE(token.err.find("--http-token"), std::string::npos) << token.err;
}

} // namespace
