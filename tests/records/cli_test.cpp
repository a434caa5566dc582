// shfw keeping its records in a store, and `shfw records` asking it, through
// the built program: the store holds what the report holds, line for line;
// its queries, summary, import and export; what it refuses (a bad store, a
// bad filter, a bad line to import) with nothing changed; a store that
// cannot be written (a read-only file, a full disk, a read-only database)
// fails the command with exit 5; a wrong password names the server, never
// the password.
#include "tests/records/pg_server.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>

using namespace shfw_test;

namespace {

constexpr const char *one_bridge = "dravex = 1\n";

std::vector<nlohmann::json> json_lines(const std::string &text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(nlohmann::json::parse(line));
        }
    }
    return lines;
}

// A line without its time of writing, which the report and the store each
// take as they write.
nlohmann::json timeless(nlohmann::json line) {
    line.erase("time");
    return line;
}

// How far apart two times of writing are, in seconds (2026-12-22T10:15:00Z).
long seconds_apart(const nlohmann::json &a, const nlohmann::json &b) {
    const auto seconds = [](const nlohmann::json &time) {
        int h = 0;
        int m = 0;
        int s = 0;
        (void)std::sscanf(time.get<std::string>().c_str() + 11, "%d:%d:%d", &h, &m, &s);
        return long{h} * 3600 + m * 60 + s;
    };
    const long apart = std::labs(seconds(a) - seconds(b));
    return std::min(apart, 86400 - apart);
}

enum class Kind { sqlite, postgresql };

class Records : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam() == Kind::postgresql) {
            server_ = std::make_unique<PgServer>();
            ASSERT_TRUE(server_->ok()) << server_->why();
            ASSERT_TRUE(server_->create_database("line"));
            store_ = server_->uri("line");
        } else {
            store_ = "sqlite:records.db";
        }
    }

    ProgramRun shfw(std::vector<std::string> args, const std::string &env = {}) const {
        args.insert(args.begin(), {"--records", store_});
        return run_program_with_args(one_bridge, args, {}, 60, env);
    }

    std::unique_ptr<PgServer> server_;
    std::string store_;
};

INSTANTIATE_TEST_SUITE_P(Kinds, Records, testing::Values(Kind::sqlite, Kind::postgresql),
                         [](const auto &kind) {
                             return kind.param == Kind::sqlite ? "sqlite" : "postgresql";
                         });

TEST_P(Records, TheStoreHoldsWhatTheReportHolds) {
    write_file("fw.bin", pattern(6 * 512, 1));
    write_file("other.bin", pattern(6 * 512, 2));
    const std::vector<std::vector<std::string>> commands{
        {"--report", "r.jsonl", "--label", "order=A17", "write", "fw.bin"},
        {"--report", "r.jsonl", "info"},
        {"--report", "r.jsonl", "verify", "other.bin"}};
    for (const auto &args : commands) {
        const ProgramRun run = shfw(args);
        EXPECT_EQ(run.exit_code, args.back() == "other.bin" ? 4 : 0) << run.err;
    }
    const std::vector<nlohmann::json> report = json_lines(read_text(scratch_dir() / "r.jsonl"));
    const ProgramRun listed = shfw({"--json", "records"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const std::vector<nlohmann::json> kept = json_lines(listed.out);
    ASSERT_EQ(kept.size(), 3U) << listed.out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(timeless(kept[i]), timeless(report[i]));
        EXPECT_LE(seconds_apart(kept[i].at("time"), report[i].at("time")), 1);
    }
    // The filters, a table, CSV, a summary.
    const ProgramRun failed = shfw({"--json", "records", "--result", "failed"});
    ASSERT_EQ(json_lines(failed.out).size(), 1U) << failed.out;
    EXPECT_EQ(json_lines(failed.out)[0].at("command"), "verify");
    EXPECT_EQ(json_lines(shfw({"--json", "records", "--label", "order=A17"}).out).size(), 1U);
    const ProgramRun table = shfw({"records", "--serial", "SIM00001"});
    EXPECT_NE(table.out.find("3 records in " + store_), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("SIM00001"), std::string::npos);
    const ProgramRun csv = shfw({"records", "--csv", "--limit", "2"});
    EXPECT_EQ(count_of(csv.out, "\r\n"), 3U) << csv.out;
    EXPECT_EQ(csv.out.rfind("time,index,serial,product,", 0), 0U) << csv.out;
    EXPECT_NE(csv.err.find("2 records"), std::string::npos) << "the count on standard error";
    const ProgramRun summary = shfw({"--json", "records", "summary", "--by", "image"});
    const std::vector<nlohmann::json> rows = json_lines(summary.out);
    // Two images, a row of the records without one (info), the result.
    ASSERT_EQ(rows.size(), 4U) << summary.out;
    EXPECT_EQ(rows.back().at("event"), "result");
    // The export, as JSON lines: what --json lists.
    ASSERT_EQ(shfw({"records", "export", "all.jsonl"}).exit_code, 0);
    EXPECT_EQ(read_text(scratch_dir() / "all.jsonl"), listed.out);
}

TEST_P(Records, AnImportTwiceAddsNothingAndABadLineImportsNothing) {
    std::string text;
    // A line from before runs had identifiers, a command's and a station
    // unit's.
    text +=
        R"({"time":"2026-10-01T08:00:00Z","index":0,"serial":"SIM00001","command":"write","result":"ok","exit":0,"seconds":1.5,"message":"wrote"})"
        "\n\n";
    text +=
        R"({"time":"2026-12-01T08:00:00Z","index":0,"serial":"SIM00001","command":"write","result":"failed","exit":1,"seconds":0.5,"message":"no answer","run":"01a2d6f1-0000-7000-8000-000000000001"})"
        "\r\n";
    text +=
        R"({"time":"2026-12-01T09:00:00Z","index":1,"serial":"SIM00002","command":"write","result":"ok","exit":0,"seconds":2,"message":"wrote","slot":"left","unit":7,"slot_unit":1,"station":"line-3","run":"01a2d6f1-0000-7000-8000-000000000002"})"
        "\n";
    write_text(scratch_dir() / "old.jsonl", text);
    const ProgramRun first = shfw({"records", "import", "old.jsonl"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_NE(first.out.find("imported 3 records"), std::string::npos) << first.out;
    const ProgramRun again = shfw({"records", "import", "old.jsonl"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find("imported 0 records"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("3 of its lines were held already"), std::string::npos);
    // Its units count on from the station's highest.
    const ProgramRun station = shfw({"--json", "records", "--station", "line-3"});
    ASSERT_EQ(json_lines(station.out).size(), 1U);
    EXPECT_EQ(json_lines(station.out)[0].at("unit"), 7);
    // One line that is no report line: nothing of the file is imported.
    write_text(scratch_dir() / "bad.jsonl",
               std::string(R"({"result":"ok","exit":0,"message":"new","run":"r-9"})") +
                   "\n{\"event\":\"result\",\"ok\":true}\n");
    const ProgramRun bad = shfw({"records", "import", "bad.jsonl"});
    EXPECT_EQ(bad.exit_code, 5);
    EXPECT_NE(bad.err.find("bad.jsonl line 2: an event of --json output, not a report line; "
                           "nothing was imported"),
              std::string::npos)
        << bad.err;
    EXPECT_EQ(json_lines(shfw({"--json", "records"}).out).size(), 3U);
}

TEST_P(Records, BadInputIsRefusedAndChangesNothing) {
    ASSERT_EQ(shfw({"info"}).exit_code, 0);
    const std::string before = shfw({"--json", "records"}).out;
    ASSERT_EQ(json_lines(before).size(), 1U);
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char *says;
    };
    const std::vector<Case> cases{
        {{"records", "--since", "yesterday"}, 2, "--since: 'yesterday' is neither a time"},
        {{"records", "--until", "2026-02-30T25:00"}, 2, "--until:"},
        {{"records", "--result", "maybe"}, 2, "none of ok, failed, interrupted"},
        {{"records", "--image-sha256", "abc"}, 2, "is not 64 hex digits"},
        {{"records", "--label", "order"}, 2, "is not KEY=VALUE"},
        {{"records", "--limit", "0"}, 2, "--limit"},
        {{"records", "summary", "--by", "week"}, 2, "none of station, slot, image, hour"},
        {{"records", "tidy"}, 2, "the action is list, summary, import or export"},
        {{"records", "import"}, 2, "FILE is required"},
        {{"records", "--csv", "--json"}, 2, "give one"},
        {{"records", "import", "missing.jsonl"}, 5, "cannot read missing.jsonl"},
        {{"--since", "8h", "info"}, 2, "--since belongs to records"},
    };
    for (const Case &c : cases) {
        const ProgramRun run = shfw(c.args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(run.exit_code, c.exit) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    EXPECT_EQ(shfw({"--json", "records"}).out, before);
}

// A URL of no kind, a password in a URI, a store that is a folder, a pipe,
// a device, no database or another program's: refused before anything is
// touched, the password never repeated.
TEST(RecordStores, ThatAreNoneAreRefusedBeforeAnyBridgeIsOpened) {
    std::filesystem::create_directory(scratch_dir() / "folder.db");
    ASSERT_EQ(mkfifo((scratch_dir() / "pipe.db").c_str(), 0644), 0);
    write_text(scratch_dir() / "notes.db", "not a database\n");
    write_file("fw.bin", pattern(4 * 512, 3));
    const std::vector<std::tuple<std::string, int, const char *>> cases{
        {"mysql://line/records", 2, "'mysql' is no kind of record store"},
        {"records.csv", 2, "is no record store"},
        {"postgresql://shfw:Tr0ub4dor@line/records", 2, "holds a password"},
        {"sqlite:folder.db", 5, "is a folder"},
        {"sqlite:pipe.db", 5, "named pipe"},
        {"sqlite:/dev/zero", 5, "a device"},
        {"notes.db", 5, "is not a SQLite database"},
    };
    for (const auto &[store, exit, says] : cases) {
        SCOPED_TRACE(store);
        const ProgramRun run = run_program_with_args(
            one_bridge, {"--records", store, "--trace", "t.txt", "write", "fw.bin"});
        EXPECT_EQ(run.exit_code, exit) << run.err;
        EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Tr0ub4dor"), std::string::npos) << run.err;
        EXPECT_EQ(read_text(scratch_dir() / "t.txt").find("QELVORTAN_Open"), std::string::npos)
            << "no bridge was opened";
    }
    EXPECT_EQ(read_text(scratch_dir() / "notes.db"), "not a database\n");
    // From the environment and the settings file alike.
    const ProgramRun from_env = run_program_with_args(one_bridge, {"info"}, {}, 60,
                                                      "SHFW_RECORDS=postgresql://u:Tr0ub4dor@h/d");
    EXPECT_EQ(from_env.exit_code, 2);
    EXPECT_NE(from_env.err.find("environment SHFW_RECORDS"), std::string::npos) << from_env.err;
    EXPECT_EQ(from_env.err.find("Tr0ub4dor"), std::string::npos) << from_env.err;
    const ProgramRun none = run_program_with_args(one_bridge, {"records"});
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_NE(none.err.find("no record store is named"), std::string::npos) << none.err;
}

TEST(RecordStores, AReadOnlyFileFailsTheCommandBeforeAnything) {
    const std::string other = other_user_unavailable();
    if (!other.empty()) {
        GTEST_SKIP() << other;
    }
    ASSERT_EQ(
        run_program_with_args(one_bridge, {"--records", "sqlite:records.db", "info"}).exit_code, 0);
    (void)chmod(scratch_dir().c_str(), 0755);
    (void)chmod((scratch_dir() / "records.db").c_str(), 0644);
    write_file("fw.bin", pattern(4 * 512, 4));
    (void)chmod((scratch_dir() / "fw.bin").c_str(), 0644);
    const ProgramRun run = finish_program(
        start_program_as(true, one_bridge, {"--records", "sqlite:records.db", "write", "fw.bin"},
                         {}, "XDG_STATE_HOME=/tmp"));
    EXPECT_EQ(run.exit_code, 5) << run.err;
    EXPECT_NE(run.err.find("can be read but not written"), std::string::npos) << run.err;
}

// A small filesystem of the test's own, made full while the store is on it.
class SmallDisk {
public:
    explicit SmallDisk(const std::filesystem::path &where) : where_(where) {
        std::filesystem::create_directories(where_);
        mounted_ = mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=512k") == 0;
    }
    ~SmallDisk() {
        if (mounted_) {
            (void)umount2(where_.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    bool mounted() const { return mounted_; }
    void fill() const {
        (void)run_shell("dd if=/dev/zero of=" + (where_ / "fill").string() + " bs=4k 2>/dev/null");
    }
    void free() const { std::filesystem::remove(where_ / "fill"); }

private:
    std::filesystem::path where_;
    bool mounted_ = false;
};

TEST(RecordStores, AFullDiskFailsTheCommandAndLosesNoRecord) {
    const SmallDisk disk(scratch_dir() / "small");
    if (!disk.mounted()) {
        GTEST_SKIP() << "no tmpfs can be mounted here (the test needs root)";
    }
    const std::vector<std::string> store{"--records", "sqlite:small/records.db"};
    const auto shfw = [&](std::vector<std::string> args) {
        args.insert(args.begin(), store.begin(), store.end());
        return run_program_with_args(one_bridge, args);
    };
    ASSERT_EQ(shfw({"info"}).exit_code, 0);
    write_file("fw.bin", pattern(4 * 512, 5));
    ASSERT_EQ(shfw({"--label", "unit=A", "write", "fw.bin"}).exit_code, 0);
    disk.fill();
    // Full, the store cannot even be opened (SQLite's shared memory file),
    // or the record cannot be kept: either way the command fails, naming it.
    const ProgramRun full = shfw({"--label", "unit=B", "write", "fw.bin"});
    EXPECT_EQ(full.exit_code, 5) << full.err;
    EXPECT_NE(full.err.find("the record store sqlite:small/records.db"), std::string::npos)
        << full.err;
    EXPECT_EQ(full.err.find("not a SQLite database"), std::string::npos) << full.err;
    disk.free();
    const ProgramRun after = shfw({"--json", "records"});
    ASSERT_EQ(after.exit_code, 0) << after.err;
    const std::vector<nlohmann::json> kept = json_lines(after.out);
    ASSERT_EQ(kept.size(), 2U) << after.out;
    EXPECT_EQ(kept[1].at("labels").at("unit"), "A");
    EXPECT_EQ(run_shell("sqlite3 " + (scratch_dir() / "small/records.db").string() +
                        " 'PRAGMA integrity_check'")
                  .out,
              "ok\n");
}

TEST(PostgresqlStores, AWrongPasswordNamesTheServerNeverThePassword) {
    const PgServer server;
    ASSERT_TRUE(server.ok()) << server.why();
    const ProgramRun run =
        run_program_with_args(one_bridge, {"--records", server.uri("postgres"), "info"}, {}, 60,
                              "PGPASSWORD=Wr0ng-Pa55word");
    EXPECT_EQ(run.exit_code, 5) << run.err;
    EXPECT_NE(run.err.find("password authentication failed for user \"shfw\""), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(server.folder() + "/.s.PGSQL.5432"), std::string::npos)
        << "names the server: " << run.err;
    EXPECT_EQ(run.err.find("Wr0ng-Pa55word"), std::string::npos) << run.err;
}

TEST(PostgresqlStores, AReadOnlyDatabaseFailsTheCommand) {
    const PgServer server;
    ASSERT_TRUE(server.ok()) << server.why();
    ASSERT_TRUE(server.create_database("line"));
    const std::vector<std::string> store{"--records", server.uri("line")};
    ASSERT_EQ(run_program_with_args(one_bridge, {store[0], store[1], "info"}).exit_code, 0);
    ASSERT_EQ(server.psql("postgres", "ALTER DATABASE line SET default_transaction_read_only = on;")
                  .status,
              0);
    const ProgramRun run = run_program_with_args(one_bridge, {store[0], store[1], "info"});
    EXPECT_EQ(run.exit_code, 5) << run.err;
    EXPECT_NE(run.err.find("read-only transaction"), std::string::npos) << run.err;
    EXPECT_EQ(server.psql("line", "SELECT count(*) FROM shfw_records;").out, "1\n");
}

} // namespace
