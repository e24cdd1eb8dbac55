// Whether a generated frame is shown, and when the real frame follows it.
#include <limits>
#include <span>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/upscalers/vk_frame_generation_policy.h"

namespace Vulkan::FrameGenerationPolicy {
namespace {

TEST(FgPolicy, DecideTakesTheFirstMatchingReason) {
    struct Case {
        Input in;
        u32 reason;
    };
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const Case cases[] = {
        {{.enabled = 1, .has_image = 1}, Generate},
        {{.enabled = 0, .has_image = 1, .failed = 1}, NotEnabled}, // enabled before failed
        {{.enabled = 2, .has_image = 1}, NotEnabled},
        {{.enabled = 1, .has_image = 0, .failed = 1}, Failed},
        {{.enabled = 1, .has_image = 0}, NoImage},
        {{.enabled = 1, .has_image = 1, .reset = 1, .measure = 0.9f}, HistoryReset},
        {{.enabled = 1, .has_image = 1, .measure = 0.3f}, Generate},
        {{.enabled = 1, .has_image = 1, .measure = 0.3000001f}, SceneChanged},
        {{.enabled = 1, .has_image = 1, .measure = 0.4f}, SceneChanged},
        {{.enabled = 1, .has_image = 1, .measure = nan}, Generate},
        {{.enabled = 1, .has_image = 1, .frame_time_ms = 1000.0f}, Generate}, // carried only
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(Decide(cases[i].in), cases[i].reason) << "case " << i;
    }
}

TEST(FgPolicy, PacingFollowsTheRealFrameInterval) {
    constexpr s64 Ms = 1'000'000;
    Pacing pacing;
    EXPECT_EQ(pacing.RealDeadline(1000 * Ms), 1000 * Ms);               // first: no estimate
    EXPECT_EQ(pacing.RealDeadline(1020 * Ms), 1030 * Ms);               // estimate 20 ms
    EXPECT_EQ(pacing.RealDeadline(1050 * Ms), 1050 * Ms + 21 * Ms / 2); // 20 + 10 / 10
    EXPECT_EQ(pacing.RealDeadline(1060 * Ms), 1065 * Ms);               // above d: d
    EXPECT_EQ(pacing.RealDeadline(1400 * Ms), 1400 * Ms);               // a pause restarts
}

// Each step: the time of a call, the deadline and the interval it leaves.
struct PacingStep {
    s64 now;
    s64 deadline;
    s64 interval;
};

void RunPacing(std::span<const PacingStep> steps) {
    Pacing pacing;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(pacing.RealDeadline(steps[i].now), steps[i].deadline) << "step " << i;
        EXPECT_EQ(pacing.interval, steps[i].interval) << "step " << i;
        EXPECT_TRUE(pacing.valid);
        EXPECT_EQ(pacing.last, steps[i].now);
    }
}

TEST(FgPolicy, PacingSmoothsLongerGapsAndTakesShorterOnes) {
    constexpr s64 T = 1'000'000'000;
    const PacingStep steps[] = {
        {T, T, 0},
        {T + 33'333'333, T + 33'333'333 + 16'666'666, 33'333'333},
        // A 43,333,333 ns gap raises the estimate by a tenth of the excess.
        {T + 76'666'666, T + 76'666'666 + 17'166'666, 34'333'333},
        {T + 96'666'666, T + 96'666'666 + 10'000'000, 20'000'000},
    };
    RunPacing(steps);
}

TEST(FgPolicy, PacingKeepsAQuarterSecondGapAndResetsBeyondIt) {
    constexpr s64 T = 5'000'000'000;
    const PacingStep steps[] = {
        {T, T, 0},
        {T + 250'000'000, T + 250'000'000 + 125'000'000, 250'000'000}, // still paced
        {T + 500'000'001, T + 500'000'001, 0},                         // one ns more: reset
    };
    RunPacing(steps);
}

TEST(FgPolicy, PacingResetsWhenTimeDoesNotMove) {
    constexpr s64 T = 7'000'000'000;
    const PacingStep steps[] = {
        {T, T, 0},
        {T + 20'000'000, T + 30'000'000, 20'000'000},
        {T + 20'000'000, T + 20'000'000, 0}, // the same time twice
        {T + 10'000'000, T + 10'000'000, 0}, // backwards
        {T + 30'000'000, T + 40'000'000, 20'000'000},
    };
    RunPacing(steps);
}

} // namespace
} // namespace Vulkan::FrameGenerationPolicy
