#include "video_core/renderer_vulkan/upscalers/vk_frame_generation_policy.h"

namespace Vulkan::FrameGenerationPolicy {

u32 Decide(const Input& in) {
    if (in.enabled != 1) {
        return NotEnabled;
    }
    if (in.failed != 0) {
        return Failed;
    }
    if (in.has_image != 1) {
        return NoImage;
    }
    if (in.reset != 0) {
        return HistoryReset;
    }
    // A NaN share compares false: it does not count as changed.
    if (in.measure > ChangedShareLimit) {
        return SceneChanged;
    }
    return Generate;
}

s64 Pacing::RealDeadline(s64 now_ns) {
    // Longer gaps are pauses or loading screens: learn the rate afresh.
    constexpr s64 Limit = 250'000'000;
    const s64 since = now_ns - last;
    if (!valid || since <= 0 || since > Limit) {
        interval = 0;
        valid = true;
    } else if (interval == 0 || interval > since) {
        interval = since;
    } else {
        // A longer gap raises the estimate by a tenth of the excess.
        interval += (since - interval) / 10;
    }
    last = now_ns;
    return now_ns + interval / 2;
}

} // namespace Vulkan::FrameGenerationPolicy
