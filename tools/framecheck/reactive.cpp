#include "tools/framecheck/reactive.h"

#include <cmath>
#include <cstdio>

namespace FrameCheck {

double VeilSideShare(const Triangle& t, const Picture& picture) {
    if (t.veils.empty()) {
        return 0.0;
    }
    const Box& veil = t.veils.front().target;
    Triangle bare = t;
    bare.veils.clear();
    const float sx = float(picture.width) / float(t.width);
    const float sy = float(picture.height) / float(t.height);
    // The columns just inside the sides; rows a reach in from the top and
    // bottom.
    const std::uint32_t columns[2] = {std::uint32_t(std::ceil(veil.x0 * sx)),
                                      std::uint32_t(std::ceil(veil.x1 * sx)) - 1};
    const auto first = std::uint32_t(std::ceil((veil.y0 + t.reach) * sy));
    const auto last = std::uint32_t(std::floor((veil.y1 - t.reach) * sy));
    double sum = 0.0;
    unsigned count = 0;
    for (const std::uint32_t x : columns) {
        for (std::uint32_t y = first; y < last; ++y) {
            const float tx = (float(x) + 0.5f) / sx, ty = (float(y) + 0.5f) / sy;
            const Rgba with = SceneColour(t, tx, ty);
            const Rgba without = SceneColour(bare, tx, ty);
            const std::uint8_t* got = &picture.rgba[(std::size_t{y} * picture.width + x) * 4];
            for (int c = 0; c < 3; ++c) {
                const double step = double(with[c]) - double(without[c]);
                if (std::abs(step) >= 16.0) {
                    sum += (double(got[c]) - double(without[c])) / step;
                    ++count;
                }
            }
        }
    }
    return count != 0 ? sum / count : 0.0;
}

Verdict CheckVeilSides(const Triangle& t, const Picture& picture, double least) {
    Verdict verdict;
    const double share = VeilSideShare(t, picture);
    char text[160];
    std::snprintf(text, sizeof(text),
                  "along the veil's sides the frame shows %.2f of its veil (at least %.2f)", share,
                  least);
    verdict.reason = text;
    verdict.passed = share >= least;
    verdict.worst = float(share);
    return verdict;
}

} // namespace FrameCheck
