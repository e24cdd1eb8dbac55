// The HUD's gauge check: its rasteriser at hand-computed pixels, and its
// verdicts on pictures with the right bar, the older real frame's (a stale
// HUD on a generated frame), the bar a step or a few pixels off, a bar that
// never moves and none; then on a folder of dumps with a generated frame.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tools/framecheck/hud.h"

namespace FrameCheck {
namespace {

constexpr Rgba Background{16, 32, 64, 255};
constexpr Rgba Bar{64, 224, 96, 255};
constexpr Rgba Track{48, 48, 48, 255};

Rgba At(const Picture& p, std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (std::size_t{y} * p.width + x) * 4;
    return {p.rgba[at], p.rgba[at + 1], p.rgba[at + 2], p.rgba[at + 3]};
}

// The flat background with the gauge of a frame (none for frame < 0).
Picture WithGauge(std::uint32_t width, std::uint32_t height, int frame) {
    Picture p{width, height, {}};
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        p.rgba.insert(p.rgba.end(), Background.begin(), Background.end());
    }
    if (frame >= 0) {
        PaintHud(p.rgba, width, height, frame);
    }
    return p;
}

// The demo's values, computed by hand: the track from (1536, 368) to
// (1792, 384), the bar 28 pixels a frame from one step in frame 0.
TEST(HudCheck, RasteriserPaintsTheTrackAndTheFramesBar) {
    EXPECT_EQ(HudTrackColour(), Track);
    EXPECT_EQ(HudBarColour(), Bar);
    const Picture game = WithGauge(1920, 1080, 3); // the bar ends at 1536 + 4 x 28 = 1648
    EXPECT_EQ(At(game, 1536, 368), Bar);
    EXPECT_EQ(At(game, 1647, 376), Bar);
    EXPECT_EQ(At(game, 1648, 376), Track);
    EXPECT_EQ(At(game, 1791, 383), Track);
    EXPECT_EQ(At(game, 1535, 376), Background);
    EXPECT_EQ(At(game, 1792, 376), Background);
    EXPECT_EQ(At(game, 1600, 367), Background);
    EXPECT_EQ(At(game, 1600, 384), Background);
    // At 2560x1440 frame 0's bar ends at 1564 x 4/3 = 2085.33, the track's
    // rows lie from 490.67 to 512.
    const Picture large = WithGauge(2560, 1440, 0);
    EXPECT_EQ(At(large, 2084, 500), Bar);
    EXPECT_EQ(At(large, 2085, 500), Track);
    EXPECT_EQ(At(large, 2084, 490), Background);
    EXPECT_EQ(At(large, 2084, 491), Bar);
    EXPECT_EQ(At(large, 2084, 511), Bar);
    EXPECT_EQ(At(large, 2084, 512), Background);
    // The frames after the demo's last keep its bar (1536 + 8 x 28).
    const Picture still = WithGauge(1920, 1080, 20);
    EXPECT_EQ(At(still, 1759, 376), Bar);
    EXPECT_EQ(At(still, 1760, 376), Track);
}

TEST(HudCheck, HoldsTheFramesOwnBar) {
    struct Case {
        const char* what;
        std::uint32_t width, height;
        int frame, shown;
        bool passes;
    };
    static constexpr Case Cases[] = {
        {"right at the game's size", 1920, 1080, 3, 3, true},
        {"right at 2560x1440", 2560, 1440, 3, 3, true},
        {"right at 1280x720", 1280, 720, 0, 0, true},
        {"right at an ultrawide output", 3440, 1440, 7, 7, true},
        {"the last frame's bar in a still frame", 1920, 1080, 12, 7, true},
        {"the older real frame's bar (a stale HUD)", 2560, 1440, 3, 2, false},
        {"the older real frame's bar at 1280x720", 1280, 720, 7, 6, false},
        {"a step further", 2560, 1440, 3, 4, false},
        {"the bar of the last frame in the first (a bar that never moves)", 1920, 1080, 0, 7,
         false},
        {"no gauge", 1920, 1080, 3, -1, false},
    };
    for (const Case& c : Cases) {
        const Verdict verdict = CheckHud(WithGauge(c.width, c.height, c.shown), c.frame, 6);
        EXPECT_EQ(verdict.passed, c.passes) << c.what << ": " << verdict.reason;
        if (c.passes) {
            EXPECT_GT(verdict.points, 1000u) << c.what;
        } else if (c.shown >= 0) {
            EXPECT_NE(verdict.reason.find("shows frame " + std::to_string(c.shown) + "'s bar"),
                      std::string::npos)
                << c.what << ": " << verdict.reason;
        } else {
            EXPECT_NE(verdict.reason.find("shows no bar"), std::string::npos) << verdict.reason;
        }
    }
}

// The bar's end a few pixels off, and colours just past the tolerance.
TEST(HudCheck, BarEndAndColoursAreHeldClosely) {
    Picture shifted = WithGauge(1920, 1080, 3);
    for (std::uint32_t y = 368; y < 384; ++y) {
        for (std::uint32_t x = 1648; x < 1651; ++x) { // three pixels more bar
            std::copy_n(Bar.begin(), 4, &shifted.rgba[(std::size_t{y} * 1920 + x) * 4]);
        }
    }
    EXPECT_FALSE(CheckHud(shifted, 3, 3).passed);
    for (const int off : {3, 4}) {
        Picture tinted = WithGauge(1920, 1080, 3);
        tinted.rgba[(std::size_t{376} * 1920 + 1700) * 4 + 1] += std::uint8_t(off);
        const Verdict verdict = CheckHud(tinted, 3, 3);
        EXPECT_EQ(verdict.passed, off == 3) << off << ": " << verdict.reason;
    }
}

TEST(HudCheck, EachRealFrameAndTheGeneratedFrameBeforeIt) {
    TestSupport::TempDir dir;
    const auto write = [&](const std::string& name, const Picture& p) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(p.rgba.data()),
                   static_cast<std::streamsize>(p.rgba.size()));
    };
    std::vector<std::filesystem::path> dumps;
    for (int frame = 0; frame < 9; ++frame) { // the demo's eight, then one still frame
        char name[64];
        std::snprintf(name, sizeof(name), "output_%03d_640x360_rgba.raw", 10 + frame);
        write(name, WithGauge(640, 360, frame));
        dumps.push_back(dir / name);
    }
    write("generated_013_640x360_rgba.raw", WithGauge(640, 360, 3));
    HudVerdict verdict = CheckHudInFrames(dumps);
    EXPECT_TRUE(verdict.passed) << verdict.reason;
    EXPECT_EQ(verdict.real, 9u);
    EXPECT_EQ(verdict.generated, 1u);
    // The generated frame with the HUD of the real frame before it.
    write("generated_013_640x360_rgba.raw", WithGauge(640, 360, 2));
    verdict = CheckHudInFrames(dumps);
    EXPECT_FALSE(verdict.passed);
    EXPECT_NE(verdict.reason.find("generated_013_640x360_rgba.raw (before frame 3)"),
              std::string::npos)
        << verdict.reason;
    EXPECT_NE(verdict.reason.find("shows frame 2's bar"), std::string::npos) << verdict.reason;
    // A real frame whose bar did not move on.
    write("generated_013_640x360_rgba.raw", WithGauge(640, 360, 3));
    write("output_015_640x360_rgba.raw", WithGauge(640, 360, 4));
    verdict = CheckHudInFrames(dumps);
    EXPECT_FALSE(verdict.passed);
    EXPECT_NE(verdict.reason.find("output_015_640x360_rgba.raw (frame 5)"), std::string::npos)
        << verdict.reason;
}

} // namespace
} // namespace FrameCheck
