/*
 * Does the size arithmetic between a source picture, its crop and the area it is shown in, and
 * holds two small helpers for view formats and queued ticks. A crop is kept as fractions of the
 * source, so the one ComputeCrop returns can be applied to an image of another size:
 * ExpectedGameSize divides by it to size the whole frame, and MakeImageBlitPicture multiplies by
 * it to find the texels to copy. The functions keep no state between calls; ThrottleTick changes
 * only the queue its caller passes in.
 */
#include "video_core/renderer_vulkan/presenter/vk_presenter_geometry.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Vulkan {

namespace {

// Indexed by the aspect setting: "original", 16:9, 16:10, 21:9, 32:9.
constexpr std::array<f32, 5> AspectValues{2.4f, 16.0f / 9.0f, 1.6f, 64.0f / 27.0f, 32.0f / 9.0f};

s32 RoundAway(f32 value) {
    return static_cast<s32>(std::round(value));
}

struct Fitted {
    u32 x, y, w, h;
};

// Largest size with the ratio of sw x sh inside dw x dh, centred. 1000x500 into 1920x1080 gives
// 1920x960 at y 60. An odd remainder leaves the extra pixel on the right or bottom. sh must not be
// 0.
Fitted Fit(s32 sw, s32 sh, s32 dw, s32 dh) {
    const f32 a = static_cast<f32>(sw) / static_cast<f32>(sh);
    const f32 b = static_cast<f32>(dw) / static_cast<f32>(dh);
    s32 w = dw;
    s32 h = dh;
    if (a > b) {
        h = static_cast<s32>(static_cast<f32>(dw) / a);
    } else {
        w = static_cast<s32>(static_cast<f32>(dh) * a);
    }
    return {static_cast<u32>(dw - w) / 2, static_cast<u32>(dh - h) / 2, static_cast<u32>(w),
            static_cast<u32>(h)};
}

} // namespace

CropResult ComputeCrop(u32 width, u32 height, s32 aspect_index, const Crop& previous) {
    // An empty source has no ratio, so the previous crop stays in force.
    if (width == 0 || height == 0) {
        return {previous, 16.0f / 9.0f};
    }
    const s32 w = static_cast<s32>(width);
    const s32 h = static_cast<s32>(height);
    if (aspect_index <= 0 || w <= 0 || h <= 0) {
        return {Crop{}, static_cast<f32>(w) / static_cast<f32>(h)};
    }
    const f32 target = AspectValues[std::min(aspect_index, 4)];
    const f32 ratio = static_cast<f32>(w) / static_cast<f32>(h);
    s32 cw = w;
    s32 ch = h;
    s32 x = 0;
    s32 y = 0;
    // A target wider than the source cuts rows, otherwise columns. 1920x1080 at index 3 keeps 810
    // rows from y 135, so the crop is {0, 0.125, 1, 0.75}.
    if (target >= ratio) {
        ch = std::min(h, static_cast<s32>(static_cast<f32>(w) / target + 0.5f));
        y = (h - ch) / 2;
    } else {
        cw = std::min(w, static_cast<s32>(static_cast<f32>(h) * target + 0.5f));
        x = (w - cw) / 2;
    }
    const f32 fw = static_cast<f32>(w);
    const f32 fh = static_cast<f32>(h);
    return {Crop{static_cast<f32>(x) / fw, static_cast<f32>(y) / fh, static_cast<f32>(cw) / fw,
                 static_cast<f32>(ch) / fh},
            static_cast<f32>(cw) / static_cast<f32>(ch)};
}

std::optional<vk::Extent2D> ExpectedGameSize(s32 width, s32 height, f32 display_aspect,
                                             const Crop& crop) {
    if (width < 1 || height < 1) {
        return std::nullopt;
    }
    const f32 w = static_cast<f32>(width);
    const f32 h = static_cast<f32>(height);
    const bool wider = w / h > display_aspect;
    const f32 fitted_w = wider ? display_aspect * h : w;
    const f32 fitted_h = wider ? h : w / display_aspect;
    const auto size = [](f32 value) {
        const s32 rounded = RoundAway(value);
        return rounded < 2 ? 1u : static_cast<u32>(rounded);
    };
    // Dividing by the crop enlarges the frame until its cropped part fills the fitted area. A
    // 1920x1080 area with aspect 64:27 fits 1920x810, and a crop height of 0.75 brings the frame
    // back to 1920x1080.
    return vk::Extent2D{size(fitted_w / crop.w), size(fitted_h / crop.h)};
}

vk::ImageBlit MakeImageBlitPicture(u32 src_w, u32 src_h, const Crop& crop, u32 dst_w, u32 dst_h) {
    // A source side of at least 1 keeps the clamp bounds below in order: the start stays inside
    // the image, at least one texel remains after it, and Fit never divides by zero.
    const s32 sw = static_cast<s32>(std::max(src_w, 1u));
    const s32 sh = static_cast<s32>(std::max(src_h, 1u));
    const s32 sx = std::clamp(RoundAway(crop.x * static_cast<f32>(sw)), 0, sw - 1);
    const s32 sy = std::clamp(RoundAway(crop.y * static_cast<f32>(sh)), 0, sh - 1);
    const s32 cw = std::clamp(RoundAway(static_cast<f32>(sw) * crop.w), 1, sw - sx);
    const s32 ch = std::clamp(RoundAway(static_cast<f32>(sh) * crop.h), 1, sh - sy);
    const Fitted dst = Fit(cw, ch, static_cast<s32>(dst_w), static_cast<s32>(dst_h));
    const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    vk::ImageBlit blit{};
    blit.srcSubresource = layers;
    blit.srcOffsets[0] = vk::Offset3D{sx, sy, 0};
    blit.srcOffsets[1] = vk::Offset3D{sx + cw, sy + ch, 1};
    blit.dstSubresource = layers;
    blit.dstOffsets[0] = vk::Offset3D{static_cast<s32>(dst.x), static_cast<s32>(dst.y), 0};
    blit.dstOffsets[1] =
        vk::Offset3D{static_cast<s32>(dst.x + dst.w), static_cast<s32>(dst.y + dst.h), 1};
    return blit;
}

std::optional<vk::Format> GetFrameViewFormat(u32 pixel_format) {
    struct Row {
        u32 pixel_format;
        vk::Format view;
    };
    // Codes must match exactly; another code gives no format, which the caller has to handle.
    static constexpr std::array<Row, 5> Rows{{
        {0x80000000u, vk::Format::eB8G8R8A8Srgb},
        {0x80002200u, vk::Format::eR8G8B8A8Srgb},
        {0x88000000u, vk::Format::eA2R10G10B10UnormPack32},
        {0x88060000u, vk::Format::eA2R10G10B10UnormPack32},
        {0x88740000u, vk::Format::eA2R10G10B10UnormPack32},
    }};
    for (const Row& row : Rows) {
        if (row.pixel_format == pixel_format) {
            return row.view;
        }
    }
    return std::nullopt;
}

// Keeps at most frames_queued ticks and returns the last one pushed out, or nothing while they
// fit. With a limit of 2, adding 7 to {5, 6} returns 5; with a limit of 1 it drops 5 and 6 and
// returns 6. A limit of 0 or less empties the queue and doesn't record the tick.
std::optional<u64> ThrottleTick(std::deque<u64>& queued, u64 tick, s32 frames_queued) {
    if (frames_queued <= 0) {
        queued.clear();
        return std::nullopt;
    }
    const std::size_t limit = static_cast<std::size_t>(frames_queued);
    queued.push_back(tick);
    std::optional<u64> removed;
    while (queued.size() > limit) {
        removed = queued.front();
        queued.pop_front();
    }
    return removed;
}

} // namespace Vulkan
