/*
 * Finds the running executable's folder and loads native libraries by full path, giving an empty
 * path or null on failure.
 */
#include "host/library.h"

#include <dlfcn.h>

#include <system_error>

namespace Host {

std::filesystem::path ExecutableFolder() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !executable.is_absolute()) {
        return {};
    }
    return executable.parent_path();
}

void* OpenLibrary(const std::filesystem::path& absolute_path) {
    if (!absolute_path.is_absolute()) {
        return nullptr;
    }
    // Resolving every function now makes a missing one fail here, not at its first call.
    return dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* LibrarySymbol(void* library, const char* name) {
    return library ? dlsym(library, name) : nullptr;
}

} // namespace Host
