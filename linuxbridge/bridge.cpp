// The 18 operations of bridge/vortan.h over the kernel's device interfaces.
// Each hub of the wiring file is one Dravex bridge, opened on its own: its
// I2C and SPI device nodes and its GPIO lines belong to it from
// QELVORTAN_Open to QELVORTAN_Close.
#include "bridge/vortan.h"
#include "linuxbridge/kernel.h"
#include "linuxbridge/wiring.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <linux/gpio.h>
#include <linux/i2c.h>
#include <linux/spi/spi.h>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vortan_linux {

enum class PortKind : std::uint8_t { device, i2c, spi };

struct Device;

// What a handle stands for. Never freed, so a closed handle still names
// memory of ours; it is dead when its session is no longer the device's.
// Handles given out are these objects' addresses, only ever looked up among
// those given out, never followed.
struct Handle {
    PortKind kind;
    Device *device;
    std::uint64_t session;
};

namespace {

constexpr std::uint16_t usb_vendor_id = 0x1209;
constexpr std::uint16_t usb_product_dravex = 0x0001;
// The program's fixed wiring as the library's calls name it.
constexpr std::uint16_t program_hub_address = 0x18;
constexpr std::uint8_t cs_device = 0x14; // port 0, pin 20
constexpr std::uint32_t irq_pin = 6;
constexpr std::uint32_t cs_pin = 20;
// Mode word bits: an open-drain output (else push-pull), the pull-up.
constexpr std::uint32_t mode_open_drain = 0x10;
constexpr std::uint32_t mode_pull_up = 0x100;
// Ends the version text of a hub wired to I2C: i2c-dev has no call that sets
// the bus clock, so the program's clock is not applied. Programs look for
// this text; it stays as it is.
constexpr const char *i2c_clock_note = ", I2C clock set by the adapter";

using WideText = std::vector<VORTAN_WCHAR>;

WideText wide(std::string_view text) {
    // Paths and kernel messages are ASCII; other bytes are kept as Latin-1.
    WideText out(text.size() + 1, 0);
    std::transform(text.begin(), text.end(), out.begin(),
                   [](char c) { return static_cast<VORTAN_WCHAR>(static_cast<unsigned char>(c)); });
    return out;
}

void say(const std::string &line) {
    // Standard error is the only place to tell of a wiring fault; a failure
    // to write there cannot be told anywhere.
    (void)std::fputs(("vortan-linux: " + line + "\n").c_str(), stderr);
    (void)std::fflush(stderr);
}

// One GPIO pin of the bridge's port 0 as the program sees it, and the
// kernel line behind it.
struct Pin {
    bool output = false;
    bool latch = true;
    std::uint32_t mode = 0;
    int fd = -1;        // the line request, when the pin is wired to a line
    LineConfig applied; // what the kernel has now

    LineConfig wanted() const {
        LineConfig c;
        const std::uint64_t bias = (mode & mode_pull_up) != 0 ? GPIO_V2_LINE_FLAG_BIAS_PULL_UP : 0;
        if (output) {
            c.flags = GPIO_V2_LINE_FLAG_OUTPUT | bias |
                      ((mode & mode_open_drain) != 0 ? GPIO_V2_LINE_FLAG_OPEN_DRAIN : 0);
            c.high = latch;
        } else {
            c.flags = GPIO_V2_LINE_FLAG_INPUT | bias;
        }
        return c;
    }
};

} // namespace

struct Device {
    std::mutex mutex;
    HubWiring wiring;
    std::string wiring_file;
    std::uint64_t session = 0; // 0 while closed
    VORTAN_HANDLE device_handle = nullptr;
    VORTAN_HANDLE i2c_handle = nullptr;
    VORTAN_HANDLE spi_handle = nullptr;
    int i2c_fd = -1;
    int spi_fd = -1;
    SpiSettings spi;
    Pin irq;
    Pin cs;
    int cs_fd = -1; // the chip-select line, when it is a GPIO line
    const VORTAN_WCHAR *error_text = nullptr;
};

namespace {

struct OpenDevices {
    std::mutex mutex;
    std::deque<Device> devices; // every device ever made; the current ones below
    std::vector<Device *> current;
    std::deque<Handle> objects;
    std::unordered_map<const void *, const Handle *> known;
    std::set<WideText> wide_texts;
    std::set<std::string> narrow_texts;
    std::uint64_t next_session = 1;
    bool counted = false; // a Dravex count has been made
    // The last failure of a call that has no handle to keep it (a count, a
    // device's information, an open), for QELVORTAN_Error(NULL).
    const VORTAN_WCHAR *last_failure = nullptr;
};

OpenDevices &globals() {
    static auto *g = new OpenDevices;
    return *g;
}

const VORTAN_WCHAR *intern(const WideText &text) {
    const std::lock_guard held(globals().mutex);
    return globals().wide_texts.insert(text).first->data();
}

const char *intern(const std::string &text) {
    const std::lock_guard held(globals().mutex);
    return globals().narrow_texts.insert(text).first->c_str();
}

// Records the failure of a call without a handle, for QELVORTAN_Error(NULL).
void note_failure(const std::string &text) {
    const VORTAN_WCHAR *kept = intern(wide(text));
    const std::lock_guard held(globals().mutex);
    globals().last_failure = kept;
}

VORTAN_HANDLE make_handle(PortKind kind, Device *device, std::uint64_t session) {
    OpenDevices &g = globals();
    const std::lock_guard held(g.mutex);
    g.objects.push_back(Handle{kind, device, session});
    // A deque keeps its elements in place when it grows at the end.
    Handle *object = &g.objects.back();
    // An opaque pointer of the C boundary: never followed as a vortan_object.
    auto *handle = reinterpret_cast<VORTAN_HANDLE>(object);
    g.known.emplace(handle, object);
    return handle;
}

// The device behind a live handle of that kind (any kind when kind is
// empty), locked; null for anything else. The pointer is only compared
// until it is found among those handed out.
struct Live {
    Device *device = nullptr;
    std::unique_lock<std::mutex> lock;
};

Live live(VORTAN_HANDLE handle, std::optional<PortKind> kind) {
    const Handle *object = nullptr;
    {
        OpenDevices &g = globals();
        const std::lock_guard held(g.mutex);
        const auto it = g.known.find(handle);
        if (it == g.known.end()) {
            return {};
        }
        object = it->second;
    }
    if (kind && object->kind != *kind) {
        return {};
    }
    Live out{object->device, std::unique_lock(object->device->mutex)};
    const Device &d = *out.device;
    if (d.session == 0 || object->session != d.session ||
        (handle != d.device_handle && handle != d.i2c_handle && handle != d.spi_handle)) {
        return {};
    }
    return out;
}

// Records a failure's text on the device and returns its code.
std::int32_t fail(Device &d, std::int32_t code, const std::string &text) {
    d.error_text = intern(wide(text));
    return code;
}

// A call given a handle that is not one of a device open now: every open
// device's error text says so, as the program asks a device handle for the
// text of a failed transfer whatever handle the transfer was given.
std::int32_t handle_rejected() {
    std::vector<Device *> devices;
    {
        OpenDevices &g = globals();
        const std::lock_guard held(g.mutex);
        devices = g.current;
    }
    for (Device *d : devices) {
        const std::lock_guard held(d->mutex);
        if (d->session != 0) {
            fail(*d, VORTAN_ERR_HANDLE, "invalid handle");
        }
    }
    return VORTAN_ERR_HANDLE;
}

std::int32_t kernel_failure(Device &d, const std::string &node, int error) {
    return fail(d, result_code(error), node + ": " + describe(error));
}

std::string where(const Device &d, int line) {
    return d.wiring_file + ":" + std::to_string(line) + ": ";
}

// One line naming the wiring line, the device and why it cannot be used, on
// standard error and as the text of the failed open.
void report_open_failure(const Device &d, int line, const std::string &node, int error,
                         DeviceKind kind, const std::string &what = {}) {
    std::string text = where(d, line) + "hub '" + d.wiring.name + "': cannot open " + node + what +
                       ": " + describe(error);
    if (const std::string hint = open_hint(error, kind); !hint.empty()) {
        text += " (" + hint + ")";
    }
    say(text);
    note_failure(text);
}

// ---- Opening and closing ---------------------------------------------------

int open_i2c(Device &d) {
    const DeviceNode &node = *d.wiring.i2c;
    const Opened opened = open_device(node.path);
    if (opened.fd < 0) {
        return opened.error;
    }
    unsigned long functions = 0;
    if (const int error = i2c_functions(opened.fd, functions); error != 0) {
        close_device(opened.fd);
        return error;
    }
    if ((functions & I2C_FUNC_I2C) == 0) {
        close_device(opened.fd);
        return EOPNOTSUPP;
    }
    d.i2c_fd = opened.fd;
    return 0;
}

int open_spi(Device &d) {
    const Opened opened = open_device(d.wiring.spi->path);
    if (opened.fd < 0) {
        return opened.error;
    }
    d.spi_fd = opened.fd;
    return 0;
}

void close_all(Device &d) {
    close_device(d.i2c_fd);
    close_device(d.spi_fd);
    close_device(d.irq.fd);
    close_device(d.cs_fd);
    d.i2c_fd = d.spi_fd = d.irq.fd = d.cs_fd = -1;
}

// Requests a line of the wiring into `fd`. False, with every device of the hub
// closed and a line said, when it cannot be had.
bool request_line(Device &d, const GpioLine &line, const LineConfig &config, int &fd) {
    const Opened chip = open_device(line.chip);
    std::string what;
    std::uint32_t lines = 0;
    int error = chip.fd < 0 ? chip.error : gpio_chip_lines(chip.fd, lines);
    if (error == 0 && line.offset >= lines) {
        what = " line " + std::to_string(line.offset) + " (the chip has " + std::to_string(lines) +
               " lines)";
        error = EINVAL;
    }
    if (error == 0) {
        error = gpio_request_line(chip.fd, line.offset, config, fd);
        if (error != 0) {
            what = " line " + std::to_string(line.offset);
        }
    }
    // The line request keeps working without the chip's descriptor.
    close_device(chip.fd);
    if (error != 0) {
        close_all(d);
        report_open_failure(d, line.line, line.chip, error, DeviceKind::gpio, what);
        return false;
    }
    return true;
}

bool open_hub(Device &d) {
    const HubWiring &w = d.wiring;
    if (w.i2c) {
        if (const int error = open_i2c(d); error != 0) {
            report_open_failure(d, w.i2c->line, w.i2c->path, error, DeviceKind::i2c,
                                error == EOPNOTSUPP ? " for plain I2C transfers" : "");
            return false;
        }
    }
    if (w.spi) {
        if (const int error = open_spi(d); error != 0) {
            close_all(d);
            report_open_failure(d, w.spi->line, w.spi->path, error, DeviceKind::spi);
            return false;
        }
    }
    // Every pin starts as an input with its latch high and mode 0.
    d.irq = Pin{};
    d.cs = Pin{};
    if (w.irq) {
        d.irq.applied = d.irq.wanted();
        if (!request_line(d, *w.irq, d.irq.applied, d.irq.fd)) {
            return false;
        }
    }
    // The chip select starts inactive (high) and only goes low around a
    // transfer.
    return !w.cs || request_line(d, *w.cs, LineConfig{GPIO_V2_LINE_FLAG_OUTPUT, true}, d.cs_fd);
}

// Reopens a bus's device node after a bus fault (and sets it up again).
int reopen(Device &d, PortKind kind) {
    if (kind == PortKind::i2c) {
        close_device(d.i2c_fd);
        d.i2c_fd = -1;
        return open_i2c(d);
    }
    close_device(d.spi_fd);
    d.spi_fd = -1;
    if (const int error = open_spi(d); error != 0) {
        return error;
    }
    return spi_configure(d.spi_fd, d.spi);
}

// Loads the wiring file; a fault ends the process after one line, as a
// wrong wiring leaves nothing to count. A wiring without a hub counts no
// bridge: one made anew as adapters are plugged in and out has none once
// the last is unplugged, and a station must outlive that.
void load_wiring(OpenDevices &g) {
    const std::string path = wiring_path();
    Wiring wiring;
    if (const std::string fault = load_wiring_file(path, wiring, true); !fault.empty()) {
        say(fault);
        std::exit(2);
    }
    const std::lock_guard held(g.mutex);
    g.current.clear();
    for (HubWiring &hub : wiring.hubs) {
        Device &d = g.devices.emplace_back();
        d.wiring = std::move(hub);
        d.wiring_file = path;
        g.current.push_back(&d);
    }
}

bool any_open(OpenDevices &g) {
    std::vector<Device *> current;
    {
        const std::lock_guard held(g.mutex);
        current = g.current;
    }
    // (A device reloaded away while open keeps working through its handles:
    // no device is ever freed.)
    for (Device *d : current) {
        const std::lock_guard held(d->mutex);
        if (d->session != 0) {
            return true;
        }
    }
    return false;
}

// The device at a count's index; null, with the failure noted, when the
// index names none.
Device *device_at(std::uint32_t index) {
    std::string fault;
    {
        OpenDevices &g = globals();
        const std::lock_guard held(g.mutex);
        if (g.counted && index < g.current.size()) {
            return g.current[index];
        }
        fault = "no bridge #" + std::to_string(index) +
                (g.counted ? " (the wiring has " + std::to_string(g.current.size()) + " hubs)"
                           : " (no Dravex count was made)");
    }
    note_failure(fault);
    return nullptr;
}

// Runs an operation with no exception getting out of the C boundary.
template <class F>
auto guarded(F &&f) noexcept {
    try {
        return f();
    } catch (const std::exception &e) {
        say(std::string("internal fault: ") + e.what());
    } catch (...) {
        say("internal fault");
    }
    std::_Exit(2);
}

// Runs an operation of a handle of `kind` on the device behind it, with the
// device's lock held; a handle that is not live is refused.
template <class F>
std::int32_t on_device(VORTAN_HANDLE handle, PortKind kind, F &&f) {
    return guarded([&]() -> std::int32_t {
        Live l = live(handle, kind);
        if (l.device == nullptr) {
            return handle_rejected();
        }
        return f(*l.device);
    });
}

// ---- GPIO ----------------------------------------------------------------------

int apply(Pin &pin) {
    const LineConfig wanted = pin.wanted();
    if (wanted == pin.applied) {
        return 0;
    }
    int error = 0;
    if (wanted.flags == pin.applied.flags) {
        error = gpio_set_level(pin.fd, wanted.high);
    } else {
        error = gpio_set_config(pin.fd, wanted);
    }
    if (error == 0) {
        pin.applied = wanted;
    }
    return error;
}

// Runs `change` on the pin's wanted state and applies it to the kernel line.
template <class Change>
std::int32_t gpio(VORTAN_HANDLE handle, std::uint32_t port, std::uint32_t pin_number,
                  Change &&change) {
    return on_device(handle, PortKind::device, [&](Device &d) -> std::int32_t {
        if (port != 0 || pin_number > 31) {
            return fail(d, VORTAN_ERR_INVALID, "invalid argument");
        }
        const bool irq = pin_number == irq_pin && d.wiring.irq;
        if (!irq && pin_number != cs_pin) {
            return fail(d, VORTAN_ERR_INVALID,
                        "port 0 pin " + std::to_string(pin_number) + " is not wired (" +
                            d.wiring_file + ", hub '" + d.wiring.name + "')");
        }
        // The chip-select pin is remembered only: the bridge drives the line
        // itself around each transfer.
        Pin &pin = irq ? d.irq : d.cs;
        const Pin before = pin;
        change(pin);
        if (!irq) {
            return VORTAN_OK;
        }
        if (const int error = apply(pin); error != 0) {
            pin = before;
            return kernel_failure(d, d.wiring.irq->chip, error);
        }
        return VORTAN_OK;
    });
}

// ---- SPI option word -------------------------------------------------------------
// Bits 4..0: bits per word minus 1; bits 25..24: the SPI mode (CPOL bit 25,
// CPHA bit 24); bit 26: least significant bit first. The other bits are the
// chip-select timing of a USB bridge, which spidev leaves to the controller:
// they are ignored.
SpiSettings spi_settings(const SpiPortConfig &config, bool gpio_cs) {
    SpiSettings s;
    s.bits_per_word = static_cast<std::uint8_t>((config.options & 0x1FU) + 1U);
    s.mode = static_cast<std::uint8_t>((config.options >> 24) & SPI_MODE_X_MASK);
    if ((config.options & (1U << 26)) != 0) {
        s.mode |= SPI_LSB_FIRST;
    }
    if (gpio_cs) {
        s.mode |= SPI_NO_CS;
    }
    s.speed_hz = config.speed_hz;
    return s;
}

// ---- ports ---------------------------------------------------------------------

// The device node of a bus the hub is wired to.
const DeviceNode &node_of(const Device &d, PortKind kind) {
    return kind == PortKind::i2c ? *d.wiring.i2c : *d.wiring.spi;
}

// The checks both ports' Open make first: arguments the library accepts
// (`valid`) and a hub wired to the bus. False, with the device's error set
// (and a line said for a bus the hub lacks), when one fails.
bool may_open(Device &d, PortKind kind, bool valid) {
    if (!valid) {
        fail(d, VORTAN_ERR_INVALID, "invalid argument");
        return false;
    }
    const bool i2c = kind == PortKind::i2c;
    if (!(i2c ? d.wiring.i2c : d.wiring.spi)) {
        const std::string text =
            "hub '" + d.wiring.name + "' has no " + (i2c ? "i2c" : "spi") + " in " + d.wiring_file;
        say(text);
        fail(d, VORTAN_ERR_INVALID, text);
        return false;
    }
    return true;
}

// A port's handle: made at its first open, the same at every later one.
VORTAN_HANDLE port_handle(Device &d, PortKind kind) {
    VORTAN_HANDLE &handle = kind == PortKind::i2c ? d.i2c_handle : d.spi_handle;
    if (handle == nullptr) {
        handle = make_handle(kind, &d, d.session);
    }
    return handle;
}

// A port's Reset: its device node opened (and set up) again.
std::int32_t reset_port(VORTAN_HANDLE port, PortKind kind) {
    return on_device(port, kind, [&](Device &d) -> std::int32_t {
        if (const int error = reopen(d, kind); error != 0) {
            return kernel_failure(d, node_of(d, kind).path, error);
        }
        return VORTAN_OK;
    });
}

} // namespace

} // namespace vortan_linux

using namespace vortan_linux;

namespace {

// Opens the port of `kind` of a live device (with `config_ok` saying whether
// its configuration may be taken) and sets it up with `set_up`; the port
// handle, or null.
template <class SetUp>
VORTAN_HANDLE open_port(VORTAN_HANDLE device, PortKind kind, bool config_ok, SetUp set_up) {
    return guarded([&]() -> VORTAN_HANDLE {
        Live l = live(device, PortKind::device);
        if (l.device == nullptr) {
            return nullptr;
        }
        Device &d = *l.device;
        if (!may_open(d, kind, config_ok) || !set_up(d)) {
            return nullptr;
        }
        return port_handle(d, kind);
    });
}

} // namespace

extern "C" {

VORTAN_API int32_t VORTAN_CALL QELVORTAN_GetNumPorts(uint32_t vendor_id, uint32_t product_id) {
    return guarded([&]() -> std::int32_t {
        OpenDevices &g = globals();
        if (vendor_id != usb_vendor_id || product_id != usb_product_dravex) {
            // Every hub is a Dravex: no Tolmer, nothing of other ids. The
            // device indexes then refer to none.
            const std::lock_guard held(g.mutex);
            g.counted = false;
            return 0;
        }
        // The wiring is read again at every count unless a hub is open.
        if (!any_open(g)) {
            load_wiring(g);
        }
        const std::lock_guard held(g.mutex);
        g.counted = true;
        return static_cast<std::int32_t>(g.current.size());
    });
}

VORTAN_API int32_t VORTAN_CALL QELVORTAN_GetDeviceInfo(uint32_t index, BridgeDeviceInfo *info) {
    return guarded([&]() -> std::int32_t {
        if (info == nullptr) {
            note_failure("invalid argument");
            return VORTAN_ERR_INVALID;
        }
        Device *d = device_at(index);
        if (d == nullptr) {
            return VORTAN_ERR_IO;
        }
        const HubWiring &w = d->wiring;
        *info = BridgeDeviceInfo{};
        info->path = intern(w.i2c ? w.i2c->path : w.spi->path);
        info->serial_number = intern(wide(w.name));
        info->manufacturer = intern(wide("Linux"));
        info->product = intern(wide("kernel bridge"));
        info->vendor_id = usb_vendor_id;
        info->product_id = usb_product_dravex;
        info->release_number = 0x0100;
        return VORTAN_OK;
    });
}

VORTAN_API VORTAN_HANDLE VORTAN_CALL QELVORTAN_Open(uint32_t index) {
    return guarded([&]() -> VORTAN_HANDLE {
        Device *d = device_at(index);
        if (d == nullptr) {
            return nullptr;
        }
        const std::lock_guard held(d->mutex);
        if (d->session != 0) {
            note_failure("hub '" + d->wiring.name + "' is open already");
            return nullptr;
        }
        if (!open_hub(*d)) {
            return nullptr;
        }
        std::uint64_t session = 0;
        {
            const std::lock_guard g_held(globals().mutex);
            session = globals().next_session++;
        }
        d->session = session;
        d->device_handle = make_handle(PortKind::device, d, session);
        d->i2c_handle = nullptr;
        d->spi_handle = nullptr;
        d->error_text = intern(wide("no error"));
        return d->device_handle;
    });
}

VORTAN_API const char *VORTAN_CALL QELVORTAN_GetVersion(VORTAN_HANDLE device) {
    return guarded([&]() -> const char * {
        const Live l = live(device, PortKind::device);
        if (l.device == nullptr) {
            return intern(std::string());
        }
        // i2c-dev has no call that sets the bus clock: the version says so
        // rather than pretend that the program's clock applies.
        return intern(std::string("linux ") + SHFW_VERSION +
                      (l.device->wiring.i2c ? i2c_clock_note : ""));
    });
}

VORTAN_API const VORTAN_WCHAR *VORTAN_CALL QELVORTAN_Error(VORTAN_HANDLE handle) {
    return guarded([&]() -> const VORTAN_WCHAR * {
        if (handle == nullptr) {
            // No handle: the last failure of a count or an open.
            const VORTAN_WCHAR *none = intern(wide("no error"));
            OpenDevices &g = globals();
            const std::lock_guard held(g.mutex);
            return g.last_failure != nullptr ? g.last_failure : none;
        }
        const Live l = live(handle, std::nullopt);
        return l.device != nullptr ? l.device->error_text : intern(wide("invalid handle"));
    });
}

VORTAN_API int32_t VORTAN_CALL QELVORTAN_Close(VORTAN_HANDLE device) {
    return on_device(device, PortKind::device, [&](Device &d) -> std::int32_t {
        close_all(d);
        d.session = 0;
        return VORTAN_OK;
    });
}

VORTAN_API VORTAN_HANDLE VORTAN_CALL I2C_Open(VORTAN_HANDLE device, const I2cPortConfig *config,
                                              uint32_t port) {
    // The clock is the adapter's (see QELVORTAN_GetVersion).
    return open_port(device, PortKind::i2c, config != nullptr && port == 0,
                     [](Device &) { return true; });
}

VORTAN_API int32_t VORTAN_CALL I2C_FastXfer(VORTAN_HANDLE i2c_port, I2cXferParam *x) {
    return on_device(i2c_port, PortKind::i2c, [&](Device &d) -> std::int32_t {
        if (x == nullptr || (x->tx_size == 0 && x->rx_size == 0) ||
            (x->tx_size != 0 && x->tx_buf == nullptr) ||
            (x->rx_size != 0 && x->rx_buf == nullptr) || x->slave_addr > 0x7F) {
            return fail(d, VORTAN_ERR_INVALID, "invalid argument");
        }
        if (d.i2c_fd < 0) {
            return fail(d, VORTAN_ERR_IO, d.wiring.i2c->path + ": not open");
        }
        // The program's hub address stands for the hub's address on this bus.
        const std::uint16_t address =
            x->slave_addr == program_hub_address ? d.wiring.i2c_address : x->slave_addr;
        if (const int error =
                i2c_transfer(d.i2c_fd, address, x->tx_buf, x->tx_size, x->rx_buf, x->rx_size);
            error != 0) {
            return kernel_failure(d, d.wiring.i2c->path, error);
        }
        return static_cast<std::int32_t>(x->tx_size + x->rx_size);
    });
}

VORTAN_API int32_t VORTAN_CALL I2C_Reset(VORTAN_HANDLE i2c_port) {
    return reset_port(i2c_port, PortKind::i2c);
}

VORTAN_API VORTAN_HANDLE VORTAN_CALL SPI_Open(VORTAN_HANDLE device, const SpiPortConfig *config,
                                              uint32_t port) {
    return open_port(
        device, PortKind::spi, config != nullptr && port == 0 && config->speed_hz != 0,
        [&](Device &d) {
            const SpiSettings settings = spi_settings(*config, d.wiring.cs.has_value());
            if (const int error = spi_configure(d.spi_fd, settings); error != 0) {
                say(where(d, d.wiring.spi->line) + "hub '" + d.wiring.name +
                    "': " + d.wiring.spi->path + " refuses mode " + std::to_string(settings.mode) +
                    ", " + std::to_string(settings.bits_per_word) + " bits, " +
                    std::to_string(settings.speed_hz) + " Hz: " + describe(error));
                kernel_failure(d, d.wiring.spi->path, error);
                return false;
            }
            d.spi = settings;
            return true;
        });
}

VORTAN_API int32_t VORTAN_CALL SPI_Transfer(VORTAN_HANDLE spi_port, SpiXferParam *x) {
    return on_device(spi_port, PortKind::spi, [&](Device &d) -> std::int32_t {
        if (x == nullptr || x->length == 0 || x->tx_buf == nullptr || x->rx_buf == nullptr) {
            return fail(d, VORTAN_ERR_INVALID, "invalid argument");
        }
        if (x->device != cs_device) {
            return fail(d, VORTAN_ERR_INVALID,
                        "chip select port " + std::to_string(x->device >> 5) + " pin " +
                            std::to_string(x->device & 0x1F) + " is not wired");
        }
        if (d.spi_fd < 0) {
            return fail(d, VORTAN_ERR_IO, d.wiring.spi->path + ": not open");
        }
        // A GPIO chip select is driven active (low) for the transfer only.
        if (d.cs_fd >= 0) {
            if (const int error = gpio_set_level(d.cs_fd, false); error != 0) {
                return kernel_failure(d, d.wiring.cs->chip, error);
            }
        }
        const int error = spi_transfer(d.spi_fd, d.spi, x->tx_buf, x->rx_buf, x->length);
        const int cs_error = d.cs_fd >= 0 ? gpio_set_level(d.cs_fd, true) : 0;
        if (error != 0) {
            return kernel_failure(d, d.wiring.spi->path, error);
        }
        if (cs_error != 0) {
            return kernel_failure(d, d.wiring.cs->chip, cs_error);
        }
        return x->length;
    });
}

VORTAN_API int32_t VORTAN_CALL SPI_Reset(VORTAN_HANDLE spi_port) {
    return reset_port(spi_port, PortKind::spi);
}

VORTAN_API int32_t VORTAN_CALL GPIO_ConfigIOPin(VORTAN_HANDLE device, uint32_t port, uint32_t pin,
                                                uint32_t mode) {
    return gpio(device, port, pin, [&](Pin &p) { p.mode = mode; });
}

VORTAN_API int32_t VORTAN_CALL GPIO_SetPortOutDir(VORTAN_HANDLE device, uint32_t port,
                                                  uint32_t pin) {
    return gpio(device, port, pin, [](Pin &p) { p.output = true; });
}

VORTAN_API int32_t VORTAN_CALL GPIO_SetPortInDir(VORTAN_HANDLE device, uint32_t port,
                                                 uint32_t pin) {
    return gpio(device, port, pin, [](Pin &p) { p.output = false; });
}

VORTAN_API int32_t VORTAN_CALL GPIO_SetPin(VORTAN_HANDLE device, uint32_t port, uint32_t pin) {
    return gpio(device, port, pin, [](Pin &p) { p.latch = true; });
}

VORTAN_API int32_t VORTAN_CALL GPIO_ClearPin(VORTAN_HANDLE device, uint32_t port, uint32_t pin) {
    return gpio(device, port, pin, [](Pin &p) { p.latch = false; });
}

VORTAN_API int32_t VORTAN_CALL GPIO_ReadPort(VORTAN_HANDLE device, uint32_t port, uint32_t *value) {
    return on_device(device, PortKind::device, [&](Device &d) -> std::int32_t {
        if (port != 0 || value == nullptr) {
            return fail(d, VORTAN_ERR_INVALID, "invalid argument");
        }
        if (d.irq.fd < 0) {
            return fail(d, VORTAN_ERR_INVALID,
                        "the IRQ line is not wired (" + d.wiring_file + ", hub '" + d.wiring.name +
                            "')");
        }
        bool high = false;
        if (const int error = gpio_get_level(d.irq.fd, high); error != 0) {
            return kernel_failure(d, d.wiring.irq->chip, error);
        }
        // Bit 6 is the IRQ line's level; bit 20, the chip select, is
        // inactive (high) between transfers; no other pin is wired.
        *value = (high ? 1U << irq_pin : 0U) | 1U << cs_pin;
        return VORTAN_OK;
    });
}

} // extern "C"
