#pragma once
// What the audio and video decoding tests share: the media the ffmpeg tool
// made at build time (and, through export_table.h, the modules' entries).
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/runtime/loader/export_table.h"

namespace MediaTest {

inline std::vector<uint8_t> ReadFile(const std::string& name) {
    std::ifstream f(std::string(TARVEX_TEST_MEDIA) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

} // namespace MediaTest
