#include "linuxbridge/wiring.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vortan_linux {

namespace {

constexpr std::string_view blanks = " \t\r\f\v";

std::string_view trim(std::string_view s) {
    const std::size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// A number in decimal or 0x hex, within [0, max].
std::optional<std::uint32_t> parse_number(std::string_view s, std::uint32_t max) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc() || end != s.data() + s.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

// A device node: an absolute path of printable characters without blanks.
bool is_device_path(std::string_view s) {
    return s.size() >= 2 && s[0] == '/' &&
           std::none_of(s.begin(), s.end(), [](char c) { return c <= ' ' || c == 0x7F; });
}

// CHIP:LINE, CHIP an absolute device path or a bare name under /dev.
std::optional<GpioLine> parse_gpio_line(std::string_view s, int line) {
    const std::size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string chip(s.substr(0, colon));
    if (!chip.empty() && chip[0] != '/') {
        chip.insert(0, "/dev/");
    }
    const auto offset = parse_number(s.substr(colon + 1), 1023);
    if (!is_device_path(chip) || !offset) {
        return std::nullopt;
    }
    return GpioLine{chip, *offset, line};
}

// What a file that is not a regular one is, for the message that refuses it.
const char *file_kind(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "of another kind";
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { (void)::close(fd); }
};

std::string at(std::string_view label, int line) {
    return std::string(label) + ":" + std::to_string(line) + ": ";
}

// Checks one finished section; "" when it is complete.
std::string check_hub(const HubWiring &hub, std::string_view label) {
    const std::string where = at(label, hub.line) + "hub '" + hub.name + "' ";
    if (!hub.i2c && !hub.spi) {
        return where + "names neither i2c nor spi";
    }
    if (hub.spi && !hub.irq) {
        return where + "has spi but no irq line (the SPI replies are paced by it)";
    }
    if (hub.cs && !hub.spi) {
        return at(label, hub.cs->line) + "cs without spi";
    }
    if (hub.cs && hub.irq && hub.cs->chip == hub.irq->chip && hub.cs->offset == hub.irq->offset) {
        return at(label, hub.cs->line) + "cs is the irq line";
    }
    return {};
}

// A "[hub NAME]" line: the section before it must be complete; a new hub
// starts. "" when the line is sound.
std::string start_section(std::string_view line, std::string_view label, int number,
                          std::set<std::string> &names, Wiring &out) {
    if (line.back() != ']') {
        return at(label, number) + "a section header ends in ']'";
    }
    const std::string_view inner = trim(line.substr(1, line.size() - 2));
    const std::size_t space = inner.find_first_of(blanks);
    if (space == std::string_view::npos || inner.substr(0, space) != "hub") {
        return at(label, number) + "expected [hub NAME]";
    }
    const std::string_view name = trim(inner.substr(space));
    if (name.empty() || name.size() > 32 ||
        name.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
            std::string_view::npos) {
        return at(label, number) + "bad hub name '" + std::string(name) +
               "' (1 to 32 of A-Z a-z 0-9 - _ .)";
    }
    if (!names.insert(std::string(name)).second) {
        return at(label, number) + "a second hub named '" + std::string(name) + "'";
    }
    if (!out.hubs.empty()) {
        if (std::string fault = check_hub(out.hubs.back(), label); !fault.empty()) {
            return fault;
        }
    }
    HubWiring &hub = out.hubs.emplace_back();
    hub.name = name;
    hub.line = number;
    return {};
}

// A "key = value" line of the current hub; `keys` holds the keys its
// section has given so far. "" when the line is sound.
std::string assign_key(std::string_view line, std::string_view label, int number,
                       std::set<std::string> &keys, Wiring &out) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        return at(label, number) + "expected key = value";
    }
    const std::string key(trim(line.substr(0, eq)));
    const std::string_view value = trim(line.substr(eq + 1));
    if (out.hubs.empty()) {
        return at(label, number) + "'" + key + "' before the first [hub NAME]";
    }
    HubWiring &hub = out.hubs.back();
    const auto bad = [&](const char *expected) {
        return at(label, number) + "bad value '" + std::string(value) + "' for '" + key +
               "' (expected " + expected + ")";
    };
    if (key != "i2c" && key != "i2c_address" && key != "spi" && key != "irq" && key != "cs") {
        return at(label, number) + "unknown key '" + key + "'";
    }
    if (!keys.insert(key).second) {
        return at(label, number) + "'" + key + "' given twice for hub '" + hub.name + "'";
    }
    if (key == "i2c" || key == "spi") {
        if (!is_device_path(value)) {
            return bad("a device path such as /dev/i2c-1 or /dev/spidev0.0");
        }
        (key == "i2c" ? hub.i2c : hub.spi) = DeviceNode{std::string(value), number};
    } else if (key == "i2c_address") {
        const auto address = parse_number(value, 0x7F);
        if (!address || *address < 0x03 || *address > 0x77) {
            return bad("a 7-bit address from 0x03 to 0x77");
        }
        hub.i2c_address = static_cast<std::uint16_t>(*address);
    } else if (key == "irq") {
        hub.irq = parse_gpio_line(value, number);
        if (!hub.irq) {
            return bad("CHIP:LINE such as /dev/gpiochip0:17");
        }
    } else if (value != "spi") {
        hub.cs = parse_gpio_line(value, number);
        if (!hub.cs) {
            return bad("spi, or CHIP:LINE such as /dev/gpiochip0:8");
        }
    }
    return {};
}

} // namespace

std::string parse_wiring(std::string_view text, std::string_view label, Wiring &out,
                         bool allow_no_hub) {
    out = Wiring{};
    std::set<std::string> names;
    std::set<std::string> keys; // of the current section
    int number = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++number;
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
            line = line.substr(0, hash);
        }
        line = trim(line);
        if (line.empty()) {
            continue;
        }
        if (line.find('\0') != std::string_view::npos) {
            return at(label, number) + "a NUL byte";
        }
        std::string fault;
        if (line.front() == '[') {
            fault = start_section(line, label, number, names, out);
            keys.clear();
        } else {
            fault = assign_key(line, label, number, keys, out);
        }
        if (!fault.empty()) {
            return fault;
        }
    }
    if (out.hubs.empty()) {
        return allow_no_hub ? std::string() : at(label, number) + "no [hub NAME] section";
    }
    return check_hub(out.hubs.back(), label);
}

std::string load_wiring_file(const std::string &path, Wiring &out, bool allow_no_hub) {
    const auto cannot_read = [&](int error) {
        return path + ": cannot read the wiring file (" + std::system_category().message(error) +
               "); write one or name it in SHFW_WIRING (see linux-bridge.md)";
    };
    // O_NONBLOCK: opening a named pipe must not wait for a writer before its
    // type can be seen. A regular file's reads ignore the flag.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return cannot_read(errno);
    }
    const Descriptor held{fd};
    struct stat about {};
    if (::fstat(fd, &about) != 0) {
        return cannot_read(errno);
    }
    if (!S_ISREG(about.st_mode)) {
        return path + ": the wiring file is " + file_kind(about.st_mode) +
               ", not a regular file; name the file itself in SHFW_WIRING (see linux-bridge.md)";
    }
    std::string too_big = path + ": the wiring file is larger than " +
                          std::to_string(max_wiring_size) +
                          " bytes; is SHFW_WIRING the right file?";
    if (about.st_size > static_cast<off_t>(max_wiring_size)) {
        return too_big;
    }
    // One byte more than the cap shows a file that grew after fstat.
    std::string text(max_wiring_size + 1, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return cannot_read(errno);
        }
        if (got == 0) {
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    if (size > max_wiring_size) {
        return too_big;
    }
    text.resize(size);
    return parse_wiring(text, path, out, allow_no_hub);
}

std::string wiring_path() {
    const char *value = std::getenv("SHFW_WIRING");
    return value != nullptr && *value != '\0' ? value : default_wiring_path;
}

} // namespace vortan_linux
