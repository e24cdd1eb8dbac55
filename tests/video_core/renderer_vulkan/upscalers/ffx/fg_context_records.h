/*
 * Two inline builders return records by value, with the caller's images, sizes, command buffer and
 * frame id copied in. Frame time, near and far plane, field of view, luminance and metre factor
 * are the same numbers in both, so a prepare and a dispatch built with the same frame id describe
 * one consistent frame.
 */
#pragma once
// Prepare and dispatch records of the frame-generation context with valid
// camera and frame values, for the tests to fill in the images.

#include <cstdint>

#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_fg_context.h"

namespace Ffx::Testing {

inline FfxVkFsr3_3_1_6FrameGenerationPrepareInfo
PrepareRecord(VkCommandBuffer cmd, const FfxVkFsr3_3_1_6FrameGenerationImage& color,
              const FfxVkFsr3_3_1_6FrameGenerationImage& depth,
              const FfxVkFsr3_3_1_6FrameGenerationImage& motion, std::uint32_t render_width,
              std::uint32_t render_height, std::uint64_t frame_id) {
    // Starts zeroed: a field not assigned below reaches the context as zero, and a test may set it
    // afterwards.
    FfxVkFsr3_3_1_6FrameGenerationPrepareInfo p{};
    p.commandBuffer = cmd;
    p.color = color;
    p.depth = depth;
    p.motionVectors = motion;
    p.renderWidth = render_width;
    p.renderHeight = render_height;
    p.frameTimeDelta = 16.6f;
    p.maxLuminance = 1.0f;
    p.cameraNear = 0.1f;
    p.cameraFar = 3000.0f;
    p.viewSpaceToMetersFactor = 1.0f;
    p.cameraFovAngleVertical = 1.0f;
    p.frameId = frame_id;
    return p;
}

inline FfxVkFsr3_3_1_6FrameGenerationDispatchInfo
DispatchRecord(VkCommandBuffer cmd, const FfxVkFsr3_3_1_6FrameGenerationImage& present,
               const FfxVkFsr3_3_1_6FrameGenerationImage& output, std::uint32_t display_width,
               std::uint32_t display_height, std::uint64_t frame_id) {
    // Zeroed for the same reason; display sizes are used here where the prepare record takes
    // render sizes.
    FfxVkFsr3_3_1_6FrameGenerationDispatchInfo d{};
    d.commandBuffer = cmd;
    d.presentColor = present;
    d.output = output;
    d.displayWidth = display_width;
    d.displayHeight = display_height;
    d.frameTimeDelta = 16.6f;
    d.cameraNear = 0.1f;
    d.cameraFar = 3000.0f;
    d.viewSpaceToMetersFactor = 1.0f;
    d.cameraFovAngleVertical = 1.0f;
    d.maxLuminance = 1.0f;
    d.frameId = frame_id;
    return d;
}

} // namespace Ffx::Testing
