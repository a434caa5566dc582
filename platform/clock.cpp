#include "platform/clock.h"

#include <chrono>
#include <ctime>

namespace shfw {

std::int64_t platform_seconds() {
    // time_t is 64 bits wide on Linux and with mingw-w64 alike.
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::int64_t platform_milliseconds() {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
}

void platform_utc(std::int64_t seconds, std::tm *parts) {
    const auto when = static_cast<std::time_t>(seconds);
#if defined(_WIN32)
    (void)gmtime_s(parts, &when);
#else
    (void)gmtime_r(&when, parts);
#endif
}

} // namespace shfw
