#include "console/platform.h"

#include <cstdio>
#include <ctime>

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#else
#  include <unistd.h>
#endif

namespace shfw {

void platform_init_console() {
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

std::int64_t platform_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

bool platform_progress_terminal() {
#if defined(_WIN32)
    return false;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

} // namespace shfw
