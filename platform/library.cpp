#include "platform/library.h"

#if defined(_WIN32)
#  include "platform/win32.h"
#else
#  include <dlfcn.h>
#endif

namespace shfw {

#if defined(_WIN32)

void *platform_load_library(const std::string &path, std::string &error) {
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        error = path + ": cannot be loaded (error " + std::to_string(GetLastError()) + ")";
    }
    return reinterpret_cast<void *>(module);
}

void *platform_library_symbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

#else

void *platform_load_library(const std::string &path, std::string &error) {
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = dlerror();
        error = why != nullptr ? why : path + ": cannot be loaded";
    }
    return library;
}

void *platform_library_symbol(void *library, const char *name) {
    return dlsym(library, name);
}

#endif

} // namespace shfw
