// The one clock of the runs on several bridges and of the station: the
// steady clock, and the seconds since a moment of it.
#pragma once

#include <chrono>

namespace shfw::parallel {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace shfw::parallel
