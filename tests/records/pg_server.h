// A PostgreSQL server of the test's own: initdb into a new folder under the
// system's temporary folder, listening on a Unix socket in that folder
// alone (no TCP), run as nobody when the tests run as root (initdb refuses
// root), with password authentication for its one user, shfw, whose
// password a pgpass file of the folder gives (PGPASSFILE is set for this
// process and the programs it starts). Stopped and removed when the object
// goes, and by a watchdog process when this process ends in any other way
// (a failed assertion that aborts, a crash, a kill).
#pragma once

#include "tests/support/process.h"

#include <string>
#include <sys/types.h>

namespace shfw_test {

class PgServer {
public:
    PgServer();
    ~PgServer();
    PgServer(const PgServer &) = delete;
    PgServer &operator=(const PgServer &) = delete;

    // Whether it runs; why not when it does not.
    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }

    // The URI of one of its databases, and the folder of its socket.
    std::string uri(const std::string &database) const;
    const std::string &folder() const { return dir_; }
    static const char *password() { return "line-3-secret"; }

    // A new empty database.
    bool create_database(const std::string &name) const;
    // psql's unaligned output of `sql` in the database.
    ShellRun psql(const std::string &database, const std::string &sql) const;

    // Stopped at once, as a power cut stops it (pg_ctl stop -m immediate),
    // and started again.
    bool stop() const;
    bool start() const;

private:
    std::string command(const std::string &tool, const std::string &arguments) const;

    std::string dir_;
    std::string bin_;
    std::string as_; // "runuser -u nobody -- " as root
    std::string why_;
    pid_t watchdog_ = -1;
    int watch_fd_ = -1;
};

} // namespace shfw_test
