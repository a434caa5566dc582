#include "sim/scenario.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>
#include <vector>

namespace vortan_sim {

namespace {

constexpr std::string_view blanks = " \t\r\n\f\v";

std::string_view trim(std::string_view s) {
    const std::size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (true) {
        i = s.find_first_not_of(blanks, i);
        if (i == std::string_view::npos) {
            return out;
        }
        const std::size_t end = std::min(s.find_first_of(blanks, i), s.size());
        out.push_back(s.substr(i, end - i));
        i = end;
    }
}

// A number in decimal (optionally signed) or 0x hex.
std::optional<std::int64_t> parse_number(std::string_view s) {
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
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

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
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*n & 0xFFFFFFFFLL));
}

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
constexpr std::int64_t max_transfer = std::numeric_limits<std::int64_t>::max();

class Parser {
public:
    Parser(const std::filesystem::path &base_dir, std::string_view label, Scenario &out)
        : base_dir_(base_dir), label_(label), out_(out) {}

    std::string line(int number, std::string_view raw) {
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

    ScenarioPath path_of(std::string_view value) const {
        const std::u8string utf8(value.begin(), value.end());
        std::filesystem::path p(utf8);
        if (p.is_relative() && !base_dir_.empty()) {
            p = base_dir_ / p;
        }
        return {p.lexically_normal(), number_};
    }

    std::string assign(std::string_view key, std::string_view value) {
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
        } else if (key == "flash" || key == "trace" || key == "stats") {
            if (value.empty() || value.find('\0') != std::string_view::npos) {
                return bad(key, value, "a path");
            }
            (key == "flash"   ? out_.flash
             : key == "trace" ? out_.trace
                              : out_.stats) = path_of(value);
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
        } else if (key == "irq") {
            if (value == "normal") {
                out_.irq = IrqMode::normal;
            } else if (value == "never") {
                out_.irq = IrqMode::never;
            } else if (value == "low") {
                out_.irq = IrqMode::low;
            } else {
                return bad(key, value, "normal, never or low");
            }
        } else if (key == "irq_never_after" || key == "corrupt_at") {
            const auto n = parse_in_range(value, 1, max_transfer);
            if (!n) {
                return bad(key, value, "a transfer number from 1");
            }
            if (key == "irq_never_after") {
                out_.irq_never_after = static_cast<std::uint64_t>(*n);
            } else {
                out_.corrupt_at.insert(static_cast<std::uint64_t>(*n));
            }
        } else if (key == "fail") {
            const auto parts = words(value);
            const auto n =
                parts.size() == 2 ? parse_in_range(parts[0], 1, max_transfer) : std::nullopt;
            const auto code = parts.size() == 2 ? parse_code(parts[1]) : std::nullopt;
            if (!n || !code) {
                return bad(key, value, "a transfer number from 1 and a 32-bit result");
            }
            out_.fail[static_cast<std::uint64_t>(*n)] = *code;
        } else if (key == "refuse") {
            const auto parts = words(value);
            const auto block =
                parts.size() == 2 ? parse_in_range(parts[0], 0, block_count - 1) : std::nullopt;
            const auto code = parts.size() == 2 ? parse_code(parts[1]) : std::nullopt;
            if (!block || !code || *code == 0) {
                return bad(key, value, "a block 0..127 and a non-zero 32-bit result");
            }
            out_.refuse[static_cast<std::uint16_t>(*block)] = static_cast<std::uint32_t>(*code);
        } else if (key == "corrupt") {
            const auto block = parse_in_range(value, 0, block_count - 1);
            if (!block) {
                return bad(key, value, "a block 0..127");
            }
            out_.corrupt.insert(static_cast<std::uint16_t>(*block));
        } else if (key == "request_us" || key == "program_us") {
            const auto n = parse_in_range(value, 0, std::numeric_limits<std::uint32_t>::max());
            if (!n) {
                return bad(key, value, "microseconds");
            }
            (key == "request_us" ? out_.request_us : out_.program_us) =
                static_cast<std::uint32_t>(*n);
        } else {
            return fault("unknown key '" + std::string(key) + "'");
        }
        return {};
    }

    const std::filesystem::path &base_dir_;
    std::string_view label_;
    Scenario &out_;
    int number_ = 0;
};

} // namespace

std::string parse_scenario(std::string_view text, const std::filesystem::path &base_dir,
                           std::string_view label, Scenario &out) {
    out.label = std::string(label);
    Parser parser(base_dir, label, out);
    int number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        ++number;
        std::string fault = parser.line(number, text.substr(start, end - start));
        if (!fault.empty()) {
            return fault;
        }
        start = end + 1;
    }
    return {};
}

std::string load_scenario_file(const std::filesystem::path &file, Scenario &out) {
    const std::u8string utf8 = file.u8string();
    const std::string label(utf8.begin(), utf8.end());
    std::ifstream in(file, std::ios::binary);
    std::error_code ec;
    if (!in || std::filesystem::is_directory(file, ec)) {
        return label + ": cannot read the scenario file";
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return label + ": cannot read the scenario file";
    }
    // Absolute, so that the program changing its working folder later does
    // not move the files the scenario names.
    std::filesystem::path base = std::filesystem::absolute(file, ec).parent_path();
    if (ec) {
        base = file.parent_path();
    }
    return parse_scenario(text.str(), base, label, out);
}

} // namespace vortan_sim
