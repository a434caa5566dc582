#include "tests/records/pg_server.h"

#include "tests/support/files.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace shfw_test {

namespace {

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

} // namespace

std::string PgServer::command(const std::string &tool, const std::string &arguments) const {
    return as_ + bin_ + "/" + tool + " " + arguments;
}

PgServer::PgServer() {
    const ShellRun bindir = run_shell("pg_config --bindir 2>/dev/null");
    bin_ = trimmed(bindir.out);
    if (bindir.status != 0 || access((bin_ + "/initdb").c_str(), X_OK) != 0) {
        why_ = "PostgreSQL's server is not installed (initdb not found through pg_config): "
               "tools/install-deps installs it (postgresql in tools/packages.txt)";
        return;
    }
    char folder[] = "/tmp/shfw-pg-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        why_ = "no temporary folder";
        return;
    }
    dir_ = folder;
    (void)chmod(dir_.c_str(), 0755);
    write_text(dir_ + "/pw", std::string(password()) + "\n");
    write_text(dir_ + "/pgpass", std::string("*:*:*:shfw:") + password() + "\n");
    (void)chmod((dir_ + "/pgpass").c_str(), 0600);
    if (geteuid() == 0) {
        as_ = "runuser -u nobody -- ";
        (void)chown(dir_.c_str(), 65534, 65534);
        (void)chown((dir_ + "/pw").c_str(), 65534, 65534);
    }
    (void)setenv("PGPASSFILE", (dir_ + "/pgpass").c_str(), 1);
    // The watchdog: once this process has gone (the pipe's end), the server
    // is stopped and its folder removed, whatever ended this process.
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) == 0) {
        const std::string cleanup = "cat >/dev/null; " +
                                    command("pg_ctl", "-D " + dir_ + "/data -m immediate stop") +
                                    " >/dev/null 2>&1; rm -rf " + dir_;
        watchdog_ = fork();
        if (watchdog_ == 0) {
            (void)setsid();
            (void)dup2(pipe_ends[0], 0);
            execl("/bin/sh", "sh", "-c", cleanup.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        (void)close(pipe_ends[0]);
        watch_fd_ = pipe_ends[1];
    }
    const ShellRun made = run_shell(
        command("initdb",
                "-D " + dir_ +
                    "/data -U shfw --auth-local=scram-sha-256 --auth-host=reject --pwfile=" + dir_ +
                    "/pw -E UTF8 --no-sync --no-instructions") +
        " 2>&1");
    if (made.status != 0) {
        why_ = "initdb failed: " + made.out;
        return;
    }
    if (!start()) {
        why_ = "the server did not start: " + read_text(dir_ + "/log");
    }
}

PgServer::~PgServer() {
    if (!dir_.empty()) {
        (void)stop();
        (void)run_shell("rm -rf " + dir_);
    }
    if (watch_fd_ >= 0) {
        (void)close(watch_fd_);
        int status = 0;
        (void)waitpid(watchdog_, &status, 0);
    }
}

std::string PgServer::uri(const std::string &database) const {
    return "postgresql:///" + database + "?host=" + dir_ + "&user=shfw";
}

bool PgServer::start() const {
    return run_shell(command("pg_ctl", "-D " + dir_ + "/data -l " + dir_ +
                                           "/log -w -t 60 -o \"-c listen_addresses='' -c "
                                           "unix_socket_directories=" +
                                           dir_ + "\" start") +
                     " >/dev/null 2>&1")
               .status == 0;
}

bool PgServer::stop() const {
    return run_shell(command("pg_ctl", "-D " + dir_ + "/data -m immediate -w stop") +
                     " >/dev/null 2>&1")
               .status == 0;
}

ShellRun PgServer::psql(const std::string &database, const std::string &sql) const {
    write_text(dir_ + "/query.sql", sql);
    return run_shell("psql -X -q -A -t -v ON_ERROR_STOP=1 '" + uri(database) + "' -f " + dir_ +
                     "/query.sql 2>&1");
}

bool PgServer::create_database(const std::string &name) const {
    return psql("postgres", "CREATE DATABASE " + name + ";").status == 0;
}

} // namespace shfw_test
