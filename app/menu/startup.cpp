#include "app/menu/startup.h"

#include "app/menu/bus.h"
#include "app/menu/commands.h"
#include "app/menu/menu.h"
#include "app/menu/transfers.h"
#include "bridge/calls.h"
#include "bridge/settings.h"
#include "console/console_io.h"
#include "console/progress.h"
#include "console/terminal.h"
#include "platform/lock.h"

namespace shfw {

namespace {

// Held from when the serial number is known until the menu ends.
BridgeLock menu_lock;

// Takes the bridge's lock; false (with a line naming the holder or the
// reason) when another shfw holds it or it cannot be taken.
bool take_menu_lock(const BridgeDeviceInfo &info) {
    std::int64_t holder = 0;
    char why[lock_path_size];
    // The menu opens the first bridge listed: the first with its serial.
    switch (bridge_lock_take(info.serial_number, bridge_lock_place(info.path, 0), &menu_lock,
                             &holder, nullptr, why, sizeof why)) {
    case LockStatus::taken:
        return true;
    case LockStatus::held:
        con_print("The bridge is in use by another shfw (process %lld)\n",
                  static_cast<long long>(holder));
        return false;
    case LockStatus::unavailable:
        con_print("The bridge cannot be locked: %s\n", why);
        return false;
    }
    return false;
}

void reset_program_state(std::FILE *in, std::FILE *out) {
    console_reset(in, out);
    menu_bus_reset();
    frames_reset();
    menu_reset();
    fw_file = nullptr;
    progress_reset(platform_progress_terminal(), platform_input_echoes());
}

} // namespace

int shfw_main(std::FILE *in, std::FILE *out) {
    reset_program_state(in, out);

    std::int32_t count = bridge_num_ports(bridge_vendor_id, dravex_product_id);
    if (count > 0) {
        con_print("Total Dravex devices: %d\n", count);
    } else {
        count = bridge_num_ports(bridge_vendor_id, tolmer_product_id);
        if (count > 0) {
            con_print("Total Tolmer devices: %d\n", count);
        } else {
            con_print("No VORTAN bridge device found\n");
        }
    }
    if (count <= 0) {
        con_print("Error: No free ports. \n");
        con_print("Exiting \n");
        return 0;
    }

    BridgeDeviceInfo info{};
    con_print("Using device #0 ");
    const bool known = bridge_device_info(0, &info) == 0;
    if (!known) {
        con_print(" (no HID_API information)\n");
    } else {
        print_wstr(info.manufacturer);
        con_print(" ");
        print_wstr(info.product);
        con_print(" ");
        print_wstr(info.serial_number);
        con_print("\n");
    }

    if (known && !take_menu_lock(info)) {
        con_print("Could not open HID device (check access rights)\n");
        return 1;
    }
    device = bridge_open(0);
    if (device == nullptr) {
        bridge_lock_release(&menu_lock);
        con_print("Could not open HID device (check access rights)\n");
        return 1;
    }
    // The device's texts are printed with their control characters as '?'.
    con_print("Device version: ");
    print_device_text(bridge_version(device));
    con_print(" \n ");

    con_print("What is the port used for bridging? Press 0 - I2C, 1 - SPI\n");
    const int answer = con_getc();
    if (answer == '0') {
        i2c_port = bridge_i2c_open(device, &cfgI2cParam, bus_port_number);
    } else if (answer == '1') {
        bus_is_spi = true;
        spi_port = bridge_spi_open(device, &cfgSpiParam, bus_port_number);
    }
    // Any other answer opens no port and leaves the bus at I2C.

    print_menu();
    const int code = run_menu_loop(count);
    bridge_lock_release(&menu_lock);
    return code;
}

} // namespace shfw
