/*
 * Computes on the CPU, pixel by pixel, an edge-adaptive rescale and a sharpening of a float RGB
 * picture. For each output pixel, EasuPixel gathers twelve taps, Share turns their luma into an
 * edge direction and strength, and these shape the kernel that blends the taps. Rcas keeps the
 * size and works on a plus of five taps. Both read through Picture::At and return a new Picture,
 * so the result of one can feed the other.
 */
#pragma once
// FSR 1's EASU and RCAS in plain float, written from the published algorithm
// description: the oracle of the GPU tests. Taps outside the picture repeat
// its edge.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace FsrReference {

struct Rgb {
    float r = 0, g = 0, b = 0;
};

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;

    // The picture must be at least 1x1: std::clamp needs a lower bound that is not above the upper
    // one.
    Rgb At(int x, int y) const {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        return pixels[static_cast<std::size_t>(y) * width + x];
    }
};

inline float Luma2(const Rgb& c) {
    return c.b * 0.5f + c.r * 0.5f + c.g;
}

inline Rgb Min(const Rgb& a, const Rgb& b) {
    return {std::min(a.r, b.r), std::min(a.g, b.g), std::min(a.b, b.b)};
}
inline Rgb Max(const Rgb& a, const Rgb& b) {
    return {std::max(a.r, b.r), std::max(a.g, b.g), std::max(a.b, b.b)};
}

// Edge direction and length from the plus around one bilinear tap.
inline void Share(float& dx, float& dy, float& len, float w, float up, float left, float centre,
                  float right, float down) {
    const auto axis = [&](float before, float after, float& d) {
        // Compares the central difference with the larger one-sided step: 0, 0, 1 gives 1 / 1 = 1
        // (an edge), 0, 1, 0 gives 0 / 1 = 0 (a thin line). A flat run has span 0 and counts as 0,
        // which avoids 0 / 0.
        const float span = std::max(std::abs(after - centre), std::abs(centre - before));
        const float grad = after - before;
        d += grad * w;
        const float l = span > 0 ? std::clamp(std::abs(grad) / span, 0.0f, 1.0f) : 0.0f;
        len += l * l * w;
    };
    axis(left, right, dx);
    axis(up, down, dy);
}

inline Rgb EasuPixel(const Picture& in, int out_w, int out_h, int x, int y) {
    // Maps pixel centres to pixel centres. From 2 to 4 pixels wide, x = 0 gives px = 0.5 * 2 / 4 -
    // 0.5 = -0.25, so fx = -1 and ox = 0.75; a plain cast without floor would give fx = 0.
    const float px = (x + 0.5f) * in.width / out_w - 0.5f;
    const float py = (y + 0.5f) * in.height / out_h - 0.5f;
    const int fx = static_cast<int>(std::floor(px));
    const int fy = static_cast<int>(std::floor(py));
    const float ox = px - fx, oy = py - fy;
    // Tap offsets from f: b c / e f g h / i j k l / n o.
    static constexpr std::array<std::array<int, 2>, 12> kTaps{{{0, -1},
                                                               {1, -1},
                                                               {-1, 0},
                                                               {0, 0},
                                                               {1, 0},
                                                               {2, 0},
                                                               {-1, 1},
                                                               {0, 1},
                                                               {1, 1},
                                                               {2, 1},
                                                               {0, 2},
                                                               {1, 2}}};
    std::array<Rgb, 12> c;
    std::array<float, 12> l;
    for (std::size_t t = 0; t < kTaps.size(); ++t) {
        c[t] = in.At(fx + kTaps[t][0], fy + kTaps[t][1]);
        l[t] = Luma2(c[t]);
    }
    enum { B, C, E, F, G, H, I, J, K, L, N, O };
    float dx = 0, dy = 0, len = 0;
    // The four bilinear weights sum to 1 and each axis adds at most its weight, so len ends in
    // 0..2 and the halving below brings it to 0..1.
    Share(dx, dy, len, (1 - ox) * (1 - oy), l[B], l[E], l[F], l[G], l[J]);
    Share(dx, dy, len, ox * (1 - oy), l[C], l[F], l[G], l[H], l[K]);
    Share(dx, dy, len, (1 - ox) * oy, l[F], l[I], l[J], l[K], l[N]);
    Share(dx, dy, len, ox * oy, l[G], l[J], l[K], l[L], l[O]);

    const float r2 = dx * dx + dy * dy;
    // With almost no gradient a fixed direction stands in, which keeps the division away from
    // zero.
    if (r2 < 1.0f / 32768.0f) {
        dx = 1;
        dy = 0;
    } else {
        dx /= std::sqrt(r2);
        dy /= std::sqrt(r2);
    }
    len = len * 0.5f;
    len *= len;
    const float stretch = (dx * dx + dy * dy) / std::max(std::abs(dx), std::abs(dy));
    const float sx = 1 + (stretch - 1) * len;
    // vy runs along the edge, so shrinking it lengthens the kernel that way: at len = 1 a tap 2
    // pixels off counts as 1.
    const float sy = 1 - 0.5f * len;
    const float lob = 0.5f + ((1.0f / 4.0f - 0.04f) - 0.5f) * len;
    // The window reaches zero at d2 = 1 / lob. Capping the distance there gives farther taps no
    // weight; uncapped, the squared window would rise again.
    const float clip = 1.0f / lob;

    Rgb sum{};
    float weight = 0;
    for (std::size_t t = 0; t < kTaps.size(); ++t) {
        const float offx = kTaps[t][0] - ox, offy = kTaps[t][1] - oy;
        const float vx = (offx * dx + offy * dy) * sx;
        const float vy = (-offx * dy + offy * dx) * sy;
        const float d2 = std::min(vx * vx + vy * vy, clip);
        // Lanczos-2 approximated: (25/16 (2/5 x^2 - 1)^2 - 9/16) (lob x^2 - 1)^2.
        const float base = 0.4f * d2 - 1;
        const float window = lob * d2 - 1;
        const float w = (25.0f / 16.0f * base * base - 9.0f / 16.0f) * window * window;
        sum.r += c[t].r * w;
        sum.g += c[t].g * w;
        sum.b += c[t].b * w;
        weight += w;
    }
    // Some kernel weights are negative, so the average can overshoot; it is held to the range of
    // the four nearest taps.
    const Rgb lo = Min(Min(c[F], c[G]), Min(c[J], c[K]));
    const Rgb hi = Max(Max(c[F], c[G]), Max(c[J], c[K]));
    const Rgb avg{sum.r / weight, sum.g / weight, sum.b / weight};
    return Min(hi, Max(lo, avg));
}

inline Picture Easu(const Picture& in, int out_w, int out_h) {
    Picture out{out_w, out_h, std::vector<Rgb>(static_cast<std::size_t>(out_w) * out_h)};
    for (int y = 0; y < out_h; ++y) {
        for (int x = 0; x < out_w; ++x) {
            out.pixels[static_cast<std::size_t>(y) * out_w + x] = EasuPixel(in, out_w, out_h, x, y);
        }
    }
    return out;
}

// sharpness: 2 to the power of minus the attenuation in stops.
inline Picture Rcas(const Picture& in, float sharpness) {
    constexpr float kLimit = 0.25f - 1.0f / 16.0f;
    Picture out{in.width, in.height, std::vector<Rgb>(in.pixels.size())};
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x) {
            const Rgb b = in.At(x, y - 1), d = in.At(x - 1, y), e = in.At(x, y),
                      f = in.At(x + 1, y), h = in.At(x, y + 1);
            const Rgb lo = Min(Min(b, d), Min(f, h));
            const Rgb hi = Max(Max(b, d), Max(f, h));
            // Largest negative lobe that keeps the result inside 0..1, per
            // channel, with the ring's minimum and maximum standing in for the
            // taps and for the centre: the centre takes no part in the limits.
            const auto lobe_of = [](float mn, float mx) {
                // A ring from 0.2 to 0.8 gives -0.0625 from both limits. A ring tap at 0 or 1
                // brings its channel to 0, and as the largest channel value wins, the whole pixel
                // then stays unsharpened.
                const float hit_min = mx > 0 ? mn / (4 * mx) : 0.0f;
                const float hit_max = mn < 1 ? (1 - mx) / (4 * mn - 4) : 0.0f;
                return std::max(-hit_min, hit_max);
            };
            const float lobe_rgb =
                std::max({lobe_of(lo.r, hi.r), lobe_of(lo.g, hi.g), lobe_of(lo.b, hi.b)});
            // With sharpness in 0..1 the lobe is never below -0.1875, so 4 * lobe + 1 is at least
            // 0.25 and can be divided by.
            const float lobe = std::max(-kLimit, std::min(lobe_rgb, 0.0f)) * sharpness;
            const float rcp = 1.0f / (4 * lobe + 1);
            const auto mix = [&](float vb, float vd, float ve, float vf, float vh) {
                return (lobe * (vb + vd + vf + vh) + ve) * rcp;
            };
            out.pixels[static_cast<std::size_t>(y) * in.width + x] = {mix(b.r, d.r, e.r, f.r, h.r),
                                                                      mix(b.g, d.g, e.g, f.g, h.g),
                                                                      mix(b.b, d.b, e.b, f.b, h.b)};
        }
    }
    return out;
}

} // namespace FsrReference
