// The window check with the overlay's performance line on: the box the
// check leaves out holds the line as the overlay lays it out, in each
// corner and layout, with its margin and no more, and only there.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/overlay/overlay_layout.h"
#include "port/port_perf_stats.h"
#include "tools/framecheck/framecheck.h"
#include "tools/framecheck/overlay_box.h"

namespace FrameCheck {
namespace {

constexpr std::uint32_t Width = 1920;
constexpr std::uint32_t Height = 1080;

// The line's window as the overlay lays it out for a text it prints.
PortOverlay::LineBox LineFor(const RunSettings& s) {
    PortPerfStats::Sample sample;
    sample.fps = 60.0f;
    sample.frame_ms = 16.7f;
    sample.upscaler = "FSR 3.1";
    sample.gpu_name = "llvmpipe (LLVM 15.0.6, 256 bits)";
    const std::string text = PortPerfStats::Format(sample, unsigned(s.overlay_items),
                                                   s.overlay_one_line, s.overlay_advanced);
    int lines = 1;
    int chars = 0;
    int run = 0;
    for (const char c : text) {
        run = c == '\n' ? 0 : run + 1;
        lines += c == '\n' ? 1 : 0;
        chars = std::max(chars, run);
    }
    return PortOverlay::PerformanceLineBox(float(Width), float(Height), s.overlay_corner,
                                           s.overlay_scale, lines, chars);
}

// The demo's last frame filling the window, the line's window painted grey
// over it where given.
Screen WindowWith(const Triangle& t, std::optional<PortOverlay::LineBox> line) {
    Screen screen{Width, Height, ExpectedFrame(t, Width, Height)};
    if (line) {
        for (std::uint32_t y = 0; y < Height; ++y) {
            for (std::uint32_t x = 0; x < Width; ++x) {
                if (float(x) + 1.0f > line->x0 && float(x) < line->x1 &&
                    float(y) + 1.0f > line->y0 && float(y) < line->y1) {
                    std::uint8_t* p = &screen.rgba[(std::size_t{y} * Width + x) * 4];
                    p[0] = p[1] = p[2] = 128;
                }
            }
        }
    }
    return screen;
}

bool Covers(const Box& box, const PortOverlay::LineBox& line) {
    return box.x0 <= line.x0 && box.y0 <= line.y0 && box.x1 >= line.x1 && box.y1 >= line.y1;
}

TEST(OverlayBox, NoneWithoutThePerformanceLine) {
    EXPECT_FALSE(OverlayBox(ParseSettings(""), Width, Height));
    EXPECT_FALSE(OverlayBox(ParseSettings("show_fps=1\noverlay_fps=0\noverlay_frametime=0\n"
                                          "overlay_upscaler=0\n"),
                            Width, Height));
}

TEST(OverlayBox, TheWindowCheckLeavesOutTheLineInEachCornerAndLayout) {
    const Triangle t = DemoTriangle();
    const char* const rows[] = {
        "show_fps=1\n",
        "show_fps=1\noverlay_corner=0\n",
        "show_fps=1\noverlay_corner=3\noverlay_scale=200\n",
        "show_fps=1\noverlay_corner=2\noverlay_layout=1\noverlay_cpu=1\noverlay_ram=1\n",
        "show_fps=1\noverlay_gpu=1\noverlay_advanced=1\noverlay_vram=1\n",
    };
    for (const char* row : rows) {
        const RunSettings settings = ParseSettings(row);
        const std::optional<Box> box = OverlayBox(settings, Width, Height);
        ASSERT_TRUE(box) << row;
        const PortOverlay::LineBox line = LineFor(settings);
        // With the overlay's own margin around the line, within the window.
        const float margin = PortOverlay::NoticeMargin;
        EXPECT_TRUE(
            Covers(*box, {std::max(0.0f, line.x0 - margin), std::max(0.0f, line.y0 - margin),
                          std::min(float(Width), line.x1 + margin),
                          std::min(float(Height), line.y1 + margin)}))
            << row;
        // And no further from the line than that margin towards the frame
        // (a pixel's slack): a fault just beside the line is seen.
        const bool bottom = settings.overlay_corner >= 2;
        EXPECT_LE(bottom ? line.y0 - box->y0 : box->y1 - line.y1, margin + 1.0f) << row;
        const Screen shown = WindowWith(t, line);
        EXPECT_TRUE(CheckWindow(t, shown, {}, {}, std::span<const Box>{&*box, 1}).passed) << row;
        EXPECT_FALSE(CheckWindow(t, shown).passed) << row << ": the line is drawn over the frame";
        EXPECT_TRUE(
            CheckWindow(t, WindowWith(t, std::nullopt), {}, {}, std::span<const Box>{&*box, 1})
                .passed)
            << row;
    }
    // The line in another corner than the settings': the check sees it.
    RunSettings elsewhere = ParseSettings("show_fps=1\noverlay_corner=2\n");
    const std::optional<Box> top_right = OverlayBox(ParseSettings("show_fps=1\n"), Width, Height);
    const Verdict moved = CheckWindow(t, WindowWith(t, LineFor(elsewhere)), {}, {},
                                      std::span<const Box>{&*top_right, 1});
    EXPECT_FALSE(moved.passed);
}

} // namespace
} // namespace FrameCheck
