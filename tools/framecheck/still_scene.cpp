/*
 * Measures how near an upscaled frame comes to the scene at chosen pixels, with a plain bilinear
 * stretch of the render-size frame as the yardstick. For each pixel the scene is averaged over
 * several points as the reference, and both the frame's pixel and the computed stretch are
 * compared with it. The two mean errors travel together in an EdgeErrors, and the checks hold
 * their ratio to an aim, where below 1 is better than the stretch. Three grids meet here, the
 * triangle's target, the render size and the output size, and points are scaled to the target
 * before the scene is asked for a colour. No state is kept between calls.
 */
#include "tools/framecheck/still_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>

namespace FrameCheck {

namespace {

// The target point under an output pixel's point (px, py).
std::array<float, 2> ToTarget(const Triangle& t, std::uint32_t width, std::uint32_t height,
                              float px, float py) {
    return {px * float(t.width) / float(width), py * float(t.height) / float(height)};
}

// Floats let the callers sum and blend colours without rounding at each step; alpha is dropped.
std::array<float, 3> ColourAt(const Triangle& t, float x, float y) {
    const Rgba c = SceneColour(t, x, y);
    return {float(c[0]), float(c[1]), float(c[2])};
}

// The mean of the absolute differences in red, green and blue: (10, 20, 30) against (13, 20, 24)
// gives (3 + 0 + 6) / 3 = 3. b must point to at least three bytes.
double MeanDifference(const std::array<float, 3>& a, const std::uint8_t* b) {
    double sum = 0.0;
    for (int c = 0; c < 3; ++c) {
        sum += std::abs(double(a[c]) - double(b[c]));
    }
    return sum / 3.0;
}

} // namespace

// Takes the pixels whose centre lies within one output pixel of an edge and is not left to others.
// The distance is measured in the target and scaled by the widths: from 1280 to 1920 the scale is
// 1.5, so 0.6 becomes 0.9 and counts, while 0.7 becomes 1.05 and does not.
std::vector<std::array<std::uint32_t, 2>> SceneEdgePixels(const Triangle& t, std::uint32_t width,
                                                          std::uint32_t height) {
    // Output pixels per target pixel.
    const float scale = float(width) / float(t.width);
    constexpr std::uint32_t Border = 8;
    std::vector<std::array<std::uint32_t, 2>> pixels;
    // Adding the border to y instead of taking it from the unsigned height keeps a picture under
    // eight pixels high from wrapping round; it simply gives no pixels.
    for (std::uint32_t y = Border; y + Border < height; ++y) {
        for (std::uint32_t x = Border; x + Border < width; ++x) {
            const auto [tx, ty] = ToTarget(t, width, height, float(x) + 0.5f, float(y) + 0.5f);
            if (DistanceToEdges(t, tx, ty) * scale <= 1.0f && !LeftToOthers(t, tx, ty)) {
                pixels.push_back({x, y});
            }
        }
    }
    return pixels;
}

// Averages sub * sub scene colours taken at the centres of equal cells in the output pixel: with
// sub 4 the offsets are 0.125, 0.375, 0.625 and 0.875 each way. sub must be at least 1.
std::array<float, 3> SupersampledPixel(const Triangle& t, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t x, std::uint32_t y, int sub) {
    std::array<float, 3> sum{};
    for (int sy = 0; sy < sub; ++sy) {
        for (int sx = 0; sx < sub; ++sx) {
            const auto [tx, ty] =
                ToTarget(t, width, height, float(x) + (float(sx) + 0.5f) / float(sub),
                         float(y) + (float(sy) + 0.5f) / float(sub));
            const std::array<float, 3> c = ColourAt(t, tx, ty);
            for (int i = 0; i < 3; ++i) {
                sum[i] += c[i];
            }
        }
    }
    for (float& v : sum) {
        v /= float(sub * sub);
    }
    return sum;
}

std::array<float, 3> StretchedPixel(const Triangle& t, std::uint32_t render_width,
                                    std::uint32_t render_height, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t x, std::uint32_t y,
                                    std::array<float, 2> jitter) {
    // The render pixels around the output pixel's centre, as a bilinear
    // sampler reads them (clamped at the border), render pixel i's sample
    // lying at i + 0.5 - jitter.
    const float u = (float(x) + 0.5f) * float(render_width) / float(width) - 0.5f + jitter[0];
    // From 720 to 1080 rows without jitter, output row 0 gives 0.5 * 720 / 1080 - 0.5 = -0.17. Its
    // floor is -1, and the clamp below turns that into row 0, so both rows blended are the same
    // one.
    const float v = (float(y) + 0.5f) * float(render_height) / float(height) - 0.5f + jitter[1];
    const float x0 = std::floor(u), y0 = std::floor(v);
    const float bx = u - x0, by = v - y0;
    // No rendered frame is read: the scene is asked for its colour at the single point the render
    // pixel sampled. The clamp comes before the jitter is taken off, so a border pixel keeps its
    // own sample point. With a jitter of 0.25, pixel 10 is sampled at 10.25.
    const auto render_pixel = [&](float rx, float ry) {
        rx = std::clamp(rx, 0.0f, float(render_width) - 1.0f);
        ry = std::clamp(ry, 0.0f, float(render_height) - 1.0f);
        return ColourAt(t, (rx + 0.5f - jitter[0]) * float(t.width) / float(render_width),
                        (ry + 0.5f - jitter[1]) * float(t.height) / float(render_height));
    };
    const auto a = render_pixel(x0, y0), b = render_pixel(x0 + 1, y0);
    const auto c = render_pixel(x0, y0 + 1), d = render_pixel(x0 + 1, y0 + 1);
    std::array<float, 3> out{};
    for (int i = 0; i < 3; ++i) {
        out[i] = (a[i] * (1 - bx) + b[i] * bx) * (1 - by) + (c[i] * (1 - bx) + d[i] * bx) * by;
    }
    return out;
}

namespace {

// Holds the picture's pixel and the stretched one to the same reference, so the two means can be
// compared directly. The picture's size sets the output grid, and the pixels must lie inside it.
EdgeErrors ErrorsAt(const Triangle& t, const Picture& picture, std::uint32_t render_width,
                    std::uint32_t render_height,
                    std::span<const std::array<std::uint32_t, 2>> pixels,
                    std::array<float, 2> jitter = {}) {
    EdgeErrors errors;
    for (const auto& [x, y] : pixels) {
        const std::array<float, 3> reference =
            SupersampledPixel(t, picture.width, picture.height, x, y);
        const std::array<float, 3> stretched = StretchedPixel(
            t, render_width, render_height, picture.width, picture.height, x, y, jitter);
        std::array<std::uint8_t, 3> stretched_bytes{};
        for (int c = 0; c < 3; ++c) {
            // Rounded to whole bytes as the picture's channels are, so that neither side gains
            // from finer steps. The clamp comes first to keep the value within a byte.
            stretched_bytes[std::size_t(c)] =
                std::uint8_t(std::lround(std::clamp(stretched[std::size_t(c)], 0.0f, 255.0f)));
        }
        errors.upscaled +=
            MeanDifference(reference, &picture.rgba[(std::size_t{y} * picture.width + x) * 4]);
        errors.stretched += MeanDifference(reference, stretched_bytes.data());
        ++errors.pixels;
    }
    // With no pixels the errors stay as they began instead of being divided by zero; the checks go
    // by the pixel count.
    if (errors.pixels != 0) {
        errors.upscaled /= errors.pixels;
        errors.stretched /= errors.pixels;
    }
    return errors;
}

} // namespace

EdgeErrors StillSceneErrors(const Triangle& t, const Picture& picture, std::uint32_t render_width,
                            std::uint32_t render_height) {
    return ErrorsAt(t, picture, render_width, render_height,
                    SceneEdgePixels(t, picture.width, picture.height));
}

// Picks a band on both sides of the box's outline, in output pixels. With the left side at 100 and
// a reach of 2, columns 98 to 101 are taken, their centres lying at most 1.5 from it.
std::vector<std::array<std::uint32_t, 2>> ObjectSidePixels(const Box& object, std::uint32_t width,
                                                           std::uint32_t height, float reach) {
    std::vector<std::array<std::uint32_t, 2>> pixels;
    const auto bound = [](float v, std::uint32_t limit) {
        // Clamped before the cast, because turning a negative float into an unsigned integer is
        // undefined.
        return std::uint32_t(std::clamp(v, 0.0f, float(limit)));
    };
    for (std::uint32_t y = bound(object.y0 - reach, height); y < bound(object.y1 + reach, height);
         ++y) {
        for (std::uint32_t x = bound(object.x0 - reach, width); x < bound(object.x1 + reach, width);
             ++x) {
            const float cx = float(x) + 0.5f, cy = float(y) + 0.5f;
            // The distance to the nearest side, negative once the centre is outside the box.
            const float inside =
                std::min({cx - object.x0, object.x1 - cx, cy - object.y0, object.y1 - cy});
            // The largest overshoot past a side, so corners are measured squarely: 1.5 across and
            // 1.5 down counts as 1.5, not 2.1.
            const float outside =
                std::max({object.x0 - cx, cx - object.x1, object.y0 - cy, cy - object.y1});
            if ((inside >= 0.0f && inside < reach) || (inside < 0.0f && outside < reach)) {
                pixels.push_back({x, y});
            }
        }
    }
    return pixels;
}

// Pools the pictures as if their pixels had been measured together. scenes and pixels must be at
// least as long as pictures; a picture without an entry in jitters is taken as unjittered.
EdgeErrors PooledErrors(std::span<const Triangle> scenes, std::span<const Picture> pictures,
                        std::span<const std::vector<std::array<std::uint32_t, 2>>> pixels,
                        std::uint32_t render_width, std::uint32_t render_height,
                        std::span<const std::array<float, 2>> jitters) {
    EdgeErrors pooled;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const EdgeErrors one =
            ErrorsAt(scenes[i], pictures[i], render_width, render_height, pixels[i],
                     i < jitters.size() ? jitters[i] : std::array<float, 2>{});
        // Each mean is turned back into a sum by its pixel count: 4.0 over 100 pixels and 1.0 over
        // 300 pool to 700 / 400 = 1.75, not 2.5.
        pooled.upscaled += one.upscaled * one.pixels;
        pooled.stretched += one.stretched * one.pixels;
        pooled.pixels += one.pixels;
    }
    if (pooled.pixels != 0) {
        pooled.upscaled /= pooled.pixels;
        pooled.stretched /= pooled.pixels;
    }
    return pooled;
}

// The pixels and offsets come from a's size and are used for b as well, so both pictures must be
// the same size; CheckStillScene sees to that before it calls.
double EdgeDifference(const Triangle& t, const Picture& a, const Picture& b) {
    double sum = 0.0;
    unsigned count = 0;
    for (const auto& [x, y] : SceneEdgePixels(t, a.width, a.height)) {
        const std::size_t at = (std::size_t{y} * a.width + x) * 4;
        const std::array<float, 3> first{float(a.rgba[at]), float(a.rgba[at + 1]),
                                         float(a.rgba[at + 2])};
        sum += MeanDifference(first, &b.rgba[at]);
        ++count;
    }
    return count != 0 ? sum / count : 0.0;
}

Verdict CheckAfterMotion(const Triangle& t, const Picture& picture, std::uint32_t render_width,
                         std::uint32_t render_height, double aim) {
    const EdgeErrors errors = StillSceneErrors(t, picture, render_width, render_height);
    const double ratio = errors.stretched > 0.0 ? errors.upscaled / errors.stretched : 0.0;
    Verdict verdict;
    verdict.points = errors.pixels;
    verdict.worst = float(ratio);
    char text[256];
    std::snprintf(
        text, sizeof(text),
        "right after the camera stopped the upscaled frame is %.2f per channel from the "
        "scene drawn at %ux%u at the triangle's edges, a linear stretch %.2f (ratio %.2f, "
        "aim at most %.2f)",
        errors.upscaled, picture.width, picture.height, errors.stretched, ratio, aim);
    verdict.reason = text;
    // A ratio from a handful of pixels says little, so at least 100 edge pixels are asked for.
    verdict.passed = errors.pixels >= 100 && ratio <= aim;
    return verdict;
}

// Asks two things of a still camera: the last frame must be close enough to the scene against the
// stretch, and it must hardly differ from the frame before.
Verdict CheckStillScene(const Triangle& t, const Picture& last, const Picture& before,
                        std::uint32_t render_width, std::uint32_t render_height,
                        const StillAims& aims) {
    Verdict verdict;
    if (last.width != before.width || last.height != before.height) {
        verdict.reason = "the last two still frames differ in size";
        return verdict;
    }
    const EdgeErrors errors = StillSceneErrors(t, last, render_width, render_height);
    const double moved = EdgeDifference(t, last, before);
    verdict.points = errors.pixels;
    char text[320];
    std::snprintf(text, sizeof(text),
                  "at the triangle's edges (%u pixels) the upscaled frame is %.2f per channel "
                  "from the scene drawn at %ux%u, a linear stretch of the %ux%u frame %.2f "
                  "(ratio %.2f, aim at most %.2f); the last two still frames differ by %.2f "
                  "(aim at most %.2f)",
                  errors.pixels, errors.upscaled, last.width, last.height, render_width,
                  render_height, errors.stretched,
                  errors.stretched > 0.0 ? errors.upscaled / errors.stretched : 0.0, aims.closer,
                  moved, aims.steady);
    verdict.reason = text;
    // Written as a product, so a stretch error of zero needs no division: the frame then passes
    // only with no error itself. With an aim of 0.6 and a stretch error of 10, up to 6 is allowed.
    verdict.passed = errors.pixels >= 100 && errors.upscaled <= aims.closer * errors.stretched &&
                     moved <= aims.steady;
    if (errors.pixels < 100) {
        verdict.reason = "too few edge pixels: " + verdict.reason;
    }
    return verdict;
}

std::array<EdgeErrors, 4> BlockPlaceErrors(const Triangle& t, const Picture& picture,
                                           std::uint32_t render_width,
                                           std::uint32_t render_height) {
    std::array<std::vector<std::array<std::uint32_t, 2>>, 4> places;
    for (const auto& pixel : SceneEdgePixels(t, picture.width, picture.height)) {
        // The index is the row's parity times two plus the column's: pixel (5, 2) goes to place 1
        // and (4, 3) to place 2.
        places[(pixel[1] % 2) * 2 + pixel[0] % 2].push_back(pixel);
    }
    std::array<EdgeErrors, 4> errors;
    for (std::size_t i = 0; i < places.size(); ++i) {
        errors[i] = ErrorsAt(t, picture, render_width, render_height, places[i]);
    }
    return errors;
}

// Each place must meet the aim alone, since one bad place can hide in a mean: with equal stretch
// errors, ratios of 0.4, 0.4, 0.4 and 1.2 average 0.6.
Verdict CheckBlockPlaces(const Triangle& t, const Picture& last, std::uint32_t render_width,
                         std::uint32_t render_height, double closer) {
    const std::array<EdgeErrors, 4> places = BlockPlaceErrors(t, last, render_width, render_height);
    Verdict verdict;
    verdict.passed = true;
    std::string ratios;
    for (const EdgeErrors& place : places) {
        const double ratio = place.stretched > 0.0 ? place.upscaled / place.stretched : 0.0;
        // The loop goes on after a failed place, so the reason lists all four ratios and the
        // points cover every place.
        verdict.passed &= place.pixels >= 25 && place.upscaled <= closer * place.stretched;
        verdict.points += place.pixels;
        // Keeps the largest ratio of the four, so worst tells how far the poorest place is from
        // the aim.
        verdict.worst = std::max(verdict.worst, float(ratio));
        char text[64];
        std::snprintf(text, sizeof(text), "%s%.2f (%u pixels)", ratios.empty() ? "" : ", ", ratio,
                      place.pixels);
        ratios += text;
    }
    char text[160];
    std::snprintf(text, sizeof(text),
                  " against a linear stretch's error at the triangle's edges (aim at most %.2f "
                  "each, 25 pixels or more)",
                  closer);
    verdict.reason = "at the four places of the 2x2 output blocks the upscaled frame's error is " +
                     ratios + text;
    return verdict;
}

} // namespace FrameCheck
