#pragma once
// A private temporary folder per test and small file helpers.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/types.h"
#include "video_core/cache_storage/storage.h"

namespace StoreTest {

class TempFolder {
public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string{base != nullptr && *base ? base : "/tmp"} + "/tarvex-store-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path = pattern;
    }
    ~TempFolder() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::filesystem::path path;
};

inline void WriteFile(const std::filesystem::path& file, const std::vector<u8>& bytes) {
    std::ofstream out{file, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<u8> ReadFile(const std::filesystem::path& file) {
    std::ifstream in{file, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// A blob file as the store writes it: the content, then its footer.
inline void WriteBlob(const std::filesystem::path& file, std::vector<u8> content) {
    const auto footer = Storage::BlobFooter(file.filename().native(), content);
    content.insert(content.end(), footer.begin(), footer.end());
    WriteFile(file, content);
}

// The content of a blob file; a file whose footer fails is a test failure.
inline std::vector<u8> Content(const std::filesystem::path& file) {
    std::vector<u8> bytes = ReadFile(file);
    if (const char* fault = Storage::BlobFault(file.filename().native(), bytes)) {
        ADD_FAILURE() << file << ": " << fault;
        return {};
    }
    bytes.resize(bytes.size() - Storage::BlobFooterBytes);
    return bytes;
}

} // namespace StoreTest
