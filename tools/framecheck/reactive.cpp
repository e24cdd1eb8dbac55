#include "tools/framecheck/reactive.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace FrameCheck {

double VeilColumnShare(const Triangle& t, const Picture& picture, std::uint32_t x) {
    if (t.veils.empty() || x >= picture.width) {
        return 0.0;
    }
    const Box& veil = t.veils.front().target;
    Triangle bare = t;
    bare.veils.clear();
    const float sx = float(picture.width) / float(t.width);
    const float sy = float(picture.height) / float(t.height);
    // Rows a reach in from the top and bottom.
    const auto first = std::uint32_t(std::ceil((veil.y0 + t.reach) * sy));
    const auto last = std::uint32_t(std::floor((veil.y1 - t.reach) * sy));
    double sum = 0.0;
    unsigned count = 0;
    for (std::uint32_t y = first; y < last && y < picture.height; ++y) {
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
    return count != 0 ? sum / count : 0.0;
}

std::array<std::uint32_t, 2> VeilSideColumns(const Triangle& t, const Picture& picture) {
    if (t.veils.empty()) {
        return {0, 0};
    }
    const Box& veil = t.veils.front().target;
    const float sx = float(picture.width) / float(t.width);
    return {std::uint32_t(std::ceil(veil.x0 * sx)), std::uint32_t(std::ceil(veil.x1 * sx)) - 1};
}

std::vector<int> VeilFrames() {
    const std::vector<int> upscaled = UpscaledFrames();
    std::vector<int> frames;
    for (const int frame : upscaled) {
        if (std::ranges::find(upscaled, frame - 1) != upscaled.end()) {
            frames.push_back(frame);
        }
    }
    return frames;
}

double VeilSideShare(const Triangle& t, const Picture& picture) {
    if (t.veils.empty()) {
        return 0.0;
    }
    const auto [left, right] = VeilSideColumns(t, picture);
    return std::max(VeilColumnShare(t, picture, left), VeilColumnShare(t, picture, right));
}

double VeilAim(const RunSettings& settings) {
    // Measured in the frames with history, at the side that shows more:
    // 2560x1440 from 1706x960, 0.79 to 0.84 with the mask, 0.54 to 0.57
    // without. With the jitter: 1600x900 from 942x530, 0.82 to 0.85 with
    // it, 0.56 to 0.60 without; at 1920x1080 from 1280x720 the left side
    // shows 1.04 either way (the mask's work there, at the right side, is
    // under the jitter's reach: 0.26 to 0.49 with it, 0.09 to 0.31 without).
    return settings.jitter ? 0.7 : 0.67;
}

Verdict CheckVeilSides(const Triangle& t, const Picture& picture, double least) {
    Verdict verdict;
    const double share = VeilSideShare(t, picture);
    char text[200];
    std::snprintf(text, sizeof(text),
                  "just inside the veil's side that shows more the frame shows %.2f of its veil "
                  "(at least %.2f)",
                  share, least);
    verdict.reason = text;
    verdict.passed = share >= least;
    verdict.worst = float(share);
    return verdict;
}

} // namespace FrameCheck
