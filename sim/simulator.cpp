#include "sim/simulator.h"

#include "sim/flash_file.h"
#include "sim/platform.h"
#include "sim/text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

// What a handle points at. The objects are never freed, so a handle that has
// been closed (or belongs to a simulator replaced by reset) still points at
// valid memory; it is recognised as dead by its session id.
struct vortan_object {
    vortan_sim::HandleKind kind;
    std::uint64_t session;
};

namespace vortan_sim {

namespace {

// ---- Process-wide state --------------------------------------------------
// All of it is created on first use and never destroyed, so that calls made
// while the process exits (from other threads, or from exit handlers) still
// find it.

struct SimulatorInstance {
    std::mutex mutex;
    std::unique_ptr<Simulator> current;
    std::deque<vortan_object> objects;
    std::unordered_set<const vortan_object *> known;
    std::set<WideText> wide_texts;
    std::set<std::string> narrow_texts;
    std::uint64_t next_session = 1;
    bool exit_handler_registered = false;
};

SimulatorInstance &globals() {
    static SimulatorInstance *g = new SimulatorInstance;
    return *g;
}

std::atomic<bool> dying{false};
std::atomic<bool> in_exit_handler{false};
std::atomic<bool> pace{true};
std::atomic<ClockRead> clock_read{nullptr};
std::atomic<ClockWait> clock_wait{nullptr};

// The real clock that calls are paced against, in nanoseconds: the monotonic
// clock, or the one a test installed with use_clock.
std::uint64_t real_now_ns() {
    if (const ClockRead read = clock_read.load(); read != nullptr) {
        return read();
    }
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

// How long before a deadline the wait stops sleeping and spins: a sleep wakes
// some tens of microseconds late, and a later wake-up than this margin costs
// nothing over a run (see Simulator::end_call).
constexpr std::uint64_t spin_margin_ns = 200'000;

void wait_until_ns(std::uint64_t deadline_ns) {
    if (const ClockWait wait = clock_wait.load(); wait != nullptr) {
        wait(deadline_ns);
        return;
    }
    using namespace std::chrono;
    const steady_clock::time_point deadline{
        duration_cast<steady_clock::duration>(nanoseconds(deadline_ns))};
    const steady_clock::time_point early = deadline - nanoseconds(spin_margin_ns);
    if (steady_clock::now() < early) {
        std::this_thread::sleep_until(early);
    }
    while (steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
}

VORTAN_HANDLE make_handle(HandleKind kind, std::uint64_t session) {
    SimulatorInstance &g = globals();
    g.objects.push_back(vortan_object{kind, session});
    // A deque keeps its elements in place when it grows at the end.
    vortan_object *object = &g.objects.back();
    g.known.insert(object);
    return object;
}

// The object behind a handle, or null for a pointer never handed out. The
// pointer is only compared, never followed, until it is found.
const vortan_object *find_handle(VORTAN_HANDLE handle) {
    if (handle == nullptr) {
        return nullptr;
    }
    const auto &known = globals().known;
    const auto it = known.find(handle);
    return it == known.end() ? nullptr : *it;
}

std::string handle_name(VORTAN_HANDLE handle) {
    if (handle == nullptr) {
        return "null";
    }
    const vortan_object *object = find_handle(handle);
    if (object == nullptr) {
        return "invalid";
    }
    switch (object->kind) {
    case HandleKind::device:
        return "dev";
    case HandleKind::i2c:
        return "i2c";
    case HandleKind::spi:
        return "spi";
    }
    return "invalid";
}

// Texts handed out stay valid for the life of the process.
const VORTAN_WCHAR *intern(const WideText &text) {
    return globals().wide_texts.insert(text).first->data();
}

const char *intern(const std::string &text) {
    return globals().narrow_texts.insert(text).first->c_str();
}

std::string utf8(const std::filesystem::path &path) {
    const std::u8string u = path.u8string();
    return {u.begin(), u.end()};
}

[[noreturn]] void die(const std::string &message) {
    dying = true;
    const std::string line = "vortan-sim: " + message + "\n";
    // Standard error is the last place to tell of a failure; a failure to
    // write there cannot be told anywhere.
    (void)std::fputs(line.c_str(), stderr);
    (void)std::fflush(stderr);
    if (in_exit_handler) {
        std::_Exit(2);
    }
    std::exit(2);
}

void at_process_exit() {
    if (dying) {
        return;
    }
    in_exit_handler = true;
    try {
        std::lock_guard held(globals().mutex);
        if (globals().current) {
            globals().current->finish();
        }
    } catch (...) {
        // Nothing can be reported any more; the run's files stay as they are.
    }
}

void install(std::unique_ptr<Simulator> simulator) {
    SimulatorInstance &g = globals();
    // Should registering fail, the next install tries again.
    if (!g.exit_handler_registered) {
        g.exit_handler_registered = std::atexit(at_process_exit) == 0;
    }
    g.current = std::move(simulator);
}

std::string format_us(std::uint64_t ns) {
    std::string fraction = std::to_string(ns % 1000);
    fraction.insert(0, 3 - fraction.size(), '0');
    return std::to_string(ns / 1000) + "." + fraction;
}

} // namespace

// ---- Set-up ----------------------------------------------------------------

namespace {

// The file of a path key that names one file for the whole process; none
// for a path with `%d`, whose file is named when a bridge is opened.
std::optional<std::filesystem::path> process_file(const std::optional<ScenarioPath> &p) {
    if (!p || names_each_bridge(p->path)) {
        return std::nullopt;
    }
    return p->path;
}

} // namespace

Simulator::Simulator(Scenario scenario, std::string origin)
    : scenario_(std::move(scenario)), origin_(std::move(origin)),
      trace_(process_file(scenario_.trace)), stats_file_(process_file(scenario_.stats)),
      timing_(scenario_.bus_timing || scenario_.request_us != 0 || scenario_.hub_times().any()),
      no_handle_error_(intern(ascii_to_wide("no error"))) {
    if (scenario_.shared_tt) {
        tt_.emplace(*scenario_.shared_tt);
        if (scenario_.shared_tt_file) {
            if (std::string fault = tt_->share(scenario_.shared_tt_file->path); !fault.empty()) {
                fatal(scenario_.shared_tt_file->line, fault);
            }
        }
    }
    bridge(0);
}

HubSide &Simulator::bridge(std::uint32_t index) {
    auto it = bridges_.find(index);
    if (it == bridges_.end()) {
        it = bridges_
                 .try_emplace(index, scenario_, index,
                              [this](const std::string &fault) {
                                  trace_.flush();
                                  die(fault);
                              })
                 .first;
    }
    return it->second;
}

void Simulator::name_files(std::uint32_t index) {
    // A file named once keeps its name: only the first open names it.
    if (scenario_.stats && !stats_file_) {
        stats_file_ = with_index(scenario_.stats->path, index);
    }
    if (scenario_.trace && !trace_.file()) {
        if (!trace_.attach(with_index(scenario_.trace->path, index))) {
            trace_fault();
        }
    }
}

void Simulator::trace_fault() {
    fatal(scenario_.trace->line, "cannot write trace file '" + utf8(*trace_.file()) + "'");
}

void Simulator::fatal(int line, const std::string &what) {
    trace_.flush();
    die(scenario_.label + ":" + std::to_string(line) + ": " + what);
}

// ---- Calls, trace and the modeled clock -------------------------------------

void Simulator::begin_call() {
    busy_at_call_start_ns_ = current().busy_until_ns();
    if (!timing_ || !pace) {
        return;
    }
    const std::uint64_t now = real_now_ns();
    if (!started_) {
        started_ = true;
        start_ns_ = now;
        left_ns_ = now;
    }
    // The caller's own time since the last call returned.
    if (now > left_ns_) {
        stats_.caller_ns += now - left_ns_;
    }
}

void Simulator::end_call(std::uint64_t cost_ns) {
    now_ns_ += cost_ns;
    // A call that costs no modeled time still lets a programming hub finish:
    // without this, polling the IRQ line with free requests would never see
    // the modeled clock reach the end of the programming.
    // (The call that sets the hub programming is not such a poll.)
    if (cost_ns == 0 && busy_at_call_start_ns_ > now_ns_) {
        stats_.program_ns += busy_at_call_start_ns_ - now_ns_;
        now_ns_ = busy_at_call_start_ns_;
    }
    stats_.total_ns = now_ns_;
    if (!timing_ || !pace) {
        return;
    }
    // The call returns once the real clock has reached the modeled time plus
    // all the time the caller spent between calls: a request begins when the
    // caller makes it, so a slow caller shows in its wall time and never hides
    // behind the modeled one. The simulator's own late wake-ups are not
    // counted as the caller's (its time is taken from the wake-up on), so the
    // next wait absorbs them and their error never adds up over a run.
    if (now_ns_ != 0) {
        const std::uint64_t deadline = start_ns_ + stats_.caller_ns + now_ns_;
        if (real_now_ns() < deadline) {
            wait_until_ns(deadline);
        }
    }
    left_ns_ = real_now_ns();
}

namespace {

// The reports that carry `bytes` one way: at least one, the request or its
// answer, even when it carries no data.
std::uint64_t reports(std::uint64_t bytes, std::uint64_t data_per_report) {
    return std::max<std::uint64_t>(1, (bytes + data_per_report - 1) / data_per_report);
}

} // namespace

std::uint64_t Simulator::report_ns() const {
    const Scenario &s = scenario_;
    return s.request_model == RequestModel::hid && s.bus_timing
               ? std::uint64_t{s.hid_interval_us} * 1000U
               : 0;
}

std::uint64_t Simulator::reports_ns(std::uint64_t count, std::uint64_t at) {
    const std::uint64_t interval = report_ns();
    if (!tt_ || interval == 0) {
        return count * interval;
    }
    // Shared with other processes, the frames are the monotonic clock's: the
    // modeled time of this call maps onto it as its pacing does.
    const std::uint64_t origin =
        tt_->shared() && timing_ && pace ? start_ns_ + stats_.caller_ns : 0;
    const std::uint64_t first = origin + now_ns_ + at;
    std::uint64_t waited = 0;
    const std::optional<std::uint64_t> end = tt_->carry(first, count, interval, waited);
    if (!end) {
        fatal(scenario_.shared_tt_file->line, tt_->fault());
    }
    stats_.tt_wait_ns += waited;
    return *end - first;
}

std::uint64_t Simulator::usb_out(std::uint64_t out_bytes, std::uint64_t at) {
    const Scenario &s = scenario_;
    const std::uint64_t n = reports(out_bytes, s.hid_report_bytes - s.hid_report_header);
    ++stats_.usb_requests;
    stats_.usb_reports_out += n;
    // request_us: the whole request in the flat model, the host's own turn
    // before the reports in the HID one.
    const std::uint64_t host = std::uint64_t{s.request_us} * 1000U;
    const std::uint64_t ns = host + reports_ns(n, at + host);
    stats_.usb_ns += ns;
    return ns;
}

std::uint64_t Simulator::usb_in(std::uint64_t in_bytes, std::uint64_t at) {
    const Scenario &s = scenario_;
    const std::uint64_t n = reports(in_bytes, s.hid_report_bytes - s.hid_report_header);
    stats_.usb_reports_in += n;
    const std::uint64_t ns = reports_ns(n, at);
    stats_.usb_ns += ns;
    return ns;
}

std::uint64_t Simulator::bus_start(std::uint64_t out_ns) const {
    // The flat model keeps its old reckoning: the transfer meets the hub as
    // it is requested.
    return scenario_.request_model == RequestModel::flat ? now_ns_ : now_ns_ + out_ns;
}

std::uint64_t Simulator::bus_cost(std::uint64_t clocks, std::uint32_t clock_hz) {
    if (!scenario_.bus_timing || clock_hz == 0) {
        return 0;
    }
    const std::uint64_t ns = (clocks * 1'000'000'000U + clock_hz - 1) / clock_hz;
    stats_.bus_ns += ns;
    return ns;
}

void Simulator::record(const std::string &line) {
    if (!trace_.add(line)) {
        trace_fault();
    }
}

// ---- Handles and error texts -------------------------------------------------

Simulator::OpenDevice *Simulator::live_any(VORTAN_HANDLE handle) {
    const vortan_object *object = find_handle(handle);
    if (object == nullptr) {
        return nullptr;
    }
    for (auto &[index, session] : sessions_) {
        if (object->session == session.id &&
            (handle == session.device || handle == session.i2c.handle ||
             handle == session.spi.handle)) {
            return &session;
        }
    }
    return nullptr;
}

Simulator::OpenDevice *Simulator::live(VORTAN_HANDLE handle, HandleKind kind) {
    OpenDevice *session = live_any(handle);
    if (session != nullptr && find_handle(handle)->kind == kind) {
        return session;
    }
    if (session != nullptr) {
        // A handle of the wrong kind: its own device says so.
        failure(*session, VORTAN_ERR_HANDLE);
        return nullptr;
    }
    // The call cannot tell which device its caller meant: every open one
    // says so, none may go on saying "no error" about a call that failed.
    for (auto &[index, other] : sessions_) {
        failure(other, VORTAN_ERR_HANDLE);
    }
    return nullptr;
}

HubSide &Simulator::hub_of(VORTAN_HANDLE handle) {
    const OpenDevice *session = live_any(handle);
    return session != nullptr ? bridge(session->index) : current();
}

namespace {

std::string default_error_text(std::int32_t code) {
    switch (code) {
    case VORTAN_ERR_IO:
        return "USB HID request failed";
    case VORTAN_ERR_NACK:
        return "no acknowledge from the slave";
    case VORTAN_ERR_HANDLE:
        return "invalid handle";
    case VORTAN_ERR_BUSY:
        return "device busy";
    case VORTAN_ERR_INVALID:
        return "invalid argument";
    case VORTAN_ERR_BUS:
        return "bus error";
    case VORTAN_ERR_TIMEOUT:
        return "bus timeout";
    case 0:
        return "no data transferred";
    default:
        return "error " + std::to_string(code);
    }
}

} // namespace

std::int32_t Simulator::failure(OpenDevice &session, std::int32_t code) {
    // A positive result is a byte count, not a failure: it leaves the text.
    if (code <= 0) {
        session.error_text = failure_text(default_error_text(code));
    }
    return code;
}

const VORTAN_WCHAR *Simulator::failure_text(const std::string &text) const {
    return scenario_.error_text ? intern(*scenario_.error_text) : intern(ascii_to_wide(text));
}

// ---- Device ------------------------------------------------------------------

std::int32_t Simulator::device_count() const {
    if (model_ == usb_product_dravex) {
        return scenario_.dravex;
    }
    if (model_ == usb_product_tolmer) {
        return scenario_.tolmer;
    }
    return 0;
}

std::string Simulator::unknown_device(std::uint32_t position) const {
    if (!model_) {
        return "no device list: count the devices first";
    }
    if (position >= listed_.size()) {
        return "no device of index " + std::to_string(position);
    }
    return {};
}

void Simulator::read_plug() {
    if (!scenario_.plug) {
        return;
    }
    const auto bridges = static_cast<std::uint32_t>(std::max(scenario_.dravex, scenario_.tolmer));
    if (std::string fault = read_plug_file(scenario_.plug->path, bridges, plugged_);
        !fault.empty()) {
        trace_.flush();
        die(fault);
    }
    for (auto &[index, session] : sessions_) {
        if (session.gone) {
            continue;
        }
        const auto it = plugged_.find(index);
        if (it == plugged_.end()) {
            // Unplugged: the device is gone for good; its calls fail until it
            // is closed, and its unit's flash file is let go.
            session.gone = true;
            bridge(index).release_flash();
            continue;
        }
        bridge(index).place(it->second);
    }
}

bool Simulator::attached(std::uint32_t index) const {
    return !scenario_.plug || plugged_.count(index) != 0;
}

std::int32_t Simulator::get_num_ports(std::uint32_t vendor_id, std::uint32_t product_id) {
    begin_call();
    model_.reset();
    if (vendor_id == usb_vendor_id &&
        (product_id == usb_product_dravex || product_id == usb_product_tolmer)) {
        model_ = static_cast<std::uint16_t>(product_id);
    }
    read_plug();
    // The bridges of the model attached, in the order of their indexes.
    listed_.clear();
    for (std::int32_t i = 0; i < device_count(); ++i) {
        if (attached(static_cast<std::uint32_t>(i))) {
            listed_.push_back(static_cast<std::uint32_t>(i));
        }
    }
    const auto count = static_cast<std::int32_t>(listed_.size());
    record("QELVORTAN_GetNumPorts(" + hex4(vendor_id) + ", " + hex4(product_id) +
           ") = " + std::to_string(count));
    end_call(0);
    return count;
}

std::int32_t Simulator::get_device_info(std::uint32_t index, BridgeDeviceInfo *info) {
    begin_call();
    std::int32_t result = VORTAN_OK;
    if (info == nullptr) {
        result = VORTAN_ERR_INVALID;
        no_handle_error_ = failure_text(default_error_text(result));
    } else if (const std::string why = unknown_device(index); !why.empty()) {
        result = VORTAN_ERR_IO;
        no_handle_error_ = failure_text(why);
    } else if (!scenario_.device_info) {
        result = VORTAN_ERR_IO;
        no_handle_error_ = failure_text("no device information");
    } else {
        const bool dravex = model_ == usb_product_dravex;
        const std::uint32_t bridge_index = listed_[index];
        *info = BridgeDeviceInfo{};
        info->path = intern(std::string(dravex ? "sim:dravex:" : "sim:tolmer:") +
                            std::to_string(bridge_index) + "@" + origin_);
        info->serial_number = intern(scenario_.serial_for(bridge_index));
        info->manufacturer = intern(scenario_.manufacturer);
        info->product =
            intern(scenario_.product ? *scenario_.product
                                     : ascii_to_wide(dravex ? "VORTAN Dravex (simulated)"
                                                            : "VORTAN Tolmer (simulated)"));
        info->vendor_id = usb_vendor_id;
        info->product_id = *model_;
        info->release_number = usb_release;
        info->interface_number = 0;
    }
    record("QELVORTAN_GetDeviceInfo(" + std::to_string(index) + ") = " + std::to_string(result));
    end_call(0);
    return result;
}

VORTAN_HANDLE Simulator::open(std::uint32_t position) {
    begin_call();
    VORTAN_HANDLE result = nullptr;
    read_plug();
    std::string why = unknown_device(position);
    if (why.empty() && sessions_.count(listed_[position]) != 0) {
        why = default_error_text(VORTAN_ERR_BUSY); // a bridge is open once at a time
    } else if (why.empty() && !scenario_.open) {
        why = "the device could not be opened";
    } else if (why.empty() && !attached(listed_[position])) {
        why = "the device is unplugged";
    }
    if (!why.empty()) {
        no_handle_error_ = failure_text(why);
    } else {
        const std::uint32_t index = listed_[position];
        current_ = index;
        HubSide &hub = bridge(index);
        name_files(index);
        if (scenario_.plug) {
            hub.place(plugged_.at(index));
        }
        hub.take_flash();
        // Power-up: the hub starts in its loader with nothing pending, and
        // every pin is an input with its latch high, mode 0 (a new device's
        // port).
        OpenDevice session;
        session.id = globals().next_session++;
        session.index = index;
        session.device = make_handle(HandleKind::device, session.id);
        session.error_text = intern(ascii_to_wide("no error"));
        sessions_[index] = session;
        hub.power_up();
        result = session.device;
    }
    record("QELVORTAN_Open(" + std::to_string(position) + ") = " + handle_name(result));
    end_call(0);
    return result;
}

const char *Simulator::get_version(VORTAN_HANDLE device) {
    begin_call();
    const char *result = live(device, HandleKind::device) != nullptr ? intern(scenario_.version)
                                                                     : intern(std::string());
    record("QELVORTAN_GetVersion(" + handle_name(device) + ")");
    end_call(0);
    return result;
}

const VORTAN_WCHAR *Simulator::error(VORTAN_HANDLE handle) {
    begin_call();
    const OpenDevice *session = live_any(handle);
    const VORTAN_WCHAR *result = handle == nullptr    ? no_handle_error_
                                 : session != nullptr ? session->error_text
                                                      : intern(ascii_to_wide("invalid handle"));
    record("QELVORTAN_Error(" + handle_name(handle) + ")");
    end_call(0);
    return result;
}

std::int32_t Simulator::close(VORTAN_HANDLE device) {
    begin_call();
    const OpenDevice *session = live(device, HandleKind::device);
    record("QELVORTAN_Close(" + handle_name(device) + ")");
    end_call(0);
    if (session == nullptr) {
        return VORTAN_ERR_HANDLE;
    }
    const std::uint32_t index = session->index;
    sessions_.erase(index);
    bridge(index).release_flash();
    finish();
    return VORTAN_OK;
}

void Simulator::finish() {
    if (!trace_.flush()) {
        trace_fault();
    }
    write_stats();
}

void Simulator::write_stats() {
    if (!stats_file_) {
        return; // none, or named with %d and no bridge opened
    }
    const Stats s = stats();
    std::string text = std::string("request_model ") +
                       (scenario_.request_model == RequestModel::hid ? "hid" : "flat") + "\n";
    const std::pair<const char *, std::uint64_t> counts[] = {
        {"transfers", s.transfers},           {"resets", s.resets},
        {"gpio_calls", s.gpio_calls},         {"port_reads", s.port_reads},
        {"usb_requests", s.usb_requests},     {"usb_reports_out", s.usb_reports_out},
        {"usb_reports_in", s.usb_reports_in},
    };
    for (const auto &[name, n] : counts) {
        text += std::string(name) + " " + std::to_string(n) + "\n";
    }
    const std::pair<const char *, std::uint64_t> times[] = {
        {"usb_us", s.usb_ns},
        {"bus_us", s.bus_ns},
        {"program_us", s.program_ns},
        {"total_us", s.total_ns},
        {"hub_program_us", s.hub_program_ns},
        {"caller_us", s.caller_ns},
    };
    for (const auto &[name, ns] : times) {
        text += std::string(name) + " " + format_us(ns) + "\n";
    }
    if (tt_) {
        text += "tt_wait_us " + format_us(s.tt_wait_ns) + "\n";
    }
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    if (!replace_file(*stats_file_, std::span(bytes, text.size()))) {
        fatal(scenario_.stats->line, "cannot write stats file '" + utf8(*stats_file_) + "'");
    }
}

Stats Simulator::stats() const {
    return stats_;
}

std::vector<std::uint8_t> Simulator::flash_image() const {
    return flash_image(current_);
}

std::vector<std::uint8_t> Simulator::flash_image(std::uint32_t index) const {
    const auto it = bridges_.find(index);
    if (it == bridges_.end()) {
        return std::vector<std::uint8_t>(flash_size, 0xFF); // never used: erased
    }
    const auto flash = it->second.flash();
    return {flash.begin(), flash.end()};
}

namespace {

std::string describe(const I2cXferParam *x) {
    if (x == nullptr) {
        return "null";
    }
    return "{tx " + std::to_string(x->tx_size) + ", rx " + std::to_string(x->rx_size) + ", opt " +
           std::to_string(x->options) + ", addr " + hex(x->slave_addr) + "}";
}

std::string describe(const SpiXferParam *x) {
    if (x == nullptr) {
        return "null";
    }
    return "{len " + std::to_string(x->length) + ", opt " + std::to_string(x->options) + ", dev " +
           hex(x->device) + "}";
}

template <class Config>
std::string describe_config(const Config *config, std::uint32_t Config::*speed) {
    if (config == nullptr) {
        return "{null}";
    }
    return "{" + std::to_string(config->*speed) + ", " + hex(config->options) + "}";
}

} // namespace

// ---- I2C and SPI -------------------------------------------------------------

VORTAN_HANDLE Simulator::open_port(const char *call, HandleKind kind, VORTAN_HANDLE device,
                                   const std::uint32_t *clock_hz, const std::string &config_text,
                                   std::uint32_t port) {
    begin_call();
    VORTAN_HANDLE result = nullptr;
    if (OpenDevice *s = live(device, HandleKind::device); s != nullptr) {
        if (clock_hz == nullptr || port != 0) {
            failure(*s, VORTAN_ERR_INVALID);
        } else {
            Port &p = kind == HandleKind::i2c ? s->i2c : s->spi;
            if (p.handle == nullptr) {
                p.handle = make_handle(kind, s->id);
            }
            p.clock_hz = *clock_hz;
            result = p.handle;
        }
    }
    record(std::string(call) + "(" + handle_name(device) + ", " + config_text + ", " +
           std::to_string(port) + ") = " + handle_name(result));
    end_call(0);
    return result;
}

VORTAN_HANDLE Simulator::i2c_open(VORTAN_HANDLE device, const I2cPortConfig *config,
                                  std::uint32_t port) {
    return open_port("I2C_Open", HandleKind::i2c, device,
                     config != nullptr ? &config->clock_hz : nullptr,
                     describe_config(config, &I2cPortConfig::clock_hz), port);
}

VORTAN_HANDLE Simulator::spi_open(VORTAN_HANDLE device, const SpiPortConfig *config,
                                  std::uint32_t port) {
    return open_port("SPI_Open", HandleKind::spi, device,
                     config != nullptr ? &config->speed_hz : nullptr,
                     describe_config(config, &SpiPortConfig::speed_hz), port);
}

template <class Body>
std::int32_t Simulator::transfer(const TransferCall &call, Body body) {
    begin_call();
    read_plug();
    HubSide &hub = hub_of(call.port);
    // Every call counts, also one that fails anyway.
    const std::uint64_t number = hub.count_transfer();
    std::uint64_t cost = 0;
    const auto run = [&]() -> std::int32_t {
        OpenDevice *s = live(call.port, call.kind);
        if (s == nullptr) {
            return VORTAN_ERR_HANDLE;
        }
        if (s->gone) {
            return failure(*s, VORTAN_ERR_IO);
        }
        if (!call.valid) {
            return failure(*s, VORTAN_ERR_INVALID);
        }
        ++stats_.transfers;
        cost += usb_out(call.out_bytes, cost);
        if (const auto injected = hub.injected_failure(number)) {
            cost += usb_in(0, cost); // the answer carries the failure alone
            return failure(*s, *injected);
        }
        return body(*s, hub, number, cost);
    };
    const std::int32_t result = run();
    record(std::string(call.name) + "(" + handle_name(call.port) + ", " + call.described +
           ") = " + std::to_string(result));
    end_call(cost);
    return result;
}

std::int32_t Simulator::i2c_transfer(VORTAN_HANDLE port, I2cXferParam *x) {
    const bool valid = x != nullptr && (x->tx_size != 0 || x->rx_size != 0) &&
                       (x->tx_size == 0 || x->tx_buf != nullptr) &&
                       (x->rx_size == 0 || x->rx_buf != nullptr);
    const TransferCall call{.name = "I2C_FastXfer",
                            .kind = HandleKind::i2c,
                            .port = port,
                            .described = describe(x),
                            .valid = valid,
                            .out_bytes = valid ? x->tx_size : 0U};
    return transfer(
        call,
        [&](OpenDevice &s, HubSide &hub, std::uint64_t number,
            std::uint64_t &cost) -> std::int32_t {
            const std::uint32_t clock = s.i2c.clock_hz;
            if (!hub.i2c_acknowledges(x->slave_addr == hub_i2c_address, bus_start(cost))) {
                cost += bus_cost(9, clock); // the address byte, not acknowledged
                cost += usb_in(0, cost);
                return failure(s, VORTAN_ERR_NACK);
            }
            std::uint64_t clocks = 0;
            if (x->tx_size != 0) {
                clocks += std::uint64_t{9} * (x->tx_size + 1U);
            }
            if (x->rx_size != 0) {
                clocks += std::uint64_t{9} * (x->rx_size + 1U);
            }
            cost += bus_cost(clocks, clock);
            const std::uint64_t stretch =
                hub.i2c_bytes(number, std::span<const std::uint8_t>(x->tx_buf, x->tx_size),
                              std::span<std::uint8_t>(x->rx_buf, x->rx_size), now_ns_ + cost);
            stats_.program_ns += stretch;
            stats_.hub_program_ns += stretch;
            cost += stretch;
            cost += usb_in(x->rx_size, cost);
            return static_cast<std::int32_t>(x->tx_size + x->rx_size);
        });
}

std::int32_t Simulator::spi_transfer(VORTAN_HANDLE port, SpiXferParam *x) {
    const bool valid =
        x != nullptr && x->length != 0 && x->tx_buf != nullptr && x->rx_buf != nullptr;
    const TransferCall call{.name = "SPI_Transfer",
                            .kind = HandleKind::spi,
                            .port = port,
                            .described = describe(x),
                            .valid = valid,
                            .out_bytes = valid ? x->length : 0U};
    return transfer(call,
                    [&](const OpenDevice &s, HubSide &hub, std::uint64_t number,
                        std::uint64_t &cost) -> std::int32_t {
                        const std::uint64_t start = bus_start(cost);
                        cost += bus_cost(8U * std::uint64_t{x->length}, s.spi.clock_hz);
                        // The bridge drives the chip-select line named in the transfer; the
                        // hub listens on port 0 pin 20 only.
                        stats_.hub_program_ns += hub.spi_transfer(
                            number, x->device == hub_chip_select,
                            std::span<const std::uint8_t>(x->tx_buf, x->length),
                            std::span<std::uint8_t>(x->rx_buf, x->length), start, now_ns_ + cost);
                        // Full duplex: the bytes clocked in go back.
                        cost += usb_in(x->length, cost);
                        return x->length;
                    });
}

std::int32_t Simulator::port_reset(VORTAN_HANDLE port, HandleKind kind) {
    begin_call();
    std::uint64_t cost = 0;
    std::int32_t result = VORTAN_ERR_HANDLE;
    if (OpenDevice *s = live(port, kind); s != nullptr && s->gone) {
        result = failure(*s, VORTAN_ERR_IO);
    } else if (s != nullptr) {
        ++stats_.resets;
        cost = usb_out(0, 0);
        cost += usb_in(0, cost);
        result = VORTAN_OK;
    }
    record(std::string(kind == HandleKind::i2c ? "I2C_Reset(" : "SPI_Reset(") + handle_name(port) +
           ")");
    end_call(cost);
    return result;
}

// ---- GPIO --------------------------------------------------------------------

std::uint32_t Simulator::port_levels(const OpenDevice &session, std::uint64_t at_ns) {
    const HubSide &hub = bridge(session.index);
    std::uint32_t levels = 0;
    for (std::uint32_t pin = 0; pin < 32; ++pin) {
        const std::uint32_t bit = 1U << pin;
        const bool output = (session.out_dir & bit) != 0;
        bool high = false;
        if (pin == hub_irq_pin) {
            // Wired-AND with an external pull-up: low when the hub pulls it
            // or the bridge drives it low.
            high = !hub.irq_asserted(at_ns) && !(output && (session.latch & bit) == 0);
        } else if (output) {
            high = (session.latch & bit) != 0;
        } else {
            high = (session.mode[pin] & gpio_mode_pull_up) != 0;
        }
        if (high) {
            levels |= bit;
        }
    }
    return levels;
}

std::int32_t Simulator::gpio(GpioOp op, VORTAN_HANDLE device, std::uint32_t port, std::uint32_t pin,
                             std::uint32_t mode) {
    begin_call();
    std::uint64_t cost = 0;
    std::int32_t result = VORTAN_ERR_HANDLE;
    if (OpenDevice *s = live(device, HandleKind::device); s != nullptr) {
        if (port != 0 || pin > 31) {
            result = failure(*s, VORTAN_ERR_INVALID);
        } else if (s->gone) {
            result = failure(*s, VORTAN_ERR_IO);
        } else {
            ++stats_.gpio_calls;
            cost = usb_out(0, 0);
            cost += usb_in(0, cost);
            const std::uint32_t bit = 1U << pin;
            switch (op) {
            case GpioOp::config:
                s->mode[pin] = mode;
                break;
            case GpioOp::out_dir:
                s->out_dir |= bit;
                break;
            case GpioOp::in_dir:
                s->out_dir &= ~bit;
                break;
            case GpioOp::set:
                s->latch |= bit;
                break;
            case GpioOp::clear:
                s->latch &= ~bit;
                break;
            }
            result = VORTAN_OK;
        }
    }
    static constexpr const char *names[] = {"GPIO_ConfigIOPin(", "GPIO_SetPortOutDir(",
                                            "GPIO_SetPortInDir(", "GPIO_SetPin(", "GPIO_ClearPin("};
    std::string line = names[static_cast<int>(op)] + handle_name(device) + ", " +
                       std::to_string(port) + ", " + std::to_string(pin);
    if (op == GpioOp::config) {
        line += ", " + hex(mode);
    }
    record(line + ")");
    end_call(cost);
    return result;
}

std::int32_t Simulator::gpio_read(VORTAN_HANDLE device, std::uint32_t port, std::uint32_t *value) {
    begin_call();
    read_plug(); // the IRQ line is the unit's
    std::uint64_t cost = 0;
    std::int32_t result = VORTAN_ERR_HANDLE;
    std::optional<std::uint32_t> levels;
    if (OpenDevice *s = live(device, HandleKind::device); s != nullptr) {
        if (port != 0 || value == nullptr) {
            result = failure(*s, VORTAN_ERR_INVALID);
        } else if (s->gone) {
            result = failure(*s, VORTAN_ERR_IO);
        } else {
            ++stats_.port_reads;
            cost = usb_out(0, 0);
            // The levels as they stand when the bridge reads them.
            levels = port_levels(*s, now_ns_ + cost);
            cost += usb_in(sizeof *value, cost);
            *value = *levels;
            result = VORTAN_OK;
        }
    }
    record("GPIO_ReadPort(" + handle_name(device) + ", " + std::to_string(port) +
           ") = " + (levels ? hex(*levels) : std::to_string(result)));
    end_call(cost);
    return result;
}

// ---- Installation and the C++ API ----------------------------------------------

namespace {

// A path made absolute, its links and dots resolved as far as it exists.
std::string canonical_text(const std::filesystem::path &path) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::weakly_canonical(path, ec);
    if (ec) {
        full = std::filesystem::absolute(path, ec);
    }
    return utf8(ec ? path : full);
}

// The hub without a scenario keeps its flash in the user's state folder, so
// that one run writes an image and the next one finds it; the version text
// says where (or, with no usable folder, why the flash is only in memory).
// Returns the hub's origin: its flash file, or this process alone.
std::string default_hub(Scenario &scenario) {
    scenario.label = "default hub (no VORTAN_SIM)";
    std::filesystem::path folder;
    const std::string why = state_folder(folder);
    if (!why.empty()) {
        scenario.version += " (flash in memory: " + why + ")";
        return "memory of process " + std::to_string(process_id());
    }
    const std::filesystem::path file = folder / "sim-flash.bin";
    scenario.flash = ScenarioPath{file, 0};
    scenario.version += " (flash kept in " + utf8(file) + ")";
    return utf8(file);
}

} // namespace

namespace detail {

std::unique_lock<std::mutex> lock() {
    return std::unique_lock(globals().mutex);
}

Simulator &simulator() {
    const SimulatorInstance &g = globals();
    if (!g.current) {
        Scenario scenario;
        std::string origin;
        if (const auto file = environment_path("VORTAN_SIM")) {
            const std::string fault = load_scenario_file(*file, scenario);
            if (!fault.empty()) {
                die(fault);
            }
            origin = canonical_text(*file);
        } else {
            origin = default_hub(scenario);
        }
        install(std::make_unique<Simulator>(std::move(scenario), std::move(origin)));
    }
    return *g.current;
}

void internal_fault(const char *what) noexcept {
    try {
        die(std::string("internal fault: ") + what);
    } catch (...) {
        std::_Exit(2);
    }
}

} // namespace detail

std::string reset(std::string_view scenario_text, const std::filesystem::path &base_dir,
                  std::string_view label) {
    Scenario scenario;
    std::string fault = parse_scenario(scenario_text, base_dir, label, scenario);
    if (!fault.empty()) {
        return fault;
    }
    // In-process runs have no file: the scenario's folder and label stand
    // for one.
    std::string origin =
        canonical_text((base_dir.empty() ? std::filesystem::path(".") : base_dir) /
                       std::filesystem::path(std::u8string(label.begin(), label.end())));
    auto held = detail::lock();
    SimulatorInstance &g = globals();
    if (g.current) {
        g.current->finish();
    }
    install(std::make_unique<Simulator>(std::move(scenario), std::move(origin)));
    return {};
}

std::vector<std::uint8_t> flash_image() {
    auto held = detail::lock();
    return detail::simulator().flash_image();
}

std::vector<std::uint8_t> flash_image(std::uint32_t index) {
    auto held = detail::lock();
    return detail::simulator().flash_image(index);
}

std::string trace_text() {
    auto held = detail::lock();
    return detail::simulator().trace_text();
}

Stats stats() {
    auto held = detail::lock();
    return detail::simulator().stats();
}

void pace_real_time(bool on) {
    pace = on;
}

void use_clock(ClockRead read, ClockWait wait) {
    clock_read = read;
    clock_wait = wait;
}

} // namespace vortan_sim
