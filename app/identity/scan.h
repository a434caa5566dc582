// The codes a station's scanner reads off the units' labels: a line each (a
// USB barcode scanner types the code and Enter), `CODE` for the next unit
// placed or `SLOT=CODE` for the unit on that slot. Each code is given to
// one unit and recorded as its unit_code; a code seen before is refused,
// and so is a line that is no code.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace shfw::identity {

inline constexpr std::size_t max_code_bytes = 128;

// One line read: the code, and the slot it names (empty: the next unit).
struct Scanned {
    std::string slot;
    std::string code;
};

// The line (without its line end) as a code: surrounding spaces dropped;
// printable ASCII, no '=' but the one after a slot's name, at most
// max_code_bytes. nullopt with why.
std::optional<Scanned> parse_scanned(std::string_view line, std::string &why);

// The codes read and not yet given, and those seen. A code is either given
// to a unit at once (a unit that waits for one) or kept: for its slot, or
// for the next unit placed, oldest first.
class CodeBook {
public:
    // A line read. The code when it is taken (for `slot` when it names
    // one), else nullopt with why it is refused: no code, seen before, a
    // slot `known` does not know.
    std::optional<Scanned> read(std::string_view line,
                                const std::function<bool(const std::string &slot)> &known,
                                std::string &why);

    // Keeps a code taken for the next unit (of its slot, when it names one).
    void keep(const Scanned &scanned);

    // The code for the unit placed on `slot`: the slot's own first, else the
    // oldest kept for the next unit; nullopt when there is none.
    std::optional<std::string> take(const std::string &slot);

    // Whether a code was seen before (taken or kept).
    bool seen(const std::string &code) const { return seen_.count(code) > 0; }

private:
    std::set<std::string> seen_;
    std::deque<std::string> next_;
    std::map<std::string, std::deque<std::string>> for_slot_;
};

} // namespace shfw::identity
