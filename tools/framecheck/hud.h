#pragma once
// The HUD's gauge (demo/scene.h): a track the demo's UI draws after its
// textured rectangle and a bar over it whose length follows the frame. A
// plain rasteriser of both at the picture's size gives the colour of every
// pixel wholly on one side of their edges; each real frame must show its
// own frame's bar, and each generated frame the bar of the real frame shown
// after it (a generated frame carrying the older real frame's HUD shows the
// bar a step short).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/framecheck/framecheck.h"

namespace FrameCheck {

// Where the gauge lies in every frame, in target pixels.
Box HudTrack();
// The bar in a frame, in target pixels: from the track's left.
Box HudBar(int frame);
Rgba HudTrackColour();
Rgba HudBarColour();

// The gauge of a frame rasterised over an RGBA picture of width x height
// (the target stretched over it, as the UI is drawn at the picture's size):
// each pixel whose centre lies in the track takes its colour, in the bar
// the bar's.
void PaintHud(std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
              int frame);

// The picture's gauge against the one the frame draws: every pixel whose
// centre lies a picture pixel or more inside the track and a picture pixel
// or more from the bar's end is the bar's colour left of the end and the
// track's right of it, within tolerance per channel, alpha 255. The reason
// names the frame whose bar the picture shows, when it shows one.
Verdict CheckHud(const Picture& picture, int frame, int tolerance);

// The frame whose bar the picture shows: the bar's end found along the
// track's middle row (where the colour turns nearer the track's than the
// bar's), as the frame whose bar ends nearest; nothing without a gauge.
std::optional<int> ShownHudFrame(const Picture& picture);

// The gauge in each output dump (the demo's frames, then the still ones,
// which keep the last frame's bar), at the dump's frame, and in each
// generated frame beside one, at the frame of the real one shown after it;
// each within Tolerance for its size.
struct HudVerdict {
    bool passed = false;
    std::string reason;
    unsigned real = 0;      // real frames held
    unsigned generated = 0; // generated frames held
    unsigned points = 0;    // pixels held, over all of them
};
HudVerdict CheckHudInFrames(std::span<const std::filesystem::path> dumps);

} // namespace FrameCheck
