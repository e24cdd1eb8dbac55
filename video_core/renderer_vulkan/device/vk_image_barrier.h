/*
 * Fills an image memory barrier from two layouts and the stage and access scopes on either side;
 * nothing is recorded here, so the caller must put the result in a dependency and record it.
 */
#pragma once
// One image layout change as a synchronisation-2 barrier, for the passes that
// record their own transitions.

#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// Mip level 0 only, with every array layer; other levels need a range of their own.
inline constexpr vk::ImageSubresourceRange AllColorLayers{vk::ImageAspectFlagBits::eColor, 0, 1, 0,
                                                          VK_REMAINING_ARRAY_LAYERS};

inline vk::ImageMemoryBarrier2
ImageBarrier(vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
             vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
             vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
             const vk::ImageSubresourceRange& range = AllColorLayers) {
    vk::ImageMemoryBarrier2 barrier{};
    barrier.srcStageMask = src_stage;
    barrier.srcAccessMask = src_access;
    barrier.dstStageMask = dst_stage;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    // No queue family ownership transfer takes place.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = range;
    return barrier;
}

} // namespace Vulkan
