#pragma once
// The image barrier the FSR 4 provider and the frame-generation context
// record: one image moved between layouts and accesses,
// with no queue-family transfer. Header-only, so that each of those
// libraries keeps linking nothing but Vulkan; each records it its own way.
// Apart from the device's ImageBarrier (vk_image_barrier.h): these record
// Vulkan 1.0 barriers through the C interface, not synchronisation-2 ones.

#include <vulkan/vulkan.h>

namespace Ffx {

inline constexpr VkImageSubresourceRange FirstColorLevel{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

inline VkImageMemoryBarrier ImageLayoutBarrier(VkImage image, VkImageLayout from, VkImageLayout to,
                                               VkAccessFlags src, VkAccessFlags dst,
                                               VkImageSubresourceRange range = FirstColorLevel) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = range;
    return b;
}

} // namespace Ffx
