#pragma once
// The two rules of frame generation that need no GPU: whether a generated
// frame is shown, and when the real frame after it is presented.

#include "common/types.h"

namespace Vulkan::FrameGenerationPolicy {

struct Input {
    u8 enabled = 0;
    u8 has_image = 0; // captured, and the presenter handed over the display image
    u8 reset = 0;     // the last capture reset the interpolation history
    f32 measure = 0;  // share of output pixels the HUD pass found changed
    f32 frame_time_ms = 0;
    u8 failed = 0;
};

// Why a generated frame is or is not shown.
enum Reason : u32 {
    Generate = 0,
    NotEnabled = 1,
    NoImage = 2,
    HistoryReset = 3,
    SceneChanged = 4,
    Failed = 5,
};

// Above this share of changed pixels the interpolated frame would show a
// different picture than the captured one.
inline constexpr f32 ChangedShareLimit = 0.3f;

u32 Decide(const Input& in);

// When to show a real frame after its generated companion.
struct Pacing {
    s64 last = 0;     // arrival of the previous real frame, steady-clock ns
    s64 interval = 0; // smoothed interval between real frames; 0 = no estimate
    bool valid = false;

    // now and the result in steady-clock nanoseconds.
    s64 RealDeadline(s64 now_ns);
};

} // namespace Vulkan::FrameGenerationPolicy
