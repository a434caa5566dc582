// The file each bridge's read-back goes to in a run on several bridges.
#pragma once

#include "app/core/bridges.h"

#include <string>
#include <string_view>
#include <vector>

namespace shfw::parallel {

// The serial number as it may stand in a file name: letters, digits, '-',
// '_' and '.' kept, every other byte '_'; "_" when that leaves nothing or
// only dots. A serial is outside input: it never adds a folder or leaves one.
std::string serial_for_file_name(std::string_view serial);

// FILE with the bridge's name inserted before the extension of its last
// component: out.bin -> out-SIM00001.bin, out -> out-SIM00001, .hidden ->
// .hidden-SIM00001, dir.d/out -> dir.d/out-SIM00001. The name is the serial
// as serial_for_file_name gives it, followed by '@' and the bridge's index
// when that would not tell it apart from every other bridge of `chosen`
// (bridges sharing a serial, serials that differ only in bytes a file name
// cannot keep, a bridge without a serial: out-SAME@1.bin, out-@2.bin), so
// that no two bridges of a run ever write one file.
std::string file_name_for_bridge(std::string_view file, const core::BridgeEntry &bridge,
                                 const std::vector<core::BridgeEntry> &chosen);

// FILE with "-TAG" inserted before the extension of its last component.
std::string file_name_with(std::string_view file, std::string_view tag);

} // namespace shfw::parallel
