// The plain rasteriser: the demo's scene (triangle, object, veil, textured
// rectangles) where the frame's projection puts it, rasterised at the
// target's pixel centres and stretched to a frame the way the presenter
// makes it.

#include "tools/framecheck/framecheck.h"

#include <algorithm>
#include <cmath>

#include "demo/scene.h"
#include "demo/textured_rectangle.h"
#include "demo/triangle.h"
#include "tools/framecheck/hud.h"

#include "tools/framecheck/geometry.h"

namespace FrameCheck {

namespace {

// A target point of the static scene where the frame's projection puts it.
std::array<float, 2> Projected(float x, float y, int frame) {
    const float p = demo_projection_scale(frame);
    return {demo_projected(x, DEMO_TRIANGLE_WIDTH, p), demo_projected(y, DEMO_TRIANGLE_HEIGHT, p)};
}

} // namespace

// Builds the static scene at one frame: the projected corners, the background, the veil and the
// areas to set aside. The moving object is not among the squares here; DemoFrame adds it.
Triangle DemoTriangle(float reach, int frame) {
    Triangle t;
    t.reach = reach;
    t.width = DEMO_TRIANGLE_WIDTH;
    t.height = DEMO_TRIANGLE_HEIGHT;
    for (int i = 0; i < 3; ++i) {
        t.xy[i] = Projected(demo_triangle_xy[i][0], demo_triangle_xy[i][1], frame);
        std::copy_n(demo_triangle_rgba[i], 4, t.rgba[i].begin());
    }
    std::copy_n(demo_triangle_background, 4, t.background.begin());
    // The HUD's gauge too, which hud.cpp holds.
    for (const Box& b : {DemoRectangle(frame).target, DemoUi().target, HudTrack()}) {
        // Each box grows by the reach on every side, so a box from 10 to 20 with a reach of 3 is
        // set aside from 7 to 23.
        t.set_aside.push_back(Box{b.x0 - reach, b.y0 - reach, b.x1 + reach, b.y1 + reach});
    }
    // The veil's draw does not read the camera block: it stays put, and
    // fades in over the frames.
    t.veils.push_back(
        {{demo_veil_xy[0][0], demo_veil_xy[0][1], demo_veil_xy[1][0], demo_veil_xy[1][1]},
         {demo_veil_rgba[0], demo_veil_rgba[1], demo_veil_rgba[2],
          static_cast<std::uint8_t>(demo_veil_alpha(frame))}});
    const Box band = DemoObjectBand();
    // The band already includes SharpeningReach, so only the excess is added: a reach 2 above it
    // grows the band by 2, a smaller one leaves it as it is.
    const float more = std::max(0.0f, reach - SharpeningReach);
    t.set_aside.push_back(Box{band.x0 - more, band.y0 - more, band.x1 + more, band.y1 + more});
    return t;
}

// Frames count from 0, so the last index is one below the count; the build stops if one constant
// changes without the other.
static_assert(LastDemoFrame == DEMO_SCENE_FRAMES - 1);

int DemoFrames() {
    return DEMO_SCENE_FRAMES;
}

Square DemoObject(int frame) {
    const float p = demo_projection_scale(frame);
    const float x = demo_object_x(frame);
    const float y = DEMO_OBJECT_Y;
    const float w = DEMO_TRIANGLE_WIDTH;
    const float h = DEMO_TRIANGLE_HEIGHT;
    Square square;
    // Both corners are projected, so the square's size follows the frame's scale as well as its
    // place; only x moves with the frame before projection.
    square.target = {demo_projected(x, w, p), demo_projected(y, h, p),
                     demo_projected(x + DEMO_OBJECT_SIZE, w, p),
                     demo_projected(y + DEMO_OBJECT_SIZE, h, p)};
    std::copy_n(demo_object_rgba, 4, square.rgba.begin());
    return square;
}

// The union of the object's boxes over all frames, seeded with frame 0: boxes from 10 to 20 and
// from 14 to 24 give 10 to 24 before the reach is added. It does not depend on a frame, so every
// DemoTriangle sets aside the same band.
Box DemoObjectBand() {
    Box band = DemoObject(0).target;
    for (int frame = 1; frame < DemoFrames(); ++frame) {
        const Box b = DemoObject(frame).target;
        band = {std::min(band.x0, b.x0), std::min(band.y0, b.y0), std::max(band.x1, b.x1),
                std::max(band.y1, b.y1)};
    }
    return {band.x0 - SharpeningReach, band.y0 - SharpeningReach, band.x1 + SharpeningReach,
            band.y1 + SharpeningReach};
}

// The object is drawn here, yet its band stays in set_aside, so LeftToOthers still answers true
// over it.
Triangle DemoFrame(int frame) {
    Triangle t = DemoTriangle(SharpeningReach, frame);
    t.squares.push_back(DemoObject(frame));
    return t;
}

namespace {

TexturedRectangle DemoTexturedAt(const float (&corners)[2][2]) {
    TexturedRectangle r;
    r.target = {corners[0][0], corners[0][1], corners[1][0], corners[1][1]};
    r.size = DEMO_TEXTURE_SIZE;
    for (const auto& texel : demo_texture_rgba) {
        r.texels.push_back({texel[0], texel[1], texel[2], texel[3]});
    }
    return r;
}

} // namespace

TexturedRectangle DemoRectangle(int frame) {
    TexturedRectangle r = DemoTexturedAt(demo_rectangle_xy);
    // DemoTexturedAt leaves the corners unprojected; both are read here before the target is
    // overwritten, so the projection is applied once.
    const auto [x0, y0] = Projected(r.target.x0, r.target.y0, frame);
    const auto [x1, y1] = Projected(r.target.x1, r.target.y1, frame);
    r.target = {x0, y0, x1, y1};
    return r;
}

// Takes no frame because its corners are used as they stand, without the projection.
TexturedRectangle DemoUi() {
    return DemoTexturedAt(demo_ui_xy);
}

// Rasterise draws neither of these; DemoTriangle sets their boxes aside instead.
std::vector<TexturedRectangle> DemoRectangles(int frame) {
    return {DemoRectangle(frame), DemoUi()};
}

namespace {

// The opaque scene at a pixel centre: the last square over it, else the
// triangle's blended corners, else the background.
void OpaquePixel(const Triangle& t, Point p, std::uint8_t* pixel) {
    // Searched from the back, so where squares overlap the one added last wins.
    const auto square = std::find_if(t.squares.rbegin(), t.squares.rend(),
                                     [&](const Square& s) { return Inside(s.target, p); });
    if (square != t.squares.rend()) {
        std::copy_n(square->rgba.begin(), 4, pixel);
        return;
    }
    if (!Inside(t, p)) {
        std::copy_n(t.background.begin(), 4, pixel);
        return;
    }
    const auto w = Weights(t, p);
    for (int c = 0; c < 4; ++c) {
        float v = 0.0f;
        for (int i = 0; i < 3; ++i) {
            // Weights of 0.5, 0.25 and 0.25 over corner values 200, 100 and 0 give 125 / 255.
            // Alpha is blended the same way.
            v += w[i] * static_cast<float>(t.rgba[i][c]) / 255.0f;
        }
        pixel[c] = Unorm(v);
    }
}

// The reactive mask of a pixel whose colour went from before to after
// (the scene's float values): its largest change against its largest
// value, times the scale, zero below the threshold, at most the maximum.
float ReactiveMask(const std::array<float, 3>& before, const std::array<float, 3>& after,
                   const std::array<float, 3>& terms) {
    const auto [Scale, Threshold, Maximum] = terms;
    // The small floor keeps the division below defined when both colours are black.
    float change = 0.0f, largest = 0.001f;
    for (int c = 0; c < 3; ++c) {
        change = std::max(change, std::abs(after[c] - before[c]));
        largest = std::max({largest, before[c], after[c]});
    }
    // A channel going from 0.2 to 0.5, the others black, gives 0.3 / 0.5 = 0.6 at a scale of 1. A
    // threshold of 0.7 turns that into 0, a maximum of 0.5 into 0.5; a value equal to the
    // threshold is kept.
    const float value = change / largest * Scale;
    return value < Threshold ? 0.0f : std::min(value, Maximum);
}

// The veils blended over the opaque pixel (in the scene colour's floats,
// alpha kept), then written as the frame stores it: as it is, or in the
// mask view.
void VeiledPixel(const Triangle& t, Point p, std::uint8_t* pixel) {
    std::array<float, 3> before{}, after{};
    for (int c = 0; c < 3; ++c) {
        // Before keeps the opaque colour for the mask to compare with, while after takes up each
        // veil in turn.
        before[c] = after[c] = static_cast<float>(pixel[c]) / 255.0f;
    }
    for (const Veil& veil : t.veils) {
        if (!Inside(veil.target, p)) {
            continue;
        }
        const float alpha = static_cast<float>(veil.rgba[3]) / 255.0f;
        for (int c = 0; c < 3; ++c) {
            // Each veil blends over the result of those before it, so their order matters. A white
            // veil with alpha 51 (0.2) over 0.5 gives 0.2 + 0.4 = 0.6.
            after[c] = static_cast<float>(veil.rgba[c]) / 255.0f * alpha + after[c] * (1 - alpha);
        }
    }
    const float mask = t.mask_view ? ReactiveMask(before, after, t.mask_terms) : 0.0f;
    const std::array<float, 3> red{4.0f, 0.0f, 0.0f};
    for (int c = 0; c < 3; ++c) {
        // The mask view dims the scene to a quarter and mixes in red by the mask; at 4.0, red
        // alone reaches 1 at a mask of 0.25. Outside that view the mask is 0 and the mix below
        // leaves the blended colour unchanged.
        const float shown = t.mask_view ? after[c] * 0.25f : after[c];
        pixel[c] = Unorm(shown * (1 - mask) + red[c] * mask);
    }
}

} // namespace

Rgba SceneColour(const Triangle& t, float x, float y) {
    Rgba pixel{};
    // The opaque colour must be written first: VeiledPixel reads it back from the pixel and leaves
    // alpha alone. Rasterise takes the same two steps, so both agree at pixel centres.
    OpaquePixel(t, {x, y}, pixel.data());
    VeiledPixel(t, {x, y}, pixel.data());
    return pixel;
}

float DistanceToEdges(const Triangle& t, float x, float y) {
    return EdgeDistance(t, {x, y});
}

bool LeftToOthers(const Triangle& t, float x, float y) {
    const Point p{x, y};
    // The set-aside boxes were grown when the scene was built, while the veil's sides use t.reach
    // at the time of the call. Changing the reach later moves only the second test.
    return std::ranges::any_of(t.set_aside, [&](const Box& box) { return Inside(box, p); }) ||
           std::ranges::any_of(
               t.veils, [&](const Veil& veil) { return NearSides(veil.target, p, t.reach); });
}

Rgba MaskViewColour(const Rgba& rgba) {
    // The same dimming as VeiledPixel's mask view where the mask is zero, for a colour already in
    // 8 bits: 200 becomes 50.
    return {Unorm(static_cast<float>(rgba[0]) / 255.0f * 0.25f),
            Unorm(static_cast<float>(rgba[1]) / 255.0f * 0.25f),
            Unorm(static_cast<float>(rgba[2]) / 255.0f * 0.25f), rgba[3]};
}

std::vector<std::uint8_t> Rasterise(const Triangle& t) {
    // Widened before multiplying so that the byte count is not computed in 32 bits.
    std::vector<std::uint8_t> out(std::size_t{t.width} * t.height * 4);
    for (std::uint32_t y = 0; y < t.height; ++y) {
        for (std::uint32_t x = 0; x < t.width; ++x) {
            const Point p{static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f};
            std::uint8_t* pixel = &out[(std::size_t{y} * t.width + x) * 4];
            OpaquePixel(t, p, pixel);
            VeiledPixel(t, p, pixel);
        }
    }
    return out;
}

std::vector<std::uint8_t> ExpectedFrame(const Triangle& t, std::uint32_t width,
                                        std::uint32_t height) {
    const std::vector<std::uint8_t> target = Rasterise(t);
    // Linear light of each 8-bit value, once.
    std::array<float, 256> linear{};
    for (std::size_t v = 0; v < linear.size(); ++v) {
        linear[v] = Decode(static_cast<float>(v) / 255.0f);
    }
    const auto texel = [&](std::int64_t x, std::int64_t y, int c) {
        // Samples past an edge repeat the edge texel; the loops below ask for column -1 and for
        // column t.width when enlarging.
        x = std::clamp<std::int64_t>(x, 0, t.width - 1);
        y = std::clamp<std::int64_t>(y, 0, t.height - 1);
        return linear[target[(static_cast<std::size_t>(y) * t.width + static_cast<std::size_t>(x)) *
                                 4 +
                             static_cast<std::size_t>(c)]];
    };
    std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
    for (std::uint32_t fy = 0; fy < height; ++fy) {
        // Maps the output row's centre to target rows, counted from the first row's centre. From
        // 540 rows to 1080, row 0 gives 0.25 - 0.5 = -0.25.
        const float v = (static_cast<float>(fy) + 0.5f) / static_cast<float>(height) *
                            static_cast<float>(t.height) -
                        0.5f;
        // Floor rather than a bare cast, which rounds toward zero: -0.25 must give row -1 and a
        // weight of 0.75, not row 0 and -0.25.
        const std::int64_t y0 = static_cast<std::int64_t>(std::floor(v));
        const float by = v - static_cast<float>(y0);
        for (std::uint32_t fx = 0; fx < width; ++fx) {
            const float u = (static_cast<float>(fx) + 0.5f) / static_cast<float>(width) *
                                static_cast<float>(t.width) -
                            0.5f;
            const std::int64_t x0 = static_cast<std::int64_t>(std::floor(u));
            const float bx = u - static_cast<float>(x0);
            std::uint8_t* pixel = &out[(std::size_t{fy} * width + fx) * 4];
            for (int c = 0; c < 3; ++c) {
                const float top = texel(x0, y0, c) * (1 - bx) + texel(x0 + 1, y0, c) * bx;
                const float bottom =
                    texel(x0, y0 + 1, c) * (1 - bx) + texel(x0 + 1, y0 + 1, c) * bx;
                // Encoded only after both blends, since the weights apply to linear light;
                // blending the stored values would give other colours along edges.
                pixel[c] = Unorm(Encode(top * (1 - by) + bottom * by));
            }
            // The target's alpha is not carried over; the frame is opaque throughout.
            pixel[3] = 255;
        }
    }
    return out;
}

} // namespace FrameCheck
