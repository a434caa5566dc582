/*
 * Talks to Linux I2C, SPI and GPIO character devices through ioctl calls, using free functions
 * that keep no state between calls. A caller opens a device node by path, hands the descriptor to
 * the functions for that bus and closes it at the end. Failures come back as positive errno values
 * and success as 0; result_code folds a failure into a VORTAN_ERR_ code, while describe and
 * open_hint turn it into text. For GPIO there are two descriptors: the chip's, used to request a
 * line, and the line's own, used afterwards to configure, set and read it.
 */
#include "linuxbridge/kernel.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>

namespace vortan_linux {

namespace {

// ioctl with EINTR retried: the result, or -1 with errno set.
int xioctl(int fd, unsigned long request, void *arg) {
    int result = 0;
    do {
        result = ::ioctl(fd, request, arg);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Takes the ioctl result directly, because errno holds the reason only until another library call
// overwrites it.
int status(int result) {
    return result < 0 ? errno : 0;
}

} // namespace

// Yields either a valid descriptor with error 0, or -1 with the errno. O_CLOEXEC keeps the
// descriptor from being inherited by a program started with exec.
Opened open_device(const std::string &path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? Opened{-1, errno} : Opened{fd, 0};
}

// A negative descriptor is ignored, so the result of a failed open can be passed here. Unlike
// open, close is not retried on EINTR: the number may already belong to a file another thread has
// just opened.
void close_device(int fd) {
    if (fd >= 0) {
        // A descriptor is released even when close reports an error.
        (void)::close(fd);
    }
}

int i2c_functions(int fd, unsigned long &functions) {
    return status(xioctl(fd, I2C_FUNCS, &functions));
}

int i2c_transfer(int fd, std::uint16_t address, const std::uint8_t *tx, std::uint16_t tx_size,
                 std::uint8_t *rx, std::uint16_t rx_size) {
    // A write and, when a reply is wanted, a read after a repeated start: one
    // transaction with a single STOP.
    i2c_msg messages[2]{};
    // Serves as both next free slot and message total. With 2 bytes to write and 4 to read, the
    // write takes slot 0, the read slot 1, and count ends at 2; a pure read takes slot 0 and count
    // ends at 1.
    __u32 count = 0;
    if (tx_size != 0) {
        // The kernel only reads a write message's buffer.
        messages[count++] = i2c_msg{address, 0, tx_size, const_cast<std::uint8_t *>(tx)};
    }
    if (rx_size != 0) {
        messages[count++] = i2c_msg{address, I2C_M_RD, rx_size, rx};
    }
    i2c_rdwr_ioctl_data data{messages, count};
    const int result = xioctl(fd, I2C_RDWR, &data);
    if (result < 0) {
        return errno;
    }
    // The kernel answers with the number of messages carried out.
    return result == static_cast<int>(count) ? 0 : EIO;
}

// The chain stops at the first refused setting, so errno belongs to that one, and settings
// accepted before it stay in force.
int spi_configure(int fd, const SpiSettings &settings) {
    std::uint8_t mode = settings.mode;
    std::uint8_t bits = settings.bits_per_word;
    std::uint32_t speed = settings.speed_hz;
    if (xioctl(fd, SPI_IOC_WR_MODE, &mode) < 0 || xioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0 ||
        xioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) {
        return errno;
    }
    return 0;
}

// Speed and word size travel with the transfer, but the mode does not: it must have been set on
// this descriptor by spi_configure.
int spi_transfer(int fd, const SpiSettings &settings, const std::uint8_t *tx, std::uint8_t *rx,
                 std::uint16_t length) {
    spi_ioc_transfer transfer{};
    transfer.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
    transfer.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
    transfer.len = length;
    transfer.speed_hz = settings.speed_hz;
    transfer.bits_per_word = settings.bits_per_word;
    const int result = xioctl(fd, SPI_IOC_MESSAGE(1), &transfer);
    if (result < 0) {
        return errno;
    }
    // The ioctl answers with the number of bytes moved: for a length of 64, a result of 64 gives 0
    // and 32 gives EIO.
    return result == length ? 0 : EIO;
}

int gpio_chip_lines(int chip_fd, std::uint32_t &lines) {
    gpiochip_info info{};
    if (xioctl(chip_fd, GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
        return errno;
    }
    lines = info.lines;
    return 0;
}

namespace {

gpio_v2_line_config line_config(const LineConfig &config) {
    gpio_v2_line_config out{};
    out.flags = config.flags;
    if ((config.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0) {
        // Without this attribute the kernel would start the output low.
        out.num_attrs = 1;
        out.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        // Bit 0 stands for the first requested line, whatever its offset on the chip.
        out.attrs[0].attr.values = config.high ? 1 : 0;
        out.attrs[0].mask = 1;
    }
    return out;
}

} // namespace

// On success line_fd is a new descriptor owned by the caller; closing it releases the line. On
// failure line_fd is left untouched.
int gpio_request_line(int chip_fd, std::uint32_t offset, const LineConfig &config, int &line_fd) {
    gpio_v2_line_request request{};
    request.offsets[0] = offset;
    // Copying at most size minus one bytes into the zeroed struct keeps the name terminated.
    std::strncpy(request.consumer, "shfw", sizeof request.consumer - 1);
    request.config = line_config(config);
    request.num_lines = 1;
    if (xioctl(chip_fd, GPIO_V2_GET_LINE_IOCTL, &request) < 0) {
        return errno;
    }
    line_fd = request.fd;
    return 0;
}

// The new flags replace the old ones as a whole, so config must carry the full set. For an output
// this also drives the line to config.high.
int gpio_set_config(int line_fd, const LineConfig &config) {
    gpio_v2_line_config out = line_config(config);
    return status(xioctl(line_fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &out));
}

int gpio_set_level(int line_fd, bool high) {
    gpio_v2_line_values values{};
    values.bits = high ? 1 : 0;
    values.mask = 1;
    return status(xioctl(line_fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values));
}

int gpio_get_level(int line_fd, bool &high) {
    gpio_v2_line_values values{};
    values.mask = 1;
    if (xioctl(line_fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0) {
        return errno;
    }
    high = (values.bits & 1U) != 0;
    return 0;
}

// Meant for failures only: 0 would fall to the default and come back as VORTAN_ERR_IO. The short
// transfers reported above as EIO end up as VORTAN_ERR_BUS.
std::int32_t result_code(int error) {
    switch (error) {
    case EREMOTEIO:
    case ENXIO:
        return VORTAN_ERR_NACK; // no device acknowledged its address
    case ETIMEDOUT:
        return VORTAN_ERR_TIMEOUT;
    case EIO:
    case EPROTO:
    case EAGAIN:
        return VORTAN_ERR_BUS; // a bus fault: the program resets the port
    case EINVAL:
    case EOPNOTSUPP:
    case EMSGSIZE:
        return VORTAN_ERR_INVALID; // the adapter cannot carry this transfer
    case EBUSY:
        return VORTAN_ERR_BUSY;
    default:
        return VORTAN_ERR_IO; // ENODEV (unplugged), ESHUTDOWN and anything else
    }
}

std::string describe(int error) {
    return std::system_category().message(error);
}

// Gives advice for a failed open, or an empty string when there is none. ENXIO here means a
// missing device, whereas result_code reads it as an unanswered address.
std::string open_hint(int error, DeviceKind kind) {
    const char *group = kind == DeviceKind::i2c ? "i2c" : kind == DeviceKind::spi ? "spi" : "gpio";
    switch (error) {
    case ENOENT:
        switch (kind) {
        case DeviceKind::i2c:
            return "no such I2C device: load the i2c-dev module (modprobe i2c-dev), enable the "
                   "bus or attach the adapter";
        case DeviceKind::spi:
            return "no such SPI device: enable the SPI controller with a spidev node "
                   "(device-tree overlay) or attach the adapter";
        case DeviceKind::gpio:
            return "no such GPIO chip: see gpiodetect, or attach the adapter";
        }
        break;
    case EACCES:
    case EPERM:
        return std::string("no access: add the user to group '") + group +
               "' or grant it by a udev rule (see linux-bridge.md)";
    case EBUSY:
        return "in use by another program or a kernel driver (gpioinfo names it)";
    case ENODEV:
    case ENXIO:
        return "the device is gone: is the adapter plugged in?";
    default:
        break;
    }
    return {};
}

} // namespace vortan_linux
