#pragma once
// The reactive mask at work in the upscaled picture. The veil writes no
// motion and fades in from frame to frame; the upscaler's history holds the
// fainter veil of the frames before. In the veil's flat middle the history
// is clamped to what the frame shows, but along its sides, where the
// neighbourhood holds both the veil and the background, the old veil stays
// unless the mask tells the upscaler to trust the new frame there.

#include <array>
#include <cstdint>
#include <vector>

#include "tools/framecheck/framecheck.h"

namespace FrameCheck {

// The demo's frames in which the mask has history to overrule: upscaled,
// with the frame before upscaled too (the first upscale after a reset
// shows the frame as it is, mask or not).
std::vector<int> VeilFrames();

// The share of the frame's veil the picture shows in one column, over the
// veil's rows a reach in from its top and bottom: per pixel the share of
// the way from the scene without the veil to the scene with it, averaged.
// 1 is the frame's veil, 0 none of it.
double VeilColumnShare(const Triangle& t, const Picture& picture, std::uint32_t x);
// The picture columns just inside the veil's left and right sides.
std::array<std::uint32_t, 2> VeilSideColumns(const Triangle& t, const Picture& picture);

// The share just inside the side that shows more of the veil. With the
// jitter on, a side falls a fraction of a render pixel into its column,
// and the jitter moves it across: a frame whose raster leaves that column
// uncovered has no veil there for the mask to mark, and shows little of it
// with or without the mask. The column just inside the side is where the
// history's fainter veil stays; further in the frame shows its veil whole.
double VeilSideShare(const Triangle& t, const Picture& picture);

// The least share a frame with the mask must show with these settings.
double VeilAim(const RunSettings& settings);

// The frame shows at least least of its veil (VeilSideShare).
Verdict CheckVeilSides(const Triangle& t, const Picture& picture, double least);

} // namespace FrameCheck
