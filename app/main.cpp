// shfw: services the firmware of a sensor hub through its secondary loader,
// over a VORTAN USB bridge. Without arguments the interactive menu; with any,
// the command line.
#include "app/cli/cli.h"
#include "app/menu/startup.h"
#include "console/terminal.h"

int main(int argc, char **argv) {
    shfw::platform_init_console();
    if (argc > 1) {
        return shfw::cli::cli_main(argc, argv);
    }
    return shfw::shfw_main();
}
