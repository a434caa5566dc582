// The station played as a careless operator and a hostile tester play it:
// each trace places, swaps and removes units (and unplugs bridges, kills
// workers, stops the station) on both buses, and afterwards the records
// are held against the units' flash:
//  - every unit whose flash changed has exactly one record (one that was
//    never written to may have one too: a unit taken off before its write);
//  - every ok record's unit holds the image, the one the station read;
//  - no unit is programmed twice without being taken off between;
//  - every event the station printed fits its schema.
#include "tests/parallel/station_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace shfw_test;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t block = 512;
const std::vector<std::uint8_t> erased(0x10000, 0xFF);

// The operator: which unit sits on which bridge, in the order they were
// placed, and the fixture rewritten to say so.
class Operator {
public:
    Operator(const Started &station, const std::vector<std::uint8_t> &image)
        : station_(station), image_(image) {}

    // A new unit on a bridge: erased, or holding the image already.
    void place(int bridge, const std::string &unit, bool holds_image = false) {
        std::vector<std::uint8_t> flash = erased;
        if (holds_image) {
            std::copy(image_.begin(), image_.end(), flash.begin() + 0x2000);
        }
        write_file(unit, flash);
        initial_[unit] = flash;
        placed_[bridge].push_back(unit);
        on_[bridge] = unit;
        rewrite();
    }
    // The same unit back on a bridge, as it is now.
    void place_again(int bridge, const std::string &unit) {
        placed_[bridge].push_back(unit);
        on_[bridge] = unit;
        rewrite();
    }
    void remove(int bridge) {
        on_[bridge].clear();
        rewrite();
    }
    void unplug(int bridge) {
        on_.erase(bridge);
        rewrite();
    }
    void replug(int bridge) {
        on_[bridge];
        rewrite();
    }
    void attach(int bridges) {
        for (int b = 0; b < bridges; ++b) {
            on_[b];
        }
        rewrite();
    }

    const Started &station() const { return station_; }
    bool wait(const std::string &event, std::size_t n, const EventTest &also = {}) const {
        return wait_for(station_, event, n, also);
    }
    // Waits until `n` progress events of `phase` have come.
    bool wait_phase(const std::string &phase, std::size_t n) const {
        return wait("progress", n,
                    [&](const nlohmann::json &e) { return e.value("phase", "") == phase; });
    }

    // The units placed on `bridge` that may have a record: those whose flash
    // changed and those that held the image already, in the order placed.
    std::vector<std::string> changed(int bridge) const {
        std::vector<std::string> units;
        const auto found = placed_.find(bridge);
        if (found == placed_.end()) {
            return units;
        }
        for (const std::string &unit : found->second) {
            const std::vector<std::uint8_t> &initial = initial_.at(unit);
            const bool held = std::equal(image_.begin(), image_.end(), initial.begin() + 0x2000);
            if ((held || read_file(scratch_dir() / unit) != initial) &&
                std::find(units.begin(), units.end(), unit) == units.end()) {
                units.push_back(unit);
            }
        }
        return units;
    }

private:
    void rewrite() {
        std::vector<std::string> lines;
        for (const auto &[bridge, unit] : on_) {
            lines.push_back(std::to_string(bridge) + (unit.empty() ? "" : " " + unit));
        }
        plug(lines);
    }

    const Started &station_;
    const std::vector<std::uint8_t> &image_;
    std::map<int, std::string> on_;
    std::map<int, std::vector<std::string>> placed_;
    std::map<std::string, std::vector<std::uint8_t>> initial_;
};

struct Trace {
    const char *name;
    int bridges;
    std::size_t blocks;            // of the image
    std::string scenario;          // what the scenario adds to its bridges and plug file
    std::vector<std::string> args; // the station's, besides --report and the image
    std::function<void(Operator &, const std::vector<std::uint8_t> &image)> play;
};

const std::string slow = "bus_timing = yes\nrequest_us = 2000\n";

bool ok_unit(const nlohmann::json &event) {
    return event.value("ok", false);
}

// A unit taken off once `n` progress events of `phase` have come, and
// another placed 0.6 s later (within a retry's window): erased, or holding
// the image already, when nothing may pass for it but its own job.
Trace swap(const char *name, const char *phase, std::size_t n, bool next_holds_image) {
    return {name,
            1,
            20,
            slow,
            {},
            [phase, n, next_holds_image](Operator &op, const std::vector<std::uint8_t> &) {
                op.place(0, "unit-a.bin");
                ASSERT_TRUE(op.wait_phase(phase, n));
                op.remove(0);
                std::this_thread::sleep_for(600ms);
                op.place(0, "unit-b.bin", next_holds_image);
                ASSERT_TRUE(op.wait("unit", 2));
                // The unit taken off failed with what it got; the next is a
                // unit of its own, programmed from its start.
                const std::vector<nlohmann::json> lines = report();
                ASSERT_EQ(lines.size(), 2U);
                EXPECT_EQ(lines[0].at("result"), "failed") << lines[0].dump();
                EXPECT_NE(lines[0].at("message").get<std::string>().find("taken off"),
                          std::string::npos)
                    << lines[0].dump();
                EXPECT_EQ(lines[1].at("result"), "ok");
                EXPECT_EQ(lines[1].at("slot_unit"), 2);
            }};
}

const std::vector<Trace> traces{
    // Taken off during its write or its verify and another placed within a
    // retry's window: never carried on into the next unit.
    swap("SwapDuringWrite", "write", 8, true),
    swap("SwapDuringWriteToAnErasedUnit", "write", 8, false),
    swap("SwapDuringVerify", "verify", 4, false),
    // A unit that touched the contacts for an instant, swapped for another
    // before it could be taken for placed: one unit is programmed.
    {"SwapDuringTheProbe",
     1,
     4,
     {},
     {},
     [](Operator &op, const std::vector<std::uint8_t> &) {
         op.place(0, "unit-a.bin");
         std::this_thread::sleep_for(20ms);
         op.remove(0);
         op.place(0, "unit-b.bin");
         ASSERT_TRUE(op.wait("unit", 1));
         std::this_thread::sleep_for(500ms);
     }},
    // A probe of a unit left on fails as a bridge gone would (-1): the
    // slot's next worker does not program the unit again. (The 200th
    // transfer: past the probes that found the unit placed and its job, on
    // either bus, at whatever pace the probes went.)
    {"AFailedProbeOfAUnitLeftOn",
     1,
     4,
     "fail@0 = 200 -1\n",
     {},
     [](Operator &op, const std::vector<std::uint8_t> &) {
         op.place(0, "unit-a.bin");
         ASSERT_TRUE(op.wait("unit", 1));
         std::this_thread::sleep_for(4s);
     }},
    // The slot's worker killed once its unit passed: its next worker waits
    // for the unit to be taken off; the next unit is programmed.
    {"AWorkerKilledAfterPass",
     1,
     4,
     {},
     {},
     [](Operator &op, const std::vector<std::uint8_t> &) {
         op.place(0, "unit-a.bin");
         ASSERT_TRUE(op.wait("unit", 1, ok_unit));
         const std::vector<int> workers = workers_of(op.station().pid, 0);
         ASSERT_EQ(workers.size(), 1U);
         kill(workers.front(), SIGKILL);
         std::this_thread::sleep_for(1500ms);
         op.remove(0);
         ASSERT_TRUE(op.wait("removed", 1));
         op.place(0, "unit-b.bin");
         ASSERT_TRUE(op.wait("unit", 2));
     }},
    // The station stopped while its worker finishes the unit and prints the
    // result, then killed outright: the unit has its one record all the same.
    {"TheStationStoppedAndKilledWithAResultInFlight",
     1,
     12,
     slow,
     {},
     [](Operator &op, const std::vector<std::uint8_t> &image) {
         op.place(0, "unit-a.bin");
         ASSERT_TRUE(op.wait_phase("write", 2));
         kill(op.station().pid, SIGSTOP);
         const auto deadline = std::chrono::steady_clock::now() + 20s;
         while (!holds("unit-a.bin", image) && std::chrono::steady_clock::now() < deadline) {
             std::this_thread::sleep_for(20ms);
         }
         std::this_thread::sleep_for(1500ms); // its verify, its record, its result
         kill(op.station().pid, SIGKILL);
         kill(op.station().pid, SIGCONT);
     }},
    // The image file replaced while the station runs: every unit gets the
    // image the station read, also one on a slot whose worker starts after.
    {"TheImageReplacedMidRun",
     2,
     4,
     {},
     {},
     [](Operator &op, const std::vector<std::uint8_t> &) {
         op.place(0, "unit-a.bin");
         ASSERT_TRUE(op.wait("unit", 1));
         write_file("fw.bin", pattern(6 * block, 99));
         op.unplug(1);
         ASSERT_TRUE(op.wait(
             "slot", 1, [](const nlohmann::json &e) { return e.value("state", "") == "gone"; }));
         op.replug(1);
         op.place(1, "unit-b.bin");
         ASSERT_TRUE(op.wait("unit", 2));
     }},
    // Two bridges sharing a serial, one unplugged and plugged in again with
    // its unit still on the fixture: it is its own slot again, with its name
    // and its count of units, and the unit it recorded is not programmed
    // again; the next unit placed there is.
    {"ABridgeReplugged",
     2,
     4,
     "serial = SAME\n",
     {},
     [](Operator &op, const std::vector<std::uint8_t> &) {
         op.place(0, "unit-a.bin");
         op.place(1, "unit-b.bin");
         ASSERT_TRUE(op.wait("unit", 2));
         op.unplug(0);
         ASSERT_TRUE(op.wait(
             "slot", 1, [](const nlohmann::json &e) { return e.value("state", "") == "gone"; }));
         op.replug(0);
         op.place_again(0, "unit-a.bin");
         ASSERT_TRUE(op.wait(
             "slot", 1, [](const nlohmann::json &e) { return e.value("state", "") == "back"; }));
         std::this_thread::sleep_for(500ms);
         op.remove(0);
         ASSERT_TRUE(op.wait("removed", 1));
         op.place(0, "unit-c.bin");
         ASSERT_TRUE(op.wait("unit", 3));
         EXPECT_EQ(count(events_of(op.station()), "slot",
                         [](const nlohmann::json &e) { return e.value("state", "") == "added"; }),
                   2U)
             << "one slot a bridge";
     }},
};

// A trace is shown by its name.
void PrintTo(const Trace &trace, std::ostream *out) {
    *out << trace.name;
}

class OperatorTrace : public testing::TestWithParam<std::tuple<Trace, std::string>> {};

std::string trace_name(const testing::TestParamInfo<std::tuple<Trace, std::string>> &info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
}

INSTANTIATE_TEST_SUITE_P(Traces, OperatorTrace,
                         testing::Combine(testing::ValuesIn(traces), testing::Values("i2c", "spi")),
                         trace_name);

// The records held against the units' flash, slot by slot.
void expect_records_true(const Operator &op, int bridges, const std::vector<nlohmann::json> &events,
                         const std::vector<std::uint8_t> &image, const std::string &sha256) {
    const std::vector<nlohmann::json> lines = report();
    for (int bridge = 0; bridge < bridges; ++bridge) {
        SCOPED_TRACE("bridge " + std::to_string(bridge));
        std::string slot;
        for (const nlohmann::json &event : events) {
            if (event.value("event", "") == "slot" && event.value("state", "") == "added" &&
                event.value("index", -1) == bridge) {
                slot = event.value("slot", "");
                break;
            }
        }
        std::vector<nlohmann::json> written;
        for (const nlohmann::json &line : lines) {
            if (line.value("slot", "") == slot &&
                (line.at("result") == "ok" ||
                 (line.at("blocks_written").is_number() && line.at("blocks_written") > 0))) {
                written.push_back(line);
            }
        }
        std::sort(written.begin(), written.end(), [](const auto &a, const auto &b) {
            return a.at("slot_unit").template get<int>() < b.at("slot_unit").template get<int>();
        });
        const std::vector<std::string> changed = op.changed(bridge);
        ASSERT_EQ(written.size(), changed.size())
            << "records of units written to: " << nlohmann::json(written).dump();
        for (std::size_t i = 0; i < written.size(); ++i) {
            if (written[i].at("result") == "ok") {
                EXPECT_TRUE(holds(changed[i], image))
                    << changed[i] << " is called ok: " << written[i].dump();
                EXPECT_EQ(written[i].at("sha256"), sha256);
            }
        }
    }
    // A unit's (slot, slot_unit) has one record.
    std::set<std::pair<std::string, int>> seen;
    for (const nlohmann::json &line : lines) {
        EXPECT_TRUE(seen.insert({line.value("slot", ""), line.value("slot_unit", 0)}).second)
            << "two records of one unit: " << line.dump();
    }
}

TEST_P(OperatorTrace, EveryRecordIsTrue) {
    const auto &[trace, bus] = GetParam();
    const std::vector<std::uint8_t> image = pattern(trace.blocks * block, 5);
    write_file("fw.bin", image);
    const ShellRun digest = run_shell("sha256sum " + (scratch_dir() / "fw.bin").string());
    const std::string sha256 = digest.out.substr(0, 64);
    plug({});
    std::vector<std::string> args{"--bus",        bus,       "--json", "--report",
                                  "report.jsonl", "station", "fw.bin"};
    args.insert(args.end(), trace.args.begin(), trace.args.end());
    const Started running = start_program_with_args(station_scenario(trace.bridges, trace.scenario),
                                                    args, {}, {}, "station");
    Operator op(running, image);
    op.attach(trace.bridges);
    ASSERT_TRUE(op.wait("slot", static_cast<std::size_t>(trace.bridges)));
    trace.play(op, image);
    kill(running.pid, SIGTERM);
    (void)finish_program(running);
    const std::vector<nlohmann::json> events = events_of(running);
    expect_records_true(op, trace.bridges, events, image, sha256);
    if (events.back().value("event", "") == "result") {
        EXPECT_EQ(events_off_schema(events), "");
    }
}

} // namespace
