#pragma once
// Shared by the frame check's files: points and boxes in target pixels,
// the triangle's geometry, spans of picture pixels inside a block, one
// block held to its colour, and the sRGB transfer functions.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/framecheck/framecheck.h"

namespace FrameCheck {

struct Point {
    float x, y;
};

inline float Cross(Point a, Point b, Point p) {
    return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
}

inline Point Corner(const Triangle& t, int i) {
    return {t.xy[i][0], t.xy[i][1]};
}

// Barycentric weights of p; all non-negative inside.
inline std::array<float, 3> Weights(const Triangle& t, Point p) {
    const Point a = Corner(t, 0);
    const Point b = Corner(t, 1);
    const Point c = Corner(t, 2);
    const float area = Cross(a, b, c);
    return {Cross(b, c, p) / area, Cross(c, a, p) / area, Cross(a, b, p) / area};
}

inline float SegmentDistance(Point a, Point b, Point p) {
    const float dx = b.x - a.x;
    const float dy = b.y - a.y;
    const float t =
        std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

inline float EdgeDistance(const Triangle& t, Point p) {
    return std::min({SegmentDistance(Corner(t, 0), Corner(t, 1), p),
                     SegmentDistance(Corner(t, 1), Corner(t, 2), p),
                     SegmentDistance(Corner(t, 2), Corner(t, 0), p)});
}

inline bool Inside(const Triangle& t, Point p) {
    const auto w = Weights(t, p);
    return w[0] >= 0.0f && w[1] >= 0.0f && w[2] >= 0.0f;
}

inline bool Inside(const Box& box, Point p) {
    return p.x >= box.x0 && p.x < box.x1 && p.y >= box.y0 && p.y < box.y1;
}

// Within reach of a side of the box, inside or outside.
inline bool NearSides(const Box& box, Point p, float reach) {
    return Inside(Box{box.x0 - reach, box.y0 - reach, box.x1 + reach, box.y1 + reach}, p) &&
           !Inside(Box{box.x0 + reach, box.y0 + reach, box.x1 - reach, box.y1 - reach}, p);
}

// How far the frame's sharpening (EASU and RCAS) reaches from an edge, in
// target pixels.
inline constexpr float SharpeningReach = 3.0f;

// The picture pixels x0 <= x < x1, y0 <= y < y1.
struct PixelSpan {
    std::uint32_t x0, y0, x1, y1;
};

// The pixels whose centres (x + 0.5, y + 0.5) lie qx and qy or more inside
// the block: the first at or past a bound b is ceil(b - 0.5).
inline PixelSpan InsetSpan(const Box& block, float qx, float qy, std::uint32_t width,
                           std::uint32_t height) {
    const auto first = [](float bound, std::uint32_t limit) {
        return static_cast<std::uint32_t>(
            std::clamp(std::ceil(bound - 0.5f), 0.0f, static_cast<float>(limit)));
    };
    return {first(block.x0 + qx, width), first(block.y0 + qy, height), first(block.x1 - qx, width),
            first(block.y1 - qy, height)};
}

// The middle half of the block: a quarter of it or more from its edges.
inline PixelSpan MiddleHalf(const Box& block, std::uint32_t width, std::uint32_t height) {
    return InsetSpan(block, (block.x1 - block.x0) / 4.0f, (block.y1 - block.y0) / 4.0f, width,
                     height);
}

// The middle half (inset < 0) or the part inset or more inside of one
// block against its colour; the first difference (or a block with no pixel
// there) becomes the verdict's reason.
inline void CheckBlock(const Picture& picture, const Box& block, const Rgba& expected,
                       int tolerance, float inset, const std::string& what, Verdict& verdict) {
    const PixelSpan span = inset < 0.0f
                               ? MiddleHalf(block, picture.width, picture.height)
                               : InsetSpan(block, inset, inset, picture.width, picture.height);
    if (span.x0 >= span.x1 || span.y0 >= span.y1) {
        verdict.reason = "no sample point in the block of " + what;
        return;
    }
    // A pixel within a pixel of two sides (a corner where blocks meet, which
    // the sharpening mixes) is not held to the block's colour.
    const auto corner = [&](std::uint32_t x, std::uint32_t y) {
        const float cx = float(x) + 0.5f, cy = float(y) + 0.5f;
        return inset >= 0.0f && std::min(cx - block.x0, block.x1 - cx) < 1.0f &&
               std::min(cy - block.y0, block.y1 - cy) < 1.0f;
    };
    for (std::uint32_t y = span.y0; y < span.y1; ++y) {
        for (std::uint32_t x = span.x0; x < span.x1; ++x) {
            if (corner(x, y)) {
                continue;
            }
            const std::uint8_t* got = &picture.rgba[(std::size_t{y} * picture.width + x) * 4];
            ++verdict.points;
            bool same = got[3] == 255;
            for (int c = 0; c < 3; ++c) {
                same &= std::abs(int{got[c]} - int{expected[c]}) <= tolerance;
            }
            if (!same) {
                char text[160];
                std::snprintf(text, sizeof(text),
                              "%s, frame pixel (%u, %u): got %u %u %u %u, expected %u %u %u 255",
                              what.c_str(), x, y, got[0], got[1], got[2], got[3], expected[0],
                              expected[1], expected[2]);
                verdict.reason = text;
                return;
            }
        }
    }
}

inline float Decode(float x) {
    return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

inline float Encode(float x) {
    return x < 0.0031308f ? x * 12.92f : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
}

inline std::uint8_t Unorm(float x) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(x, 0.0f, 1.0f) * 255.0f));
}

// Each colour channel within tolerance.
inline bool Near(const std::uint8_t* got, const Rgba& rgba, int tolerance) {
    for (int k = 0; k < 3; ++k) {
        if (std::abs(int{got[k]} - int{rgba[k]}) > tolerance) {
            return false;
        }
    }
    return true;
}

} // namespace FrameCheck
