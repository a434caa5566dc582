// The station's --http options as the built program takes them: what it
// refuses before anything starts (with exit 2 and a line naming the option),
// and that a run without --http never loads the dashboard's module.
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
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

} // namespace
