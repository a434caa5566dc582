// Which bridges a command runs on: `--device` as a comma-separated list of
// bridge indexes and serial numbers, or `all`, matched against the bridges
// attached; and the file name each bridge's read-back goes to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shfw::parallel {

// One attached bridge, as listed: its index and serial number (UTF-8).
struct Bridge {
    int index = 0;
    std::string serial;
};

enum class Choice {
    chosen,   // `chosen` holds the bridges, in the order given, each once
    bad_list, // the list itself is malformed (an empty item): exit status 2
    no_match  // an index or serial matches no attached bridge: exit status 3
};

// Matches `which` against the attached bridges. An item is a serial number,
// compared exactly, when an attached bridge has it; otherwise an item of
// decimal digits is an index (as a single --device reads them). `all` is every attached bridge. A
// bridge named twice is chosen once. On failure `error` says which item and what is attached.
Choice choose_bridges(std::string_view which, const std::vector<Bridge> &attached,
                      std::vector<Bridge> &chosen, std::string &error);

// Whether `which` can name more than one bridge (a list or `all`), so that
// the command runs in parallel when it matches more than one.
bool names_several(std::string_view which);

// The serial number as it may stand in a file name: letters, digits, '-',
// '_' and '.' kept, every other byte '_'; "_" when that leaves nothing or
// only dots. A serial is outside input: it never adds a folder or leaves one.
std::string serial_for_file_name(std::string_view serial);

// FILE with the serial inserted before the extension of its last component:
// out.bin -> out-SIM00001.bin, out -> out-SIM00001, .hidden ->
// .hidden-SIM00001, dir.d/out -> dir.d/out-SIM00001.
std::string file_name_for_bridge(std::string_view file, std::string_view serial);

} // namespace shfw::parallel
