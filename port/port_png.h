#pragma once
// PNG decoding to 8-bit RGBA pixels.
#include <vector>

#include "common/types.h"

namespace PortPng {

// Rows top to bottom, 4 bytes per pixel, no padding. Empty: 0x0, no pixels.
struct Image {
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> pixels;
};

// Accepts 1 byte to 64 MiB of PNG data whose picture is 1..4096 on each
// side. On failure out is left empty.
bool DecodeRgba(const u8* data, u64 size, Image& out);
bool LoadRgba(const char* path, Image& out);

} // namespace PortPng
