#pragma once
// The performance line's layout: where in the window it lies and how large
// it can grow. The overlay draws by these numbers; the demo's window check
// leaves the box they give out of the picture it judges.
#include <algorithm>
#include <array>
#include <cstddef>

namespace PortOverlay {

// The font's pixel size at the base scale: a line of text this high (ImGui's
// line height is the font's size), and no glyph of the text wider (the
// font's widest letter is under its em, which is under its height).
inline constexpr float FontPixels = 18.0f;
// A notice window's distance from the window's edges, and its padding
// around its text, at the base scale.
inline constexpr float NoticeMargin = 12.0f;
inline constexpr float WindowPadding = 8.0f;
// A notice window's border, in pixels.
inline constexpr float WindowBorder = 1.0f;

// The upscaler's name as the line shows it, by setting value (0 none).
inline constexpr std::array<const char*, 6> UpscalerDisplayNames{"",          "FSR 3.1", "FSR 4",
                                                                 "FSR 4.1.1", "TAA",     "DLSS"};
inline const char* UpscalerDisplayName(int value) {
    return value >= 1 && value <= 5 ? UpscalerDisplayNames[static_cast<std::size_t>(value)] : "";
}

// The items and the corner as the line takes the settings' values.
inline unsigned LineItems(int overlay_items) {
    return static_cast<unsigned>(overlay_items) & 0x7fu;
}
inline int LineCorner(int overlay_corner) {
    return std::clamp(overlay_corner, 0, 3);
}

// Everything scales with the window's height against 1080 (not below 0.75).
inline float BaseScale(float window_height) {
    return std::max(0.75f, window_height / 1080.0f);
}

struct LineBox {
    float x0 = 0.0f;
    float y0 = 0.0f;
    float x1 = 0.0f;
    float y1 = 0.0f;
};

// The most the performance line covers in a window of width x height: its
// window in the corner (0 top left, 1 top right, 2 bottom left, 3 bottom
// right), the text at scale_percent of the font holding lines lines of at
// most chars characters, padded and bordered.
inline LineBox PerformanceLineBox(float width, float height, int corner, int scale_percent,
                                  int lines, int chars) {
    const float base = BaseScale(height);
    const float font = FontPixels * base * float(scale_percent) / 100.0f;
    const float frame = 2.0f * (WindowPadding * base + WindowBorder);
    const float w = float(chars) * font + frame;
    const float h = float(lines) * font + frame;
    const float margin = NoticeMargin * base;
    const bool right = corner == 1 || corner == 3;
    const bool bottom = corner >= 2;
    const float x0 = right ? width - margin - w : margin;
    const float y0 = bottom ? height - margin - h : margin;
    return {x0, y0, x0 + w, y0 + h};
}

} // namespace PortOverlay
