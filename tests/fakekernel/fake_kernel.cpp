// The fake kernel: preloaded (LD_PRELOAD) into a process, it answers open,
// close and ioctl on the device nodes that the wiring file (SHFW_WIRING)
// names, as i2c-dev, spidev and the GPIO character device do, with the
// simulator's hub on the far side of the wire: the hub of wiring section i is
// the one the simulator puts behind bridge i (sim/hub_side.h, set up from
// the VORTAN_SIM scenario with the faults aimed at that bridge). Every other
// file goes to the real system calls. The bridge lock's socket names are
// made the fake machine's own (see "The bridge lock" below). Each hub numbers its own transfer
// ioctls for the scenario's faults; a `fail` result becomes the errno that
// the Linux bridge turns into it, and the hub's flash times (program_us, or
// with bus_timing block_program_us and the others) are real time. Each ioctl's
// arguments are checked against what the kernel documents: what the kernel would refuse gets the
// kernel's errno; what the kernel would take but no correct bridge sends (a stray message flag, a
// second transfer in one SPI message, an output request without its level)
// aborts the process with a "fake-kernel:" line.
//
// Its own environment:
//   SHFW_FAKE_FAIL=N:ERRNO[,N:ERRNO...]  transfer ioctl N (I2C_RDWR and
//                                        SPI_IOC_MESSAGE counted together
//                                        from 1) fails with ERRNO, the hub
//                                        untouched
//   SHFW_FAKE_UNPLUG=N                   from transfer N on the adapter is
//                                        gone: every ioctl ENODEV, opens ENOENT
//   SHFW_FAKE_OPEN=PATH:ERRNO[,...]      opening PATH fails with ERRNO
//   SHFW_FAKE_LOG=FILE                   every call on a fake device appended
//                                        as a line (a run of equal lines once,
//                                        with " *N")
// ERRNO is a name (EIO, EREMOTEIO, ...) or a number. The scenario's
// request_us is the time every ioctl takes.
//
// SHFW_WIRING=/dev/fake-kernel/bridges.conf is a wiring the fake kernel
// serves itself: one hub for each of the scenario's `dravex` bridges, named
// by that bridge's serial number, so that the Linux bridge attaches the
// bridges the simulator would. The scenario's plug file (sim/plug.h) is read
// again at each read of that wiring, each open of a hub's node and each
// ioctl on it: the wiring lists the bridges attached, a hub not listed is
// gone (ENOENT, ENODEV), and the units come and go behind the hubs.
#include "linuxbridge/kernel.h"
#include "linuxbridge/wiring.h"
#include "sim/hub_side.h"
#include "sim/platform.h"
#include "sim/plug.h"
#include "sim/scenario.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spi.h>
#include <linux/spi/spidev.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---- The real calls --------------------------------------------------------------

template <class F>
F real(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "fake-kernel: no real %s\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(symbol);
}

using OpenFn = int (*)(const char *, int, ...);
using FopenFn = std::FILE *(*)(const char *, const char *);
using OpenatFn = int (*)(int, const char *, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using SocketAddressFn = int (*)(int, const sockaddr *, socklen_t);

[[noreturn]] void wrong(const std::string &what) {
    (void)std::fprintf(stderr, "fake-kernel: %s\n", what.c_str());
    (void)std::fflush(stderr);
    std::abort();
}

std::string hex(std::uint64_t v) {
    char text[24];
    (void)std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// ---- Errno names -----------------------------------------------------------------

struct ErrnoName {
    const char *name;
    int value;
};
constexpr ErrnoName errno_names[] = {
    {"EREMOTEIO", EREMOTEIO},   {"ENXIO", ENXIO},
    {"ETIMEDOUT", ETIMEDOUT},   {"EIO", EIO},
    {"EPROTO", EPROTO},         {"EAGAIN", EAGAIN},
    {"ENODEV", ENODEV},         {"EACCES", EACCES},
    {"EPERM", EPERM},           {"ENOENT", ENOENT},
    {"EBUSY", EBUSY},           {"EINVAL", EINVAL},
    {"EOPNOTSUPP", EOPNOTSUPP}, {"ESHUTDOWN", ESHUTDOWN},
    {"EMSGSIZE", EMSGSIZE},
};

int parse_errno(const std::string &text) {
    for (const ErrnoName &e : errno_names) {
        if (text == e.name) {
            return e.value;
        }
    }
    char *end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || n <= 0 || n > 4095) {
        wrong("bad errno '" + text + "'");
    }
    return static_cast<int>(n);
}

// "KEY:ERRNO,KEY:ERRNO" split at the last colon of each item.
std::vector<std::pair<std::string, int>> parse_pairs(const char *variable) {
    std::vector<std::pair<std::string, int>> out;
    const char *value = std::getenv(variable);
    if (value == nullptr) {
        return out;
    }
    std::string text(value);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        if (item.empty()) {
            continue;
        }
        const std::size_t colon = item.rfind(':');
        if (colon == std::string::npos) {
            wrong(std::string("bad item '") + item + "' in " + variable);
        }
        out.emplace_back(item.substr(0, colon), parse_errno(item.substr(colon + 1)));
    }
    return out;
}

// ---- The world behind the devices ----------------------------------------------------

enum class Kind { i2c, spi, chip, line };

struct HubEnd;

struct LineState {
    HubEnd *hub = nullptr;
    bool is_irq = false;
    bool requested = false;
    std::uint64_t flags = 0;
    bool value = false; // the output level
};

// The hub of one wiring section and the kernel's side of its wiring.
struct HubEnd {
    HubEnd(const vortan_sim::Scenario &scenario, std::uint32_t bridge,
           vortan_linux::HubWiring section);
    std::uint32_t index; // the bridge's, as the scenario's keys aim at it
    vortan_linux::HubWiring wiring;
    vortan_sim::HubSide side;
    int users = 0;                 // descriptors open on its nodes and lines
    bool powered = false;          // powered up once, when first used
    const LineState *cs = nullptr; // the GPIO chip-select line, when wired
    // With `plug`: whether the plug file lists it, and whether it was
    // unplugged under descriptors still open, which then fail with ENODEV
    // until they are all closed.
    bool attached = true;
    bool gone = false;
};

struct Chip {
    std::string path;
    std::map<std::uint32_t, LineState> lines; // offsets 0..lines-1, made on use
};
constexpr std::uint32_t chip_lines = 32;

struct Node {
    Kind kind;
    HubEnd *hub = nullptr; // i2c, spi
    Chip *chip = nullptr;  // chip
};

struct Open {
    Kind kind = Kind::i2c;
    std::string path;
    HubEnd *hub = nullptr; // i2c, spi, and a line of a hub
    Chip *chip = nullptr;
    std::uint32_t offset = 0; // a line request's line
    // spidev's settings of this open file.
    std::optional<std::uint8_t> mode;
    std::optional<std::uint8_t> bits;
    std::optional<std::uint32_t> speed;
};

struct World {
    vortan_sim::Scenario scenario;
    std::vector<std::unique_ptr<HubEnd>> hubs;
    std::vector<std::unique_ptr<Chip>> chips;
    std::map<std::string, Node> nodes;
    std::map<int, Open> open;
    std::uint64_t transfers = 0; // of every hub, as SHFW_FAKE_FAIL counts them
    std::map<std::uint64_t, int> fail;
    std::optional<std::uint64_t> unplug_at;
    bool unplugged = false;
    std::map<std::string, int> open_errors;
    std::FILE *log = nullptr;
    std::string last_line;
    std::uint64_t repeats = 0;
};

std::recursive_mutex &world_mutex() {
    static auto *m = new std::recursive_mutex;
    return *m;
}
World *world = nullptr;
thread_local int busy = 0; // our own file calls pass straight through

void flush_log(World &w) {
    if (w.log == nullptr || w.last_line.empty()) {
        return;
    }
    std::string line = w.last_line;
    if (w.repeats > 1) {
        line += " *" + std::to_string(w.repeats);
    }
    (void)std::fprintf(w.log, "%s\n", line.c_str());
    (void)std::fflush(w.log);
    w.last_line.clear();
    w.repeats = 0;
}

void log_line(World &w, const std::string &line) {
    if (w.log == nullptr) {
        return;
    }
    if (line == w.last_line) {
        ++w.repeats;
        return;
    }
    flush_log(w);
    w.last_line = line;
    w.repeats = 1;
}

[[noreturn]] void die(const std::string &what) {
    (void)std::fprintf(stderr, "vortan-sim: %s\n", what.c_str());
    (void)std::fflush(stderr);
    std::exit(2);
}

Chip *chip_of(World &w, const std::string &path) {
    for (auto &c : w.chips) {
        if (c->path == path) {
            return c.get();
        }
    }
    auto &c = w.chips.emplace_back(std::make_unique<Chip>());
    c->path = path;
    w.nodes[path] = Node{Kind::chip, nullptr, c.get()};
    return c.get();
}

HubEnd::HubEnd(const vortan_sim::Scenario &scenario, std::uint32_t bridge,
               vortan_linux::HubWiring section)
    : index(bridge), wiring(std::move(section)),
      side(scenario, bridge, [](const std::string &fault) { die(fault); }) {}

// The time of the hub's side of the wire: the real monotonic clock.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// ---- The scenario's bridges as a wiring ------------------------------------------------

constexpr const char *bridges_wiring = "/dev/fake-kernel/bridges.conf";
// More bridges than any test attaches; a count past it is a mistake.
constexpr std::int32_t max_bridges = 64;

// The wiring of the scenario's Dravex bridges: hub i named by bridge i's
// serial number, on devices of its own (those of hub 0 are the test
// wiring's). A serial number that is no hub name (1 to 32 of A-Z a-z 0-9
// - _ .) is refused by the Linux bridge, naming this file. With `attached`,
// only the bridges attached.
std::string bridges_wiring_text(const vortan_sim::Scenario &s,
                                const std::vector<bool> *attached = nullptr) {
    if (s.dravex > max_bridges) {
        die(s.label + ": the fake kernel serves at most " + std::to_string(max_bridges) +
            " bridges, not " + std::to_string(s.dravex));
    }
    std::string text;
    for (std::int32_t i = 0; i < s.dravex; ++i) {
        const auto index = static_cast<std::uint32_t>(i);
        if (attached != nullptr && index < attached->size() && !(*attached)[index]) {
            continue; // unplugged: not in the wiring, its devices gone
        }
        std::string name;
        for (const std::uint16_t unit : s.serial_for(index)) {
            if (unit != 0) {
                name.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
            }
        }
        const std::string n = std::to_string(i);
        text += "[hub " + name + "]\ni2c = /dev/fake-kernel/i2c-" + std::to_string(i + 1) +
                "\nspi = /dev/fake-kernel/spidev" + n + ".0\nirq = /dev/fake-kernel/gpiochip" + n +
                ":6\ncs = /dev/fake-kernel/gpiochip" + n + ":20\n";
    }
    return text;
}

// A descriptor reading `text` from its start, or -1 with errno set.
int text_fd(const std::string &text) {
    const int fd = memfd_create("fake-kernel-wiring", MFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        const int error = errno;
        (void)::close(fd);
        errno = error != 0 ? error : EIO;
        return -1;
    }
    return fd;
}

// The scenario's `fail` results as the kernel's errnos: for each, the first
// errno the Linux bridge turns into that result. A result no errno gives
// ends the process with a line.
int errno_of_result(const vortan_sim::Scenario &s, std::int32_t result) {
    for (const ErrnoName &e : errno_names) {
        if (vortan_linux::result_code(e.value) == result) {
            return e.value;
        }
    }
    die(s.label + ": a 'fail' result of " + std::to_string(result) +
        " cannot come through the Linux bridge, whose failed transfers give -1, -6, -16, -22, "
        "-32 or -110");
}

void check_fail_results(const vortan_sim::Scenario &s) {
    std::vector<std::int32_t> results;
    for (const auto &[number, result] : s.faults.fail) {
        results.push_back(result);
    }
    for (const auto &[index, faults] : s.aimed) {
        for (const auto &[number, result] : faults.fail) {
            results.push_back(result);
        }
    }
    for (const std::int32_t result : results) {
        (void)errno_of_result(s, result);
    }
}

// Builds the world from the environment, replacing any before it.
void build_world() {
    ++busy;
    auto w = std::make_unique<World>();
    if (const auto file = vortan_sim::environment_path("VORTAN_SIM")) {
        if (std::string fault = vortan_sim::load_scenario_file(*file, w->scenario);
            !fault.empty()) {
            die(fault);
        }
    }
    check_fail_results(w->scenario);
    vortan_linux::Wiring wiring;
    const std::string wiring_file = vortan_linux::wiring_path();
    // A wiring the bridge will refuse leaves nothing to serve.
    const std::string fault =
        wiring_file == bridges_wiring
            ? vortan_linux::parse_wiring(bridges_wiring_text(w->scenario), wiring_file, wiring)
            : vortan_linux::load_wiring_file(wiring_file, wiring);
    if (fault.empty()) {
        for (auto &section : wiring.hubs) {
            const auto index = static_cast<std::uint32_t>(w->hubs.size());
            auto &hub = w->hubs.emplace_back(std::make_unique<HubEnd>(w->scenario, index, section));
            if (section.i2c) {
                w->nodes[section.i2c->path] = Node{Kind::i2c, hub.get(), nullptr};
            }
            if (section.spi) {
                w->nodes[section.spi->path] = Node{Kind::spi, hub.get(), nullptr};
            }
            if (section.irq) {
                LineState &line = chip_of(*w, section.irq->chip)->lines[section.irq->offset];
                line.hub = hub.get();
                line.is_irq = true;
            }
            if (section.cs) {
                LineState &line = chip_of(*w, section.cs->chip)->lines[section.cs->offset];
                line.hub = hub.get();
                hub->cs = &line;
            }
        }
    }
    for (const auto &[key, error] : parse_pairs("SHFW_FAKE_FAIL")) {
        w->fail[std::strtoull(key.c_str(), nullptr, 10)] = error;
    }
    for (const auto &[path, error] : parse_pairs("SHFW_FAKE_OPEN")) {
        w->open_errors[path] = error;
    }
    if (const char *unplug = std::getenv("SHFW_FAKE_UNPLUG"); unplug != nullptr && *unplug) {
        w->unplug_at = std::strtoull(unplug, nullptr, 10);
    }
    if (const char *log = std::getenv("SHFW_FAKE_LOG"); log != nullptr && *log) {
        w->log = std::fopen(log, "a");
    }
    if (world != nullptr) {
        flush_log(*world);
        if (world->log != nullptr) {
            (void)std::fclose(world->log);
        }
        // Descriptors still open keep pointing at the old world's objects.
        // The old world is kept, so that the hubs and chips of descriptors
        // still open stay valid.
        w->open = std::move(world->open);
        static auto *old_worlds = new std::vector<World *>;
        old_worlds->push_back(world);
    }
    world = w.release();
    --busy;
}

void at_exit() {
    const std::lock_guard held(world_mutex());
    if (world != nullptr) {
        flush_log(*world);
    }
}

__attribute__((constructor)) void start() {
    const std::lock_guard held(world_mutex());
    build_world();
    std::atexit(at_exit);
}

// ---- The hubs' use ----------------------------------------------------------------------

// A descriptor opened on one of the hub's nodes or lines: the first takes its
// flash file (and powers it up the first time), as opening a bridge does in
// the simulator; the last one closed lets the file go.
// With `plug`: reads the plug file again; a hub it does not list is
// unplugged (descriptors still open on it are gone), one it lists has the
// unit it names.
void read_plug(World &w) {
    if (!w.scenario.plug) {
        return;
    }
    vortan_sim::Plugged plugged;
    ++busy;
    const std::string fault = vortan_sim::read_plug_file(
        w.scenario.plug->path, static_cast<std::uint32_t>(w.hubs.size()), plugged);
    if (!fault.empty()) {
        die(fault);
    }
    for (auto &h : w.hubs) {
        const auto it = plugged.find(h->index);
        h->attached = it != plugged.end();
        if (!h->attached && h->users > 0 && !h->gone) {
            h->gone = true;
            h->side.release_flash();
        }
        if (h->attached && !h->gone) {
            h->side.place(it->second);
        }
    }
    --busy;
}

void take_hub(HubEnd &h) {
    if (h.users++ == 0) {
        h.side.take_flash();
    }
    if (!h.powered) {
        h.powered = true;
        h.side.power_up();
    }
}

void let_hub_go(HubEnd &h) {
    if (--h.users == 0) {
        h.side.release_flash();
        h.gone = false;
    }
}

// A transfer ioctl on the hub: counted for SHFW_FAKE_FAIL over every hub and
// for the scenario's faults by the hub's own transfers. 0 when it goes on to
// the hub, otherwise the failure to return.
int count_transfer(World &w, HubEnd &h, std::uint64_t &number) {
    const std::uint64_t global = ++w.transfers;
    number = h.side.count_transfer();
    if (const auto f = w.fail.find(global); f != w.fail.end()) {
        return -f->second;
    }
    if (const auto injected = h.side.injected_failure(number)) {
        return -errno_of_result(w.scenario, *injected);
    }
    return 0;
}

// ---- i2c-dev ----------------------------------------------------------------------------

int i2c_rdwr(World &w, Open &o, i2c_rdwr_ioctl_data *data) {
    if (data == nullptr || data->msgs == nullptr) {
        return -EFAULT;
    }
    if (data->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
        return -EINVAL;
    }
    std::string line = "I2C_RDWR " + o.path;
    for (__u32 i = 0; i < data->nmsgs; ++i) {
        const i2c_msg &m = data->msgs[i];
        if (m.len > 8192) {
            return -EINVAL;
        }
        if (m.buf == nullptr) {
            return -EFAULT;
        }
        line += std::string(i == 0 ? " " : ", ") + ((m.flags & I2C_M_RD) != 0 ? "r " : "w ") +
                hex(m.addr) + " " + std::to_string(m.len);
    }
    log_line(w, line);
    // What the kernel would carry out but the bridge never asks for.
    if (data->nmsgs != 1 && data->nmsgs != 2) {
        wrong(line + ": expected a write, a read, or a write then a read");
    }
    for (__u32 i = 0; i < data->nmsgs; ++i) {
        const i2c_msg &m = data->msgs[i];
        if ((m.flags & ~I2C_M_RD) != 0) {
            wrong(line + ": unexpected message flags " + hex(m.flags));
        }
        if (m.len == 0) {
            wrong(line + ": a message of 0 bytes");
        }
    }
    if (data->nmsgs == 2 &&
        ((data->msgs[0].flags & I2C_M_RD) != 0 || (data->msgs[1].flags & I2C_M_RD) == 0 ||
         data->msgs[0].addr != data->msgs[1].addr)) {
        wrong(line + ": two messages must be a write then a read at one address");
    }
    HubEnd &h = *o.hub;
    std::uint64_t number = 0;
    if (const int failed = count_transfer(w, h, number); failed != 0) {
        return failed;
    }
    if (!h.side.i2c_acknowledges(data->msgs[0].addr == h.wiring.i2c_address, now_ns())) {
        return -EREMOTEIO; // no acknowledge of the address
    }
    // A write, a read, or a write then a read (checked above).
    std::span<const std::uint8_t> tx;
    std::span<std::uint8_t> rx;
    for (__u32 i = 0; i < data->nmsgs; ++i) {
        i2c_msg &m = data->msgs[i];
        if ((m.flags & I2C_M_RD) == 0) {
            tx = std::span<const std::uint8_t>(m.buf, m.len);
        } else {
            rx = std::span<std::uint8_t>(m.buf, m.len);
        }
    }
    // The hub stretches the clock while it programs: the transfer takes
    // that long.
    if (const std::uint64_t stretch = h.side.i2c_bytes(number, tx, rx, now_ns()); stretch != 0) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(stretch));
    }
    return static_cast<int>(data->nmsgs);
}

int i2c_ioctl(World &w, Open &o, unsigned long request, void *arg) {
    switch (request) {
    case I2C_FUNCS:
        log_line(w, "I2C_FUNCS " + o.path);
        if (arg == nullptr) {
            return -EFAULT;
        }
        *static_cast<unsigned long *>(arg) = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
        return 0;
    case I2C_RDWR:
        return i2c_rdwr(w, o, static_cast<i2c_rdwr_ioctl_data *>(arg));
    default:
        wrong("unexpected ioctl " + hex(request) + " on " + o.path);
    }
}

// ---- spidev ------------------------------------------------------------------------------

bool cs_active(const Open &o) {
    const HubEnd &h = *o.hub;
    const bool no_cs = (*o.mode & SPI_NO_CS) != 0;
    if (h.cs == nullptr) {
        return !no_cs; // the controller's own chip select
    }
    return no_cs && h.cs->requested && (h.cs->flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0 &&
           !h.cs->value;
}

int spi_message(World &w, Open &o, unsigned long request, void *arg) {
    const std::size_t size = _IOC_SIZE(request);
    if (size % sizeof(spi_ioc_transfer) != 0) {
        return -EINVAL;
    }
    const std::size_t n = size / sizeof(spi_ioc_transfer);
    if (arg == nullptr) {
        return -EFAULT;
    }
    auto *t = static_cast<spi_ioc_transfer *>(arg);
    std::string line = "SPI_IOC_MESSAGE(" + std::to_string(n) + ") " + o.path;
    if (n >= 1) {
        line += " len " + std::to_string(t->len) + " speed " + std::to_string(t->speed_hz) +
                " bits " + std::to_string(t->bits_per_word);
    }
    if (n != 1) {
        wrong(line + ": expected one transfer a message");
    }
    if (!o.mode || !o.bits || !o.speed) {
        wrong(line + ": a transfer before SPI_IOC_WR_MODE, _BITS_PER_WORD and _MAX_SPEED_HZ");
    }
    if (t->tx_buf == 0 || t->rx_buf == 0) {
        wrong(line + ": the bridge's transfers are full duplex");
    }
    if (t->delay_usecs != 0 || t->cs_change != 0 || t->tx_nbits != 0 || t->rx_nbits != 0 ||
        t->word_delay_usecs != 0 || t->pad != 0) {
        wrong(line + ": unexpected delay, cs_change, nbits or pad fields");
    }
    if (t->speed_hz != *o.speed || t->bits_per_word != *o.bits) {
        wrong(line + ": speed and word size differ from the device's settings (" +
              std::to_string(*o.speed) + " Hz, " + std::to_string(*o.bits) + " bits)");
    }
    if (t->len == 0 || t->len > 4096) {
        return -EMSGSIZE; // spidev's bufsiz
    }
    const bool selected = cs_active(o);
    log_line(w, line + (selected ? " selected" : " not selected"));
    HubEnd &h = *o.hub;
    std::uint64_t number = 0;
    if (const int failed = count_transfer(w, h, number); failed != 0) {
        return failed;
    }
    const std::span<const std::uint8_t> tx(
        reinterpret_cast<const std::uint8_t *>(static_cast<std::uintptr_t>(t->tx_buf)), t->len);
    const std::span<std::uint8_t> rx(
        reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(t->rx_buf)), t->len);
    // The transfer takes no time of its own here: a programming hub keeps its
    // IRQ line high for its flash time of the real clock from now on.
    const std::uint64_t now = now_ns();
    (void)h.side.spi_transfer(number, selected, tx, rx, now, now);
    return static_cast<int>(t->len);
}

int spi_ioctl(World &w, Open &o, unsigned long request, void *arg) {
    if (_IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 &&
        _IOC_DIR(request) == _IOC_WRITE) {
        return spi_message(w, o, request, arg);
    }
    if (arg == nullptr) {
        return -EFAULT;
    }
    switch (request) {
    case SPI_IOC_WR_MODE: {
        const std::uint8_t mode = *static_cast<std::uint8_t *>(arg);
        log_line(w, "SPI_IOC_WR_MODE " + o.path + " " + hex(mode));
        // The controller takes the four modes and SPI_NO_CS, nothing more.
        if ((mode & ~(SPI_MODE_X_MASK | SPI_NO_CS)) != 0) {
            return -EINVAL;
        }
        const bool gpio_cs = o.hub->wiring.cs.has_value();
        if (((mode & SPI_NO_CS) != 0) != gpio_cs) {
            wrong("SPI_IOC_WR_MODE " + hex(mode) + " on " + o.path +
                  (gpio_cs ? ": the wiring's chip select is a GPIO line, so SPI_NO_CS is needed"
                           : ": SPI_NO_CS, but the wiring uses the controller's chip select"));
        }
        if ((mode & SPI_MODE_X_MASK) != SPI_MODE_0) {
            wrong("SPI_IOC_WR_MODE " + hex(mode) + " on " + o.path + ": the hub speaks mode 0");
        }
        o.mode = mode;
        return 0;
    }
    case SPI_IOC_WR_BITS_PER_WORD: {
        const std::uint8_t bits = *static_cast<std::uint8_t *>(arg);
        log_line(w, "SPI_IOC_WR_BITS_PER_WORD " + o.path + " " + std::to_string(bits));
        if (bits != 8) {
            return -EINVAL; // the controller moves 8-bit words only
        }
        o.bits = bits;
        return 0;
    }
    case SPI_IOC_WR_MAX_SPEED_HZ: {
        const std::uint32_t speed = *static_cast<std::uint32_t *>(arg);
        log_line(w, "SPI_IOC_WR_MAX_SPEED_HZ " + o.path + " " + std::to_string(speed));
        if (speed == 0) {
            wrong("SPI_IOC_WR_MAX_SPEED_HZ 0 on " + o.path);
        }
        o.speed = speed;
        return 0;
    }
    case SPI_IOC_RD_MODE:
        *static_cast<std::uint8_t *>(arg) = o.mode.value_or(0);
        return 0;
    case SPI_IOC_RD_BITS_PER_WORD:
        *static_cast<std::uint8_t *>(arg) = o.bits.value_or(8);
        return 0;
    case SPI_IOC_RD_MAX_SPEED_HZ:
        *static_cast<std::uint32_t *>(arg) = o.speed.value_or(500000);
        return 0;
    default:
        wrong("unexpected ioctl " + hex(request) + " on " + o.path);
    }
}

// ---- GPIO character device ---------------------------------------------------------------------

std::string flag_names(std::uint64_t flags) {
    static constexpr std::pair<std::uint64_t, const char *> names[] = {
        {GPIO_V2_LINE_FLAG_ACTIVE_LOW, "active-low"},
        {GPIO_V2_LINE_FLAG_INPUT, "input"},
        {GPIO_V2_LINE_FLAG_OUTPUT, "output"},
        {GPIO_V2_LINE_FLAG_EDGE_RISING, "edge-rising"},
        {GPIO_V2_LINE_FLAG_EDGE_FALLING, "edge-falling"},
        {GPIO_V2_LINE_FLAG_OPEN_DRAIN, "open-drain"},
        {GPIO_V2_LINE_FLAG_OPEN_SOURCE, "open-source"},
        {GPIO_V2_LINE_FLAG_BIAS_PULL_UP, "pull-up"},
        {GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, "pull-down"},
        {GPIO_V2_LINE_FLAG_BIAS_DISABLED, "bias-disabled"},
    };
    std::string out;
    for (const auto &[bit, name] : names) {
        if ((flags & bit) != 0) {
            out += (out.empty() ? "" : ",") + std::string(name);
        }
    }
    return out.empty() ? "none" : out;
}

// The kernel's checks of a line configuration (EINVAL), then the bridge's
// own expectations; the output level it sets, when it sets one.
int check_config(const gpio_v2_line_config &c, const std::string &what,
                 std::optional<bool> &level) {
    constexpr std::uint64_t valid =
        GPIO_V2_LINE_FLAG_ACTIVE_LOW | GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT |
        GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING |
        GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE |
        GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
        GPIO_V2_LINE_FLAG_BIAS_DISABLED | GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME |
        GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE;
    const std::uint64_t f = c.flags;
    const std::uint64_t bias =
        f & (GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
             GPIO_V2_LINE_FLAG_BIAS_DISABLED);
    const std::uint64_t direction = f & (GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT);
    const std::uint64_t drive = f & (GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE);
    const std::uint64_t edge = f & (GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING);
    if (c.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX ||
        std::any_of(std::begin(c.padding), std::end(c.padding), [](__u32 p) { return p != 0; }) ||
        (f & ~valid) != 0 || direction == (GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT) ||
        (edge != 0 && (f & GPIO_V2_LINE_FLAG_INPUT) == 0) ||
        (drive != 0 && (f & GPIO_V2_LINE_FLAG_OUTPUT) == 0) ||
        drive == (GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE) ||
        (bias & (bias - 1)) != 0 || (bias != 0 && direction == 0)) {
        return -EINVAL;
    }
    if (direction == 0 ||
        (f & (GPIO_V2_LINE_FLAG_ACTIVE_LOW | GPIO_V2_LINE_FLAG_OPEN_SOURCE)) != 0 || edge != 0) {
        wrong(what + ": unexpected line flags " + flag_names(f));
    }
    level.reset();
    for (__u32 i = 0; i < c.num_attrs; ++i) {
        const gpio_v2_line_config_attribute &a = c.attrs[i];
        if (a.attr.id != GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES || a.mask != 1 || a.attr.padding != 0) {
            wrong(what + ": unexpected line attribute " + std::to_string(a.attr.id) + " mask " +
                  hex(a.mask));
        }
        level = (a.attr.values & 1U) != 0;
    }
    if ((f & GPIO_V2_LINE_FLAG_OUTPUT) != 0 && !level) {
        // The kernel would drive it low; the bridge always says which level.
        wrong(what + ": an output without its level (GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES)");
    }
    if ((f & GPIO_V2_LINE_FLAG_OUTPUT) == 0 && level) {
        wrong(what + ": an output level for an input");
    }
    return 0;
}

void apply_config(LineState &line, const gpio_v2_line_config &c, std::optional<bool> level) {
    line.flags = c.flags;
    line.value = level.value_or(false);
}

int new_fd() {
    // A real descriptor, so that it is never one that the process has open.
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) {
        wrong("eventfd failed");
    }
    return fd;
}

int chip_ioctl(World &w, Open &o, unsigned long request, void *arg) {
    if (arg == nullptr) {
        return -EFAULT;
    }
    switch (request) {
    case GPIO_GET_CHIPINFO_IOCTL: {
        log_line(w, "GPIO_GET_CHIPINFO_IOCTL " + o.path);
        auto *info = static_cast<gpiochip_info *>(arg);
        *info = gpiochip_info{};
        const std::string name = o.path.substr(o.path.rfind('/') + 1);
        std::strncpy(info->name, name.c_str(), sizeof info->name - 1);
        std::strncpy(info->label, "fake-kernel", sizeof info->label - 1);
        info->lines = chip_lines;
        return 0;
    }
    case GPIO_V2_GET_LINE_IOCTL: {
        auto *r = static_cast<gpio_v2_line_request *>(arg);
        std::string what = "GPIO_V2_GET_LINE_IOCTL " + o.path;
        if (r->num_lines == 0 || r->num_lines > GPIO_V2_LINES_MAX ||
            std::any_of(std::begin(r->padding), std::end(r->padding),
                        [](__u32 p) { return p != 0; })) {
            return -EINVAL;
        }
        for (__u32 i = 0; i < r->num_lines; ++i) {
            if (r->offsets[i] >= chip_lines) {
                return -EINVAL;
            }
        }
        what += " line " + std::to_string(r->offsets[0]);
        std::optional<bool> level;
        if (const int error = check_config(r->config, what, level); error != 0) {
            return error;
        }
        log_line(w, what + " " + flag_names(r->config.flags) +
                        (level ? std::string(*level ? " high" : " low") : ""));
        if (r->num_lines != 1 || r->event_buffer_size != 0) {
            wrong(what + ": expected one line a request, without events");
        }
        if (r->consumer[0] == '\0' || std::memchr(r->consumer, 0, sizeof r->consumer) == nullptr) {
            wrong(what + ": no consumer name");
        }
        LineState &line = o.chip->lines[r->offsets[0]];
        if (line.hub != nullptr && !line.hub->attached) {
            return -ENODEV; // its bridge is unplugged
        }
        if (line.requested) {
            return -EBUSY;
        }
        line.requested = true;
        apply_config(line, r->config, level);
        const int fd = new_fd();
        Open request_open;
        request_open.kind = Kind::line;
        request_open.path = o.path + ":" + std::to_string(r->offsets[0]);
        request_open.chip = o.chip;
        request_open.offset = r->offsets[0];
        request_open.hub = line.hub;
        if (line.hub != nullptr) {
            take_hub(*line.hub);
        }
        w.open[fd] = request_open;
        r->fd = fd;
        return 0;
    }
    default:
        wrong("unexpected ioctl " + hex(request) + " on " + o.path);
    }
}

bool line_level(const LineState &line) {
    const bool output = (line.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
    if (line.is_irq && line.hub != nullptr) {
        // Wired-AND with a pull-up: low when the hub pulls it or the line
        // drives it low.
        return !line.hub->side.irq_asserted(now_ns()) && !(output && !line.value);
    }
    if (output) {
        return line.value;
    }
    return (line.flags & GPIO_V2_LINE_FLAG_BIAS_PULL_UP) != 0;
}

int line_ioctl(World &w, Open &o, unsigned long request, void *arg) {
    if (arg == nullptr) {
        return -EFAULT;
    }
    LineState &line = o.chip->lines[o.offset];
    switch (request) {
    case GPIO_V2_LINE_SET_CONFIG_IOCTL: {
        auto *c = static_cast<gpio_v2_line_config *>(arg);
        const std::string what = "GPIO_V2_LINE_SET_CONFIG_IOCTL " + o.path;
        std::optional<bool> level;
        if (const int error = check_config(*c, what, level); error != 0) {
            return error;
        }
        log_line(w, what + " " + flag_names(c->flags) +
                        (level ? std::string(*level ? " high" : " low") : ""));
        apply_config(line, *c, level);
        return 0;
    }
    case GPIO_V2_LINE_SET_VALUES_IOCTL: {
        auto *v = static_cast<gpio_v2_line_values *>(arg);
        const std::string what = "GPIO_V2_LINE_SET_VALUES_IOCTL " + o.path;
        if (v->mask == 0) {
            return -EINVAL;
        }
        if (v->mask != 1) {
            wrong(what + ": mask " + hex(v->mask) + " for a request of one line");
        }
        log_line(w, what + ((v->bits & 1U) != 0 ? " high" : " low"));
        if ((line.flags & GPIO_V2_LINE_FLAG_OUTPUT) == 0) {
            return -EPERM;
        }
        line.value = (v->bits & 1U) != 0;
        return 0;
    }
    case GPIO_V2_LINE_GET_VALUES_IOCTL: {
        auto *v = static_cast<gpio_v2_line_values *>(arg);
        const std::string what = "GPIO_V2_LINE_GET_VALUES_IOCTL " + o.path;
        if (v->mask == 0) {
            return -EINVAL;
        }
        if (v->mask != 1) {
            wrong(what + ": mask " + hex(v->mask) + " for a request of one line");
        }
        const bool high = line_level(line);
        v->bits = high ? 1 : 0;
        log_line(w, what + " = " + (high ? "high" : "low"));
        return 0;
    }
    default:
        wrong("unexpected ioctl " + hex(request) + " on " + o.path);
    }
}

// ---- Entry points -------------------------------------------------------------------------------

// The scenario's bridges as a wiring file to read, when `path` names it: a
// descriptor, or -1 with errno set.
std::optional<int> open_bridges_wiring(const char *path) {
    if (busy != 0 || path == nullptr || world == nullptr ||
        std::strcmp(path, bridges_wiring) != 0) {
        return std::nullopt;
    }
    // A count of the bridges: the plug file says which are there.
    read_plug(*world);
    std::vector<bool> attached;
    for (const auto &h : world->hubs) {
        attached.push_back(h->attached);
    }
    ++busy;
    const int fd = text_fd(bridges_wiring_text(world->scenario, &attached));
    --busy;
    return fd;
}

std::optional<Node> fake_node(const char *path) {
    if (busy != 0 || path == nullptr || world == nullptr) {
        return std::nullopt;
    }
    const auto it = world->nodes.find(path);
    if (it == world->nodes.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Opens a fake node: a descriptor, or -1 with errno set.
int open_fake(const char *path, const Node &node) {
    World &w = *world;
    read_plug(w);
    const auto error = w.open_errors.find(path);
    const bool unplugged = w.unplugged || (node.hub != nullptr && !node.hub->attached);
    log_line(w,
             std::string("open ") + path +
                 (error != w.open_errors.end() ? " = " + std::string(strerrorname_np(error->second))
                  : unplugged                  ? " = ENOENT"
                                               : ""));
    if (error != w.open_errors.end()) {
        errno = error->second;
        return -1;
    }
    if (unplugged) {
        errno = ENOENT;
        return -1;
    }
    if (node.hub != nullptr) {
        ++busy;
        take_hub(*node.hub);
        --busy;
    }
    Open o;
    o.kind = node.kind;
    o.path = path;
    o.hub = node.hub;
    o.chip = node.chip;
    const int fd = new_fd();
    w.open[fd] = o;
    return fd;
}

int fake_ioctl(World &w, Open &o, unsigned long request, void *arg) {
    if (w.scenario.request_us != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(w.scenario.request_us));
    }
    const bool transfer =
        request == I2C_RDWR || (o.kind == Kind::spi && _IOC_TYPE(request) == SPI_IOC_MAGIC &&
                                _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE);
    if (transfer && w.unplug_at && w.transfers + 1 >= *w.unplug_at) {
        w.unplugged = true;
    }
    if (o.hub != nullptr) {
        read_plug(w);
    }
    if (w.unplugged || (o.hub != nullptr && o.hub->gone)) {
        log_line(w, "ioctl " + hex(request) + " " + o.path + " = ENODEV");
        return -ENODEV;
    }
    switch (o.kind) {
    case Kind::i2c:
        return i2c_ioctl(w, o, request, arg);
    case Kind::spi:
        return spi_ioctl(w, o, request, arg);
    case Kind::chip:
        return chip_ioctl(w, o, request, arg);
    case Kind::line:
        return line_ioctl(w, o, request, arg);
    }
    return -ENOTTY;
}

template <class Real>
int open_with(const char *path, int flags, va_list args, Real call) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        mode = static_cast<mode_t>(va_arg(args, int));
    }
    {
        const std::lock_guard held(world_mutex());
        if (const auto fd = open_bridges_wiring(path)) {
            return *fd;
        }
        if (const auto node = fake_node(path)) {
            return open_fake(path, *node);
        }
    }
    return call(mode);
}

template <class Real>
std::FILE *fopen_with(const char *path, const char *mode, Real call) {
    {
        const std::lock_guard held(world_mutex());
        if (const auto fd = open_bridges_wiring(path)) {
            if (*fd < 0) {
                return nullptr;
            }
            std::FILE *file = fdopen(*fd, "r");
            if (file == nullptr) {
                const int error = errno;
                (void)::close(*fd);
                errno = error;
            }
            return file;
        }
    }
    return call(path, mode);
}

// ---- The bridge lock ----------------------------------------------------------------------

// Each fake kernel is a machine of its own, as far as the bridge lock goes:
// the lock's names (abstract Unix socket names "shfw/...", platform/lock.h)
// that its programs bind and connect to become their world's own names, so
// that tests running at once on the same fake device nodes never hold each
// other's bridges, while the programs of one world still exclude each other.
// A world is the scenario (VORTAN_SIM, as a canonical path), or without one
// the working folder.
constexpr std::string_view lock_prefix = "shfw/";

std::string world_key() {
    std::error_code ec;
    if (const auto file = vortan_sim::environment_path("VORTAN_SIM")) {
        const std::filesystem::path full = std::filesystem::weakly_canonical(*file, ec);
        return (ec ? *file : full).string();
    }
    const std::filesystem::path here = std::filesystem::current_path(ec);
    return ec ? std::string() : here.string();
}

// The world's own name for a bridge lock's address (`out`, its length
// returned); 0 for any other address, which goes to the kernel as it is.
socklen_t world_lock_address(const sockaddr *address, socklen_t length, sockaddr_un *out) {
    constexpr socklen_t path_at = offsetof(sockaddr_un, sun_path);
    if (address == nullptr || address->sa_family != AF_UNIX ||
        length <= path_at + 1 + lock_prefix.size() || length > sizeof(sockaddr_un)) {
        return 0;
    }
    const auto *unix_address = reinterpret_cast<const sockaddr_un *>(address);
    const std::string_view name(unix_address->sun_path + 1, length - path_at - 1);
    if (unix_address->sun_path[0] != '\0' || !name.starts_with(lock_prefix)) {
        return 0;
    }
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : world_key()) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    char prefix[24];
    (void)std::snprintf(prefix, sizeof prefix, "fk%016llx/", static_cast<unsigned long long>(hash));
    const std::string own = prefix + std::string(name.substr(lock_prefix.size()));
    if (own.size() + 1 > sizeof out->sun_path) {
        return 0;
    }
    *out = sockaddr_un{};
    out->sun_family = AF_UNIX;
    std::memcpy(out->sun_path + 1, own.data(), own.size());
    return static_cast<socklen_t>(path_at + 1 + own.size());
}

template <class Call>
int with_world_address(const sockaddr *address, socklen_t length, Call call) {
    sockaddr_un own{};
    const socklen_t own_length = world_lock_address(address, length, &own);
    return own_length != 0 ? call(reinterpret_cast<const sockaddr *>(&own), own_length)
                           : call(address, length);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int bind(int fd, const sockaddr *address, socklen_t length) {
    static const auto next = real<SocketAddressFn>("bind");
    return with_world_address(address, length,
                              [&](const sockaddr *a, socklen_t n) { return next(fd, a, n); });
}

__attribute__((visibility("default"))) int connect(int fd, const sockaddr *address,
                                                   socklen_t length) {
    static const auto next = real<SocketAddressFn>("connect");
    return with_world_address(address, length,
                              [&](const sockaddr *a, socklen_t n) { return next(fd, a, n); });
}

__attribute__((visibility("default"))) int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    static const auto next = real<OpenFn>("open");
    const int fd =
        open_with(path, flags, args, [&](mode_t mode) { return next(path, flags, mode); });
    va_end(args);
    return fd;
}

__attribute__((visibility("default"))) int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    static const auto next = real<OpenFn>("open64");
    const int fd =
        open_with(path, flags, args, [&](mode_t mode) { return next(path, flags, mode); });
    va_end(args);
    return fd;
}

__attribute__((visibility("default"))) int openat(int dir, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    static const auto next = real<OpenatFn>("openat");
    const int fd =
        open_with(path, flags, args, [&](mode_t mode) { return next(dir, path, flags, mode); });
    va_end(args);
    return fd;
}

__attribute__((visibility("default"))) int openat64(int dir, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    static const auto next = real<OpenatFn>("openat64");
    const int fd =
        open_with(path, flags, args, [&](mode_t mode) { return next(dir, path, flags, mode); });
    va_end(args);
    return fd;
}

// The C library opens files for its streams (and for the C++ ones) without
// going through open: the wiring the fake kernel serves is read that way.
__attribute__((visibility("default"))) std::FILE *fopen(const char *path, const char *mode) {
    static const auto next = real<FopenFn>("fopen");
    return fopen_with(path, mode, next);
}

__attribute__((visibility("default"))) std::FILE *fopen64(const char *path, const char *mode) {
    static const auto next = real<FopenFn>("fopen64");
    return fopen_with(path, mode, next);
}

// The forms that _FORTIFY_SOURCE builds call.
__attribute__((visibility("default"))) int __open_2(const char *path, int flags) {
    return open(path, flags);
}

__attribute__((visibility("default"))) int __open64_2(const char *path, int flags) {
    return open64(path, flags);
}

__attribute__((visibility("default"))) int close(int fd) {
    static const auto next = real<CloseFn>("close");
    {
        const std::lock_guard held(world_mutex());
        if (busy == 0 && world != nullptr) {
            if (const auto it = world->open.find(fd); it != world->open.end()) {
                log_line(*world, "close " + it->second.path);
                if (it->second.kind == Kind::line) {
                    it->second.chip->lines[it->second.offset].requested = false;
                }
                if (it->second.hub != nullptr) {
                    ++busy;
                    let_hub_go(*it->second.hub);
                    --busy;
                }
                world->open.erase(it);
                flush_log(*world);
            }
        }
    }
    return next(fd);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    static const auto next = real<IoctlFn>("ioctl");
    {
        const std::lock_guard held(world_mutex());
        if (busy == 0 && world != nullptr) {
            if (const auto it = world->open.find(fd); it != world->open.end()) {
                ++busy;
                const int result = fake_ioctl(*world, it->second, request, arg);
                --busy;
                if (result < 0) {
                    errno = -result;
                    return -1;
                }
                return result;
            }
        }
    }
    return next(fd, request, arg);
}

// For in-process tests: builds the world again from the environment as it
// is now (scenario, wiring, faults, log); open descriptors stay usable.
__attribute__((visibility("default"))) void shfw_fake_kernel_reload() {
    const std::lock_guard held(world_mutex());
    build_world();
}

} // extern "C"
