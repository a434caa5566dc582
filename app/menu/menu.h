// The menu: its text, the key table and the loop that dispatches keys.
#pragma once

#include <array>
#include <cstdint>

namespace shfw {

// Prints the 28 lines of the menu.
void print_menu();

// One key of the menu with its action. A judged action's result is kept as
// the loop's last result, and a last result of -1 ends the program.
struct KeyAction {
    char key;
    std::int32_t (*action)();
    bool judged;
};

// Looks a key up in the table; null for a key without an action.
const KeyAction *find_key(signed char key);

// Reads and dispatches keys until 'q', end of input, or a judged action
// returning -1; closes the device and returns the exit code (0 or 1).
// last_result is the device count found at start-up.
int run_menu_loop(std::int32_t last_result);

// Forgets the key-'4' page number, as at the start of a run.
void menu_reset();

} // namespace shfw
