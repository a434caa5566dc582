// The dashboard's parts in-process: what its server checks of a request and
// of the token's file, the records' query and search, and the board it keeps
// from the station's events.
#include "app/web/board.h"
#include "app/web/guard.h"
#include "app/web/records.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

using namespace shfw::web;
using nlohmann::ordered_json;

namespace {

TEST(WebGuard, TheHostMustNameThisServer) {
    const std::vector<std::string> names{"localhost", "line3-pc"};
    const struct {
        const char *host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8080", true},
        {"127.0.0.1", true},
        {"10.1.2.3:8080", true},
        {"[::1]:8080", true},
        {"[::1]", true},
        {"localhost:8080", true},
        {"LINE3-PC:8080", true},
        {"attacker.example:8080", false}, // a rebinding page's own name
        {"localhost.attacker.example", false},
        {"line3-pc.evil", false},
        {"127.0.0.1.nip.io:8080", false},
        {"256.0.0.1:8080", false},
        {"1.2.3:8080", false},
        {"", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[evil]:80", false},
        {"localhost:", false},
        {"localhost:80a", false},
        {"localhost:123456", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(host_allowed(c.host, names), c.allowed) << c.host;
    }
}

TEST(WebGuard, AControlComesFromThePageAndNoPlainForm) {
    EXPECT_TRUE(origin_allowed("", "127.0.0.1:8080")) << "not a browser: no Origin";
    EXPECT_TRUE(origin_allowed("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_TRUE(origin_allowed("http://LOCALHOST:8080", "localhost:8080"));
    EXPECT_FALSE(origin_allowed("http://attacker.example", "127.0.0.1:8080"));
    EXPECT_FALSE(origin_allowed("null", "127.0.0.1:8080")) << "a sandboxed frame or a file";
    EXPECT_FALSE(origin_allowed("http://127.0.0.1:9999", "127.0.0.1:8080"));
    EXPECT_FALSE(origin_allowed("https://127.0.0.1:8080", "127.0.0.1:8080"));

    EXPECT_TRUE(content_type_allowed("", ""));
    EXPECT_FALSE(content_type_allowed("", "a=1"));
    EXPECT_TRUE(content_type_allowed("application/json", "{}"));
    EXPECT_TRUE(content_type_allowed("Application/JSON; charset=utf-8", "{}"));
    for (const char *form : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                             "text/plain", "text/plain;charset=UTF-8", "application/jsonx"}) {
        EXPECT_FALSE(content_type_allowed(form, "x")) << form;
    }

    EXPECT_EQ(bearer_token("Bearer abc"), "abc");
    EXPECT_EQ(bearer_token("bearer abc"), "abc");
    EXPECT_EQ(bearer_token("Basic abc"), "");
    EXPECT_EQ(bearer_token("Bearer "), "");
    EXPECT_EQ(bearer_token(""), "");
}

TEST(WebGuard, SecretsAreComparedWhole) {
    EXPECT_TRUE(same_secret("0123456789abcdef", "0123456789abcdef"));
    EXPECT_FALSE(same_secret("0123456789abcdeF", "0123456789abcdef"));
    EXPECT_FALSE(same_secret("0123456789abcde", "0123456789abcdef")) << "a prefix";
    EXPECT_FALSE(same_secret("0123456789abcdef0", "0123456789abcdef")) << "longer";
    EXPECT_FALSE(same_secret("", "0123456789abcdef"));
    EXPECT_FALSE(same_secret(std::string("0123456789abcdef\0", 17), "0123456789abcdef"));
}

// A token file as given, and what reading it says.
struct TokenCase {
    const char *what;
    std::string content;
    mode_t mode;
    const char *error; // empty: read
};

TEST(WebGuard, TheTokensFileIsCheckedAsOutsideInput) {
    const std::string good = "line3-0123456789abcdef";
    const TokenCase cases[] = {
        {"the owner's alone, with a line end", good + "\n", 0600, ""},
        {"read-only for its owner", good, 0400, ""},
        {"readable by others", good, 0644, "others may read or write it"},
        {"readable by the group", good, 0640, "others may read or write it"},
        {"too short", "short\n", 0600, "shorter than 16"},
        {"two lines", good + "\n" + good + "\n", 0600, "one line of printable ASCII"},
        {"a blank inside", "line3 0123456789abcdef", 0600, "one line of printable ASCII"},
        {"empty", "", 0600, "shorter than 16"},
        {"too large", std::string(5000, 'a'), 0600, "larger than 4096"},
    };
    for (const TokenCase &c : cases) {
        const std::filesystem::path file = shfw_test::scratch_dir() / "token.txt";
        std::filesystem::remove(file);
        shfw_test::write_text(file, c.content);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        std::string error;
        const auto token = read_token_file(file.string(), error);
        if (*c.error == '\0') {
            EXPECT_EQ(token, good) << c.what << ": " << error;
        } else {
            EXPECT_FALSE(token) << c.what;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
            EXPECT_NE(error.find("--http-token"), std::string::npos) << error;
        }
    }
}

TEST(WebGuard, ATokenFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
    const std::filesystem::path dir = shfw_test::scratch_dir();
    const std::filesystem::path real = dir / "real.txt";
    shfw_test::write_text(real, "line3-0123456789abcdef\n");
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    std::filesystem::create_symlink(real, dir / "link.txt");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    ::chmod((dir / "folder").c_str(), 0700);
    for (const char *name : {"link.txt", "pipe", "folder", "missing"}) {
        std::string error;
        EXPECT_FALSE(read_token_file((dir / name).string(), error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
}

std::function<std::string(const char *)> parameters(std::map<std::string, std::string> given) {
    return [given](const char *key) {
        const auto found = given.find(key);
        return found == given.end() ? std::string() : found->second;
    };
}

TEST(WebRecords, AQueryIsChecked) {
    std::string error;
    const auto query = parse_query(
        parameters({{"q", "SIM1"}, {"result", "failed"}, {"offset", "5"}, {"limit", "20"}}), error);
    ASSERT_TRUE(query) << error;
    EXPECT_EQ(query->text, "SIM1");
    EXPECT_EQ(query->result, "failed");
    EXPECT_EQ(query->offset, 5U);
    EXPECT_EQ(query->limit, 20U);
    const std::map<std::string, std::string> bad[] = {
        {{"limit", "0"}},
        {{"limit", "501"}},
        {{"limit", "-1"}},
        {{"limit", "1e3"}},
        {{"offset", "x"}},
        {{"result", "passed"}},
        {{"q", std::string(129, 'a')}},
    };
    for (const auto &given : bad) {
        error.clear();
        EXPECT_FALSE(parse_query(parameters(given), error)) << given.begin()->first;
        EXPECT_FALSE(error.empty());
    }
}

ordered_json unit_record(std::size_t unit, const std::string &serial, bool ok,
                         const std::string &unit_serial = {}) {
    ordered_json record{{"slot", serial + " #0"},
                        {"index", 0},
                        {"serial", serial},
                        {"unit", unit},
                        {"ok", ok},
                        {"interrupted", nullptr},
                        {"message", ok ? "wrote" : "the loader refused block 16"}};
    if (!unit_serial.empty()) {
        record["unit_serial"] = unit_serial;
    }
    return record;
}

TEST(WebRecords, TheStationsUnitsAreSearchedNewestFirst) {
    UnitLog log(4);
    log.add(unit_record(1, "SIM00001", true));
    log.add(unit_record(2, "SIM00002", false, "HUB-7781"));
    log.add(unit_record(3, "SIM00001", true));
    log.add(unit_record(4, "SIM00002", true));
    log.add(unit_record(5, "SIM00001", false)); // the first falls out
    const auto query = [](std::string text, std::string result = {}) {
        RecordQuery made;
        made.text = std::move(text);
        made.result = std::move(result);
        return made;
    };
    const auto units = [&](const RecordQuery &asked) {
        std::vector<std::size_t> found;
        for (const ordered_json &record : log.search(asked).records) {
            found.push_back(record.at("unit").get<std::size_t>());
        }
        return found;
    };
    EXPECT_EQ(units({}), (std::vector<std::size_t>{5, 4, 3, 2}));
    EXPECT_EQ(units(query("sim00001")), (std::vector<std::size_t>{5, 3})) << "bridge serial";
    EXPECT_EQ(units(query("hub-77")), (std::vector<std::size_t>{2})) << "unit serial";
    EXPECT_EQ(units(query("4")), (std::vector<std::size_t>{4})) << "the unit's number";
    EXPECT_EQ(units(query("", "failed")), (std::vector<std::size_t>{5, 2}));
    EXPECT_EQ(units(query("", "ok")), (std::vector<std::size_t>{4, 3}));
    EXPECT_EQ(units(query("nothing")), std::vector<std::size_t>{});
    RecordQuery paged;
    paged.offset = 1;
    paged.limit = 2;
    const RecordPage page = log.search(paged);
    EXPECT_EQ(page.matched, 4U);
    ASSERT_EQ(page.records.size(), 2U);
    EXPECT_EQ(page.records[0].at("unit"), 4);
}

TEST(WebBoard, FailuresAreGroupedByReason) {
    EXPECT_EQ(reason_group("the loader refused block 16 (0x2000) with result 3"),
              "the loader refused block N (NxN) with result N");
    EXPECT_EQ(reason_group(""), "(no reason given)");
    EXPECT_EQ(reason_group(std::string(200, 'x')).size(), 83U);
}

// The events of one unit on one slot, as the station tells them.
ordered_json slot_event(const char *name, ordered_json more = ordered_json::object()) {
    ordered_json event{{"event", name}, {"slot", "A"}, {"index", 0}, {"serial", "<b>S1</b>"}};
    for (const auto &[key, value] : more.items()) {
        event[key] = value;
    }
    return event;
}

TEST(WebBoard, ATileFollowsItsUnitAndKeepsTheVerdict) {
    Board board;
    const Clock::time_point t0 = Clock::now();
    board.apply({{"event", "station"},
                 {"state", "started"},
                 {"run", "r1"},
                 {"station", "L3"},
                 {"image", "fw.bin"},
                 {"sha256", "ab"},
                 {"settings_file", nullptr}},
                t0);
    board.apply(slot_event("slot", {{"state", "added"}}), t0);
    const auto tile = [&](Clock::time_point now) { return board.state(now).at("slots").at(0); };
    EXPECT_EQ(tile(t0).at("state"), "empty");
    EXPECT_EQ(tile(t0).at("serial"), "<b>S1</b>");
    board.apply(slot_event("placed", {{"unit", 7}, {"slot_unit", 1}}), t0);
    EXPECT_EQ(tile(t0).at("state"), "placed");
    board.apply(
        slot_event("progress", {{"unit", 7}, {"phase", "write"}, {"done", 0}, {"total", 10}}), t0);
    board.apply(
        slot_event("progress", {{"unit", 7}, {"phase", "write"}, {"done", 2}, {"total", 10}}),
        t0 + std::chrono::seconds(1));
    const ordered_json programming = tile(t0 + std::chrono::seconds(1));
    EXPECT_EQ(programming.at("state"), "programming");
    EXPECT_DOUBLE_EQ(programming.at("left").get<double>(), 4.0) << "1 s for 2 blocks, 8 to go";
    board.apply(slot_event("unit", {{"unit", 7},
                                    {"ok", false},
                                    {"interrupted", nullptr},
                                    {"message", "refused block 16"},
                                    {"seconds", 1.5}}),
                t0 + std::chrono::seconds(2));
    board.apply(slot_event("removed", {{"unit", 7}, {"slot_unit", 1}}), t0);
    const ordered_json ended = tile(t0);
    EXPECT_EQ(ended.at("state"), "empty");
    EXPECT_EQ(ended.at("verdict").at("passed"), false);
    EXPECT_EQ(ended.at("verdict").at("unit"), 7);
    EXPECT_EQ(ended.at("verdict").at("reason"), "refused block 16");
    EXPECT_EQ(ended.at("verdict").at("taken_off"), true);
    const ordered_json state = board.state(t0);
    EXPECT_EQ(state.at("counts").at("failed"), 1);
    EXPECT_EQ(state.at("counts").at("units"), 7);
    EXPECT_EQ(state.at("chart").at("reasons").at(0).at("reason"), "refused block N");
    EXPECT_EQ(state.at("records").size(), 1U);
    EXPECT_EQ(state.at("about").at("station"), "L3");
    // The next unit placed clears the verdict; a unit placed while paused
    // waits.
    board.apply(slot_event("slot", {{"state", "waiting"}, {"reason", "paused"}}), t0);
    EXPECT_EQ(tile(t0).at("state"), "waiting");
    EXPECT_TRUE(tile(t0).at("verdict").is_null());
    board.apply(slot_event("slot", {{"state", "gone"}}), t0);
    EXPECT_EQ(tile(t0).at("state"), "gone");
    board.apply({{"event", "closing"}, {"reason", "ended"}, {"message", "its batch was ended"}},
                t0);
    EXPECT_EQ(board.state(t0).at("station").at("state"), "closing");
}

TEST(WebBoard, ChangesCarryOnlyWhatChanged) {
    Board board;
    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(board.changes(t0)) << "the first: everything about the station";
    EXPECT_FALSE(board.changes(t0)) << "nothing since";
    board.apply(slot_event("slot", {{"state", "added"}}), t0);
    ordered_json second = slot_event("slot", {{"state", "added"}});
    second["slot"] = "B";
    board.apply(second, t0);
    (void)board.changes(t0);
    board.apply(slot_event("placed", {{"unit", 1}, {"slot_unit", 1}}), t0);
    const auto delta = board.changes(t0);
    ASSERT_TRUE(delta);
    ASSERT_EQ(delta->at("slots").size(), 1U);
    EXPECT_EQ(delta->at("slots").at(0).at("name"), "A");
    EXPECT_FALSE(delta->contains("chart"));
    EXPECT_FALSE(delta->contains("station"));
    board.apply(slot_event("unit", {{"unit", 1},
                                    {"ok", true},
                                    {"interrupted", nullptr},
                                    {"message", "wrote"},
                                    {"seconds", 1.0}}),
                t0);
    const auto ended = board.changes(t0);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->contains("chart"));
    EXPECT_EQ(ended->at("records").size(), 1U);
    EXPECT_EQ(ended->at("counts").at("passed"), 1);
}

} // namespace
