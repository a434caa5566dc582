// Helpers of the command line's end-to-end tests: running shfw with
// arguments against a scenario, reading its JSON lines and the simulated
// hub's flash file.
#pragma once

#include "tests/support/files.h"
#include "tests/support/json_lines.h"
#include "tests/support/process.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace shfw_cli_test {

using shfw_test::ProgramRun;

// The two buses, as --bus names them.
inline const std::vector<std::string> buses{"i2c", "spi"};

// Runs shfw with args; the scenario keeps the flash in flash.bin of the
// scratch folder (the program's working folder) unless it says otherwise.
ProgramRun shfw(const std::vector<std::string> &args, const std::string &scenario = {});

// The scenario line that keeps the flash in flash.bin.
inline const std::string flash_scenario = "flash = flash.bin\n";

// Each line of standard output parsed as one JSON object.
using shfw_test::json_lines;
using shfw_test::last_event;

// The events of one kind.
std::vector<nlohmann::json> events(const std::vector<nlohmann::json> &lines,
                                   const std::string &kind);

// The simulated hub's flash (flash.bin in the scratch folder, or `name`).
std::vector<std::uint8_t> flash(const std::string &name = "flash.bin");

// The flash an image leaves on erased flash: 0xFF but for bytes at address.
std::vector<std::uint8_t> flash_with(std::uint32_t address, const std::vector<std::uint8_t> &bytes);

// For failure messages.
std::string describe(const ProgramRun &run);

} // namespace shfw_cli_test
