// What shfw knows of the bridges it drives: the USB ids of the two
// recognised models, and the settings a bus port is opened with unless a
// front end is told otherwise.
#pragma once

#include "bridge/vortan.h"

#include <cstdint>

namespace shfw {

// USB ids of the two recognised bridge models (pid.codes' vendor id and two
// of its test product ids, which belong to no real product).
inline constexpr std::uint16_t bridge_vendor_id = 0x1209;
inline constexpr std::uint16_t dravex_product_id = 0x0001;
inline constexpr std::uint16_t tolmer_product_id = 0x0002;

// Bus port configurations.
inline constexpr I2cPortConfig cfgI2cParam{100000, 0};
inline constexpr SpiPortConfig cfgSpiParam{1000000, 0x000F0F07};

} // namespace shfw
