#pragma once
// The message padding shared by SHA-1 and SHA-256: every 64-byte block of
// the data, then the padded tail ending in the bit length, big-endian.
#include <cstddef>
#include <cstdint>
#include <cstring>

template <typename BlockFn>
void ForEachPaddedBlock(const void* data, std::size_t size, BlockFn&& block) {
    const auto* p = static_cast<const uint8_t*>(data);
    std::size_t left = size;
    while (left >= 64) {
        block(p);
        p += 64;
        left -= 64;
    }
    uint8_t tail[128] = {};
    std::memcpy(tail, p, left);
    tail[left] = 0x80;
    const std::size_t tail_size = left < 56 ? 64 : 128;
    const uint64_t bits = uint64_t(size) * 8;
    for (int i = 0; i < 8; ++i) {
        tail[tail_size - 1 - i] = uint8_t(bits >> (8 * i));
    }
    block(tail);
    if (tail_size == 128) {
        block(tail + 64);
    }
}
