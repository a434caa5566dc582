// Where a unit's record goes: every destination is a RecordSink, and a
// record goes to all of them through one fan-out (Sinks). A sink that
// keeps records (the report file; a database) has the record on disk before
// its put() returns, and one that cannot keep it makes the unit fail: its
// caller changes the record to say so (exit 5) before any sink that only
// shows it (the JSON stream, the text output) gets it. So nothing is shown
// as a success that is not on record.
#pragma once

#include "app/core/record.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shfw::core {

// Which record a sink may hold already: the record of a run's unit on a
// station's slot (slot and slot_unit), or of one bridge of a command's run
// (index, slot empty). No record of the run is older than `since` (seconds
// since the epoch).
struct RecordKey {
    std::string run;
    std::optional<std::string> slot;
    std::optional<std::size_t> slot_unit;
    std::optional<std::uint32_t> index;
    std::int64_t since = 0;

    bool matches(const UnitRecord &record) const;
};

class RecordSink {
public:
    virtual ~RecordSink() = default;

    // What messages call it ("the report r.jsonl"), and where it is as the
    // user named it ("r.jsonl").
    virtual std::string name() const = 0;
    virtual std::string target() const = 0;

    // Whether it keeps records (a failure to keep one fails the unit), or
    // only shows them.
    virtual bool keeps() const = 0;

    // Before anything is programmed: whether records can go there; false
    // with the reason (naming the sink).
    virtual bool check(std::string &error) = 0;

    // The record, kept or shown; false with the reason (naming the sink).
    virtual bool put(const UnitRecord &record, std::string &error) = 0;

    // The record of `key` when the sink holds one already: a worker that
    // ended after keeping its record, before it could say so, must not get
    // a second one.
    virtual std::optional<UnitRecord> find(const RecordKey & /*key*/) { return std::nullopt; }
};

// The report file: a JSON line a record (report_line), appended under a
// lock of the file so that processes appending at once never mix their
// lines, and forced to disk before put() returns.
class ReportFile : public RecordSink {
public:
    explicit ReportFile(std::string file) : file_(std::move(file)) {}
    std::string name() const override { return "the report " + file_; }
    std::string target() const override { return file_; }
    bool keeps() const override { return true; }
    bool check(std::string &error) override;
    bool put(const UnitRecord &record, std::string &error) override;
    std::optional<UnitRecord> find(const RecordKey &key) override;
    const std::string &file() const { return file_; }

private:
    std::string file_;
};

// Every destination of a command's or a station's records, the keeping ones
// first.
class Sinks {
public:
    void add(std::unique_ptr<RecordSink> sink);
    bool empty() const { return sinks_.empty(); }
    bool any_keeping() const;

    // Checks every keeping sink; false with the first reason.
    bool check(std::string &error) const;

    // A keeping sink that could not keep a record: where it is, and why.
    struct Unkept {
        std::string target;
        std::string reason;
    };

    // Gives the record to every keeping sink: those that could not keep it
    // (none when all did). The caller then says so in the record before it
    // is shown.
    std::vector<Unkept> keep(const UnitRecord &record) const;
    // Gives the record to every showing sink; the reasons of those that
    // failed, joined with "; ".
    std::string show(const UnitRecord &record) const;

    // The record of `key` held by a keeping sink, if any holds one.
    std::optional<UnitRecord> find(const RecordKey &key) const;

private:
    std::vector<std::unique_ptr<RecordSink>> sinks_;
};

} // namespace shfw::core
