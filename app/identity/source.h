// What hands out serial numbers and the rows of a unit-data list: the
// record store, so that every station and every process sharing it draws
// from one pool. Each serial is taken in one transaction before the first
// block that holds it is sent, under the unit that takes it (its run and
// slot and slot's unit, or its bridge's index), and is never handed out
// again, whatever becomes of the unit: a unit that fails after that keeps
// it in its failed record, and a unit whose worker ended before it said
// which serial it took is found by its taker.
#pragma once

#include "app/core/sinks.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace shfw::identity {

// A pool of serials: a counter (start, start + step, ..., up to the largest
// number its format holds), or the serials of a list in the list's order.
struct Pool {
    std::string name;
    std::uint64_t start = 1;
    std::uint64_t step = 1;
    std::uint64_t largest = 0;
    // A counter's number as written (as the record shows it).
    std::function<std::string(std::uint64_t)> text;
    // A list's serials (empty: a counter).
    std::span<const std::string> serials;

    bool counter() const { return serials.empty(); }
};

// Who takes a serial: a station's unit (its run, slot and slot's unit) or a
// command's bridge (its run and index), with the station and the host.
struct Taker {
    core::RecordKey key;
    std::string station;
    std::string host;
};

// A serial handed out: as written, and a counter's number or a list's row
// (its place in Pool::serials).
struct Taken {
    std::string serial;
    std::optional<std::uint64_t> number;
    std::optional<std::size_t> row;
    bool operator==(const Taken &) const = default;
};

// What a take came to: a serial, none left in the pool, or a failure of the
// store (with the reason, naming the store).
struct Take {
    std::optional<Taken> taken;
    bool exhausted = false;
    std::string error;
};

class SerialSource {
public:
    virtual ~SerialSource() = default;

    // What messages call it ("the record store sqlite:line.db").
    virtual std::string name() const = 0;

    // The pool's next serial for `taker`, in one transaction: a counter's
    // next number (the larger of its start and the number after the last it
    // gave), or the list's first serial that the pool has not handed out.
    virtual Take take(const Pool &pool, const Taker &taker) = 0;

    // The serial `taker` took from the pool, if it took one.
    virtual std::optional<Taken> taken_by(const Pool &pool, const Taker &taker,
                                          std::string &error) = 0;

    // How many serials the pool has left (a counter's up to its format's
    // largest number, at most `most`); nullopt with the reason.
    virtual std::optional<std::uint64_t> left(const Pool &pool, std::uint64_t most,
                                              std::string &error) = 0;
};

} // namespace shfw::identity
