// The program's calls into the bridge library, one function for each of
// the 18 operations of bridge/vortan.h, that every caller goes through (the
// menu, the bus, the station core): with no hook installed each is the
// library's call and nothing else; with one, the call is timed and told to
// the hook with its arguments and result, whatever library is loaded. The
// texts are made on the stack, only while a hook is installed.
#pragma once

#include "bridge/vortan.h"

#include <cstdint>

namespace shfw {

// A call as it is told: the operation's name as the library exports it,
// its arguments and its result as text ("index=0", "0x5581f0a0"), and how
// long the library took, in microseconds.
using BridgeCallHook = void (*)(const char *operation, const char *arguments, const char *result,
                                std::uint64_t microseconds);

// Null (the default): calls are not told.
extern BridgeCallHook bridge_call_hook;

std::int32_t bridge_num_ports(std::uint32_t vendor_id, std::uint32_t product_id);
std::int32_t bridge_device_info(std::uint32_t index, BridgeDeviceInfo *info);
VORTAN_HANDLE bridge_open(std::uint32_t index);
const char *bridge_version(VORTAN_HANDLE device);
const VORTAN_WCHAR *bridge_error(VORTAN_HANDLE handle);
std::int32_t bridge_close(VORTAN_HANDLE device);

VORTAN_HANDLE bridge_i2c_open(VORTAN_HANDLE device, const I2cPortConfig *config,
                              std::uint32_t port);
std::int32_t bridge_i2c_xfer(VORTAN_HANDLE i2c_port, I2cXferParam *xfer);
std::int32_t bridge_i2c_reset(VORTAN_HANDLE i2c_port);

VORTAN_HANDLE bridge_spi_open(VORTAN_HANDLE device, const SpiPortConfig *config,
                              std::uint32_t port);
std::int32_t bridge_spi_transfer(VORTAN_HANDLE spi_port, SpiXferParam *xfer);
std::int32_t bridge_spi_reset(VORTAN_HANDLE spi_port);

std::int32_t bridge_gpio_config(VORTAN_HANDLE device, std::uint32_t port, std::uint32_t pin,
                                std::uint32_t mode);
std::int32_t bridge_gpio_out_dir(VORTAN_HANDLE device, std::uint32_t port, std::uint32_t pin);
std::int32_t bridge_gpio_in_dir(VORTAN_HANDLE device, std::uint32_t port, std::uint32_t pin);
std::int32_t bridge_gpio_set(VORTAN_HANDLE device, std::uint32_t port, std::uint32_t pin);
std::int32_t bridge_gpio_clear(VORTAN_HANDLE device, std::uint32_t port, std::uint32_t pin);
std::int32_t bridge_gpio_read(VORTAN_HANDLE device, std::uint32_t port, std::uint32_t *value);

} // namespace shfw
