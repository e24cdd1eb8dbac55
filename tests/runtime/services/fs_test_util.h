#pragma once
// Shared helpers of the file-system, content and save-data tests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/loader/nid.h"
#include "runtime/loader/resolver.h"
#include "tests/runtime/loader/export_table.h"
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

} // namespace fs_test
