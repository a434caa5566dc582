// The parallel runner's parts in-process: the lock's file names and its
// refusals, bridge lists, file names per bridge, reading workers' events,
// and appending to the report from processes at once.
#include "app/lock.h"
#include "app/parallel/devices.h"
#include "app/parallel/display.h"
#include "app/parallel/hub.h"
#include "app/parallel/report.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace shfw::parallel;
using namespace shfw_test;

namespace {

std::string lock_name(const std::u16string &serial) {
    char name[shfw::lock_path_size];
    EXPECT_TRUE(shfw::bridge_lock_file_name(reinterpret_cast<const VORTAN_WCHAR *>(serial.c_str()),
                                            name, sizeof name));
    return name;
}

TEST(LockFileName, TheSerialNeverBecomesAPath) {
    const std::vector<std::pair<std::u16string, std::string>> cases{
        {u"SIM00001", "bridge-SIM00001.lock"},
        {u"", "bridge-.lock"},
        {u"../../etc/passwd", "bridge-_002E_002E_002F_002E_002E_002Fetc_002Fpasswd.lock"},
        {u"a_b", "bridge-a_005Fb.lock"},
        {u"a\\b\nc", "bridge-a_005Cb_000Ac.lock"},
        {u"M\u00fcller\u20ac", "bridge-M_00FCller_20AC.lock"},
    };
    for (const auto &[serial, expected] : cases) {
        EXPECT_EQ(lock_name(serial), expected);
    }
    // Long serials keep a prefix and a hash: still distinct, still short.
    const std::u16string long_a(200, u'A');
    std::u16string long_b = long_a;
    long_b.back() = u'B';
    EXPECT_NE(lock_name(long_a), lock_name(long_b));
    EXPECT_LT(lock_name(long_a).size(), 64U);
    // Serials that differ give names that differ, "a_b" and "a/b" included.
    std::set<std::string> names;
    for (const std::u16string s : {u"a_b", u"a/b", u"a.b", u"a_002Fb", u"A_B", u"ab"}) {
        names.insert(lock_name(s));
    }
    EXPECT_EQ(names.size(), 6U);
    char small[10];
    EXPECT_FALSE(shfw::bridge_lock_file_name(reinterpret_cast<const VORTAN_WCHAR *>(u"SIM00001"),
                                             small, sizeof small));
}

TEST(LockFile, ALinkInItsPlaceIsNotFollowed) {
    const std::filesystem::path dir = scratch_dir();
    (void)setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    write_file("target.txt", {'k', 'e', 'e', 'p'});
    std::filesystem::create_symlink(dir / "target.txt", dir / "bridge-SIM00001.lock");
    shfw::BridgeLock lock;
    std::int64_t holder = -1;
    char why[shfw::lock_path_size] = {};
    EXPECT_EQ(shfw::bridge_lock_take(reinterpret_cast<const VORTAN_WCHAR *>(u"SIM00001"), &lock,
                                     &holder, nullptr, why, sizeof why),
              shfw::LockStatus::unavailable);
    EXPECT_NE(std::string(why).find("bridge-SIM00001.lock"), std::string::npos) << why;
    EXPECT_EQ(read_file(dir / "target.txt"), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(lock.open);
}

// Another process holds the lock: it is named, and once it is killed the
// lock is free although its file stays.
TEST(LockFile, HeldByAnotherProcessUntilItDies) {
    const std::filesystem::path dir = scratch_dir();
    (void)setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    const auto *serial = reinterpret_cast<const VORTAN_WCHAR *>(u"HUB-7");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        shfw::BridgeLock lock;
        std::int64_t holder = 0;
        const bool taken = shfw::bridge_lock_take(serial, &lock, &holder, nullptr, nullptr, 0) ==
                           shfw::LockStatus::taken;
        (void)!write(ready[1], taken ? "1" : "0", 1);
        pause();
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, '1');
    shfw::BridgeLock lock;
    std::int64_t holder = 0;
    char path[shfw::lock_path_size];
    EXPECT_EQ(shfw::bridge_lock_take(serial, &lock, &holder, path, nullptr, 0),
              shfw::LockStatus::held);
    EXPECT_EQ(holder, child);
    std::ifstream text(path);
    long written = 0;
    text >> written;
    EXPECT_EQ(written, child); // the file names it too
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(shfw::bridge_lock_take(serial, &lock, &holder, nullptr, nullptr, 0),
              shfw::LockStatus::taken);
    shfw::bridge_lock_release(&lock);
    close(ready[0]);
    close(ready[1]);
}

TEST(ChooseBridges, ListsOfIndexesAndSerials) {
    const std::vector<Bridge> attached{{0, "SIM00001"}, {1, "7"}, {2, "SIM00003"}};
    struct Case {
        const char *which;
        Choice choice;
        std::vector<int> indexes;
    };
    const std::vector<Case> cases{
        {"all", Choice::chosen, {0, 1, 2}},
        {"2,SIM00001", Choice::chosen, {2, 0}},
        {"7,0", Choice::chosen, {1, 0}}, // "7" is a serial before it is an index
        {"1,SIM00001", Choice::chosen, {1, 0}},
        {"0,SIM00001,0", Choice::chosen, {0}}, // named three times, chosen once
        {"0,3", Choice::no_match, {}},
        {"SIM0000", Choice::no_match, {}}, // serials match whole
        {"0,", Choice::bad_list, {}},
        {",0", Choice::bad_list, {}},
    };
    for (const Case &c : cases) {
        std::vector<Bridge> chosen;
        std::string error;
        EXPECT_EQ(choose_bridges(c.which, attached, chosen, error), c.choice) << c.which;
        std::vector<int> indexes;
        for (const Bridge &bridge : chosen) {
            indexes.push_back(bridge.index);
        }
        EXPECT_EQ(indexes, c.indexes) << c.which;
        if (c.choice == Choice::no_match) {
            EXPECT_NE(error.find("SIM00003"), std::string::npos) << error; // what is attached
        }
    }
    std::vector<Bridge> chosen;
    std::string error;
    EXPECT_EQ(choose_bridges("all", {}, chosen, error), Choice::no_match);
    EXPECT_TRUE(names_several("all"));
    EXPECT_TRUE(names_several("0,1"));
    EXPECT_FALSE(names_several("SIM00001"));
}

TEST(FileNameForBridge, TheSerialGoesBeforeTheExtension) {
    const std::vector<std::pair<std::pair<const char *, const char *>, const char *>> cases{
        {{"out.bin", "SIM00001"}, "out-SIM00001.bin"},
        {{"out", "SIM00001"}, "out-SIM00001"},
        {{"a.tar.gz", "X"}, "a.tar-X.gz"},
        {{".hidden", "X"}, ".hidden-X"},
        {{"dir.d/out", "X"}, "dir.d/out-X"},
        {{"dir/out.bin", "../../x"}, "dir/out-.._.._x.bin"},
        {{"out.bin", "a/b\\c"}, "out-a_b_c.bin"},
        {{"out.bin", ".."}, "out-_.bin"},
        {{"out.bin", ""}, "out-_.bin"},
    };
    for (const auto &[input, expected] : cases) {
        EXPECT_EQ(file_name_for_bridge(input.first, input.second), expected)
            << input.first << " " << input.second;
    }
}

TEST(Events, AWorkersLinesMakeItsState) {
    Hub hub;
    hub.serial = "SIM00002";
    EXPECT_EQ(take_event(hub, "not json"), "");
    EXPECT_EQ(take_event(hub, "[1,2]"), "");
    EXPECT_EQ(take_event(hub, "{\"event\":\"progress\",\"done\":\"x\"}"),
              "{\"done\":\"x\",\"event\":\"progress\",\"serial\":\"SIM00002\"}");
    const std::string progress =
        "{\"event\":\"progress\",\"serial\":\"SIM00002\",\"phase\":\"write\",\"block\":20,"
        "\"done\":5,\"total\":30}";
    EXPECT_EQ(take_event(hub, progress), progress);
    (void)take_event(hub, "{\"event\":\"retry\",\"serial\":\"SIM00002\",\"phase\":\"write\"}");
    EXPECT_EQ(hub.state, "write");
    EXPECT_EQ(hub.done, 5);
    EXPECT_EQ(hub.total, 30);
    EXPECT_EQ(hub.retries, 1);
    EXPECT_FALSE(hub.finished);
    (void)take_event(hub, "{\"event\":\"result\",\"ok\":false,\"exit\":1,\"blocks_written\":5,"
                          "\"retries\":1,\"seconds\":0.5,\"message\":\"refused\"}");
    finish_hub(hub, 1, 0.6, "");
    EXPECT_FALSE(hub_ok(hub));
    EXPECT_EQ(hub_exit(hub), 1);
    EXPECT_EQ(hub_blocks(hub), 5);
    EXPECT_EQ(hub_message(hub), "refused");

    // A worker that ends without a result failed, whatever it said before.
    Hub silent;
    silent.serial = "SIM00003";
    (void)take_event(silent, "{\"event\":\"error\",\"message\":\"bus error\"}");
    finish_hub(silent, -1, 1.0, "");
    EXPECT_FALSE(hub_ok(silent));
    EXPECT_NE(hub_message(silent).find("killed"), std::string::npos);
    EXPECT_NE(hub_message(silent).find("bus error"), std::string::npos);

    // Success said, but a failing exit status: not a success.
    Hub liar;
    liar.serial = "SIM00004";
    (void)take_event(liar, "{\"event\":\"result\",\"ok\":true,\"exit\":0}");
    finish_hub(liar, 3, 1.0, "");
    EXPECT_FALSE(hub_ok(liar));
    EXPECT_EQ(hub_exit(liar), 3);

    Hub fine;
    fine.serial = "SIM00001";
    (void)take_event(fine, "{\"event\":\"result\",\"ok\":true,\"exit\":0,\"blocks_written\":30}");
    finish_hub(fine, 0, 1.0, "");
    EXPECT_EQ(parallel_exit({fine}), 0);
    EXPECT_EQ(parallel_exit({fine, hub}), 6);
    const std::string table = summary_table({fine, hub});
    EXPECT_NE(table.find("SIM00002 failed (exit status 1): refused"), std::string::npos) << table;
    EXPECT_NE(table.find("1 of 2 hubs succeeded"), std::string::npos) << table;
}

TEST(Display, ProgressLinesAreRedrawnInPlace) {
    Hub a;
    a.serial = "SIM00001";
    a.phase = "write";
    a.done = 3;
    a.total = 30;
    std::size_t drawn = 0;
    const std::string first = redraw({a, a}, drawn);
    EXPECT_EQ(drawn, 2U);
    EXPECT_EQ(first.find("\x1b["), first.find("\x1b[2K")); // no cursor-up the first time
    const std::string second = redraw({a, a}, drawn);
    EXPECT_EQ(second.rfind("\x1b[2A", 0), 0U);
    EXPECT_NE(progress_line(a).find("3/30"), std::string::npos) << progress_line(a);
}

TEST(Report, LinesOfProcessesAppendingAtOnceStayWhole) {
    const std::string file = (scratch_dir() / "report.jsonl").string();
    constexpr int writers = 6;
    constexpr int lines_each = 150;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        const pid_t child = fork();
        if (child == 0) {
            // Long lines, so that a torn write would show.
            nlohmann::json result{{"serial", "W" + std::to_string(w)},
                                  {"ok", true},
                                  {"exit", 0},
                                  {"message", std::string(3000, static_cast<char>('a' + w))}};
            std::string error;
            for (int i = 0; i < lines_each; ++i) {
                if (!report_append(file, report_line(result, 0), error)) {
                    _exit(1);
                }
            }
            _exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::ifstream in(file);
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << "line " << count;
        EXPECT_EQ(parsed.at("time"), "1970-01-01T00:00:00Z");
        EXPECT_EQ(parsed.at("result"), "ok");
    }
    EXPECT_EQ(count, writers * lines_each);
    std::string error;
    EXPECT_FALSE(report_append((scratch_dir() / "no/such/folder/r.jsonl").string(), "{}", error));
    EXPECT_NE(error.find("no/such/folder"), std::string::npos);
}

} // namespace
