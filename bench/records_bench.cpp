// The record store's benchmark (bench/records.sh runs it):
//
//   records_bench put URL N     the time one record takes to keep (a
//                               unit's record, in its own transaction,
//                               forced to disk), N times: median, 90th
//                               percentile, mean
//   records_bench fill URL N    N records of a line (8 stations of 8 slots,
//                               four images, one unit in ten failed, labels,
//                               a unit every 20 s), imported 1000 at a time
//   records_bench query URL     each query of `shfw records` on what is
//                               there: the median of 5 runs of each
//
// Figures are printed as `name value` lines, never judged.
#include "app/records/store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace shfw;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t line_start = 1798000000;

core::UnitRecord unit_record(std::size_t n, const std::string &run) {
    core::UnitRecord r;
    r.command = "write";
    r.index = static_cast<std::uint32_t>(n % 8);
    r.serial = "L" + std::to_string(n / 8 % 8) + "-" + std::to_string(n % 8);
    r.product = "VORTAN Dravex";
    r.whoami = "53485542";
    r.loader_version = "010002000000";
    r.image = "app-1." + std::to_string(n % 4) + ".hex";
    r.sha256 = std::string(64, static_cast<char>('a' + n % 4));
    r.blocks_written = 56;
    r.blocks_verified = 56;
    r.exit = n % 10 == 7 ? core::Exit::failed : core::Exit::ok;
    r.seconds = 3.2;
    r.message = r.ok() ? "wrote and verified 56 blocks" : "writing block 30 failed: no answer";
    r.bus = "spi";
    r.clock_hz = 1000000;
    r.ended = line_start + static_cast<std::int64_t>(n) * 20;
    r.started = r.ended - 3;
    r.after = "boot";
    r.labels = {{"order", "A" + std::to_string(n / 1000)},
                {"shift", n / 1440 % 2 == 0 ? "day" : "night"}};
    r.run = run;
    r.station = "line-" + std::to_string(n / 8 % 8);
    r.host = "line-pc";
    r.slot = "slot-" + std::to_string(n % 8);
    r.unit = n;
    r.slot_unit = n;
    return r;
}

std::unique_ptr<records::Store> open(const char *text) {
    std::string error;
    const auto url = records::parse_store_url(text, error);
    auto store = url ? records::Store::open(*url, error) : nullptr;
    if (!store) {
        std::fprintf(stderr, "records_bench: %s\n", error.c_str());
        std::exit(1);
    }
    return store;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int put(const char *url, std::size_t n) {
    auto store = open(url);
    const std::string run = core::new_run_id();
    std::vector<double> times;
    for (std::size_t i = 0; i < n; ++i) {
        const core::UnitRecord record = unit_record(i, run);
        std::string error;
        const auto start = Clock::now();
        if (!store->put(record, record.ended, error)) {
            std::fprintf(stderr, "records_bench: %s\n", error.c_str());
            return 1;
        }
        times.push_back(ms_since(start));
    }
    double sum = 0;
    for (const double t : times) {
        sum += t;
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::printf("put_median_ms %.3f\nput_p90_ms %.3f\nput_mean_ms %.3f\n", median(times),
                sorted[sorted.size() * 9 / 10], sum / static_cast<double>(times.size()));
    return 0;
}

int fill(const char *url, std::size_t n) {
    auto store = open(url);
    const std::string run = core::new_run_id();
    const auto start = Clock::now();
    for (std::size_t first = 0; first < n; first += 1000) {
        std::vector<records::ReportLine> lines;
        for (std::size_t i = first; i < std::min(n, first + 1000); ++i) {
            const core::UnitRecord record = unit_record(i, run);
            lines.push_back({record, record.ended, core::report_line(record, record.ended)});
        }
        std::string error;
        if (!store->import(lines, error)) {
            std::fprintf(stderr, "records_bench: %s\n", error.c_str());
            return 1;
        }
    }
    std::printf("fill_records %zu\nfill_seconds %.2f\n", n, ms_since(start) / 1000);
    return 0;
}

int query(const char *url) {
    auto store = open(url);
    struct Query {
        const char *name;
        std::function<bool(std::string &)> run;
    };
    std::size_t rows = 0;
    const auto list = [&](records::Filter filter) {
        return [&rows, &store, filter](std::string &error) {
            rows = 0;
            return store->list(
                filter, [&](const std::string &) { ++rows; }, error);
        };
    };
    const auto sum = [&](records::Filter filter, records::SummaryBy by) {
        return [&rows, &store, filter, by](std::string &error) {
            const auto got = store->summary(filter, by, error);
            rows = got ? got->size() : 0;
            return got.has_value();
        };
    };
    records::Filter serial;
    serial.serial = "L3-5";
    records::Filter image;
    image.sha256 = std::string(64, 'b');
    image.result = "failed";
    records::Filter night;
    night.station = "line-3";
    night.since = line_start + 3600 * 10;
    night.until = line_start + 3600 * 22;
    records::Filter label;
    label.labels = {{"order", "A42"}};
    records::Filter last;
    last.limit = 50;
    records::Filter slot;
    slot.slot = "slot-3";
    slot.result = "failed";
    const std::vector<Query> queries{
        {"serial", list(serial)},
        {"image_failed", list(image)},
        {"slot_failed", list(slot)},
        {"label", list(label)},
        {"last_50", list(last)},
        {"summary_station_night", sum(night, records::SummaryBy::station)},
        {"summary_by_slot", sum({}, records::SummaryBy::slot)},
        {"summary_by_hour_night", sum(night, records::SummaryBy::hour)},
    };
    for (const Query &q : queries) {
        std::vector<double> times;
        for (int i = 0; i < 5; ++i) {
            std::string error;
            const auto start = Clock::now();
            if (!q.run(error)) {
                std::fprintf(stderr, "records_bench: %s: %s\n", q.name, error.c_str());
                return 1;
            }
            times.push_back(ms_since(start));
        }
        std::printf("query_%s_ms %.2f rows %zu\n", q.name, median(times), rows);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "put" && argc == 4) {
        return put(argv[2], std::strtoul(argv[3], nullptr, 10));
    }
    if (mode == "fill" && argc == 4) {
        return fill(argv[2], std::strtoul(argv[3], nullptr, 10));
    }
    if (mode == "query" && argc == 3) {
        return query(argv[2]);
    }
    std::fprintf(stderr, "usage: records_bench put|fill URL N, records_bench query URL\n");
    return 2;
}
