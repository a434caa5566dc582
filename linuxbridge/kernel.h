// The kernel's device interfaces as the Linux bridge uses them: i2c-dev,
// spidev and the GPIO character device (v2 line uAPI), each call retried on
// EINTR and its failure given as an errno value, never thrown.
#ifndef SHFW_LINUXBRIDGE_KERNEL_H
#define SHFW_LINUXBRIDGE_KERNEL_H

#include "bridge/vortan.h"

#include <cstdint>
#include <string>

namespace vortan_linux {

enum class DeviceKind { i2c, spi, gpio };

// A file descriptor or an errno value.
struct Opened {
    int fd = -1;
    int error = 0;
};

Opened open_device(const std::string &path);
void close_device(int fd);

// 0 or the errno of the failed call.
int i2c_functions(int fd, unsigned long &functions);
int i2c_transfer(int fd, std::uint16_t address, const std::uint8_t *tx, std::uint16_t tx_size,
                 std::uint8_t *rx, std::uint16_t rx_size);

struct SpiSettings {
    std::uint8_t mode = 0; // SPI_MODE_x and the SPI_* flags spidev takes in a byte
    std::uint8_t bits_per_word = 8;
    std::uint32_t speed_hz = 0;
};
int spi_configure(int fd, const SpiSettings &settings);
int spi_transfer(int fd, const SpiSettings &settings, const std::uint8_t *tx, std::uint8_t *rx,
                 std::uint16_t length);

// Kernel flags of one requested GPIO line (GPIO_V2_LINE_FLAG_*), and the
// output level that goes with them for an output.
struct LineConfig {
    std::uint64_t flags = 0;
    bool high = true;
    bool operator==(const LineConfig &) const = default;
};
// The number of lines of a chip (GPIO_GET_CHIPINFO_IOCTL).
int gpio_chip_lines(int chip_fd, std::uint32_t &lines);
// Requests one line; the request's own descriptor in line_fd.
int gpio_request_line(int chip_fd, std::uint32_t offset, const LineConfig &config, int &line_fd);
int gpio_set_config(int line_fd, const LineConfig &config);
int gpio_set_level(int line_fd, bool high);
int gpio_get_level(int line_fd, bool &high);

// The library's result code for a failure with this errno value.
std::int32_t result_code(int error);
// The kernel's own description of an errno value.
std::string describe(int error);
// What to do about a device that cannot be opened or used, by errno.
std::string open_hint(int error, DeviceKind kind);

} // namespace vortan_linux

#endif
