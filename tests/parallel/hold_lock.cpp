// Holds one bridge lock for the parallel tests until its standard input
// ends: `shfw_hold_lock SERIAL PLACE` (the serial in ASCII, the place in
// decimal). It prints "taken", or "held PID" or "unavailable WHY", on a line
// of its own. The tests start it as they start the program (through
// SHFW_LAUNCHER), so that it holds the lock on the machine the program sees,
// the fake kernel's own included.
#include "platform/lock.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fputs("usage: shfw_hold_lock SERIAL PLACE\n", stderr);
        return 2;
    }
    const std::string serial = argv[1];
    const std::u16string units(serial.begin(), serial.end());
    const auto place = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    shfw::BridgeLock lock;
    std::int64_t holder = 0;
    char why[shfw::lock_path_size] = {};
    switch (shfw::bridge_lock_take(reinterpret_cast<const std::uint16_t *>(units.c_str()), place,
                                   &lock, &holder, nullptr, why, sizeof why)) {
    case shfw::LockStatus::taken:
        std::puts("taken");
        break;
    case shfw::LockStatus::held:
        std::printf("held %lld\n", static_cast<long long>(holder));
        return 1;
    case shfw::LockStatus::unavailable:
        std::printf("unavailable %s\n", why);
        return 1;
    }
    (void)std::fflush(stdout);
    char c = 0;
    while (read(0, &c, 1) > 0) {
    }
    shfw::bridge_lock_release(&lock);
    return 0;
}
