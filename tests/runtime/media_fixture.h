#pragma once
// What the audio and video decoding tests share: the media the ffmpeg tool
// made at build time, and guest entries taken from a module's export table.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/resolver.h"

namespace MediaTest {

inline std::vector<uint8_t> ReadFile(const std::string& name) {
    std::ifstream f(std::string(TARVEX_TEST_MEDIA) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The entry called name in a module's export table, cast to its signature.
template <typename F>
F Find(const runtime_export* table, std::size_t count, const char* name) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(table[i].name, name) == 0) {
            return reinterpret_cast<F>(table[i].function);
        }
    }
    ADD_FAILURE() << name;
    return nullptr;
}

} // namespace MediaTest
