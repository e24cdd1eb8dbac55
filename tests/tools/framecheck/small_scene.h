#pragma once
// Small pictures for the frame check's tests: one triangle on a small
// target, and a picture painted pixel by pixel.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/framecheck/framecheck.h"

namespace FrameCheck {

// A 96x64 target with one triangle and no other drawing.
inline Triangle WideTriangle() {
    Triangle t = DemoTriangle();
    t.width = 96;
    t.height = 64;
    t.xy = {{{48.3f, 5.7f}, {6.2f, 58.4f}, {89.6f, 57.1f}}};
    t.set_aside.clear();
    t.veils.clear();
    return t;
}

// width x height, each pixel's colour from pixel(x, y), rounded to bytes as
// the frame check's own pictures are (adding a half, then dropping the
// fraction).
template <typename Pixel>
Picture PaintEach(std::uint32_t width, std::uint32_t height, Pixel pixel) {
    Picture p{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::array<float, 3> c = pixel(x, y);
            std::uint8_t* at = &p.rgba[(std::size_t{y} * width + x) * 4];
            for (int i = 0; i < 3; ++i) {
                at[i] = std::uint8_t(std::clamp(c[std::size_t(i)], 0.0f, 255.0f) + 0.5f);
            }
            at[3] = 255;
        }
    }
    return p;
}

} // namespace FrameCheck
