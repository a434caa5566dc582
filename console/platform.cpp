#include "console/platform.h"

#include <cstdio>
#include <ctime>

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#  include <sys/stat.h>
#else
#  include <fcntl.h>
#  include <sys/stat.h>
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

std::FILE *platform_open_regular(const char *name) {
#if defined(_WIN32)
    struct _stat64 info {};
    if (_stat64(name, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        return nullptr;
    }
    return std::fopen(name, "rb");
#else
    // Open without blocking (a named pipe would otherwise wait for a
    // writer), check what was opened, then read normally.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE *file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
    }
    return file;
#endif
}

} // namespace shfw
