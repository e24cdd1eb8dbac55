#pragma once
// The reactive mask at work in the upscaled picture. The veil writes no
// motion and fades in from frame to frame; the upscaler's history holds the
// fainter veil of the frames before. In the veil's flat middle the history
// is clamped to what the frame shows, but along its sides, where the
// neighbourhood holds both the veil and the background, the old veil stays
// unless the mask tells the upscaler to trust the new frame there.

#include "tools/framecheck/framecheck.h"

namespace FrameCheck {

// How much of the frame's veil the picture shows along the veil's left and
// right sides (the column just inside each, away from its corners): per
// pixel the share of the way from the scene without the veil to the scene
// with it, averaged. 1 is the frame's veil, 0 none of it.
double VeilSideShare(const Triangle& t, const Picture& picture);

// The upscaled frame shows at least least of its veil along its sides.
Verdict CheckVeilSides(const Triangle& t, const Picture& picture, double least);

} // namespace FrameCheck
