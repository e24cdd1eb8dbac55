#pragma once
// Reads of big-endian fields from file bytes (trophy packs, MP3 headers).
#include <cstdint>

namespace Common {

constexpr uint32_t ReadBe16(const uint8_t* p) {
    return uint32_t{p[0]} << 8 | p[1];
}

constexpr uint32_t ReadBe32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

constexpr uint64_t ReadBe64(const uint8_t* p) {
    return uint64_t{ReadBe32(p)} << 32 | ReadBe32(p + 4);
}

} // namespace Common
