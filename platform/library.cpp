#include "platform/library.h"

#if defined(_WIN32)
#  include "platform/win32.h"
#else
#  include <dlfcn.h>
#endif

namespace shfw {

void *platform_load_library(const std::string &name, std::string &error) {
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(name.c_str());
    if (module == nullptr) {
        error = name + " cannot be loaded (Windows error " + std::to_string(GetLastError()) +
                "): it must be beside shfw.exe or on the PATH";
        return nullptr;
    }
    return reinterpret_cast<void *>(module);
#else
    void *library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = dlerror();
        error = why != nullptr ? why : name + " cannot be loaded";
    }
    return library;
#endif
}

std::string platform_library_file(const char *base, int version) {
#if defined(_WIN32)
    (void)version;
    return std::string("lib") + base + ".dll";
#else
    return std::string("lib") + base + ".so." + std::to_string(version);
#endif
}

void *platform_library_symbol(void *library, const char *symbol) {
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), symbol));
#else
    return dlsym(library, symbol);
#endif
}

} // namespace shfw
