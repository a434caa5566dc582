#include "app/menu/menu.h"

#include "app/menu/bus.h"
#include "app/menu/commands.h"
#include "app/menu/transfers.h"
#include "bridge/calls.h"
#include "console/console_io.h"

#include <algorithm>
#include <cstdio>

namespace shfw {

namespace {

// The result that ends the program when a judged action returns it: the
// bridge library's failure result -1, passed up unchanged.
constexpr std::int32_t fatal_result = -1;

constexpr auto menu_lines = std::to_array<const char *>({
    "Firmware Update menu:\r\n",
    "0 - Send PROBE command (0xA5)\r\n",
    "1 - Update Firmware using firmware.bin file\r\n",
    "2 - Read firmware image to readfw.bin file\r\n",
    "3 - Erase a page\r\n",
    "4 - Read a page of flash\r\n",
    "5 - Write a page\r\n",
    "6 - Erase sector provide sector_number\r\n",
    "7 - Send WHOAMI command\r\n",
    "8 - Send GetVersion command\r\n",
    "9 - Send RESET command\r\n",
    "a - Send check image command\r\n",
    "b - Send BOOT command\r\n",
    "c - Send random command\r\n",
    "d - Read a block of flash\r\n",
    "e - Write a block of flash\r\n",
    "f - Sets the sensor hub IRQ line low\r\n",
    "g - Sets the sensor hub IRQ line as input\r\n",
    "h - Requests the user app to start the secondary loader\r\n",
    "i - Update Firmware using SH_CMD_WRITE_SUBBLOCK command\r\n",
    "j - Read firmware image using SH_CMD_READ_SUBBLOCK command\r\n",
    "k - Bulk Erase from start sector to end sector\r\n",
    "l - Send BOOT from specified address\r\n",
    "m - Send check image command from specified address\r\n",
    "n - Read a sub block of flash\r\n",
    "o - Write a sub block of flash\r\n",
    "x - exit Firmware mode\r\n",
    "? - Show help menu\r\n",
});

// Page, sector and block numbers travel as 16 bits: an entry outside this
// range is refused rather than wrapped.
constexpr std::int32_t max_entry_number = 0xFFFF;

// The page number of key '4': kept from one key '4' to the next, so that an
// entry that cannot be read reads the previous page again.
std::int32_t input = 0;

// Prints the prompt and reads a page, sector or block number into *number,
// which the caller has set beforehand (0, or the number to keep). The entry
// is the number alone on its line; the whole line is read, so none of it
// runs as menu keys. True when it may be sent: a number in range, or an
// entry that cannot be read when keep_unreadable allows it (*number then
// stands as it was). Otherwise says that the number is not valid.
bool read_entry(const char *prompt, std::int32_t *number, bool keep_unreadable) {
    con_print("%s", prompt);
    const int got = read_number_line(number);
    if (got == 1 ? *number >= 0 && *number <= max_entry_number : keep_unreadable) {
        return true;
    }
    con_print("Invalid number: enter 0 to 65535; nothing was sent\r\n");
    return false;
}

// A key that prompts for a number and runs a command on it; unreadable
// entries are sent as 0 only where keep_unreadable allows it.
std::int32_t numbered(const char *prompt, std::int32_t (*command)(std::int32_t),
                      bool keep_unreadable) {
    std::int32_t number = 0;
    if (!read_entry(prompt, &number, keep_unreadable)) {
        return 0;
    }
    return command(number);
}

// Reads the file name of keys '1' and '2' into file_name and drops the rest
// of its line, so that nothing typed after the name runs as menu keys.
void read_file_name_entry() {
    read_file_name();
    con_discard_line();
}

std::int32_t key_update() {
    con_print("Input file name: ");
    read_file_name_entry();
    return fw_update_file(file_name);
}

std::int32_t key_read_back() {
    con_print("Read App1 or App2? Press 1 - App1, 2 - App2\n");
    // The first character is normally the line break that ended the key's
    // line; a "\r\n" is dropped whole.
    (void)con_line_end(con_getc());
    const int answer = con_getc();
    if (answer != '1' && answer != '2') {
        con_print("The entered app number is incorrect, must be 1 or 2");
        // The rest of the refused answer's line is dropped, never run as keys.
        if (answer != EOF && !con_line_end(answer)) {
            con_discard_line();
        }
        return 0;
    }
    con_print("Input target file name: ");
    read_file_name_entry();
    return fw_read_back_file(answer == '2' ? 2 : 1, file_name);
}

std::int32_t key_erase_page() {
    return numbered("Erase page number: ", cmd_erase_page, false);
}

std::int32_t key_erase_sector() {
    return numbered("Erase sector number: ", cmd_erase_sector, false);
}

std::int32_t key_read_page() {
    std::int32_t entry = input;
    if (!read_entry("Page number: ", &entry, true)) {
        return 0;
    }
    input = entry;
    return cmd_read_page(input);
}

std::int32_t key_write_page() {
    return numbered("Page number: ", cmd_write_page, false);
}

std::int32_t key_read_block() {
    return numbered("Block number: ", cmd_read_block, true);
}

std::int32_t key_write_block() {
    return numbered("Block number: ", cmd_write_block, false);
}

std::int32_t key_irq_low() {
    sh_irq_drive_low(device);
    return 0;
}

std::int32_t key_irq_release() {
    sh_irq_release(device);
    return 0;
}

std::int32_t key_irq_sample() {
    (void)sh_irq_asserted();
    return 0;
}

std::int32_t key_menu() {
    print_menu();
    return 0;
}

// Keys are case-sensitive; the menu's other entries ('0', 'a', 'c', 'h' to
// 'o', 'x') have no action and are ignored like any key not listed here.
constexpr auto key_table = std::to_array<KeyAction>({
    {'1', key_update, false},
    {'2', key_read_back, true},
    {'3', key_erase_page, true},
    {'4', key_read_page, true},
    {'5', key_write_page, true},
    {'6', key_erase_sector, false},
    {'7', cmd_whoami, false},
    {'8', cmd_get_version, true},
    {'9', cmd_reset, true},
    {'b', cmd_boot, false},
    {'d', key_read_block, false},
    {'e', key_write_block, false},
    {'f', key_irq_low, false},
    {'g', key_irq_release, false},
    {'p', key_irq_sample, false},
    {'?', key_menu, false},
});

} // namespace

void print_menu() {
    for (const char *line : menu_lines) {
        con_print("%s", line);
    }
}

const KeyAction *find_key(signed char key) {
    const auto *entry = std::find_if(key_table.begin(), key_table.end(), [key](const KeyAction &k) {
        return static_cast<signed char>(k.key) == key;
    });
    return entry != key_table.end() ? entry : nullptr;
}

void menu_reset() {
    input = 0;
}

int run_menu_loop(std::int32_t last_result) {
    for (;;) {
        const int c = con_getc();
        // End of input ends the program as 'q' does; it is recognised before
        // the character is narrowed, so a typed 0xFF is just a key.
        const signed char key =
            c == EOF ? static_cast<signed char>('q') : static_cast<signed char>(c);
        if (key == 'q') {
            bridge_close(device);
            con_print("Exiting \n");
            return 0;
        }
        const KeyAction *entry = find_key(key);
        if (entry == nullptr) {
            continue;
        }
        const std::int32_t result = entry->action();
        if (entry->judged) {
            last_result = result;
        }
        if (last_result == fatal_result) {
            con_print("HID Library Error, exiting...\n");
            bridge_close(device);
            return 1;
        }
    }
}

} // namespace shfw
