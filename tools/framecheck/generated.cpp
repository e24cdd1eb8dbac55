// The generated frames' check: a frame made between two real ones against
// the halfway scene and the range the two real frames span.

#include "tools/framecheck/framecheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "demo/scene.h"
#include "tools/framecheck/hud.h"

#include "tools/framecheck/geometry.h"

namespace FrameCheck {

namespace {

// A picture pixel's centre in target pixels.
Point ToTarget(const Triangle& t, const Picture& picture, std::uint32_t x, std::uint32_t y) {
    return {(float(x) + 0.5f) * float(t.width) / float(picture.width),
            (float(y) + 0.5f) * float(t.height) / float(picture.height)};
}

// Inside one of the triangles or within its reach of an edge: the camera
// moves the static triangle into the object's band.
bool NearTriangle(std::span<const Triangle> triangles, Point p) {
    return std::ranges::any_of(triangles, [&](const Triangle& triangle) {
        return Inside(triangle, p) || EdgeDistance(triangle, p) < triangle.reach;
    });
}

// The band's pixels that are neither the object's colour nor the
// background's, more than edge pixels from the lines of the squares' sides
// (the halfway square's and the real frames': an upscaled edge is about a
// render pixel wide, and a real frame's partly covered edge row or column
// may stay as a trace); the first one.
std::optional<std::array<std::uint32_t, 2>> Ghost(const Triangle& t, const Picture& picture,
                                                  std::span<const Box> squares, const Rgba& rgba,
                                                  float edge, std::span<const Triangle> still) {
    constexpr int Flat = 24;
    const Box band = ToFrame(t, DemoObjectBand(), picture.width, picture.height);
    const auto bound = [](float b, std::uint32_t limit) {
        return static_cast<std::uint32_t>(std::clamp(std::floor(b), 0.0f, float(limit)));
    };
    const auto near_side = [&](float x, float y) {
        return std::ranges::any_of(squares, [&](const Box& square) {
            const bool beside = y > square.y0 - edge && y < square.y1 + edge;
            return (beside &&
                    (std::abs(x - square.x0) <= edge || std::abs(x - square.x1) <= edge)) ||
                   std::abs(y - square.y0) <= edge || std::abs(y - square.y1) <= edge;
        });
    };
    for (std::uint32_t y = bound(band.y0, picture.height); y < bound(band.y1, picture.height);
         ++y) {
        for (std::uint32_t x = bound(band.x0, picture.width); x < bound(band.x1, picture.width);
             ++x) {
            const std::uint8_t* got = &picture.rgba[(std::size_t{y} * picture.width + x) * 4];
            if (!Near(got, rgba, Flat) && !Near(got, t.background, Flat) &&
                !near_side(float(x) + 0.5f, float(y) + 0.5f) &&
                !NearTriangle(still, ToTarget(t, picture, x, y))) {
                return std::array<std::uint32_t, 2>{x, y};
            }
        }
    }
    return std::nullopt;
}

// The first pixel outside the object's band and the HUD where the generated
// picture leaves the range the two real pictures span by more than 2 in a
// channel: where they agree, within 2 of both.
// Within reach of the band a line sweeps from a to b.
bool NearSwept(float p, float a, float b, float reach) {
    return p > std::min(a, b) - reach && p < std::max(a, b) + reach;
}

// Within reach of where an edge of the static scene lies in either real
// frame or passes between them (the triangle's sides, the textured
// rectangle's outline and the lines between its blocks): the camera moves
// those, and the lower edge's check holds their places.
bool NearMovingEdge(const std::array<Triangle, 2>& still,
                    const std::array<TexturedRectangle, 2>& blocks, Point p) {
    const float reach = still[0].reach;
    if (Inside(still[0], p) != Inside(still[1], p) || EdgeDistance(still[0], p) < reach ||
        EdgeDistance(still[1], p) < reach) {
        return true;
    }
    const Box& a = blocks[0].target;
    const Box& b = blocks[1].target;
    const Box both{std::min(a.x0, b.x0) - reach, std::min(a.y0, b.y0) - reach,
                   std::max(a.x1, b.x1) + reach, std::max(a.y1, b.y1) + reach};
    if (!Inside(both, p)) {
        return false;
    }
    for (std::uint32_t i = 0; i <= blocks[0].size; ++i) {
        const float at = float(i) / float(blocks[0].size);
        if (NearSwept(p.x, a.x0 + at * (a.x1 - a.x0), b.x0 + at * (b.x1 - b.x0), reach) ||
            NearSwept(p.y, a.y0 + at * (a.y1 - a.y0), b.y0 + at * (b.y1 - b.y0), reach)) {
            return true;
        }
    }
    return false;
}

// Within reach of a veil's sides where they lie or where the camera's step
// between the frames carries them, either way: a veil writes no depth or
// motion, so frame generation moves it with the background under it,
// which the camera moves, while the real frames show it still.
bool NearCarriedVeil(const Triangle& t, int frame, Point p) {
    const float step = demo_projection_scale(frame) / demo_projection_scale(frame - 1);
    const float cx = float(t.width) / 2.0f, cy = float(t.height) / 2.0f;
    const auto carried = [&](const Box& box, float ratio) {
        return Box{cx + (box.x0 - cx) * ratio, cy + (box.y0 - cy) * ratio,
                   cx + (box.x1 - cx) * ratio, cy + (box.y1 - cy) * ratio};
    };
    return std::ranges::any_of(t.veils, [&](const Veil& veil) {
        const std::array<Box, 3> places{veil.target, carried(veil.target, step),
                                        carried(veil.target, 1.0f / step)};
        Box outer = places[0], inner = places[0];
        for (const Box& box : places) {
            outer = {std::min(outer.x0, box.x0), std::min(outer.y0, box.y0),
                     std::max(outer.x1, box.x1), std::max(outer.y1, box.y1)};
            inner = {std::max(inner.x0, box.x0), std::max(inner.y0, box.y0),
                     std::min(inner.x1, box.x1), std::min(inner.y1, box.y1)};
        }
        const float r = t.reach;
        return Inside(Box{outer.x0 - r, outer.y0 - r, outer.x1 + r, outer.y1 + r}, p) &&
               !Inside(Box{inner.x0 + r, inner.y0 + r, inner.x1 - r, inner.y1 - r}, p);
    });
}

std::optional<std::array<std::uint32_t, 3>> StillDifference(const Triangle& t, const Picture& g,
                                                            const Picture& a, const Picture& b,
                                                            int frame) {
    const std::array<Triangle, 2> still{DemoTriangle(t.reach, frame - 1),
                                        DemoTriangle(t.reach, frame)};
    const std::array<TexturedRectangle, 2> blocks{DemoRectangle(frame - 1), DemoRectangle(frame)};
    constexpr int Still = 2;
    constexpr int Moving = 6;
    const Box band = ToFrame(t, DemoObjectBand(), g.width, g.height);
    const Box hud = ToFrame(t, DemoUi().target, g.width, g.height);
    const Box gauge = ToFrame(t, HudTrack(), g.width, g.height);
    for (std::uint32_t y = 0; y < g.height; ++y) {
        for (std::uint32_t x = 0; x < g.width; ++x) {
            const Point p{float(x) + 0.5f, float(y) + 0.5f};
            if (Inside(band, p) || Inside(hud, p) || Inside(gauge, p) ||
                NearMovingEdge(still, blocks, ToTarget(t, g, x, y)) ||
                NearCarriedVeil(t, frame, ToTarget(t, g, x, y))) {
                continue;
            }
            const std::size_t at = (std::size_t{y} * g.width + x) * 4;
            // Inside the scene the camera moves (the triangle's blended
            // colours, the blocks), the interpolation is held as a
            // stretched frame is.
            const Point in_target = ToTarget(t, g, x, y);
            const int widen =
                Inside(still[1], in_target) || Inside(blocks[1].target, in_target) ? Moving : Still;
            for (std::size_t c = 0; c < 3; ++c) {
                const int low = std::min(a.rgba[at + c], b.rgba[at + c]) - widen;
                const int high = std::max(a.rgba[at + c], b.rgba[at + c]) + widen;
                const int got = g.rgba[at + c];
                if (got < low || got > high) {
                    return std::array<std::uint32_t, 3>{
                        x, y, std::uint32_t(std::max(low - got, got - high) + widen)};
                }
            }
        }
    }
    return std::nullopt;
}

} // namespace

Verdict CheckGenerated(const Triangle& t, const Picture& generated, const Picture& before,
                       const Picture& after, int frame, float edge, std::uint32_t render_height) {
    const auto same_size = [&](const Picture& real) {
        return generated.width == real.width && generated.height == real.height;
    };
    if (!same_size(before) || !same_size(after) || frame < 1) {
        return {false, "the generated frame's size differs from its real frames'"};
    }
    const Box a = DemoObject(frame - 1).target;
    const Box b = DemoObject(frame).target;
    const Square halfway{
        {(a.x0 + b.x0) / 2, (a.y0 + b.y0) / 2, (a.x1 + b.x1) / 2, (a.y1 + b.y1) / 2},
        DemoObject(frame).rgba};
    // Interpolated between two frames whose sides lie on render pixels'
    // lines, it is held as they are.
    Verdict verdict = CheckObject(t, generated, halfway, ObjectTolerance(edge));
    if (!verdict.passed) {
        verdict.reason += " (halfway between the real frames)";
        return verdict;
    }
    // The static scene halfway too: the camera moved it between the frames.
    // Halfway between where the real frames show it: with the jitter on each
    // shows it where its jittered raster put it, up to a render row from the
    // unjittered raster's place (as their own check allows).
    const float edge_before = RenderedLowerEdge(frame - 1, render_height);
    const float edge_after = RenderedLowerEdge(frame, render_height);
    const std::optional<float> shown_before = ShownLowerEdge(t, before, edge_before);
    const std::optional<float> shown_after = ShownLowerEdge(t, after, edge_after);
    const Verdict lower =
        CheckLowerEdge(t, generated,
                       shown_before && shown_after ? (*shown_before + *shown_after) / 2.0f
                                                   : (edge_before + edge_after) / 2.0f);
    if (!lower.passed) {
        return {false, lower.reason + " (halfway between the real frames)"};
    }
    char text[200];
    const std::array<Box, 3> squares{ToFrame(t, halfway.target, generated.width, generated.height),
                                     ToFrame(t, a, generated.width, generated.height),
                                     ToFrame(t, b, generated.width, generated.height)};
    const std::array<Triangle, 2> still{DemoTriangle(t.reach, frame - 1),
                                        DemoTriangle(t.reach, frame)};
    if (const auto ghost =
            Ghost(t, generated, squares, halfway.rgba, std::max(1.0f, edge) + 1.0f, still)) {
        const std::uint8_t* got =
            &generated.rgba[(std::size_t{(*ghost)[1]} * generated.width + (*ghost)[0]) * 4];
        std::snprintf(text, sizeof(text),
                      "pixel (%u, %u) of the object's band is %u %u %u, neither the object's "
                      "colour nor the background's",
                      (*ghost)[0], (*ghost)[1], got[0], got[1], got[2]);
        return {false, text};
    }
    if (const auto d = StillDifference(t, generated, before, after, frame)) {
        std::snprintf(text, sizeof(text),
                      "still pixel (%u, %u) lies %u outside what the real frames before and "
                      "after it show",
                      (*d)[0], (*d)[1], (*d)[2]);
        return {false, text};
    }
    unsigned points = verdict.points;
    for (const Box& area : {DemoUi().target, HudTrack()}) {
        const Box ui = ToFrame(t, area, generated.width, generated.height);
        for (auto y = std::uint32_t(ui.y0); y < std::uint32_t(ui.y1); ++y) {
            for (auto x = std::uint32_t(ui.x0); x < std::uint32_t(ui.x1); ++x) {
                const std::size_t at = (std::size_t{y} * generated.width + x) * 4;
                if (!std::equal(&generated.rgba[at], &generated.rgba[at] + 4, &after.rgba[at])) {
                    std::snprintf(text, sizeof(text),
                                  "the HUD differs from the real frame's at (%u, %u)", x, y);
                    return {false, text};
                }
                ++points;
            }
        }
    }
    return {true, {}, points, 0, 0, lower.worst};
}

} // namespace FrameCheck
