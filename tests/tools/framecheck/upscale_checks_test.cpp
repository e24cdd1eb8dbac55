// The checks that judge the temporal upscale and frame generation against
// pictures and times made here: the still scene against the supersampled
// scene and a stretch, the veil's sides, and the generated frames' places
// in time.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/framecheck/small_scene.h"
#include "tools/framecheck/framecheck.h"
#include "tools/framecheck/jittered_scene.h"
#include "tools/framecheck/pacing.h"
#include "tools/framecheck/reactive.h"
#include "tools/framecheck/still_scene.h"

namespace FrameCheck {
namespace {

TEST(StillScene, TheSupersampledSceneConvergesAndAStretchDoesNot) {
    const Triangle t = WideTriangle();
    constexpr std::uint32_t W = 144, H = 96, Rw = 96, Rh = 64;
    const Picture converged =
        PaintEach(W, H, [&](auto x, auto y) { return SupersampledPixel(t, W, H, x, y); });
    const Picture stretched =
        PaintEach(W, H, [&](auto x, auto y) { return StretchedPixel(t, Rw, Rh, W, H, x, y); });
    EXPECT_TRUE(CheckStillScene(t, converged, converged, Rw, Rh).passed);
    const Verdict stretch = CheckStillScene(t, stretched, stretched, Rw, Rh);
    EXPECT_FALSE(stretch.passed) << stretch.reason;
    EXPECT_NE(stretch.reason.find("ratio 1.00"), std::string::npos) << stretch.reason;
    // Converged, but the frame before it differs at the edges: not still.
    const Verdict moving = CheckStillScene(t, converged, stretched, Rw, Rh);
    EXPECT_FALSE(moving.passed) << moving.reason;
}

// Each place of the 2x2 output blocks on its own: the supersampled scene
// passes at all four; one place that shows the pixel two to its right (the
// next block's) fails, though the other three hold the mean.
TEST(StillScene, EachPlaceOfTheBlocksIsHeldOnItsOwn) {
    const Triangle t = WideTriangle();
    constexpr std::uint32_t W = 144, H = 96, Rw = 72, Rh = 48;
    const auto scene = [&](std::uint32_t x, std::uint32_t y) {
        return SupersampledPixel(t, W, H, x, y);
    };
    const Picture converged = PaintEach(W, H, scene);
    const Verdict whole = CheckBlockPlaces(t, converged, Rw, Rh);
    EXPECT_TRUE(whole.passed) << whole.reason;
    const Picture next_block = PaintEach(W, H, [&](std::uint32_t x, std::uint32_t y) {
        return x % 2 == 1 && y % 2 == 0 ? scene(std::min(x + 2, W - 1), y) : scene(x, y);
    });
    EXPECT_TRUE(CheckStillScene(t, next_block, next_block, Rw, Rh).passed);
    const Verdict one_place = CheckBlockPlaces(t, next_block, Rw, Rh);
    EXPECT_FALSE(one_place.passed) << one_place.reason;
}

TEST(StillScene, EdgePixelsLieAlongTheSidesOnly) {
    const Triangle t = WideTriangle();
    const auto pixels = SceneEdgePixels(t, 96, 64);
    ASSERT_FALSE(pixels.empty());
    for (const auto& [x, y] : pixels) {
        EXPECT_LE(DistanceToEdges(t, float(x) + 0.5f, float(y) + 0.5f), 1.0f);
    }
}

TEST(ObjectSides, TheSupersampledSceneIsCloserThanAStretch) {
    Triangle t = WideTriangle();
    t.squares.push_back({Box{30.3f, 30.6f, 52.7f, 44.2f}, Rgba{250, 200, 20, 255}});
    constexpr std::uint32_t W = 144, H = 96, Rw = 96, Rh = 64;
    const Box object{30.3f * 1.5f, 30.6f * 1.5f, 52.7f * 1.5f, 44.2f * 1.5f};
    const auto pixels = ObjectSidePixels(object, W, H, ObjectSideReach);
    for (const auto& [x, y] : pixels) {
        const float cx = float(x) + 0.5f, cy = float(y) + 0.5f;
        const float to_side = std::min({std::abs(cx - object.x0), std::abs(cx - object.x1),
                                        std::abs(cy - object.y0), std::abs(cy - object.y1)});
        EXPECT_LT(to_side, ObjectSideReach + 1e-3f) << x << "," << y;
    }
    const std::vector<std::vector<std::array<std::uint32_t, 2>>> at{pixels};
    const std::vector<Triangle> scenes{t};
    const auto errors = [&](const Picture& p) {
        return PooledErrors(scenes, std::vector<Picture>{p}, at, Rw, Rh);
    };
    const EdgeErrors converged =
        errors(PaintEach(W, H, [&](auto x, auto y) { return SupersampledPixel(t, W, H, x, y); }));
    const EdgeErrors stretched = errors(
        PaintEach(W, H, [&](auto x, auto y) { return StretchedPixel(t, Rw, Rh, W, H, x, y); }));
    EXPECT_GT(converged.pixels, 100u);
    EXPECT_LT(converged.upscaled, 0.1 * converged.stretched);
    EXPECT_NEAR(stretched.upscaled, stretched.stretched, 0.5);
    // Held against the stretch of a jittered raster: that stretch is as
    // far as its reference, the unjittered one is not.
    const std::array<float, 2> jitter{0.375f, -0.3f};
    const std::vector<std::array<float, 2>> jitters{jitter};
    const auto jittered_errors = [&](const Picture& p) {
        return PooledErrors(scenes, std::vector<Picture>{p}, at, Rw, Rh, jitters);
    };
    const EdgeErrors jittered = jittered_errors(PaintEach(
        W, H, [&](auto x, auto y) { return StretchedPixel(t, Rw, Rh, W, H, x, y, jitter); }));
    EXPECT_NEAR(jittered.upscaled, jittered.stretched, 0.5);
    const EdgeErrors unjittered = jittered_errors(
        PaintEach(W, H, [&](auto x, auto y) { return StretchedPixel(t, Rw, Rh, W, H, x, y); }));
    EXPECT_GT(std::abs(unjittered.upscaled - unjittered.stretched), 0.5);
}

// A stretch of a jittered raster reads each render pixel's sample where the
// jitter put it: at twice the render size, with a jitter of a quarter render
// pixel, every other output pixel's centre is a sample's place and shows
// the scene there.
TEST(StillScene, AJitteredStretchReadsEachSampleWhereItWasTaken) {
    const Triangle t = WideTriangle();
    constexpr std::uint32_t Rw = 48, Rh = 32, W = 2 * Rw, H = 2 * Rh;
    for (const float j : {0.25f, -0.25f}) {
        const std::uint32_t first = j > 0.0f ? 0 : 1;
        for (std::uint32_t y = first; y < H; y += 2) {
            for (std::uint32_t x = first; x < W; x += 2) {
                const float rx = float(x / 2) + 0.5f - j, ry = float(y / 2) + 0.5f - j;
                const Rgba scene = SceneColour(t, rx * float(t.width) / float(Rw),
                                               ry * float(t.height) / float(Rh));
                const std::array<float, 3> got = StretchedPixel(t, Rw, Rh, W, H, x, y, {j, j});
                for (int c = 0; c < 3; ++c) {
                    ASSERT_NEAR(got[std::size_t(c)], float(scene[std::size_t(c)]), 0.01f)
                        << j << " at " << x << "," << y;
                }
            }
        }
    }
}

// The small triangle drawn at three times its size, one sample at each
// pixel's centre, the scene moved by the jitter (render pixels).
Picture Jittered(const std::array<double, 2>& jitter) {
    const Triangle t = WideTriangle();
    return PaintEach(288, 192, [&](auto x, auto y) {
        const Rgba c = SceneColour(t, (float(x) + 0.5f - float(jitter[0])) / 3.0f,
                                   (float(y) + 0.5f - float(jitter[1])) / 3.0f);
        return std::array<float, 3>{float(c[0]), float(c[1]), float(c[2])};
    });
}

// From a phase in the middle of the sequence and from its last one.
TEST(JitteredScene, TheTriangleMovesByTheJitterSequence) {
    constexpr unsigned Phases = 8;
    struct Case {
        const char* drawn;
        double sign; // of the jitter the frames are drawn with
        bool passes;
    } const cases[] = {
        {"with the jitter", 1.0, true},
        {"without it", 0.0, false},
        {"with the opposite sign", -1.0, false},
    };
    for (const unsigned first_phase : {5u, Phases}) {
        for (const Case& c : cases) {
            std::vector<Picture> frames;
            for (unsigned f = 0; f < 8; ++f) {
                const std::array<double, 2> j = JitterAt((first_phase - 1 + f) % Phases + 1);
                frames.push_back(Jittered({c.sign * j[0], c.sign * j[1]}));
            }
            const Verdict verdict = CheckJitteredScene(frames, Phases);
            EXPECT_EQ(verdict.passed, c.passes)
                << c.drawn << " from phase " << first_phase << ": " << verdict.reason;
            if (c.passes) {
                const std::string from = "from phase " + std::to_string(first_phase) + " on";
                EXPECT_NE(verdict.reason.find(from), std::string::npos) << verdict.reason;
            }
        }
    }
}

// The sequence's known values: the radical inverses in base 2 (x) and
// base 3 (y), less a half.
TEST(JitteredScene, TheJitterIsTheHaltonSequenceOfBases2And3) {
    const std::array<double, 2> known[] = {
        {0.0, -1.0 / 6},     {-1.0 / 4, 1.0 / 6},   {1.0 / 4, -7.0 / 18}, {-3.0 / 8, -1.0 / 18},
        {1.0 / 8, 5.0 / 18}, {-1.0 / 8, -5.0 / 18}, {3.0 / 8, 1.0 / 18},  {-7.0 / 16, 7.0 / 18},
    };
    for (unsigned index = 1; index <= std::size(known); ++index) {
        const std::array<double, 2> at = JitterAt(index);
        EXPECT_NEAR(at[0], known[index - 1][0], 1e-12) << "x at " << index;
        EXPECT_NEAR(at[1], known[index - 1][1], 1e-12) << "y at " << index;
    }
}

// The demo's frames are drawn with the upscaler's sequence as it steps:
// from phase 0 when the settings come into force at the end of frame 0, one
// phase a frame, back to 1 after the last.
TEST(JitteredScene, EachDemoFrameHasThePhaseTheUpscalerStepsTo) {
    for (const unsigned phases : {8u, 19u}) {
        unsigned index = 0;
        for (int frame = 1; frame <= int(3 * phases); ++frame) {
            index = index % phases + 1;
            EXPECT_EQ(DemoFrameJitter(frame, phases), JitterAt(index)) << frame << " of " << phases;
        }
    }
    EXPECT_NEAR(DemoFrameJitter(1, 8)[0], 0.0, 1e-12);
    EXPECT_NEAR(DemoFrameJitter(1, 8)[1], -1.0 / 6, 1e-12);
}

TEST(JitteredScene, ThePhaseCountFollowsTheRatio) {
    EXPECT_EQ(JitterPhases(1280, 1280), 8u);
    EXPECT_EQ(JitterPhases(2560, 1706), 19u); // 8 x 1.5^2, rounded up
    EXPECT_EQ(JitterPhases(3840, 960), 128u);
}

TEST(VeilSides, TheShareOfTheVeilShown) {
    Triangle t = WideTriangle();
    t.veils.push_back({{20.0f, 10.0f, 70.0f, 30.0f}, {255, 255, 255, 128}});
    Triangle bare = t;
    bare.veils.clear();
    const auto scene = [](const Triangle& s) {
        return PaintEach(96, 64, [&](auto x, auto y) {
            const Rgba c = SceneColour(s, float(x) + 0.5f, float(y) + 0.5f);
            return std::array<float, 3>{float(c[0]), float(c[1]), float(c[2])};
        });
    };
    EXPECT_NEAR(VeilSideShare(t, scene(t)), 1.0, 0.02);
    EXPECT_NEAR(VeilSideShare(t, scene(bare)), 0.0, 0.02);
    EXPECT_TRUE(CheckVeilSides(t, scene(t), 0.67).passed);
    EXPECT_FALSE(CheckVeilSides(t, scene(bare), 0.67).passed);
}

// The scene with the veil at share left in the column just inside its
// left side, right in the one inside its right side, whole elsewhere.
Picture VeilAt(const Triangle& t, double left, double right) {
    Triangle bare = t;
    bare.veils.clear();
    const Box& veil = t.veils.front().target;
    return PaintEach(t.width, t.height, [&](auto x, auto y) {
        const float px = float(x) + 0.5f, py = float(y) + 0.5f;
        const Rgba with = SceneColour(t, px, py);
        const Rgba without = SceneColour(bare, px, py);
        const double share = x == std::uint32_t(std::ceil(veil.x0))       ? left
                             : x == std::uint32_t(std::ceil(veil.x1)) - 1 ? right
                                                                          : 1.0;
        std::array<float, 3> c{};
        for (int k = 0; k < 3; ++k) {
            c[k] = float(double(without[k]) + share * (double(with[k]) - double(without[k])));
        }
        return c;
    });
}

// The side that shows more is judged (the jitter may leave the other's
// column uncovered), against the aim of the settings: the shares measured
// in the demo with the reactive mask pass, those without it fail, so that
// an aim lowered to 0.5, or by 0.25, fails here.
TEST(VeilSides, TheAimPartsTheMaskFromNone) {
    Triangle t = WideTriangle();
    t.veils.push_back({{20.0f, 10.0f, 70.0f, 30.0f}, {255, 255, 255, 128}});
    struct Row {
        bool jitter;
        double left, right;
        bool passes;
    };
    const Row rows[] = {
        {false, 0.77, 0.79, true},  // 2560x1440 with the mask
        {false, 0.54, 0.57, false}, // without it
        {true, 0.03, 0.82, true},   // 1600x900 with the mask, the left side uncovered
        {true, 0.23, 0.60, false},  // without it
        {true, 0.60, 0.23, false},  // the same mirrored
    };
    for (const Row& row : rows) {
        RunSettings settings;
        settings.jitter = row.jitter;
        const Picture picture = VeilAt(t, row.left, row.right);
        EXPECT_NEAR(VeilSideShare(t, picture), std::max(row.left, row.right), 0.02);
        EXPECT_EQ(CheckVeilSides(t, picture, VeilAim(settings)).passed, row.passes)
            << "jitter " << row.jitter << ", shares " << row.left << " " << row.right;
    }
    const std::vector<int> frames = VeilFrames();
    EXPECT_EQ(frames, (std::vector<int>{3, 7}));
}

// Real frames the given intervals apart, each after a generated one held
// the given time before it (frame 0 as frame 1).
std::string Log(const std::vector<long long>& apart_us, const std::vector<long long>& held_us) {
    std::string log;
    long long real = 1'000'000;
    for (size_t i = 0; i <= apart_us.size(); ++i) {
        real += i > 0 ? apart_us[i - 1] : 0;
        const long long held = held_us[i > 0 ? i - 1 : 0];
        log += "Frame dump " + std::to_string(i) + ": generated frame presented at " +
               std::to_string(real - held) + " us\n";
        log += "Frame dump " + std::to_string(i) + ": frame presented at " + std::to_string(real) +
               " us\n";
    }
    return log;
}

// frames - 1 real frames apart_us apart, each generated one at the given
// share of the way from the real frame before.
std::string Log(double share, int frames, long long apart_us = 100'000) {
    const auto held = (long long)((1.0 - share) * double(apart_us));
    return Log(std::vector<long long>(frames - 1, apart_us),
               std::vector<long long>(frames - 1, held));
}

TEST(Pacing, GeneratedFramesHalfwayBetweenTheirRealFrames) {
    const std::vector<int> generated{1, 2, 3, 4, 5, 6};
    struct Case {
        std::vector<long long> apart_us, held_us;
        bool passes;
        const char* what;
    };
    const std::vector<long long> steady(6, 100'000);
    const Case cases[] = {
        {steady, std::vector<long long>(6, 50'000), true, "paced halfway"},
        // The presenter holds half the shortest interval, 40 ms, which puts
        // the generated frame later in the longer intervals.
        {{80'000, 120'000, 80'000, 120'000, 80'000, 120'000},
         {40'000, 40'000, 40'000, 40'000, 40'000, 40'000},
         true,
         "paced by the shortest interval"},
        {steady, std::vector<long long>(6, 1'000), false, "shown just before the real frame"},
        {steady, std::vector<long long>(6, 30'000), false,
         "the real frame not held: it follows as the generated one's present returns"},
        {steady, std::vector<long long>(6, 95'000), false,
         "shown just after the real frame before"},
        {steady, std::vector<long long>(6, -20'000), false, "after its real frame"},
        {std::vector<long long>(6, 400'000), std::vector<long long>(6, 1'000), true,
         "frames too far apart to be paced"},
    };
    for (const Case& c : cases) {
        const Verdict v = CheckPacing(ParsePresentTimes(Log(c.apart_us, c.held_us)), generated);
        EXPECT_EQ(v.passed, c.passes) << c.what << ": " << v.reason;
    }
}

// The wait counts from where the real frame's present began ("paced
// from"): a generated frame whose present first waited 15 ms for the
// swapchain is logged that much later, and the real frame still follows
// the start by half the interval; one shown as soon as the generated one's
// present returned does not.
TEST(Pacing, TheWaitCountsFromWhereThePresentBegan) {
    const auto log = [](long long held_from_start, bool with_start) {
        std::string text;
        for (int i = 0; i < 7; ++i) {
            const long long real = 1'000'000 + i * 100'000;
            const long long start = real - held_from_start;
            if (with_start) {
                text += "Frame dump " + std::to_string(i) + ": paced from " +
                        std::to_string(start) + " us\n";
            }
            text += "Frame dump " + std::to_string(i) + ": generated frame presented at " +
                    std::to_string(start + 15'000) + " us\n";
            text += "Frame dump " + std::to_string(i) + ": frame presented at " +
                    std::to_string(real) + " us\n";
        }
        return text;
    };
    const std::vector<int> generated{1, 2, 3, 4, 5, 6};
    const Verdict held = CheckPacing(ParsePresentTimes(log(50'000, true)), generated);
    EXPECT_TRUE(held.passed) << held.reason;
    EXPECT_FALSE(CheckPacing(ParsePresentTimes(log(50'000, false)), generated).passed)
        << "without the start, the swapchain's wait counts against the presenter";
    EXPECT_FALSE(CheckPacing(ParsePresentTimes(log(30'000, true)), generated).passed);
}

// A frame without a present time fails, unless it came after the last real
// frame shown: flips still queued when the game exits are dropped.
TEST(Pacing, AGeneratedFrameWithoutATimeFailsUnlessTheRunEndedFirst) {
    const std::string log = Log(0.5, 5);
    const auto without = [&](int index) {
        std::string kept;
        for (size_t at = 0, end; at < log.size(); at = end + 1) {
            end = log.find('\n', at);
            const std::string line = log.substr(at, end - at + 1);
            if (!line.starts_with("Frame dump " + std::to_string(index) + ":")) {
                kept += line;
            }
        }
        return kept;
    };
    const Verdict middle = CheckPacing(ParsePresentTimes(without(2)), {1, 2, 3, 4});
    EXPECT_FALSE(middle.passed);
    EXPECT_NE(middle.reason.find("generated frame 2"), std::string::npos) << middle.reason;
    const Verdict tail = CheckPacing(ParsePresentTimes(without(4)), {1, 2, 3, 4});
    EXPECT_TRUE(tail.passed) << tail.reason;
    EXPECT_NE(tail.reason.find("not shown before the run ended: generated frame 4"),
              std::string::npos)
        << tail.reason;
    EXPECT_FALSE(CheckPacing(ParsePresentTimes(""), {1, 2}).passed) << "nothing presented";
}

} // namespace
} // namespace FrameCheck
