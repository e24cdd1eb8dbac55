#pragma once
// The presenter's arithmetic, apart from any device: the crop that keeps a
// chosen aspect ratio, the frame size that maps the crop one to one onto
// the window, the letterboxed blit and the run-ahead throttle.

#include <chrono>
#include <deque>
#include <optional>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// The shown part of a picture, as fractions of its width and height.
struct Crop {
    f32 x = 0.0f;
    f32 y = 0.0f;
    f32 w = 1.0f;
    f32 h = 1.0f;
};

struct CropResult {
    Crop crop;
    f32 display_aspect = 16.0f / 9.0f;
};

// The crop for a w x h picture and an aspect index (0 or below: none; above
// 4 counts as 4). A 0-sized picture keeps previous and shows 16:9.
CropResult ComputeCrop(u32 width, u32 height, s32 aspect_index, const Crop& previous);

// The frame size at which the crop fills the largest area of that aspect in
// a target of width x height; nothing for a target without area.
std::optional<vk::Extent2D> ExpectedGameSize(s32 width, s32 height, f32 display_aspect,
                                             const Crop& crop);

// The crop rectangle of a src_w x src_h picture blitted into the largest
// centred dst_w x dst_h rectangle of its aspect; never empty.
vk::ImageBlit MakeImageBlitPicture(u32 src_w, u32 src_h, const Crop& crop, u32 dst_w, u32 dst_h);

// The sampled view format of a video-out pixel format; nothing when unknown.
std::optional<vk::Format> GetFrameViewFormat(u32 pixel_format);

// Appends tick when frames_queued is positive and trims to frames_queued
// entries; the tick to wait for when the trimming brought the count to
// exactly frames_queued. Empties the queue when frames_queued <= 0.
std::optional<u64> ThrottleTick(std::deque<u64>& queued, u64 tick, s32 frames_queued);

} // namespace Vulkan
