// The simulated bridge: device and port handles, the two buses with the hub
// on them, the GPIO port, the call trace and the timing model. One Simulator
// is installed per process (see vortan_sim::reset); the C operations of
// bridge/vortan.h call into it under one lock. Each bridge can be open once
// at a time, several bridges at once, each with its own handles, GPIO port
// and hub.
#ifndef SHFW_SIM_SIMULATOR_H
#define SHFW_SIM_SIMULATOR_H

#include "bridge/vortan.h"
#include "sim/hub_side.h"
#include "sim/plug.h"
#include "sim/scenario.h"
#include "sim/trace.h"
#include "sim/usb_frames.h"
#include "sim/vortan_sim.h"

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vortan_sim {

inline constexpr std::uint16_t usb_vendor_id = 0x1209;
inline constexpr std::uint16_t usb_product_dravex = 0x0001;
inline constexpr std::uint16_t usb_product_tolmer = 0x0002;
inline constexpr std::uint16_t usb_release = 0x0100;

// The mode word bit the simulator reads (the others are kept and ignored).
inline constexpr std::uint32_t gpio_mode_pull_up = 0x100;

enum class HandleKind : std::uint8_t { device, i2c, spi };

enum class GpioOp { config, out_dir, in_dir, set, clear };

class Simulator {
public:
    // `origin` is where the scenario came from (its file's canonical path,
    // say): it goes into the device path of every bridge, so that bridges of
    // different scenarios never share an identity, while two programs on
    // one scenario's bridges find the same one.
    Simulator(Scenario scenario, std::string origin);
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    std::int32_t get_num_ports(std::uint32_t vendor_id, std::uint32_t product_id);
    std::int32_t get_device_info(std::uint32_t index, BridgeDeviceInfo *info);
    VORTAN_HANDLE open(std::uint32_t position);
    const char *get_version(VORTAN_HANDLE device);
    const VORTAN_WCHAR *error(VORTAN_HANDLE handle);
    std::int32_t close(VORTAN_HANDLE device);
    VORTAN_HANDLE i2c_open(VORTAN_HANDLE device, const I2cPortConfig *config, std::uint32_t port);
    std::int32_t i2c_transfer(VORTAN_HANDLE port, I2cXferParam *xfer);
    VORTAN_HANDLE spi_open(VORTAN_HANDLE device, const SpiPortConfig *config, std::uint32_t port);
    std::int32_t spi_transfer(VORTAN_HANDLE port, SpiXferParam *xfer);
    std::int32_t port_reset(VORTAN_HANDLE port, HandleKind kind);
    std::int32_t gpio(GpioOp op, VORTAN_HANDLE device, std::uint32_t port, std::uint32_t pin,
                      std::uint32_t mode);
    std::int32_t gpio_read(VORTAN_HANDLE device, std::uint32_t port, std::uint32_t *value);

    // The end of this simulator's run (process exit, or replaced by reset):
    // the pending trace run goes to the file and the stats file is written.
    void finish();

    // The flash of the bridge in use (the one opened last, else bridge 0),
    // or of the bridge of `index`.
    std::vector<std::uint8_t> flash_image() const;
    std::vector<std::uint8_t> flash_image(std::uint32_t index) const;
    std::string trace_text() const { return trace_.text(); }
    Stats stats() const;

private:
    struct Port {
        VORTAN_HANDLE handle = nullptr;
        std::uint32_t clock_hz = 0;
    };
    // One open bridge: its handles, its error text and its GPIO port 0; `id`
    // numbers the opens, so that a handle of an earlier one is known for dead.
    struct OpenDevice {
        std::uint64_t id = 0;
        std::uint32_t index = 0; // the bridge's
        VORTAN_HANDLE device = nullptr;
        Port i2c;
        Port spi;
        const VORTAN_WCHAR *error_text = nullptr;
        bool gone = false; // unplugged while open: its calls fail until it is closed
        std::uint32_t out_dir = 0;
        std::uint32_t latch = 0xFFFFFFFFU;
        std::array<std::uint32_t, 32> mode{};
    };

    // A transfer call as the checks and the trace see it: its name, the port
    // kind it wants, whether its arguments pass, the bytes its request
    // carries, and its arguments as the trace writes them.
    struct TransferCall {
        const char *name;
        HandleKind kind;
        VORTAN_HANDLE port;
        std::string described;
        bool valid;
        std::uint64_t out_bytes;
    };
    // The part of I2C_FastXfer and SPI_Transfer they share: the transfer's
    // number, the plug file, the handle, argument and gone checks, the
    // request and an injected failure; then `body` (device, hub, number,
    // cost so far) for a transfer that reaches the bus, and the trace line.
    template <class Body>
    std::int32_t transfer(const TransferCall &call, Body body);

    // Opens the I2C or SPI port of a device: `clock_hz` is null for a null
    // config, `config_text` the config as the trace writes it.
    VORTAN_HANDLE open_port(const char *call, HandleKind kind, VORTAN_HANDLE device,
                            const std::uint32_t *clock_hz, const std::string &config_text,
                            std::uint32_t port);

    // The hub behind the bridge of `index`, set up when it is first used.
    HubSide &bridge(std::uint32_t index);
    HubSide &current() { return bridges_.at(current_); }
    const HubSide &current() const { return bridges_.at(current_); }

    // The open device of a live handle of `kind`; null for any other handle,
    // which the error text of its device (or, for a handle of no open
    // device, of every open device) then reports.
    OpenDevice *live(VORTAN_HANDLE handle, HandleKind kind);
    OpenDevice *live_any(VORTAN_HANDLE handle);
    // The hub a call on `handle` reaches: its bridge's, else the one in use.
    HubSide &hub_of(VORTAN_HANDLE handle);
    std::int32_t failure(OpenDevice &session, std::int32_t code);
    // What QELVORTAN_Error says about a failure: the scenario's error_text,
    // else `text`.
    const VORTAN_WCHAR *failure_text(const std::string &text) const;
    // The bridges of the model counted last, attached or not.
    std::int32_t device_count() const;
    // Why no device at `position` of the last count can be had ("" when one
    // can).
    std::string unknown_device(std::uint32_t position) const;
    // With `plug`: reads the plug file again, and unplugs the open device or
    // changes its unit as it says.
    void read_plug();
    bool attached(std::uint32_t index) const;

    void begin_call();
    void end_call(std::uint64_t cost_ns);
    // One USB request of the bridge: usb_out the time of the request that
    // carries out_bytes to the bridge, until the bridge acts on it (for a
    // transfer, the bus begins); usb_in that of the answer that carries
    // in_bytes back. Both are counted in the stats.
    // `at` is the time of the call before them.
    std::uint64_t usb_out(std::uint64_t out_bytes, std::uint64_t at);
    std::uint64_t usb_in(std::uint64_t in_bytes, std::uint64_t at);
    // The time `count` reports take one way from `at` in the call: one
    // interval each, and with shared_tt the waits for frames with room.
    std::uint64_t reports_ns(std::uint64_t count, std::uint64_t at);
    // The time of one HID report: an interval in the HID model with
    // bus_timing, else nothing.
    std::uint64_t report_ns() const;
    // When the bytes of a transfer requested now, whose request takes
    // out_ns, begin on the bus.
    std::uint64_t bus_start(std::uint64_t out_ns) const;
    std::uint64_t bus_cost(std::uint64_t clocks, std::uint32_t clock_hz);
    void record(const std::string &line);

    std::uint32_t port_levels(const OpenDevice &session, std::uint64_t at_ns);

    // Trace and stats files named with `%d` belong to the first bridge the
    // process opens; this names them.
    void name_files(std::uint32_t index);
    void write_stats();
    [[noreturn]] void fatal(int line, const std::string &what);
    [[noreturn]] void trace_fault(); // the trace file could not be written

    Scenario scenario_;
    std::string origin_;
    std::map<std::uint32_t, HubSide> bridges_;
    std::uint32_t current_ = 0; // the bridge opened last
    Trace trace_;
    std::optional<std::filesystem::path> stats_file_;
    bool timing_ = false;
    std::optional<TtFrames> tt_; // with shared_tt

    // Bridge state.
    std::optional<std::uint16_t> model_; // product id of the last count
    // The indexes of the bridges the last count found attached, by their
    // position in it (the index QELVORTAN_GetDeviceInfo and QELVORTAN_Open
    // take).
    std::vector<std::uint32_t> listed_;
    Plugged plugged_;                              // as the plug file said last
    std::map<std::uint32_t, OpenDevice> sessions_; // the open bridges, by index
    // The text of the last failure of a call that takes no handle (a failed
    // QELVORTAN_Open or QELVORTAN_GetDeviceInfo): QELVORTAN_Error(NULL).
    const VORTAN_WCHAR *no_handle_error_ = nullptr;

    std::uint64_t busy_at_call_start_ns_ = 0; // the hub's busy_until_ns as the call began

    // The timing model. now_ns_ is the modeled clock; the others are real
    // clock readings (real_now_ns), taken only while calls are paced, as is
    // stats_.caller_ns.
    bool started_ = false;
    std::uint64_t start_ns_ = 0; // the first call came in
    std::uint64_t left_ns_ = 0;  // the latest call returned
    std::uint64_t now_ns_ = 0;
    Stats stats_;
};

namespace detail {

std::unique_lock<std::mutex> lock();
// The installed simulator; the first call installs it from VORTAN_SIM.
Simulator &simulator();
[[noreturn]] void internal_fault(const char *what) noexcept;

// Runs f on the installed simulator under the lock; no exception gets out.
template <class F>
auto with_simulator(F &&f) noexcept {
    try {
        auto held = lock();
        return f(simulator());
    } catch (const std::exception &e) {
        internal_fault(e.what());
    } catch (...) {
        internal_fault("unknown exception");
    }
}

} // namespace detail

} // namespace vortan_sim

#endif
