// The frame check's own limits, each with a case just past it: the
// after-motion aim and where it is tight, the order of generated and real
// frames with and without pacing, the pixels the object-side measure reads,
// the reference stretch's sample points, the output sizes a run's settings
// name and the frames that show the jittered raster as it is.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/port_settings.h"
#include "tests/tools/framecheck/small_scene.h"
#include "tools/framecheck/framecheck.h"
#include "tools/framecheck/pacing.h"
#include "tools/framecheck/still_scene.h"

namespace FrameCheck {
namespace {

// Where the after-motion aim is tight (the geometry it was measured in)
// and where it is not, and a frame just past each aim: share of the way
// from the scene drawn at the output size to a linear stretch.
TEST(CheckLimits, TheAfterMotionAimHoldsJustPastIt) {
    struct Row {
        const char* settings;
        double aim;
    } const rows[] = {
        {"output_res=2560x1440\nupscaler=fsr3\npreset=1\n", 0.55},
        {"output_res=2560x1440\nupscaler=fsr3\npreset=2\n", 0.55},
        {"output_res=3840x2160\nupscaler=fsr3\npreset=2\n", 0.55},
        {"output_res=5120x1440\nupscaler=fsr3\npreset=1\n", 0.9}, // another shape
        {"output_res=2560x1440\nupscaler=fsr3\npreset=3\n", 0.9}, // coarser
        {"output_res=1920x1080\nupscaler=fsr3\npreset=1\n", 0.9}, // the game's own size
        {"output_res=1280x720\nupscaler=fsr3\npreset=1\n", 0.9},
        {"output_res=2560x1440\nupscaler=taa\n", 1.0},
    };
    for (const Row& row : rows) {
        EXPECT_DOUBLE_EQ(AfterMotionAim(ParseSettings(row.settings)), row.aim) << row.settings;
    }

    const Triangle t = WideTriangle();
    constexpr std::uint32_t W = 144, H = 96, Rw = 96, Rh = 64;
    const auto towards_stretch = [&](float share) {
        return PaintEach(W, H, [&](auto x, auto y) {
            const auto scene = SupersampledPixel(t, W, H, x, y);
            const auto stretch = StretchedPixel(t, Rw, Rh, W, H, x, y);
            std::array<float, 3> c{};
            for (std::size_t i = 0; i < 3; ++i) {
                c[i] = scene[i] + share * (stretch[i] - scene[i]);
            }
            return c;
        });
    };
    for (const double aim : {0.55, 0.9}) {
        const Verdict within = CheckAfterMotion(t, towards_stretch(float(aim - 0.05)), Rw, Rh, aim);
        EXPECT_TRUE(within.passed) << within.reason;
        const Verdict past = CheckAfterMotion(t, towards_stretch(float(aim + 0.05)), Rw, Rh, aim);
        EXPECT_FALSE(past.passed) << past.reason;
    }
}

// The moving object's sides are held tighter only in the geometry the aim
// was measured in.
TEST(CheckLimits, TheObjectSideAimIsTightOnlyWhereMeasured) {
    struct Row {
        const char* settings;
        double aim;
    } const rows[] = {
        {"output_res=2560x1440\nupscaler=fsr3\npreset=1\njitter=1\n", 0.9},
        {"output_res=2560x1440\nupscaler=fsr3\npreset=3\njitter=1\n", 1.0}, // coarser
        {"output_res=1280x720\nupscaler=fsr3\npreset=1\njitter=1\n", 1.0},
    };
    for (const Row& row : rows) {
        EXPECT_DOUBLE_EQ(ObjectSideAim(ParseSettings(row.settings)), row.aim) << row.settings;
    }
}

// The steps the dump check takes for a run's settings, its still frames
// and the generated frames dumped.
TEST(CheckLimits, TheDumpCheckTakesTheStepsTheRunAsksFor) {
    const std::string at_1440 = "output_res=2560x1440\nupscaler=fsr3\npreset=1\n";
    struct Row {
        std::string settings;
        int still, generated;
        // Still scene, jittered inputs, veil, object sides, pacing, the
        // 2x2 blocks' places.
        const char* steps;
    } const rows[] = {
        {at_1440 + "frame_generation=fsr\njitter=1\n", 16, 4, "110110"},
        {at_1440 + "frame_generation=fsr\n", 0, 4, "000010"},
        {"output_res=1280x720\nupscaler=fsr3\npreset=1\njitter=1\n", 16, 0, "110100"},
        // From the output's own size, with TAA, or at the game's own size
        // (with the mask shown): no object sides.
        {"output_res=2560x1440\nupscaler=fsr3\npreset=0\njitter=1\n", 16, 0, "110000"},
        {"output_res=2560x1440\nupscaler=taa\npreset=1\njitter=1\n", 1, 0, "010000"},
        {"upscaler=fsr3\njitter=1\nreactive=1\ndebug_view=1\n", 16, 0, "110000"},
        {at_1440 + "reactive=1\n", 0, 0, "001000"},
        {"upscaler=off\njitter=1\n", 16, 0, "000000"},
        // Twice the render size (the Performance preset): FSR 3.1's blocks'
        // places; not TAA's, not unjittered, not from another size.
        {"upscaler=fsr3\npreset=3\njitter=1\n", 16, 0, "110001"},
        {"output_res=3840x2160\nupscaler=fsr3\npreset=3\njitter=1\n", 16, 0, "110101"},
        {"upscaler=taa\npreset=3\njitter=1\n", 16, 0, "110000"},
        {"upscaler=fsr3\npreset=3\n", 0, 0, "000000"},
        {"upscaler=fsr3\npreset=2\njitter=1\n", 16, 0, "110000"},
    };
    for (const Row& row : rows) {
        const DumpSteps s = StepsFor(ParseSettings(row.settings), row.still, row.generated);
        const std::string got = std::to_string(s.still_scene) + std::to_string(s.jittered_inputs) +
                                std::to_string(s.reactive_veil) + std::to_string(s.object_sides) +
                                std::to_string(s.pacing) + std::to_string(s.block_places);
        EXPECT_EQ(got, row.steps) << row.settings << row.still << " still, " << row.generated
                                  << " generated";
    }
}

// Real frames apart_us apart from 1 s on, each generated frame logged at
// generated_at_us from its real frame (negative: before it).
std::string PresentLog(int frames, long long apart_us, long long generated_at_us) {
    std::string log;
    for (int i = 0; i < frames; ++i) {
        const long long real = 1'000'000 + i * apart_us;
        log += "Frame dump " + std::to_string(i) + ": generated frame presented at " +
               std::to_string(real + generated_at_us) + " us\n";
        log += "Frame dump " + std::to_string(i) + ": frame presented at " + std::to_string(real) +
               " us\n";
    }
    return log;
}

// A generated frame presented after its own real frame, or before the real
// frame before it, is out of order whether or not the frames come steadily
// enough for pacing to be seen.
TEST(CheckLimits, TheOrderHoldsWithoutPacing) {
    const std::vector<int> generated{1, 2, 3, 4, 5, 6};
    struct Case {
        long long apart_us, generated_at_us;
        bool passes;
        const char* what;
    } const cases[] = {
        {400'000, -200'000, true, "halfway, too far apart to be paced"},
        {400'000, -1'000, true, "just before its real frame, too far apart to be paced"},
        {400'000, 1'000, false, "just after its real frame, too far apart to be paced"},
        {400'000, -401'000, false, "before the real frame before it, too far apart to be paced"},
        {100'000, 1'000, false, "just after its real frame, paced"},
    };
    for (const Case& c : cases) {
        const Verdict v =
            CheckPacing(ParsePresentTimes(PresentLog(7, c.apart_us, c.generated_at_us)), generated);
        EXPECT_EQ(v.passed, c.passes) << c.what << ": " << v.reason;
        if (!c.passes) {
            EXPECT_NE(v.reason.find("not between its real frames"), std::string::npos) << v.reason;
        }
    }
}

// The object-side measure reads both sides of each of the square's sides,
// within reach and no further.
TEST(CheckLimits, TheObjectSidesAreReadInsideAndOut) {
    const Box object{20.0f, 20.0f, 60.0f, 50.0f};
    const auto pixels = ObjectSidePixels(object, 100, 80, 4.0f);
    const auto read = [&](std::uint32_t x, std::uint32_t y) {
        return std::ranges::find(pixels, std::array<std::uint32_t, 2>{x, y}) != pixels.end();
    };
    struct Probe {
        std::uint32_t x, y;
        bool read;
        const char* where;
    } const probes[] = {
        {16, 35, true, "3.5 left of the left side"},   {15, 35, false, "4.5 left of it"},
        {23, 35, true, "3.5 inside the left side"},    {24, 35, false, "4.5 inside it"},
        {63, 35, true, "3.5 right of the right side"}, {64, 35, false, "4.5 right of it"},
        {40, 16, true, "3.5 above the upper side"},    {40, 53, true, "3.5 below the lower side"},
        {40, 46, true, "3.5 inside the lower side"},   {17, 17, true, "2.5 out at a corner"},
        {40, 35, false, "the middle of the square"},   {40, 5, false, "far above"},
    };
    for (const Probe& p : probes) {
        EXPECT_EQ(read(p.x, p.y), p.read) << p.where << " (" << p.x << ", " << p.y << ")";
    }
}

// The reference stretch against a plain one: the render pixels' colours at
// their centres, weighted by a tent over each output pixel's centre in
// render pixels.
TEST(CheckLimits, TheStretchSamplesAtThePixelCentres) {
    const Triangle t = WideTriangle();
    constexpr std::uint32_t W = 144, H = 96, Rw = 64, Rh = 48;
    const auto tent = [](double d) { return std::max(0.0, 1.0 - std::abs(d)); };
    double worst = 0.0;
    unsigned compared = 0;
    for (std::uint32_t y = 4; y + 4 < H; ++y) {
        for (std::uint32_t x = 4; x + 4 < W; ++x) {
            const double u = (x + 0.5) * Rw / W, v = (y + 0.5) * Rh / H;
            std::array<double, 3> plain{};
            for (int j = int(v) - 1; j <= int(v) + 1; ++j) {
                for (int i = int(u) - 1; i <= int(u) + 1; ++i) {
                    const double weight = tent(u - (i + 0.5)) * tent(v - (j + 0.5));
                    const Rgba c = SceneColour(t, float((i + 0.5) * t.width / Rw),
                                               float((j + 0.5) * t.height / Rh));
                    for (std::size_t k = 0; k < 3; ++k) {
                        plain[k] += weight * c[k];
                    }
                }
            }
            const auto stretched = StretchedPixel(t, Rw, Rh, W, H, x, y);
            for (std::size_t k = 0; k < 3; ++k) {
                worst = std::max(worst, std::abs(plain[k] - double(stretched[k])));
            }
            ++compared;
        }
    }
    EXPECT_GT(compared, 10'000u);
    EXPECT_LT(worst, 0.01);
}

// Every output size a run's settings can name is the one checked.
TEST(CheckLimits, EachOutputSizeIsCheckedAsNamed) {
    for (std::size_t i = 0; i < PortSettings::OutputWidths.size(); ++i) {
        const std::string size = std::to_string(PortSettings::OutputWidths[i]) + "x" +
                                 std::to_string(PortSettings::OutputHeights[i]);
        const RunSettings settings = ParseSettings("output_res=" + size + "\n");
        EXPECT_EQ(std::to_string(settings.output_width) + "x" +
                      std::to_string(settings.output_height),
                  size);
    }
}

// The frames that show the render-size raster jittered (and get its
// allowance): those the upscaler skipped with the jitter on, but frame 0,
// drawn before the settings come into force.
TEST(CheckLimits, OnlySkippedFramesAfterTheFirstShowTheJitteredRaster) {
    const auto shown = [](const char* settings) {
        std::vector<int> frames;
        for (int frame = 0; frame < DemoFrames(); ++frame) {
            if (JitteredRaster(ParseSettings(settings), frame)) {
                frames.push_back(frame);
            }
        }
        return frames;
    };
    EXPECT_EQ(shown("output_res=2560x1440\npreset=1\njitter=1\n"), (std::vector<int>{1, 4, 5}));
    EXPECT_EQ(shown("upscaler=taa\njitter=1\n"), (std::vector<int>{1, 4, 5}));
    EXPECT_EQ(shown("output_res=2560x1440\npreset=1\n"), std::vector<int>{});
    EXPECT_EQ(shown("upscaler=off\njitter=1\n"), std::vector<int>{});
}

// The band the moving object crosses is left to the object's own check
// out to the frame's reach from the object's path and no further (the band's
// box holds the sharpening's share of the reach already): at the
// sharpening's reach (the game's own size) and at a render width of 854
// (1280x720 from preset 1, 6.74 target pixels), a point a quarter pixel
// inside is left out and one a quarter pixel past it is checked, left,
// right and above the path.
TEST(CheckLimits, TheObjectBandIsSetAsideByTheReachAlone) {
    Box path = DemoObject(0).target;
    for (int frame = 1; frame < DemoFrames(); ++frame) {
        const Box b = DemoObject(frame).target;
        path = {std::min(path.x0, b.x0), std::min(path.y0, b.y0), std::max(path.x1, b.x1),
                std::max(path.y1, b.y1)};
    }
    const float reach_854 =
        EdgeReach(ParseSettings("output_res=1280x720\nupscaler=fsr3\npreset=1\n"));
    ASSERT_NEAR(reach_854, 3.0f * 1920.0f / 854.0f, 1e-3f);
    for (const float reach : {3.0f, reach_854}) {
        const Triangle t = DemoTriangle(reach);
        const float mx = (path.x0 + path.x1) / 2.0f;
        const float my = (path.y0 + path.y1) / 2.0f;
        for (const float past : {-0.25f, 0.25f}) {
            const float d = reach + past;
            const std::array<std::array<float, 2>, 3> points = {
                {{path.x0 - d, my}, {path.x1 + d, my}, {mx, path.y0 - d}}};
            for (const auto& [x, y] : points) {
                EXPECT_EQ(LeftToOthers(t, x, y), past < 0.0f)
                    << "reach " << reach << ", point (" << x << ", " << y << ")";
            }
        }
    }
}

} // namespace
} // namespace FrameCheck
