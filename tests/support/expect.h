// Expected console text shared by the tests: the start-up dialogue and menu
// as the default simulated bridge produces them, or, when the end-to-end
// suite runs through the Linux bridge and the fake kernel
// (SHFW_E2E_BRIDGE=linux), as that bridge does with the test wiring.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace shfw_test {

// The 28 menu lines.
inline const std::string menu_text =
    "Firmware Update menu:\r\n"
    "0 - Send PROBE command (0xA5)\r\n"
    "1 - Update Firmware using firmware.bin file\r\n"
    "2 - Read firmware image to readfw.bin file\r\n"
    "3 - Erase a page\r\n"
    "4 - Read a page of flash\r\n"
    "5 - Write a page\r\n"
    "6 - Erase sector provide sector_number\r\n"
    "7 - Send WHOAMI command\r\n"
    "8 - Send GetVersion command\r\n"
    "9 - Send RESET command\r\n"
    "a - Send check image command\r\n"
    "b - Send BOOT command\r\n"
    "c - Send random command\r\n"
    "d - Read a block of flash\r\n"
    "e - Write a block of flash\r\n"
    "f - Sets the sensor hub IRQ line low\r\n"
    "g - Sets the sensor hub IRQ line as input\r\n"
    "h - Requests the user app to start the secondary loader\r\n"
    "i - Update Firmware using SH_CMD_WRITE_SUBBLOCK command\r\n"
    "j - Read firmware image using SH_CMD_READ_SUBBLOCK command\r\n"
    "k - Bulk Erase from start sector to end sector\r\n"
    "l - Send BOOT from specified address\r\n"
    "m - Send check image command from specified address\r\n"
    "n - Read a sub block of flash\r\n"
    "o - Write a sub block of flash\r\n"
    "x - exit Firmware mode\r\n"
    "? - Show help menu\r\n";

// Whether the program under test runs through the Linux bridge.
inline bool through_linux_bridge() {
    const char *bridge = std::getenv("SHFW_E2E_BRIDGE");
    return bridge != nullptr && std::string_view(bridge) == "linux";
}

// Start-up up to and with the menu, with the default simulated bridge or the
// Linux bridge's test wiring (one hub, fake0).
inline const std::string startup_text =
    (through_linux_bridge()
         ? std::string("Total Dravex devices: 1\n"
                       "Using device #0 Linux kernel bridge fake0\n"
                       "Device version: linux " SHFW_VERSION ", I2C clock set by the adapter \n ")
         : std::string("Total Dravex devices: 1\n"
                       "Using device #0 Qelvortan VORTAN Dravex (simulated) SIM00001\n"
                       "Device version: 1.0.0-sim \n ")) +
    "What is the port used for bridging? Press 0 - I2C, 1 - SPI\n" + menu_text;

// The error text of an I2C transfer that nothing acknowledged.
inline const std::string i2c_nack_text = through_linux_bridge()
                                             ? "/dev/fake-kernel/i2c-1: Remote I/O error"
                                             : "no acknowledge from the slave";

inline const std::string exiting_text = "Exiting \n";
inline const std::string fatal_text = "HID Library Error, exiting...\n";

// What the menu says when the hub did not answer (its IRQ wait timed out),
// after a single command, for a block of the update, and after a read-back
// summary; and when a block of the update got a reply that is not its own.
inline const std::string no_answer_text =
    "The hub did not answer; check its power, wiring and IRQ line\r\n";
inline std::string update_no_answer_text(unsigned block) {
    return "The hub did not answer block " + std::to_string(block) +
           "; update stopped, the image is not completely written\r\n";
}
inline std::string update_no_valid_reply_text(unsigned block) {
    return "Block " + std::to_string(block) +
           " got no valid reply; update stopped, the image is not completely written\r\n";
}
inline std::string update_refused_text(unsigned block) {
    return "Block " + std::to_string(block) +
           " was refused; update stopped, the image is not completely written\r\n";
}
inline std::string read_back_no_answer_text(unsigned blocks) {
    return "The hub did not answer for " + std::to_string(blocks) +
           " of them; check its power, wiring and IRQ line\r\n";
}

} // namespace shfw_test
