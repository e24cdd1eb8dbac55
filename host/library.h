#pragma once
// Native libraries that ship beside the executable: the folder of the running
// executable, and opening a library there by its full path.
#include <filesystem>

namespace Host {

// The folder holding the running executable (the target of /proc/self/exe),
// or an empty path when the link cannot be read.
std::filesystem::path ExecutableFolder();

// Opens a native library by absolute path only: a relative path or a bare
// name would let the library search path or the working folder choose the
// code that runs, so those are refused. Null when refused or not loadable.
// A library is never closed.
void* OpenLibrary(const std::filesystem::path& absolute_path);

// The address of an exported symbol, or null.
void* LibrarySymbol(void* library, const char* name);

} // namespace Host
