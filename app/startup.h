// Start-up: finds and opens the bridge, reports it, asks for the bus, opens
// that bus port, then runs the menu.
#pragma once

#include "bridge/vortan.h"

#include <cstdint>
#include <cstdio>

namespace shfw {

// USB ids of the two recognised bridge models (pid.codes' vendor id and two
// of its test product ids, which belong to no real product).
inline constexpr std::uint16_t bridge_vendor_id = 0x1209;
inline constexpr std::uint16_t dravex_product_id = 0x0001;
inline constexpr std::uint16_t tolmer_product_id = 0x0002;

// Bus port configurations.
inline constexpr I2cPortConfig cfgI2cParam{100000, 0};
inline constexpr SpiPortConfig cfgSpiParam{1000000, 0x000F0F07};

// The whole program: start-up and the menu loop, reading `in` and writing
// `out`. Returns the exit code. Every program-wide variable is set to its
// initial value first, so a run starts alike whether or not it is the first
// in the process.
int shfw_main(std::FILE *in = stdin, std::FILE *out = stdout);

} // namespace shfw
