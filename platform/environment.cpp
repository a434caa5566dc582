#include "platform/environment.h"

#include <cstdlib>

#if defined(_WIN32)
#  include "platform/win32.h"
#else
#  include <unistd.h>
#endif

namespace shfw {

std::string platform_config_folder() {
#if defined(_WIN32)
    const char *app_data = std::getenv("APPDATA");
    return app_data != nullptr ? std::string(app_data) : std::string();
#else
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    const char *home = std::getenv("HOME");
    return home != nullptr && home[0] == '/' ? std::string(home) + "/.config" : std::string();
#endif
}

void platform_set_variable(const std::string &name, const std::string &value) {
#if defined(_WIN32)
    (void)_putenv_s(name.c_str(), value.c_str());
#else
    (void)setenv(name.c_str(), value.c_str(), 1);
#endif
}

std::string platform_host_name() {
#if defined(_WIN32)
    char name[256] = {};
    DWORD size = sizeof name;
    if (GetComputerNameExA(ComputerNameDnsHostname, name, &size) == 0) {
        return {};
    }
    return std::string(name, size);
#else
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
#endif
}

} // namespace shfw
