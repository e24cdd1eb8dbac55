#pragma once
// The scene as the temporal upscale takes it in, at the render size: drawn
// with the jitter, a still scene's triangle lies at another sub-pixel
// offset in each frame, the offsets of the jitter sequence (Halton 2 and 3
// over a number of phases that grows with the upscale's ratio). A scene
// drawn without the jitter stays where it is.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "tools/framecheck/framecheck.h"

namespace FrameCheck {

// The upscaler's dumps of its colour input ("f<i>_input_<w>x<h>_rgba.raw")
// in the folder, by frame number; an unreadable one ends the list.
std::vector<Picture> ReadUpscalerInputs(const std::filesystem::path& dir);

// How far the triangle in `later` lies from where it lies in `first`, in
// render pixels (x right, y down): from its left and right sides, which
// slope opposite ways, each moved by the mean of its rows' first (last)
// covered column. Nothing when the pictures do not show enough of it.
std::optional<std::array<double, 2>> TriangleShift(const Picture& first, const Picture& later);

// The jitter sequence's length for an upscale from render_width to
// output_width: 8 phases per output pixel's area in render pixels.
unsigned JitterPhases(unsigned output_width, unsigned render_width);
// Its offset at phase index (1 to the length): Halton 2 and 3, centred.
std::array<double, 2> JitterAt(unsigned index);
// The offset the demo's frame (from 1) was drawn with: the sequence starts
// again as the settings come into force, at the end of frame 0, so frame f
// is drawn at phase f, from phase 1 again after the last.
std::array<double, 2> DemoFrameJitter(int frame, unsigned phases);

// Consecutive frames of a still scene: the triangle moves by the
// differences of consecutive jitter offsets from some phase on, within
// tolerance render pixels on each axis.
Verdict CheckJitteredScene(std::span<const Picture> frames, unsigned phases,
                           double tolerance = 0.15);

} // namespace FrameCheck
