#pragma once
// What the overlay draws over the window with the run's settings: the
// performance line (show_fps) in its corner, as large as its text can grow.

#include <cstdint>
#include <optional>

#include "tools/framecheck/framecheck.h"

namespace FrameCheck {

// The part of a window of width x height that the performance line may
// cover, grown on every side by the overlay's own margin from the window's
// edges and kept within the window; none when the settings show no line.
// The line's text is bounded by the widest figures it can print (a
// device's longest name, the largest counts), its box by the overlay's
// layout (port/overlay/overlay_layout.h).
std::optional<Box> OverlayBox(const RunSettings& settings, std::uint32_t width,
                              std::uint32_t height);

} // namespace FrameCheck
