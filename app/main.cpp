// shfw: services the firmware of a sensor hub through its secondary loader,
// over a VORTAN USB bridge.
#include "app/startup.h"
#include "console/platform.h"

int main() {
    shfw::platform_init_console();
    return shfw::shfw_main();
}
