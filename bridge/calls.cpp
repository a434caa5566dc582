/*
 * Passes calls on to the bridge library and, while bridge_call_hook is set, reports them to it as
 * text. Without a hook a wrapper is a plain forward. With one, it times the library call, formats
 * the arguments and the result into buffers on its own stack, hands them to tell() and returns the
 * library's result unchanged. Calls of the same shape share pin_call(), handle_call() or
 * port_open(); the others repeat the same steps because their arguments or results need their own
 * text.
 */
#include "bridge/calls.h"

#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <cstdio>

namespace shfw {

// Null means no tracing. The texts passed to the hook live in the wrapper's stack frame, so a hook
// that keeps them must copy them before it returns.
BridgeCallHook bridge_call_hook = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not go backwards, so the difference is never negative and the cast to
// unsigned holds. Part microseconds are cut off: 1999 ns counts as 1.
std::uint64_t micros_since(Clock::time_point started) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
}

// A handle as the trace shows it: its value in hex, or null.
struct HandleText {
    // A 64-bit handle needs 19 characters at most: "0x", 16 digits and the terminator.
    char text[24];
    explicit HandleText(VORTAN_HANDLE handle) {
        if (handle == nullptr) {
            (void)std::snprintf(text, sizeof text, "null");
        } else {
            (void)std::snprintf(text, sizeof text, "0x%" PRIxPTR,
                                reinterpret_cast<std::uintptr_t>(handle));
        }
    }
};

struct NumberText {
    // The longest value, -2147483648, takes 11 characters and the terminator.
    char text[16];
    explicit NumberText(std::int32_t value) {
        (void)std::snprintf(text, sizeof text, "%" PRId32, value);
    }
};

// Up to 1024 bytes as hex digits (a frame at most), "" for none.
struct BytesText {
    char text[2 * 1024 + 8];
    BytesText(const std::uint8_t *bytes, std::size_t n) {
        static constexpr char digits[] = "0123456789abcdef";
        std::size_t at = 0;
        // The bound keeps the last characters free for the dots and the terminator: at stops at
        // 2050 at the latest, and 2050 + 2 + 1 fits in the 2056 of text. A null pointer gives an
        // empty text whatever n says.
        for (std::size_t i = 0; bytes != nullptr && i < n && at + 2 < sizeof text - 4; ++i) {
            text[at++] = digits[bytes[i] >> 4];
            text[at++] = digits[bytes[i] & 0x0F];
        }
        // Two digits a byte, so n * 2 above at means that the loop stopped early; the two dots
        // mark the cut.
        if (bytes != nullptr && n * 2 > at) {
            text[at++] = '.';
            text[at++] = '.';
        }
        text[at] = '\0';
    }
};

// A library text in quotes: 8-bit (the version) or 16-bit units, each
// outside printable ASCII as \uXXXX, at most 120 units.
struct QuotedText {
    // Room for the worst case: 120 units of six characters each, two quotes and the terminator
    // make 723.
    char text[128 * 6 + 8];
    template <typename Unit>
    explicit QuotedText(const Unit *units) {
        std::size_t at = 0;
        if (units == nullptr) {
            (void)std::snprintf(text, sizeof text, "null");
            // A null pointer shows as null without quotes, which keeps it apart from a library
            // text that reads "null".
            return;
        }
        text[at++] = '"';
        // A text longer than 120 units is cut without a mark. The limit also bounds the read when
        // no terminating zero comes earlier.
        for (std::size_t i = 0; i < 120 && units[i] != 0; ++i) {
            // Where char is signed, a byte such as 0xE9 widens to 0xFFFFFFE9. The mask brings it
            // to 0xFFE9, so the escape stays at four digits and the size reckoned for text holds.
            const auto unit = static_cast<std::uint32_t>(units[i]) & 0xFFFFu;
            if (unit >= 0x20 && unit < 0x7F && unit != '"' && unit != '\\') {
                text[at++] = static_cast<char>(unit);
            } else {
                at += static_cast<std::size_t>(
                    std::snprintf(text + at, sizeof text - at, "\\u%04" PRIx32, unit));
            }
        }
        text[at++] = '"';
        text[at] = '\0';
    }
};

// Calls the hook without a null check: the wrappers come here only after they found it set.
// Pointers into temporaries such as HandleText(result).text stay valid during the call, because a
// temporary lives to the end of the full expression.
void tell(const char *operation, const char *arguments, const char *result,
          std::uint64_t microseconds) {
    bridge_call_hook(operation, arguments, result, microseconds);
}

// The calls with a device handle, a port and a pin (and a mode): the GPIO
// operations.
std::int32_t pin_call(const char *operation,
                      std::int32_t(VORTAN_CALL *call)(VORTAN_HANDLE, std::uint32_t, std::uint32_t),
                      VORTAN_HANDLE device, std::uint32_t port, std::uint32_t pin) {
    if (bridge_call_hook == nullptr) {
        return call(device, port, pin);
    }
    const Clock::time_point started = Clock::now();
    const std::int32_t result = call(device, port, pin);
    // The time is taken before any formatting, so the cost of building the trace text is not
    // counted as the library's.
    const std::uint64_t took = micros_since(started);
    char arguments[96];
    (void)std::snprintf(arguments, sizeof arguments, "device=%s, port=%" PRIu32 ", pin=%" PRIu32,
                        HandleText(device).text, port, pin);
    tell(operation, arguments, NumberText(result).text, took);
    return result;
}

// The calls that take one handle and give a number: close and the resets.
std::int32_t handle_call(const char *operation, const char *name,
                         std::int32_t(VORTAN_CALL *call)(VORTAN_HANDLE), VORTAN_HANDLE handle) {
    // The operation, argument name and function arrive as separate parameters, so the caller must
    // keep them in step; a mismatch would compile and give a misleading trace.
    if (bridge_call_hook == nullptr) {
        return call(handle);
    }
    const Clock::time_point started = Clock::now();
    const std::int32_t result = call(handle);
    const std::uint64_t took = micros_since(started);
    char arguments[64];
    (void)std::snprintf(arguments, sizeof arguments, "%s=%s", name, HandleText(handle).text);
    // After a close the handle is no longer valid, but its text is made from the pointer's value
    // alone and nothing is read through it.
    tell(operation, arguments, NumberText(result).text, took);
    return result;
}

// The two port opens: a device, a configuration of a clock (its field
// `clock`, named `clock_name` in the trace) and options, and a port number.
template <typename Config>
VORTAN_HANDLE port_open(const char *operation, const char *clock_name,
                        VORTAN_HANDLE(VORTAN_CALL *open)(VORTAN_HANDLE, const Config *,
                                                         std::uint32_t),
                        std::uint32_t Config::*clock, VORTAN_HANDLE device, const Config *config,
                        std::uint32_t port) {
    if (bridge_call_hook == nullptr) {
        return open(device, config, port);
    }
    const Clock::time_point started = Clock::now();
    // The configuration is read again for the trace after the call, so it must outlive the call;
    // Session::open() keeps it in a local.
    VORTAN_HANDLE result = open(device, config, port);
    const std::uint64_t took = micros_since(started);
    // The clock is read through a pointer to member, since the two configurations name that field
    // differently. A null configuration is traced with clock and options 0, though the library was
    // given null.
    char arguments[128];
    (void)std::snprintf(arguments, sizeof arguments,
                        "device=%s, %s=%" PRIu32 ", options=0x%08" PRIx32 ", port=%" PRIu32,
                        HandleText(device).text, clock_name,
                        config != nullptr ? config->*clock : 0U,
                        config != nullptr ? config->options : 0U, port);
    tell(operation, arguments, HandleText(result).text, took);
    return result;
}

} // namespace

// Session::open() calls this for its effect and drops the count: the library's indexes refer to
// the model counted last, so it has to come before bridge_device_info() and bridge_open().
std::int32_t bridge_num_ports(std::uint32_t vendor_id, std::uint32_t product_id) {
    if (bridge_call_hook == nullptr) {
        return QELVORTAN_GetNumPorts(vendor_id, product_id);
    }
    const Clock::time_point started = Clock::now();
    const std::int32_t result = QELVORTAN_GetNumPorts(vendor_id, product_id);
    const std::uint64_t took = micros_since(started);
    char arguments[64];
    (void)std::snprintf(arguments, sizeof arguments,
                        "vendor_id=0x%04" PRIx32 ", product_id=0x%04" PRIx32, vendor_id,
                        product_id);
    tell("QELVORTAN_GetNumPorts", arguments, NumberText(result).text, took);
    return result;
}

// The record is filled by the library and belongs to the caller; the wrapper only reads it for the
// trace.
std::int32_t bridge_device_info(std::uint32_t index, BridgeDeviceInfo *info) {
    if (bridge_call_hook == nullptr) {
        return QELVORTAN_GetDeviceInfo(index, info);
    }
    const Clock::time_point started = Clock::now();
    const std::int32_t result = QELVORTAN_GetDeviceInfo(index, info);
    const std::uint64_t took = micros_since(started);
    char arguments[32];
    (void)std::snprintf(arguments, sizeof arguments, "index=%" PRIu32, index);
    // Sized for three whole QuotedText buffers plus the labels, the numbers and the result code,
    // so the longest three texts still fit.
    char shown[3 * sizeof(QuotedText) + 96];
    // The fields are read only after VORTAN_OK, as a failed call may not have filled them; the
    // trace then has the result code alone. The device path is not part of the trace.
    if (result == VORTAN_OK && info != nullptr) {
        (void)std::snprintf(shown, sizeof shown,
                            "%" PRId32 " (serial_number=%s, manufacturer=%s, product=%s, "
                            "vendor_id=0x%04x, product_id=0x%04x)",
                            result, QuotedText(info->serial_number).text,
                            QuotedText(info->manufacturer).text, QuotedText(info->product).text,
                            static_cast<unsigned>(info->vendor_id),
                            static_cast<unsigned>(info->product_id));
    } else {
        (void)std::snprintf(shown, sizeof shown, "%" PRId32, result);
    }
    tell("QELVORTAN_GetDeviceInfo", arguments, shown, took);
    return result;
}

// The index counts within the model last passed to bridge_num_ports(). A failed open comes back as
// a null handle and is traced as null; Session::open() then asks bridge_error(nullptr) for the
// cause.
VORTAN_HANDLE bridge_open(std::uint32_t index) {
    if (bridge_call_hook == nullptr) {
        return QELVORTAN_Open(index);
    }
    const Clock::time_point started = Clock::now();
    VORTAN_HANDLE result = QELVORTAN_Open(index);
    const std::uint64_t took = micros_since(started);
    char arguments[32];
    (void)std::snprintf(arguments, sizeof arguments, "index=%" PRIu32, index);
    tell("QELVORTAN_Open", arguments, HandleText(result).text, took);
    return result;
}

// The result is 8-bit text, so QuotedText is instantiated for char here and for 16-bit units in
// bridge_error(). The pointer is the library's and may be null; Session::open() copies the text
// into a string.
const char *bridge_version(VORTAN_HANDLE device) {
    if (bridge_call_hook == nullptr) {
        return QELVORTAN_GetVersion(device);
    }
    const Clock::time_point started = Clock::now();
    const char *result = QELVORTAN_GetVersion(device);
    const std::uint64_t took = micros_since(started);
    char arguments[40];
    (void)std::snprintf(arguments, sizeof arguments, "device=%s", HandleText(device).text);
    tell("QELVORTAN_GetVersion", arguments, QuotedText(result).text, took);
    return result;
}

// Which handle to pass depends on the failure: null after a failed open, the device after a failed
// port open or I2C transfer, the port after a failed SPI transfer. When tracing is on, asking for
// the text is itself a traced call, so it follows the failed one in the trace.
const VORTAN_WCHAR *bridge_error(VORTAN_HANDLE handle) {
    if (bridge_call_hook == nullptr) {
        return QELVORTAN_Error(handle);
    }
    const Clock::time_point started = Clock::now();
    const VORTAN_WCHAR *result = QELVORTAN_Error(handle);
    const std::uint64_t took = micros_since(started);
    char arguments[40];
    (void)std::snprintf(arguments, sizeof arguments, "handle=%s", HandleText(handle).text);
    tell("QELVORTAN_Error", arguments, QuotedText(result).text, took);
    return result;
}

// There is no separate call to close a port: Session::close() closes the device and then sets its
// port handles to null.
std::int32_t bridge_close(VORTAN_HANDLE device) {
    return handle_call("QELVORTAN_Close", "device", QELVORTAN_Close, device);
}

// The port number is the bridge's, not a handle. The returned handle is the one that transfers and
// resets take, and null means that the port did not open.
VORTAN_HANDLE bridge_i2c_open(VORTAN_HANDLE device, const I2cPortConfig *config,
                              std::uint32_t port) {
    return port_open("I2C_Open", "clock_hz", I2C_Open, &I2cPortConfig::clock_hz, device, config,
                     port);
}

// A result of 0 or more is the number of bytes moved in both directions, a negative one a failure.
// A write of 4 bytes with a read of 8 has to give 12 for sh_xfer() to count it as done. With a
// hook set, xfer is read before the call and must not be null.
std::int32_t bridge_i2c_xfer(VORTAN_HANDLE i2c_port, I2cXferParam *xfer) {
    if (bridge_call_hook == nullptr) {
        return I2C_FastXfer(i2c_port, xfer);
    }
    // The bytes sent are taken before the call: a reply may land on them.
    const BytesText sent(xfer->tx_buf, xfer->tx_size);
    const Clock::time_point started = Clock::now();
    const std::int32_t result = I2C_FastXfer(i2c_port, xfer);
    const std::uint64_t took = micros_since(started);
    // Both dumps can be at their longest at once, so the buffer holds two of them and 160
    // characters for the labels and numbers.
    char arguments[2 * sizeof(BytesText) + 160];
    (void)std::snprintf(arguments, sizeof arguments,
                        "i2c_port=%s, tx_size=%u, rx_size=%u, options=%u, slave_addr=0x%02x, "
                        "tx=%s, rx=%s",
                        HandleText(i2c_port).text, static_cast<unsigned>(xfer->tx_size),
                        static_cast<unsigned>(xfer->rx_size), static_cast<unsigned>(xfer->options),
                        static_cast<unsigned>(xfer->slave_addr), sent.text,
                        BytesText(xfer->rx_buf, xfer->rx_size).text);
    // The rx text covers rx_size bytes whatever the result, so after a short or failed transfer it
    // can show what the buffer held before. Judge it together with the result.
    tell("I2C_FastXfer", arguments, NumberText(result).text, took);
    return result;
}

// transfer_status() takes this wrapper and bridge_spi_reset() as function pointers and calls one
// after VORTAN_ERR_BUS, so the two must keep the same signature.
std::int32_t bridge_i2c_reset(VORTAN_HANDLE i2c_port) {
    return handle_call("I2C_Reset", "i2c_port", I2C_Reset, i2c_port);
}

// The clock goes under the name speed_hz here and clock_hz on I2C; the trace keeps each bus's own
// name.
VORTAN_HANDLE bridge_spi_open(VORTAN_HANDLE device, const SpiPortConfig *config,
                              std::uint32_t port) {
    return port_open("SPI_Open", "speed_hz", SPI_Open, &SpiPortConfig::speed_hz, device, config,
                     port);
}

// One length covers both directions: as many bytes are clocked in as are sent, so rx_buf needs
// room for length bytes. Full success is therefore a result of length, not twice that as in a
// two-way I2C count.
std::int32_t bridge_spi_transfer(VORTAN_HANDLE spi_port, SpiXferParam *xfer) {
    if (bridge_call_hook == nullptr) {
        return SPI_Transfer(spi_port, xfer);
    }
    // The bytes sent are taken before the call: those clocked in may land
    // on them.
    const BytesText sent(xfer->tx_buf, xfer->length);
    const Clock::time_point started = Clock::now();
    const std::int32_t result = SPI_Transfer(spi_port, xfer);
    const std::uint64_t took = micros_since(started);
    // Two full dumps and 128 characters for the rest; this record has one field fewer to print
    // than the I2C one.
    char arguments[2 * sizeof(BytesText) + 128];
    (void)std::snprintf(arguments, sizeof arguments,
                        "spi_port=%s, length=%u, options=%u, device=0x%02x, tx=%s, rx=%s",
                        HandleText(spi_port).text, static_cast<unsigned>(xfer->length),
                        static_cast<unsigned>(xfer->options), static_cast<unsigned>(xfer->device),
                        sent.text, BytesText(xfer->rx_buf, xfer->length).text);
    tell("SPI_Transfer", arguments, NumberText(result).text, took);
    return result;
}

// Run after the error text has been fetched, so a trace of a bus error reads transfer, error,
// reset.
std::int32_t bridge_spi_reset(VORTAN_HANDLE spi_port) {
    return handle_call("SPI_Reset", "spi_port", SPI_Reset, spi_port);
}

// Has a body of its own because pin_call() carries no mode. The mode is traced in hex without
// padding: sh_irq_release() shows mode=0x20 and later mode=0x120.
std::int32_t bridge_gpio_config(VORTAN_HANDLE device, std::uint32_t port, std::uint32_t pin,
                                std::uint32_t mode) {
    if (bridge_call_hook == nullptr) {
        return GPIO_ConfigIOPin(device, port, pin, mode);
    }
    const Clock::time_point started = Clock::now();
    const std::int32_t result = GPIO_ConfigIOPin(device, port, pin, mode);
    const std::uint64_t took = micros_since(started);
    char arguments[112];
    (void)std::snprintf(arguments, sizeof arguments,
                        "device=%s, port=%" PRIu32 ", pin=%" PRIu32 ", mode=0x%" PRIx32,
                        HandleText(device).text, port, pin, mode);
    tell("GPIO_ConfigIOPin", arguments, NumberText(result).text, took);
    return result;
}

// The pin is a number, not a mask: the IRQ line is passed as 6, not as 0x40.
std::int32_t bridge_gpio_out_dir(VORTAN_HANDLE device, std::uint32_t port, std::uint32_t pin) {
    return pin_call("GPIO_SetPortOutDir", GPIO_SetPortOutDir, device, port, pin);
}

// Last step of sh_irq_release(), after the line was driven high and its mode set to input.
std::int32_t bridge_gpio_in_dir(VORTAN_HANDLE device, std::uint32_t port, std::uint32_t pin) {
    return pin_call("GPIO_SetPortInDir", GPIO_SetPortInDir, device, port, pin);
}

std::int32_t bridge_gpio_set(VORTAN_HANDLE device, std::uint32_t port, std::uint32_t pin) {
    return pin_call("GPIO_SetPin", GPIO_SetPin, device, port, pin);
}

// sh_cs_assert() pairs this with bridge_gpio_out_dir(), so by default a trace shows two GPIO calls
// ahead of each SPI transfer.
std::int32_t bridge_gpio_clear(VORTAN_HANDLE device, std::uint32_t port, std::uint32_t pin) {
    return pin_call("GPIO_ClearPin", GPIO_ClearPin, device, port, pin);
}

// Reads the whole port into one word, a bit for each pin; callers pick theirs out with a mask.
// With pin 6 high and the others low, value is 0x00000040 and sh_irq_asserted() gives 0.
std::int32_t bridge_gpio_read(VORTAN_HANDLE device, std::uint32_t port, std::uint32_t *value) {
    if (bridge_call_hook == nullptr) {
        return GPIO_ReadPort(device, port, value);
    }
    const Clock::time_point started = Clock::now();
    const std::int32_t result = GPIO_ReadPort(device, port, value);
    const std::uint64_t took = micros_since(started);
    char arguments[64];
    (void)std::snprintf(arguments, sizeof arguments, "device=%s, port=%" PRIu32,
                        HandleText(device).text, port);
    // The value is shown whatever the result, so the caller should set it before the call, as
    // sh_irq_asserted() does with 0. A null pointer shows as 0.
    char shown[48];
    (void)std::snprintf(shown, sizeof shown, "%" PRId32 " (value=0x%08" PRIx32 ")", result,
                        value != nullptr ? *value : 0U);
    tell("GPIO_ReadPort", arguments, shown, took);
    return result;
}

} // namespace shfw
