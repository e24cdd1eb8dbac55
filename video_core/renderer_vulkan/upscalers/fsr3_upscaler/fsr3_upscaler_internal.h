#pragma once
// Parts of the upscaler that the benchmark times on their own: the per-frame
// preparation (views and descriptor writes) and the recording of the passes
// with descriptors prepared before; and a switch that lets tests compare the
// accumulate pass's ways to the general one.

#include "video_core/renderer_vulkan/upscalers/fsr3_upscaler/ffx_fsr3_upscaler_vk.h"

namespace Fsr3Upscaler {

// Prepares the next ring slot for description without recording anything.
FfxErrorCode PrepareForTesting(FfxFsr3UpscalerContext* context,
                               const FfxFsr3UpscalerDispatchDescription* description);
// Records the passes with the slot PrepareForTesting filled last.
FfxErrorCode RecordPreparedForTesting(FfxFsr3UpscalerContext* context,
                                      const FfxFsr3UpscalerDispatchDescription* description);

// false: an output twice the render size takes the accumulate pass's general
// way, as any other upscale does (for every context of the process).
void UseHalfRenderWayForTesting(bool use);

} // namespace Fsr3Upscaler
