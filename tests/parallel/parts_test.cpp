// The parallel runner's parts in-process: the lock's names and its
// refusals, the choice of bridges, file names per bridge, reading workers'
// events, and appending to the report from processes at once.
#include "app/core/bridges.h"
#include "app/core/events.h"
#include "app/core/record.h"
#include "app/core/sinks.h"
#include "app/parallel/devices.h"
#include "app/parallel/display.h"
#include "app/parallel/runner.h"
#include "app/parallel/supervisor.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace shfw::parallel;
using namespace shfw_test;

namespace {

std::string lock_name(const std::u16string &serial, std::uint32_t place = 0) {
    char name[shfw::lock_path_size];
    EXPECT_TRUE(shfw::bridge_lock_name(reinterpret_cast<const std::uint16_t *>(serial.c_str()),
                                       place, name, sizeof name));
    return name;
}

TEST(LockName, TheSerialAndThePlaceNameTheLock) {
    const std::vector<std::pair<std::u16string, std::string>> cases{
        {u"SIM00001", "shfw/bridge-SIM00001/00000000"},
        {u"", "shfw/bridge-/00000000"},
        {u"../../etc/passwd", "shfw/bridge-_002E_002E_002F_002E_002E_002Fetc_002Fpasswd/00000000"},
        {u"a_b", "shfw/bridge-a_005Fb/00000000"},
        {u"a\\b\nc", "shfw/bridge-a_005Cb_000Ac/00000000"},
        {u"M\u00fcller\u20ac", "shfw/bridge-M_00FCller_20AC/00000000"},
    };
    for (const auto &[serial, expected] : cases) {
        EXPECT_EQ(lock_name(serial), expected);
    }
    EXPECT_EQ(lock_name(u"SIM00001", 0x1A2B3C4D), "shfw/bridge-SIM00001/1A2B3C4D");
    // 64 characters of serial are kept whole; longer serials keep a prefix
    // and a hash: still distinct, still short enough for a socket's address.
    const std::u16string sixty_four(64, u'A');
    EXPECT_EQ(lock_name(sixty_four), "shfw/bridge-" + std::string(64, 'A') + "/00000000");
    const std::u16string long_a(200, u'A');
    std::u16string long_b = long_a;
    long_b.back() = u'B';
    EXPECT_NE(lock_name(long_a), lock_name(long_b));
    EXPECT_EQ(lock_name(long_a).rfind("shfw/bridge-" + std::string(40, 'A') + "~", 0), 0U);
    const std::u16string odd(200, u'\u00fc');
    EXPECT_LE(lock_name(long_a).size(), 85U);
    EXPECT_LE(lock_name(odd).size(), 85U);
    EXPECT_LE(lock_name(std::u16string(64, u'\u00fc')).size(), 85U);
    // Serials that differ give names that differ, "a_b" and "a/b" included.
    std::set<std::string> names;
    for (const std::u16string s : {u"a_b", u"a/b", u"a.b", u"a_002Fb", u"A_B", u"ab"}) {
        names.insert(lock_name(s));
    }
    EXPECT_EQ(names.size(), 6U);
    char small[10];
    EXPECT_FALSE(shfw::bridge_lock_name(reinterpret_cast<const std::uint16_t *>(u"SIM00001"), 0,
                                        small, sizeof small));
}

// Another process holds the lock: it is named, and once it is killed the
// lock is free. Where a process runs and what its environment says do not
// matter: the holder set a runtime folder of its own.
TEST(Lock, HeldByAnotherProcessUntilItDies) {
    const auto *serial = reinterpret_cast<const std::uint16_t *>(u"HUB-7");
    const std::uint32_t place = shfw::bridge_lock_place(scratch_dir().c_str(), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        (void)setenv("XDG_RUNTIME_DIR", scratch_dir().c_str(), 1);
        shfw::BridgeLock lock;
        std::int64_t holder = 0;
        const bool taken = shfw::bridge_lock_take(serial, place, &lock, &holder, nullptr, nullptr,
                                                  0) == shfw::LockStatus::taken;
        (void)!write(ready[1], taken ? "1" : "0", 1);
        pause();
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, '1');
    (void)unsetenv("XDG_RUNTIME_DIR");
    shfw::BridgeLock lock;
    std::int64_t holder = 0;
    char path[shfw::lock_path_size];
    EXPECT_EQ(shfw::bridge_lock_take(serial, place, &lock, &holder, path, nullptr, 0),
              shfw::LockStatus::held);
    EXPECT_EQ(holder, child);
    EXPECT_EQ(std::string(path), "@" + lock_name(u"HUB-7", place));
    // Asked again and again, the holder is still named.
    for (int i = 0; i < 20; ++i) {
        holder = 0;
        EXPECT_EQ(shfw::bridge_lock_take(serial, place, &lock, &holder, nullptr, nullptr, 0),
                  shfw::LockStatus::held);
    }
    EXPECT_EQ(holder, child);
    // A second bridge with the same serial is another lock.
    shfw::BridgeLock second;
    EXPECT_EQ(shfw::bridge_lock_take(serial, place + 1, &second, &holder, nullptr, nullptr, 0),
              shfw::LockStatus::taken);
    shfw::bridge_lock_release(&second);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(shfw::bridge_lock_take(serial, place, &lock, &holder, nullptr, nullptr, 0),
              shfw::LockStatus::taken);
    // Held in this process too, until it is let go.
    shfw::BridgeLock again;
    EXPECT_EQ(shfw::bridge_lock_take(serial, place, &again, &holder, nullptr, nullptr, 0),
              shfw::LockStatus::held);
    shfw::bridge_lock_release(&lock);
    EXPECT_EQ(shfw::bridge_lock_take(serial, place, &again, &holder, nullptr, nullptr, 0),
              shfw::LockStatus::taken);
    shfw::bridge_lock_release(&again);
    close(ready[0]);
    close(ready[1]);
}

// Nothing another user leaves behind holds a bridge: neither a file nor a
// named pipe where the lock once lived (a runtime folder anyone may write
// in), nor the lock's name once the process that took it is gone. While that
// process lives it holds the bridge, as a shfw of that user would, and is
// named.
TEST(Lock, AnotherUserHoldsItOnlyWhileItsProcessLives) {
    if (const std::string why = other_user_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::filesystem::path runtime = scratch_dir() / "runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime,
                                 std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    const std::uint32_t place = shfw::bridge_lock_place(runtime.c_str(), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        bool planted =
            become_other_user() && mkfifo((runtime / "bridge-SIM00001.lock").c_str(), 0600) == 0;
        std::ofstream((runtime / "bridge-SIM00002.lock").string()) << "1\n";
        shfw::BridgeLock lock;
        std::int64_t holder = 0;
        planted = planted && shfw::bridge_lock_take(
                                 reinterpret_cast<const std::uint16_t *>(u"SIM00003"), place, &lock,
                                 &holder, nullptr, nullptr, 0) == shfw::LockStatus::taken;
        (void)!write(ready[1], planted ? "1" : "0", 1);
        pause();
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, '1');
    (void)setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const auto take = [&](const char16_t *serial, std::int64_t *holder) {
        shfw::BridgeLock lock;
        const shfw::LockStatus status =
            shfw::bridge_lock_take(reinterpret_cast<const std::uint16_t *>(serial), place, &lock,
                                   holder, nullptr, nullptr, 0);
        shfw::bridge_lock_release(&lock);
        return status;
    };
    std::int64_t holder = 0;
    EXPECT_EQ(take(u"SIM00001", &holder), shfw::LockStatus::taken);
    EXPECT_EQ(take(u"SIM00002", &holder), shfw::LockStatus::taken);
    EXPECT_EQ(take(u"SIM00003", &holder), shfw::LockStatus::held);
    EXPECT_EQ(holder, child);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(take(u"SIM00003", &holder), shfw::LockStatus::taken);
    (void)unsetenv("XDG_RUNTIME_DIR");
    close(ready[0]);
    close(ready[1]);
}

// Attached bridges as the list gives them: index, serial ("-" for none),
// and the ordinal among those sharing the serial.
std::vector<shfw::core::BridgeEntry> attached(const std::vector<std::string> &serials) {
    std::vector<shfw::core::BridgeEntry> bridges;
    for (const std::string &serial : serials) {
        shfw::core::BridgeEntry entry;
        entry.index = static_cast<std::uint32_t>(bridges.size());
        entry.model = "Dravex";
        entry.has_info = serial != "-";
        entry.serial = entry.has_info ? serial : "";
        for (const auto &earlier : bridges) {
            entry.ordinal +=
                earlier.has_info == entry.has_info && earlier.serial == entry.serial ? 1U : 0U;
        }
        bridges.push_back(entry);
    }
    return bridges;
}

TEST(ChooseBridges, IndexesSerialsListsAndAll) {
    using shfw::core::Exit;
    const auto bridges = attached({"SIM00001", "7", "SIM00003", "SAME", "SAME", "-"});
    struct Case {
        std::optional<std::string> device;
        Exit exit;
        std::vector<std::uint32_t> indexes;
        const char *said; // a piece of the message
    };
    const std::vector<Case> cases{
        {std::nullopt, Exit::ok, {0}, ""},
        {"all", Exit::ok, {0, 1, 2, 3, 4, 5}, ""},
        {"2,SIM00001", Exit::ok, {2, 0}, ""},
        {"7,0", Exit::ok, {1, 0}, ""}, // "7" is a serial before it is an index
        {"7", Exit::ok, {1}, ""},
        {"0,SIM00001,0", Exit::ok, {0}, ""}, // named three times, chosen once
        {"3,4", Exit::ok, {3, 4}, ""},       // bridges sharing a serial, by index
        {"SAME", Exit::bridge, {}, "#3 and #4"},
        {"0,SAME", Exit::bridge, {}, "#3 and #4"},
        {"9", Exit::bridge, {}, "no attached bridge has the index or serial number 9"},
        {"9,0", Exit::bridge, {}, "no attached bridge has the index or serial number 9"},
        {"SIM0000",
         Exit::bridge,
         {},
         "SIM00003"}, // serials match whole; the list says what is there
        {"0,", Exit::usage, {}, "an empty item"},
        {",0", Exit::usage, {}, "an empty item"},
    };
    for (const Case &c : cases) {
        const std::string label = c.device.value_or("(none)");
        const shfw::core::Choice choice = shfw::core::choose_bridges(bridges, c.device);
        EXPECT_EQ(choice.exit, c.exit) << label;
        std::vector<std::uint32_t> indexes;
        for (const auto &bridge : choice.bridges) {
            indexes.push_back(bridge.index);
        }
        EXPECT_EQ(indexes, c.indexes) << label;
        EXPECT_NE(choice.message.find(c.said), std::string::npos)
            << label << ": " << choice.message;
    }
    // One message for one mistake, whether alone or in a list: only the
    // list as typed differs.
    const std::string alone = shfw::core::choose_bridges(bridges, std::string("9")).message;
    const std::string listed = shfw::core::choose_bridges(bridges, std::string("9,0")).message;
    EXPECT_EQ(alone.substr(alone.find(':')), listed.substr(listed.find(':')));
    EXPECT_EQ(shfw::core::choose_bridges({}, std::string("all")).exit, Exit::bridge);
    EXPECT_TRUE(shfw::core::names_several("all"));
    EXPECT_TRUE(shfw::core::names_several("0,1"));
    EXPECT_FALSE(shfw::core::names_several("SIM00001"));
}

// A worker finds the bridge its parent chose, or refuses when another is
// in its place.
TEST(ChooseBridges, APinnedBridgeIsCheckedAgainstWhatTheParentSaw) {
    const auto bridges = attached({"SAME", "SAME", "-"});
    using shfw::core::Pinned;
    EXPECT_EQ(shfw::core::find_pinned(bridges, Pinned{1, "SAME"}).bridges.at(0).ordinal, 1U);
    EXPECT_EQ(shfw::core::find_pinned(bridges, Pinned{2, std::nullopt}).exit, shfw::core::Exit::ok);
    for (const Pinned &wrong :
         {Pinned{1, "OTHER"}, Pinned{2, "SAME"}, Pinned{0, std::nullopt}, Pinned{3, "SAME"}}) {
        EXPECT_EQ(shfw::core::find_pinned(bridges, wrong).exit, shfw::core::Exit::bridge)
            << wrong.index;
    }
}

TEST(FileNameForBridge, TheBridgeGoesBeforeTheExtensionAndNoTwoShareAFile) {
    const auto one = attached({"SIM00001"});
    // The serial goes before the last dot of the file name proper: "a.tar.gz" gives "a.tar-X.gz".
    // A leading dot starts no extension and a dot in a folder's name is ignored. Slashes and
    // backslashes in a serial become '_', so it cannot lead into another folder, and a serial that
    // is empty or ".." becomes a single '_'.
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
        const auto bridge = attached({input.second});
        EXPECT_EQ(file_name_for_bridge(input.first, bridge[0], bridge), expected)
            << input.first << " " << input.second;
    }
    // Serials that would share a file name get the index as well.
    const auto mixed = attached({"SAME", "SAME", "a/b", "a_b", "-", "SIM00009"});
    std::set<std::string> names;
    for (const auto &bridge : mixed) {
        names.insert(file_name_for_bridge("out.bin", bridge, mixed));
    }
    EXPECT_EQ(names, (std::set<std::string>{"out-SAME@0.bin", "out-SAME@1.bin", "out-a_b@2.bin",
                                            "out-a_b@3.bin", "out-@4.bin", "out-SIM00009.bin"}));
}

TEST(Events, AWorkersLinesAreReadWithTheirTypes) {
    using shfw::core::EventKind;
    EXPECT_EQ(shfw::core::decode_event("not json").kind, EventKind::invalid);
    EXPECT_EQ(shfw::core::decode_event("[1,2]").kind, EventKind::invalid);
    // A field of another type is left out, never thrown on.
    const auto odd = shfw::core::decode_event("{\"event\":\"progress\",\"done\":\"x\"}");
    EXPECT_EQ(odd.kind, EventKind::progress);
    EXPECT_FALSE(odd.done);
    const auto progress = shfw::core::decode_event(
        "{\"event\":\"progress\",\"index\":1,\"serial\":\"SIM00002\",\"phase\":\"write\","
        "\"block\":20,\"done\":5,\"total\":30}");
    EXPECT_EQ(progress.phase, "write");
    EXPECT_EQ(progress.done, 5);
    EXPECT_EQ(progress.total, 30);
    const auto result = shfw::core::decode_event(
        "{\"event\":\"result\",\"ok\":false,\"exit\":1,\"blocks_written\":5,"
        "\"retries\":1,\"seconds\":0.5,\"message\":\"refused\"}");
    ASSERT_TRUE(result.record);
    EXPECT_FALSE(result.record->ok());
    EXPECT_EQ(result.record->blocks(), 5U);
    EXPECT_EQ(result.record->message, "refused");
    // Success is a status of 0 that says so: nothing else.
    for (const char *line : {"{\"event\":\"result\",\"ok\":true,\"exit\":3}",
                             "{\"event\":\"result\",\"ok\":false,\"exit\":0}",
                             "{\"event\":\"result\",\"ok\":\"yes\",\"exit\":0}",
                             "{\"event\":\"result\",\"ok\":true,\"exit\":-1}"}) {
        const auto read = shfw::core::decode_event(line);
        ASSERT_TRUE(read.record) << line;
        EXPECT_FALSE(read.record->ok()) << line;
    }
    // The unit a station grants (with the code scanned off its label, when
    // it has one), and nothing else, is read as a grant.
    for (const shfw::core::UnitGrant &grant :
         {shfw::core::UnitGrant{3, 17, ""}, shfw::core::UnitGrant{4, 18, "LBL \"7\",=\\"}}) {
        EXPECT_EQ(shfw::core::decode_grant(shfw::core::grant_line(grant)), grant);
    }
    EXPECT_FALSE(shfw::core::decode_grant("{\"grant\":\"unit\",\"slot_unit\":-1,\"unit\":2}"));
}

TEST(Events, AWorkerThatEndsWithoutItsResultGetsOneMadeFromWhatItShowed) {
    // It failed, whatever it said before; its made-up record names its
    // bridge, which the parent knows, and counts the blocks it was seen to
    // write (at least).
    WorkerState silent;
    silent.blank.command = "write";
    silent.blank.index = 2;
    silent.blank.serial = "SIM00003";
    silent.blank.product = "VORTAN Dravex";
    silent.last_error = "bus error";
    silent.done_in["write"] = 7;
    silent.done_in["verify"] = 2;
    const shfw::core::UnitRecord killed = made_record(silent, shfw::ChildEnd{false, 1, SIGKILL}, 0);
    EXPECT_FALSE(killed.ok());
    EXPECT_EQ(killed.exit, shfw::core::interrupted_by(SIGKILL));
    EXPECT_NE(killed.message.find("SIGKILL"), std::string::npos) << killed.message;
    EXPECT_NE(killed.message.find("bus error"), std::string::npos);
    EXPECT_NE(killed.message.find("at least 7 blocks"), std::string::npos);
    EXPECT_EQ(killed.blocks_written, 7U);
    EXPECT_EQ(killed.blocks_verified, 2U);
    EXPECT_EQ(killed.index, 2U);
    EXPECT_EQ(killed.serial, "SIM00003");
    EXPECT_EQ(killed.product, "VORTAN Dravex");
    const shfw::core::UnitRecord exited = made_record(silent, shfw::ChildEnd{true, 3, 0}, 0);
    EXPECT_EQ(exited.exit, shfw::core::Exit::bridge);
    EXPECT_NE(exited.message.find("exited with status 3 without a result"), std::string::npos);
    const shfw::core::UnitRecord stopped = made_record(silent, shfw::ChildEnd{true, 0, 0}, SIGTERM);
    EXPECT_EQ(stopped.exit, shfw::core::interrupted_by(SIGTERM));

    HubRun failed;
    failed.bridge = attached({"SIM00001", "SIM00002"})[1];
    failed.finished = true;
    failed.record.exit = shfw::core::Exit::failed;
    failed.record.message = "refused";
    HubRun fine;
    fine.bridge = attached({"SIM00001"})[0];
    fine.finished = true;
    fine.record.blocks_written = 30;
    EXPECT_TRUE(all_succeeded({fine}));
    EXPECT_FALSE(all_succeeded({fine, failed}));
    const std::string table = summary_table({fine, failed});
    EXPECT_NE(table.find("#1 SIM00002 failed (exit status 1): refused"), std::string::npos)
        << table;
    EXPECT_NE(table.find("1 of 2 hubs succeeded"), std::string::npos) << table;
}

TEST(Display, ProgressLinesAreRedrawnInPlace) {
    HubRun a;
    a.bridge = attached({"SIM00001"})[0];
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
            shfw::core::UnitRecord result;
            result.serial = "W" + std::to_string(w);
            result.message = std::string(3000, static_cast<char>('a' + w));
            std::string error;
            for (int i = 0; i < lines_each; ++i) {
                if (!shfw::platform_append_line(file, shfw::core::report_line(result, 0), error)) {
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
    shfw::core::ReportFile nowhere((scratch_dir() / "no/such/folder/r.jsonl").string());
    EXPECT_FALSE(nowhere.put(shfw::core::UnitRecord{}, error));
    EXPECT_NE(error.find("no/such/folder"), std::string::npos);
    // Only a regular file is a report: a named pipe without a reader, a
    // device or a folder is refused at once, not waited on.
    const std::filesystem::path fifo = scratch_dir() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &name :
         {fifo.string(), std::string("/dev/full"), scratch_dir().string()}) {
        shfw::core::ReportFile report(name);
        EXPECT_FALSE(report.check(error)) << name;
        EXPECT_FALSE(report.put(shfw::core::UnitRecord{}, error)) << name;
        EXPECT_NE(error.find(name), std::string::npos) << error;
    }
}

} // namespace
