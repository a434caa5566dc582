// The clocks: the calendar in whole seconds, a steady clock in
// milliseconds, and UTC calendar parts.
#pragma once

#include <cstdint>
#include <ctime>

namespace shfw {

// The calendar clock in whole seconds.
std::int64_t platform_seconds();

// A steady clock in milliseconds (since some start; only differences count).
std::int64_t platform_milliseconds();

// The UTC calendar time of `seconds` since the epoch, into *parts.
void platform_utc(std::int64_t seconds, std::tm *parts);

} // namespace shfw
