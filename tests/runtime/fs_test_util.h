#pragma once
// Shared helpers of the file-system, content and save-data tests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/nid.h"
#include "runtime/resolver.h"
#include "tests/support/temp_dir.h"

namespace fs_test {

// "NID#library" of a console function name, as the game imports it.
inline std::string Import(const char* name, const char* library) {
    char nid[12];
    runtime_nid(name, nid);
    return std::string(nid) + "#" + library;
}

using TestSupport::TempDir;

inline void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

// A guest entry of a module's table, cast to its signature.
template <typename F>
F Entry(const runtime_export* table, std::size_t count, const char* name) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(table[i].name, name) == 0) {
            return reinterpret_cast<F>(table[i].function);
        }
    }
    std::fprintf(stderr, "no entry %s\n", name);
    std::abort();
}

} // namespace fs_test
