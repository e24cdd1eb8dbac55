// Layout changes of a test's image, recorded as one full barrier:
// every earlier write is made visible to every later access.
#pragma once

#include <cstdint>

#include "video_core/renderer_vulkan/device/vk_common.h"

namespace TestSupport {

// The first layer's first `levels` mips of an image (colour unless told
// otherwise) change from `from` to `to`.
inline void Transition(vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout from,
                       vk::ImageLayout to, std::uint32_t levels = 1,
                       vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor) {
    const vk::ImageMemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eAllCommands,
                                          vk::AccessFlagBits2::eMemoryWrite,
                                          vk::PipelineStageFlagBits2::eAllCommands,
                                          vk::AccessFlagBits2::eMemoryRead |
                                              vk::AccessFlagBits2::eMemoryWrite,
                                          from,
                                          to,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          image,
                                          {aspect, 0, levels, 0, 1}};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
}

} // namespace TestSupport
