#include "sim/scenario.h"

#include <algorithm>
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

constexpr std::int64_t block_count = 128;
// A scenario (or a plug file) is a few dozen lines; anything past this is
// none.
constexpr std::size_t max_scenario_size = std::size_t{1} << 20;
constexpr std::int64_t max_transfer = std::numeric_limits<std::int64_t>::max();
// Larger than any HID report a bridge uses (full speed: 64, high speed: 1024).
constexpr std::int64_t max_report_bytes = 4096;
// More transactions than any USB frame carries.
constexpr std::int64_t max_tt_transactions = 1000;

// ---- The setters of the key table ------------------------------------------------
// Each takes the value into its field, or returns false for a bad value (the
// parser then reports it with the key's form).

bool set_count(const KeyInput &in, std::int32_t &to) {
    const auto n = parse_in_range(in.value, 0, std::numeric_limits<std::int32_t>::max());
    if (n) {
        to = static_cast<std::int32_t>(*n);
    }
    return n.has_value();
}

bool set_yes_no(const KeyInput &in, bool &to) {
    const auto b = parse_yes_no(in.value);
    if (b) {
        to = *b;
    }
    return b.has_value();
}

template <class Text>
bool set_wide(const KeyInput &in, Text &to) {
    auto wide = utf8_to_wide(in.value);
    if (wide) {
        to = std::move(*wide);
    }
    return wide.has_value();
}

bool set_path(const KeyInput &in, std::optional<ScenarioPath> &to) {
    if (in.value.empty() || in.value.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::u8string utf8(in.value.begin(), in.value.end());
    std::filesystem::path p(utf8);
    if (p.is_relative() && !in.base_dir.empty()) {
        p = in.base_dir / p;
    }
    to = ScenarioPath{p.lexically_normal(), in.line};
    return true;
}

template <class To>
bool set_in_range(const KeyInput &in, std::int64_t min, std::int64_t max, To &to) {
    const auto n = parse_in_range(in.value, min, max);
    if (n) {
        to = static_cast<std::uint32_t>(*n);
    }
    return n.has_value();
}

template <class To>
bool set_us(const KeyInput &in, To &to) {
    return set_in_range(in, 0, std::numeric_limits<std::uint32_t>::max(), to);
}

template <std::size_t N>
bool set_bytes(const KeyInput &in, std::array<std::uint8_t, N> &to) {
    const auto b = parse_bytes<N>(in.value);
    if (b) {
        to = *b;
    }
    return b.has_value();
}

// One of a few words, each naming a value.
template <class Enum, class To, std::size_t N>
bool set_word(const KeyInput &in, const std::pair<std::string_view, Enum> (&words)[N], To &to) {
    for (const auto &[word, value] : words) {
        if (in.value == word) {
            to = value;
            return true;
        }
    }
    return false;
}

bool set_transfer(const KeyInput &in, auto &to) {
    const auto n = parse_in_range(in.value, 1, max_transfer);
    if (n) {
        to = static_cast<std::uint64_t>(*n);
    }
    return n.has_value();
}

bool set_block(const KeyInput &in, std::set<std::uint16_t> &to) {
    const auto block = parse_in_range(in.value, 0, block_count - 1);
    if (block) {
        to.insert(static_cast<std::uint16_t>(*block));
    }
    return block.has_value();
}

// `NUMBER CODE`: a number in [min, max] and a 32-bit result.
std::optional<std::pair<std::int64_t, std::int32_t>>
number_and_code(std::string_view value, std::int64_t min, std::int64_t max) {
    const auto parts = words(value);
    if (parts.size() != 2) {
        return std::nullopt;
    }
    const auto n = parse_in_range(parts[0], min, max);
    const auto code = parse_code(parts[1]);
    if (!n || !code) {
        return std::nullopt;
    }
    return std::pair{*n, *code};
}

constexpr std::pair<std::string_view, HubBus> hub_buses[] = {
    {"i2c", HubBus::i2c}, {"spi", HubBus::spi}, {"both", HubBus::both}};
constexpr std::pair<std::string_view, IrqMode> irq_modes[] = {
    {"normal", IrqMode::normal}, {"never", IrqMode::never}, {"low", IrqMode::low}};
constexpr std::pair<std::string_view, RequestModel> request_models[] = {
    {"hid", RequestModel::hid}, {"flat", RequestModel::flat}};

// The write and the verify every parity run of a fault key makes; the
// fixture's image starts at block 16, its first write is transfer 3 on I2C
// and 5 on SPI.
constexpr std::string_view parity_write = "write fw.bin --retries 0";

// ---- The key table ------------------------------------------------------------------

using S = const KeyInput &;

constexpr ScenarioKey keys[] = {
    {"dravex", "a count", false, KeySide::bridge, "", "",
     [](S in) { return set_count(in, in.scenario.dravex); }},
    {"tolmer", "a count", false, KeySide::bridge, "", "",
     [](S in) { return set_count(in, in.scenario.tolmer); }},
    {"device_info", "yes or no", false, KeySide::bridge, "", "",
     [](S in) { return set_yes_no(in, in.scenario.device_info); }},
    {"manufacturer", "UTF-8 text", false, KeySide::bridge, "", "",
     [](S in) { return set_wide(in, in.scenario.manufacturer); }},
    {"product", "UTF-8 text", false, KeySide::bridge, "", "",
     [](S in) { return set_wide(in, in.scenario.product); }},
    {"serial", "UTF-8 text", false, KeySide::bridge, "", "",
     [](S in) { return set_wide(in, in.scenario.serial); }},
    {"open", "yes or no", false, KeySide::bridge, "", "",
     [](S in) { return set_yes_no(in, in.scenario.open); }},
    {"version", "text", false, KeySide::bridge, "", "",
     [](S in) {
         if (in.value.find('\0') != std::string_view::npos) {
             return false;
         }
         in.scenario.version = std::string(in.value);
         return true;
     }},
    {"error_text", "UTF-8 text", false, KeySide::bridge, "", "",
     [](S in) { return set_wide(in, in.scenario.error_text); }},
    {"hub_bus", "i2c, spi or both", false, KeySide::hub, "hub_bus = spi", "info --retries 0",
     [](S in) { return set_word(in, hub_buses, in.scenario.hub_bus); }},
    // The parity test's own set-up gives every run its flash files.
    {"flash", "a path", false, KeySide::hub, "", "",
     [](S in) { return set_path(in, in.scenario.flash); }},
    {"whoami", "4 bytes", false, KeySide::hub, "whoami = 1 2 3 4", "info",
     [](S in) { return set_bytes(in, in.scenario.whoami); }},
    {"loader_version", "6 bytes", false, KeySide::hub, "loader_version = 9 8 7 6 5 4", "info",
     [](S in) { return set_bytes(in, in.scenario.loader_version); }},
    {"irq", "normal, never or low", true, KeySide::hub, "irq@1 = low",
     "--device 1 write fw.bin --retries 0",
     [](S in) { return set_word(in, irq_modes, in.faults.irq); }},
    {"irq_never_after", "a transfer number from 1", true, KeySide::hub, "irq_never_after = 9",
     parity_write, [](S in) { return set_transfer(in, in.faults.irq_never_after); }},
    {"fail", "a transfer number from 1 and a 32-bit result", true, KeySide::hub, "fail@1 = 5 -110",
     "--device 1 write fw.bin --retries 0",
     [](S in) {
         const auto f = number_and_code(in.value, 1, max_transfer);
         if (f) {
             in.faults.fail[static_cast<std::uint64_t>(f->first)] = f->second;
         }
         return f.has_value();
     }},
    {"corrupt_at", "a transfer number from 1", true, KeySide::hub, "corrupt_at = 3", "write fw.bin",
     [](S in) {
         std::uint64_t number = 0;
         const bool ok = set_transfer(in, number);
         if (ok) {
             in.faults.corrupt_at.insert(number);
         }
         return ok;
     }},
    {"refuse", "a block 0..127 and a non-zero 32-bit result", true, KeySide::hub, "refuse = 16 5",
     parity_write,
     [](S in) {
         const auto f = number_and_code(in.value, 0, block_count - 1);
         if (f && f->second != 0) {
             in.faults.refuse[static_cast<std::uint16_t>(f->first)] =
                 static_cast<std::uint32_t>(f->second);
         }
         return f && f->second != 0;
     }},
    {"corrupt", "a block 0..127", true, KeySide::hub, "corrupt@0 = 17", parity_write,
     [](S in) { return set_block(in, in.faults.corrupt); }},
    {"miswrite", "a block 0..127", true, KeySide::hub, "miswrite = 18", "write fw.bin",
     [](S in) { return set_block(in, in.faults.miswrite); }},
    {"trace", "a path", false, KeySide::bridge, "", "",
     [](S in) { return set_path(in, in.scenario.trace); }},
    {"bus_timing", "yes or no", false, KeySide::bridge, "", "",
     [](S in) { return set_yes_no(in, in.scenario.bus_timing); }},
    {"request_model", "hid or flat", false, KeySide::bridge, "", "",
     [](S in) { return set_word(in, request_models, in.scenario.request_model); }},
    {"hid_report_bytes", "2 to 4096 bytes", false, KeySide::bridge, "", "",
     [](S in) { return set_in_range(in, 2, max_report_bytes, in.scenario.hid_report_bytes); }},
    {"hid_report_header", "0 to 4095 bytes, fewer than a report", false, KeySide::bridge, "", "",
     [](S in) { return set_in_range(in, 0, max_report_bytes - 1, in.scenario.hid_report_header); }},
    {"hid_interval_us", "microseconds from 1", false, KeySide::bridge, "", "",
     [](S in) {
         return set_in_range(in, 1, std::numeric_limits<std::uint32_t>::max(),
                             in.scenario.hid_interval_us);
     }},
    {"request_us", "microseconds", false, KeySide::bridge, "", "",
     [](S in) { return set_us(in, in.scenario.request_us); }},
    {"program_us", "microseconds", false, KeySide::hub, "program_us = 30000", "write fw.bin",
     [](S in) { return set_us(in, in.scenario.program_us); }},
    {"block_program_us", "microseconds", false, KeySide::hub,
     "block_program_us = 30000\nbus_timing = yes", "write fw.bin",
     [](S in) { return set_us(in, in.scenario.flash_times.block_program_us); }},
    // Longer than the program waits for the IRQ line on SPI (two seconds):
    // the erase fails there and goes through on I2C, the hub stretching the
    // clock.
    {"page_erase_us", "microseconds", false, KeySide::hub,
     "page_erase_us = 2100000\nbus_timing = yes", "erase page 200 --retries 0",
     [](S in) { return set_us(in, in.scenario.flash_times.page_erase_us); }},
    {"sector_erase_us", "microseconds", false, KeySide::hub,
     "sector_erase_us = 2100000\nbus_timing = yes", "erase sector 3 --retries 0",
     [](S in) { return set_us(in, in.scenario.flash_times.sector_erase_us); }},
    {"shared_tt", "1 to 1000 transactions a frame", false, KeySide::bridge, "", "",
     [](S in) { return set_in_range(in, 1, max_tt_transactions, in.scenario.shared_tt); }},
    {"shared_tt_file", "a path", false, KeySide::bridge, "", "",
     [](S in) { return set_path(in, in.scenario.shared_tt_file); }},
    {"stats", "a path", false, KeySide::bridge, "", "",
     [](S in) { return set_path(in, in.scenario.stats); }},
    // The parity test runs plug files of its own (SamePlug).
    {"plug", "a path", false, KeySide::hub, "", "",
     [](S in) { return set_path(in, in.scenario.plug); }},
};

const ScenarioKey *find_key(std::string_view name) {
    const auto *key = std::find_if(std::begin(keys), std::end(keys),
                                   [&](const ScenarioKey &k) { return k.name == name; });
    return key == std::end(keys) ? nullptr : key;
}

class Parser {
public:
    Parser(const std::filesystem::path &base_dir, std::string_view label, Scenario &out)
        : base_dir_(base_dir), label_(label), out_(out) {}

    // What the lines cannot tell one at a time: keys that do not go
    // together, and a report header that leaves no room for data, whichever
    // of the two keys came last.
    std::string finish() const {
        if (out_.plug && out_.flash) {
            return at(std::max(out_.plug->line, out_.flash->line)) +
                   "'flash' and 'plug' cannot go together: with 'plug' each unit's flash "
                   "file is named in the plug file";
        }
        if (out_.shared_tt_file && !out_.shared_tt) {
            return at(out_.shared_tt_file->line) +
                   "'shared_tt_file' needs 'shared_tt', the transactions a frame";
        }
        if (out_.hid_report_header >= out_.hid_report_bytes) {
            return at(std::max(last_line("hid_report_bytes"), last_line("hid_report_header"))) +
                   "hid_report_header " + std::to_string(out_.hid_report_header) +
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
    std::string at(int line) const {
        return std::string(label_) + ":" + std::to_string(line) + ": ";
    }

    std::string fault(std::string_view what) const { return at(number_) + std::string(what); }

    int last_line(std::string_view key) const {
        const auto it = lines_.find(key);
        return it == lines_.end() ? 0 : it->second;
    }

    // `name` is the key as written (`fail@1` say), which fault messages show.
    std::string assign(std::string_view name, std::string_view value) {
        std::string_view base = name;
        HubFaults *faults = &out_.faults;
        if (const std::size_t at_sign = name.find('@'); at_sign != std::string_view::npos) {
            base = name.substr(0, at_sign);
            const ScenarioKey *key = find_key(base);
            if (key == nullptr || !key->aimable) {
                return fault("key '" + std::string(name) + "' cannot be aimed at one bridge");
            }
            const std::string_view index = name.substr(at_sign + 1);
            // Decimal digits only, as QELVORTAN_Open's index.
            const bool digits =
                !index.empty() && index.find_first_not_of("0123456789") == std::string_view::npos;
            const auto n = digits
                               ? parse_in_range(index, 0, std::numeric_limits<std::int32_t>::max())
                               : std::nullopt;
            if (!n) {
                return fault("bad bridge index '" + std::string(index) + "' in '" +
                             std::string(name) + "' (expected 0 to 2147483647)");
            }
            faults = &out_.aimed[static_cast<std::uint32_t>(*n)];
        }
        const ScenarioKey *key = find_key(base);
        if (key == nullptr) {
            return fault("unknown key '" + std::string(name) + "'");
        }
        if (!key->set(KeyInput{value, number_, base_dir_, out_, *faults})) {
            return fault("bad value '" + std::string(value) + "' for '" + std::string(name) +
                         "' (expected " + std::string(key->form) + ")");
        }
        lines_[key->name] = number_;
        return {};
    }

    const std::filesystem::path &base_dir_;
    std::string_view label_;
    Scenario &out_;
    int number_ = 0;
    std::map<std::string_view, int> lines_; // each key's last line
};

} // namespace

std::span<const ScenarioKey> scenario_keys() {
    return keys;
}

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

HubFaults Scenario::faults_for(std::uint32_t index) const {
    const auto it = aimed.find(index);
    return it == aimed.end() ? faults : faults.with(it->second);
}

HubTimes Scenario::hub_times() const {
    constexpr std::uint64_t ns = 1000; // a microsecond
    if (program_us) {
        const std::uint64_t t = *program_us * ns;
        return HubTimes{t, t, t, t};
    }
    if (!bus_timing) {
        return {};
    }
    const std::uint64_t block = flash_times.block_program_us * ns;
    // A page of 64 bytes is an eighth of a block.
    return HubTimes{block, block / 8, flash_times.page_erase_us * ns,
                    flash_times.sector_erase_us * ns};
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
