/*
 * Turns the `key = value` text of a scenario into a Scenario and works out what a bridge gets from
 * it. load_scenario_file reads the file within a size limit and passes its folder and name to
 * parse_scenario, which feeds a Parser line by line and then lets it check the keys that depend on
 * each other. The parser writes straight into the caller's Scenario and reports a fault as a
 * non-empty string, so the Scenario is complete only after an empty one. Afterwards faults_for
 * merges the general and the aimed faults, and with_index puts a bridge's index into names.
 */
#include "sim/scenario.h"

#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <vector>

namespace vortan_sim {

namespace {

// Gives views into s, not copies, so the words last only as long as the text behind s. A run of
// blanks counts as one gap, and blank text gives an empty list.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (true) {
        i = s.find_first_not_of(blanks, i);
        if (i == std::string_view::npos) {
            return out;
        }
        // The last word may have no blank after it; min then turns npos into the end of the text.
        const std::size_t end = std::min(s.find_first_of(blanks, i), s.size());
        out.push_back(s.substr(i, end - i));
        i = end;
    }
}

// A number in decimal (optionally signed) or 0x hex.
std::optional<std::int64_t> parse_number(std::string_view s) {
    // A lone `0x` is too short for this branch and fails below at its x. Hex takes no sign:
    // `-0x10` goes to the decimal part and fails there too.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        std::uint64_t value = 0;
        for (char c : s.substr(2)) {
            std::uint64_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint64_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint64_t>(c - 'a') + 10U;
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint64_t>(c - 'A') + 10U;
            } else {
                return std::nullopt;
            }
            // Tested before the shift: up to max >> 4 there is room for four more bits below the
            // sign bit. `0x7FFFFFFFFFFFFFFF` passes, `0x8000000000000000` is refused at its last
            // digit.
            if (value >
                (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) >> 4)) {
                return std::nullopt;
            }
            value = value << 4 | digit;
        }
        return static_cast<std::int64_t>(value);
    }
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // The limit is solved for value, so the check itself cannot overflow. The magnitude is
        // built as a positive number, so the lowest 64-bit number, whose magnitude is one above
        // the maximum, is refused.
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// Both bounds are inclusive. Unreadable text and a number out of range give the same nullopt, so a
// caller has one message for both.
std::optional<std::int64_t> parse_in_range(std::string_view s, std::int64_t min, std::int64_t max) {
    const auto n = parse_number(s);
    if (!n || *n < min || *n > max) {
        return std::nullopt;
    }
    return n;
}

std::optional<bool> parse_yes_no(std::string_view s) {
    if (s == "yes") {
        return true;
    }
    if (s == "no") {
        return false;
    }
    return std::nullopt;
}

// A 32-bit result code: signed decimal, or any 32-bit pattern in hex.
std::optional<std::int32_t> parse_code(std::string_view s) {
    const auto n = parse_in_range(s, std::numeric_limits<std::int32_t>::min(), 0xFFFFFFFFLL);
    if (!n) {
        return std::nullopt;
    }
    // Going through the unsigned type keeps the bit pattern: `0xFFFFFFFF` is read as 4294967295
    // and becomes -1, the same code as a plain `-1`.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*n & 0xFFFFFFFFLL));
}

// Wants exactly N numbers parted by blanks, each 0 to 255 in decimal or hex; one too few or too
// many and nothing is taken. With N = 4, `1 0x0A 3 4` gives 1, 10, 3, 4.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_bytes(std::string_view s) {
    const auto parts = words(s);
    if (parts.size() != N) {
        return std::nullopt;
    }
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const auto b = parse_in_range(parts[i], 0, 255);
        if (!b) {
            return std::nullopt;
        }
        out[i] = static_cast<std::uint8_t>(*b);
    }
    return out;
}

// Bounds the block numbers of refuse, corrupt and miswrite. Their messages spell out 0..127, so
// the two must change together.
constexpr std::int64_t block_count = 128;
// A scenario (or a plug file) is a few dozen lines; anything past this is
// none.
constexpr std::size_t max_scenario_size = std::size_t{1} << 20;
// Transfer numbers are stored as unsigned 64-bit but read by the signed parse_number, hence this
// upper bound.
constexpr std::int64_t max_transfer = std::numeric_limits<std::int64_t>::max();
// Larger than any HID report a bridge uses (full speed: 64, high speed: 1024).
constexpr std::int64_t max_report_bytes = 4096;

// Takes one scenario in order: line() for each line, then finish() once after the last. It keeps
// only references and a view of the folder, the label and the Scenario, so all three must outlive
// it.
class Parser {
public:
    Parser(const std::filesystem::path &base_dir, std::string_view label, Scenario &out)
        : base_dir_(base_dir), label_(label), out_(out) {}

    // What the lines cannot tell one at a time: a report header that leaves
    // no room for data, whichever of the two keys came last.
    std::string finish() const {
        if (out_.plug && out_.flash) {
            return std::string(label_) + ":" +
                   std::to_string(std::max(out_.plug->line, out_.flash->line)) +
                   ": 'flash' and 'plug' cannot go together: with 'plug' each unit's flash "
                   "file is named in the plug file";
        }
        // Compares the final values, so one that no line set counts as the Scenario held it. A
        // header of 64 in a report of 64 is refused, while 63 leaves one byte for data.
        if (out_.hid_report_header >= out_.hid_report_bytes) {
            return std::string(label_) + ":" + std::to_string(report_line_) +
                   ": hid_report_header " + std::to_string(out_.hid_report_header) +
                   " leaves no data in a report of " + std::to_string(out_.hid_report_bytes) +
                   " bytes";
        }
        return {};
    }

    // The comment is cut off before anything else, so a `#` can stand in no value, not even in a
    // path. The first `=` divides the line and later ones belong to the value: `product = a=b`
    // gives `a=b`. An empty value is passed on, and each key decides whether to take it.
    std::string line(int number, std::string_view raw) {
        // Set before any parsing, since fault, path_of and report_line_ take the line number from
        // here.
        number_ = number;
        std::string_view text = raw.substr(0, raw.find('#'));
        text = trim(text);
        if (text.empty()) {
            return {};
        }
        const std::size_t eq = text.find('=');
        if (eq == std::string_view::npos) {
            return fault("expected 'key = value'");
        }
        const std::string_view key = trim(text.substr(0, eq));
        const std::string_view value = trim(text.substr(eq + 1));
        if (key.empty()) {
            return fault("expected 'key = value'");
        }
        return assign(key, value);
    }

private:
    std::string fault(std::string_view what) const {
        return std::string(label_) + ":" + std::to_string(number_) + ": " + std::string(what);
    }

    std::string bad(std::string_view key, std::string_view value, std::string_view expected) const {
        return fault("bad value '" + std::string(value) + "' for '" + std::string(key) +
                     "' (expected " + std::string(expected) + ")");
    }

    // The value is taken as UTF-8 on every platform, and a relative path is joined to the
    // scenario's folder. The line is kept with the path so that a later message, as in finish, can
    // point to it.
    ScenarioPath path_of(std::string_view value) const {
        const std::u8string utf8(value.begin(), value.end());
        std::filesystem::path p(utf8);
        if (p.is_relative() && !base_dir_.empty()) {
            p = base_dir_ / p;
        }
        return {p.lexically_normal(), number_};
    }

    // The keys that can be aimed at one bridge: `key@N`.
    static bool aimable(std::string_view key) {
        // Each name here needs its own branch in assign_fault, whose last branch takes whatever is
        // left: a name added only here would be stored as a miswrite.
        return key == "irq" || key == "irq_never_after" || key == "fail" || key == "corrupt_at" ||
               key == "refuse" || key == "corrupt" || key == "miswrite";
    }

    // Sorts out the fault keys first, aimed or general, then the plain keys. A plain key given
    // twice keeps its last value.
    std::string assign(std::string_view key, std::string_view value) {
        if (const std::size_t at = key.find('@'); at != std::string_view::npos) {
            const std::string_view base = key.substr(0, at);
            if (!aimable(base)) {
                return fault("key '" + std::string(key) + "' cannot be aimed at one bridge");
            }
            const std::string_view index = key.substr(at + 1);
            // Decimal digits only, as QELVORTAN_Open's index.
            const bool digits =
                !index.empty() && index.find_first_not_of("0123456789") == std::string_view::npos;
            // parse_in_range alone would take a sign or hex as well, so `fail@+1` and `fail@0x1`
            // are stopped by the digits test. `fail@01` means the same bridge as `fail@1`.
            const auto n = digits
                               ? parse_in_range(index, 0, std::numeric_limits<std::int32_t>::max())
                               : std::nullopt;
            if (!n) {
                return fault("bad bridge index '" + std::string(index) + "' in '" +
                             std::string(key) + "' (expected 0 to 2147483647)");
            }
            // The first key aimed at a bridge creates its entry, and later ones add to it. The
            // index is not compared with the number of bridges here.
            return assign_fault(key, base, value, &out_.aimed[static_cast<std::uint32_t>(*n)]);
        }
        if (aimable(key)) {
            return assign_fault(key, key, value, nullptr);
        }
        if (key == "dravex" || key == "tolmer") {
            const auto n = parse_in_range(value, 0, std::numeric_limits<std::int32_t>::max());
            if (!n) {
                return bad(key, value, "a count");
            }
            (key == "dravex" ? out_.dravex : out_.tolmer) = static_cast<std::int32_t>(*n);
        } else if (key == "device_info" || key == "open" || key == "bus_timing") {
            const auto b = parse_yes_no(value);
            if (!b) {
                return bad(key, value, "yes or no");
            }
            (key == "device_info" ? out_.device_info
             : key == "open"      ? out_.open
                                  : out_.bus_timing) = *b;
        } else if (key == "manufacturer" || key == "product" || key == "serial" ||
                   key == "error_text") {
            auto wide = utf8_to_wide(value);
            if (!wide) {
                return bad(key, value, "UTF-8 text");
            }
            if (key == "manufacturer") {
                out_.manufacturer = std::move(*wide);
            } else if (key == "product") {
                out_.product = std::move(*wide);
            } else if (key == "serial") {
                out_.serial = std::move(*wide);
            } else {
                out_.error_text = std::move(*wide);
            }
        } else if (key == "version") {
            if (value.find('\0') != std::string_view::npos) {
                return bad(key, value, "text");
            }
            out_.version = std::string(value);
        } else if (key == "hub_bus") {
            if (value == "i2c") {
                out_.hub_bus = HubBus::i2c;
            } else if (value == "spi") {
                out_.hub_bus = HubBus::spi;
            } else if (value == "both") {
                out_.hub_bus = HubBus::both;
            } else {
                return bad(key, value, "i2c, spi or both");
            }
        } else if (key == "flash" || key == "trace" || key == "stats" || key == "plug") {
            // An embedded null would cut the path short where the operating system takes it as a C
            // string.
            if (value.empty() || value.find('\0') != std::string_view::npos) {
                return bad(key, value, "a path");
            }
            (key == "flash"   ? out_.flash
             : key == "trace" ? out_.trace
             : key == "stats" ? out_.stats
                              : out_.plug) = path_of(value);
        } else if (key == "whoami") {
            const auto b = parse_bytes<4>(value);
            if (!b) {
                return bad(key, value, "4 bytes");
            }
            out_.whoami = *b;
        } else if (key == "loader_version") {
            const auto b = parse_bytes<6>(value);
            if (!b) {
                return bad(key, value, "6 bytes");
            }
            out_.loader_version = *b;
        } else if (key == "request_us" || key == "program_us") {
            // Zero is allowed for these two times, unlike hid_interval_us, which starts at 1. The
            // upper bound makes the cast to 32 bits lossless.
            const auto n = parse_in_range(value, 0, std::numeric_limits<std::uint32_t>::max());
            if (!n) {
                return bad(key, value, "microseconds");
            }
            (key == "request_us" ? out_.request_us : out_.program_us) =
                static_cast<std::uint32_t>(*n);
        } else if (key == "request_model") {
            if (value == "hid") {
                out_.request_model = RequestModel::hid;
            } else if (value == "flat") {
                out_.request_model = RequestModel::flat;
            } else {
                return bad(key, value, "hid or flat");
            }
        } else if (key == "hid_report_bytes" || key == "hid_report_header") {
            const bool bytes = key == "hid_report_bytes";
            // Each key is held to its own range only. Whether header and report fit together
            // depends on both, and the second may still follow, so finish decides that.
            const auto n = bytes ? parse_in_range(value, 2, max_report_bytes)
                                 : parse_in_range(value, 0, max_report_bytes - 1);
            if (!n) {
                return bad(key, value,
                           bytes ? "2 to 4096 bytes" : "0 to 4095 bytes, fewer than a report");
            }
            (bytes ? out_.hid_report_bytes : out_.hid_report_header) =
                static_cast<std::uint32_t>(*n);
            // Kept apart because number_ has moved on by the time finish needs this line.
            report_line_ = number_;
        } else if (key == "hid_interval_us") {
            const auto n = parse_in_range(value, 1, std::numeric_limits<std::uint32_t>::max());
            if (!n) {
                return bad(key, value, "microseconds from 1");
            }
            out_.hid_interval_us = static_cast<std::uint32_t>(*n);
        } else {
            return fault("unknown key '" + std::string(key) + "'");
        }
        return {};
    }

    // A fault key, for every bridge (aimed null) or for one; `name` is the
    // key as written (`fail@1` say), which fault messages show.
    std::string assign_fault(std::string_view name, std::string_view key, std::string_view value,
                             BridgeFaults *aimed) {
        // The single settings irq and irq_never_after are overwritten by a later line, while the
        // others gather: `corrupt = 3` followed by `corrupt = 5` leaves both blocks set.
        if (key == "irq") {
            IrqMode mode = IrqMode::normal;
            if (value == "normal") {
                mode = IrqMode::normal;
            } else if (value == "never") {
                mode = IrqMode::never;
            } else if (value == "low") {
                mode = IrqMode::low;
            } else {
                return bad(name, value, "normal, never or low");
            }
            if (aimed != nullptr) {
                aimed->irq = mode;
            } else {
                out_.irq = mode;
            }
        } else if (key == "irq_never_after" || key == "corrupt_at") {
            const auto n = parse_in_range(value, 1, max_transfer);
            if (!n) {
                return bad(name, value, "a transfer number from 1");
            }
            const auto number = static_cast<std::uint64_t>(*n);
            if (key == "irq_never_after") {
                (aimed != nullptr ? aimed->irq_never_after : out_.irq_never_after) = number;
            } else {
                (aimed != nullptr ? aimed->corrupt_at : out_.corrupt_at).insert(number);
            }
        } else if (key == "fail") {
            const auto parts = words(value);
            // The words are looked at only when there are exactly two, as an empty value has no
            // parts[0]. A second line for the same transfer replaces its code, and a code of 0 is
            // accepted here.
            const auto n =
                parts.size() == 2 ? parse_in_range(parts[0], 1, max_transfer) : std::nullopt;
            const auto code = parts.size() == 2 ? parse_code(parts[1]) : std::nullopt;
            if (!n || !code) {
                return bad(name, value, "a transfer number from 1 and a 32-bit result");
            }
            (aimed != nullptr ? aimed->fail : out_.fail)[static_cast<std::uint64_t>(*n)] = *code;
        } else if (key == "refuse") {
            const auto parts = words(value);
            const auto block =
                parts.size() == 2 ? parse_in_range(parts[0], 0, block_count - 1) : std::nullopt;
            const auto code = parts.size() == 2 ? parse_code(parts[1]) : std::nullopt;
            // A zero code is refused here, unlike in fail. The code is stored unsigned with its
            // bits kept, so `refuse = 5 -1` gives block 5 the code 0xFFFFFFFF.
            if (!block || !code || *code == 0) {
                return bad(name, value, "a block 0..127 and a non-zero 32-bit result");
            }
            (aimed != nullptr ? aimed->refuse : out_.refuse)[static_cast<std::uint16_t>(*block)] =
                static_cast<std::uint32_t>(*code);
        } else {
            // corrupt, miswrite
            const auto block = parse_in_range(value, 0, block_count - 1);
            if (!block) {
                return bad(name, value, "a block 0..127");
            }
            const auto number = static_cast<std::uint16_t>(*block);
            if (key == "corrupt") {
                (aimed != nullptr ? aimed->corrupt : out_.corrupt).insert(number);
            } else {
                (aimed != nullptr ? aimed->miswrite : out_.miswrite).insert(number);
            }
        }
        return {};
    }

    const std::filesystem::path &base_dir_;
    std::string_view label_;
    Scenario &out_;
    int number_ = 0;
    int report_line_ = 0; // the last line of hid_report_bytes or hid_report_header
};

} // namespace

// Nothing but the label is reset: a key that the text leaves out keeps what `out` held before, and
// after a fault the lines already taken stay in it. finish runs only when no line had a fault.
std::string parse_scenario(std::string_view text, const std::filesystem::path &base_dir,
                           std::string_view label, Scenario &out) {
    out.label = std::string(label);
    Parser parser(base_dir, label, out);
    if (std::string fault = each_line(
            text, [&](int number, std::string_view line) { return parser.line(number, line); });
        !fault.empty()) {
        return fault;
    }
    return parser.finish();
}

// `what` only names the kind of file in the messages, so scenario and plug files share this
// function. An empty file is no fault and gives empty text; when the file cannot be opened, `text`
// keeps its old content.
std::string read_text_file(const std::filesystem::path &file, std::string_view what,
                           std::string &text) {
    const std::u8string utf8 = file.u8string();
    const std::string name(utf8.begin(), utf8.end());
    std::string cannot = name + ": cannot read the " + std::string(what) + " file";
    std::error_code ec;
    // Only a regular file is opened: a named pipe would hold the open until
    // a writer came, and a device such as /dev/zero never ends.
    const auto type = std::filesystem::status(file, ec).type();
    // A missing file, a folder and a failed status query go on to the plain message below, without
    // the remark in brackets.
    if (type != std::filesystem::file_type::regular &&
        type != std::filesystem::file_type::not_found &&
        type != std::filesystem::file_type::directory && !ec) {
        return cannot + " (not a regular file)";
    }
    std::ifstream in(file, std::ios::binary);
    if (!in || type != std::filesystem::file_type::regular) {
        return cannot;
    }
    // Read in bounded pieces, up to one byte past the limit.
    text.clear();
    std::array<char, 4096> piece{};
    // Reading goes on at exactly the limit, which tells a full file from one too large: 1048576
    // bytes end here with an empty read and are accepted, while one byte more passes the limit and
    // is refused below.
    while (text.size() <= max_scenario_size) {
        in.read(piece.data(), piece.size());
        // A short last piece sets the stream's fail state but still delivers its bytes, so they
        // are appended before the stream is tested.
        text.append(piece.data(), static_cast<std::size_t>(in.gcount()));
        if (!in) {
            break;
        }
    }
    // Reaching the end sets only eof and fail. bad stands for a read error, after which the text
    // may be incomplete.
    if (in.bad()) {
        return cannot;
    }
    if (text.size() > max_scenario_size) {
        return cannot + " (larger than 1 MiB)";
    }
    return {};
}

// The label stays the path as given, since it is what messages show; only the base folder is made
// absolute.
std::string load_scenario_file(const std::filesystem::path &file, Scenario &out) {
    std::string text;
    if (std::string fault = read_text_file(file, "scenario", text); !fault.empty()) {
        return fault;
    }
    const std::u8string utf8 = file.u8string();
    const std::string label(utf8.begin(), utf8.end());
    // Absolute, so that the program changing its working folder later does
    // not move the files the scenario names.
    std::error_code ec;
    std::filesystem::path base = std::filesystem::absolute(file, ec).parent_path();
    // If no absolute path can be formed, the folder as given is used instead of giving up.
    if (ec) {
        base = file.parent_path();
    }
    return parse_scenario(text, base, label, out);
}

// Starts from the general faults and lays the aimed ones over them. irq and irq_never_after are
// replaced, fail and refuse are merged by number, and the three sets are joined. With `corrupt =
// 3` and `corrupt@1 = 5`, bridge 1 gets blocks 3 and 5 and bridge 0 only 3; an aimed corrupt
// cannot lift a general one.
BridgeFaults Scenario::faults_for(std::uint32_t index) const {
    BridgeFaults f;
    f.irq = irq;
    f.irq_never_after = irq_never_after;
    f.fail = fail;
    f.corrupt_at = corrupt_at;
    f.refuse = refuse;
    f.corrupt = corrupt;
    f.miswrite = miswrite;
    const auto it = aimed.find(index);
    if (it == aimed.end()) {
        return f;
    }
    const BridgeFaults &a = it->second;
    if (a.irq) {
        f.irq = a.irq;
    }
    if (a.irq_never_after) {
        f.irq_never_after = a.irq_never_after;
    }
    // Assigned rather than inserted, because an insert would keep the general code. With `fail = 2
    // -1` and `fail@1 = 2 -5`, transfer 2 of bridge 1 gives -5.
    for (const auto &[number, code] : a.fail) {
        f.fail[number] = code;
    }
    for (const auto &[block, code] : a.refuse) {
        f.refuse[block] = code;
    }
    f.corrupt_at.insert(a.corrupt_at.begin(), a.corrupt_at.end());
    f.corrupt.insert(a.corrupt.begin(), a.corrupt.end());
    f.miswrite.insert(a.miswrite.begin(), a.miswrite.end());
    return f;
}

// A serial from the scenario is the same for every bridge unless it holds `%d`. Without one the
// serial counts from 1: index 0 gives SIM00001, index 41 gives SIM00042.
WideText Scenario::serial_for(std::uint32_t index) const {
    if (serial) {
        return with_index(*serial, index);
    }
    // Added in 64 bits, so that the highest 32-bit index does not wrap round to 0.
    std::string number = std::to_string(index + std::uint64_t{1});
    // The size test keeps the unsigned subtraction from wrapping: 100000 already has six digits
    // and gets no padding.
    number.insert(0, number.size() < 5 ? 5 - number.size() : 0, '0');
    return ascii_to_wide("SIM" + number);
}

namespace {

// Serves the char8_t of paths and the char16_t of wide texts alike, as the mark and the digits are
// plain ASCII. With index 12, `a%d-%d` becomes `a12-12`; text without the mark comes back
// unchanged.
template <class Char>
std::basic_string<Char> replace_index(std::basic_string<Char> text, std::uint32_t index) {
    const std::string digits = std::to_string(index);
    const std::basic_string<Char> mark{Char('%'), Char('d')};
    const std::basic_string<Char> with(digits.begin(), digits.end());
    // The search resumes behind the digits just put in, so every pass moves forward.
    for (std::size_t at = text.find(mark); at != std::basic_string<Char>::npos;
         at = text.find(mark, at + with.size())) {
        text.replace(at, mark.size(), with);
    }
    return text;
}

} // namespace

// Goes through UTF-8, as path_of does, so that the mark is found whatever encoding the platform
// keeps paths in.
std::filesystem::path with_index(const std::filesystem::path &path, std::uint32_t index) {
    return {replace_index(path.u8string(), index)};
}

// Copies the units up to the first 0 into a string that replace_index can search, then puts the
// terminator back. The result ends in one 0 even when the text had none.
WideText with_index(const WideText &text, std::uint32_t index) {
    std::u16string units;
    for (std::uint16_t unit : text) {
        if (unit == 0) {
            break;
        }
        units.push_back(static_cast<char16_t>(unit));
    }
    units = replace_index(units, index);
    WideText out(units.begin(), units.end());
    out.push_back(0);
    return out;
}

// Looks for the same mark as replace_index, and the two must stay alike. False means that
// with_index gives every bridge the same path.
bool names_each_bridge(const std::filesystem::path &path) {
    return path.u8string().find(u8"%d") != std::u8string::npos;
}

} // namespace vortan_sim
