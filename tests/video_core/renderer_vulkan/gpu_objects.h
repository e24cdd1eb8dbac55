// Small GPU objects for scheduler tests: a mapped buffer and a colour image
// with its view, both in host-visible memory on lavapipe.
#pragma once

#include <cstring>

#include "tests/support/vulkan/image_barrier.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace SchedulerTesting {

// Returns the first index i whose bit is set in bits and whose type is both visible and coherent.
// With bits 0b110, where type 1 is device-local only and type 2 has both flags, the result is 2.
// Coherence matters because users of the mapped pointer do no flush or invalidate.
inline u32 HostVisibleType(const Vulkan::Instance& instance, u32 bits) {
    const auto& props = instance.GetMemoryProperties();
    for (u32 i = 0; i < props.memoryTypeCount; ++i) {
        const auto flags = props.memoryTypes[i].propertyFlags;
        if ((bits & (1u << i)) && (flags & vk::MemoryPropertyFlagBits::eHostVisible) &&
            (flags & vk::MemoryPropertyFlagBits::eHostCoherent)) {
            return i;
        }
    }
    return 0;
}

struct MappedBuffer {
    // The order is fixed: the memory requirements come from the created buffer, and the memory is
    // bound before use. The allocation takes req.size, which may exceed size, while the mapping
    // and the zero fill cover just size bytes.
    MappedBuffer(const Vulkan::Instance& instance, vk::DeviceSize size_) : size{size_} {
        const vk::Device device = instance.GetDevice();
        buffer = device.createBufferUnique(
            {{},
             size,
             vk::BufferUsageFlagBits::eTransferDst | vk::BufferUsageFlagBits::eTransferSrc});
        const auto req = device.getBufferMemoryRequirements(*buffer);
        memory =
            device.allocateMemoryUnique({req.size, HostVisibleType(instance, req.memoryTypeBits)});
        device.bindBufferMemory(*buffer, *memory, 0);
        mapped = device.mapMemory(*memory, 0, size);
        std::memset(mapped, 0, size);
    }
    vk::DeviceSize size;
    vk::UniqueBuffer buffer;
    vk::UniqueDeviceMemory memory;
    // Stays mapped for the life of the object and dangles once memory is freed, so it must not
    // outlive this struct.
    void* mapped = nullptr;
};

// A single-mip, single-layer RGBA8 render target. Its tiling is optimal, so texels have no
// host-readable layout: read them by copying into a buffer. It starts in the undefined layout and
// needs a transition before its first use.
struct ColorImage {
    ColorImage(const Vulkan::Instance& instance, u32 width_, u32 height_)
        : width{width_}, height{height_} {
        const vk::Device device = instance.GetDevice();
        const vk::ImageCreateInfo info{{},
                                       vk::ImageType::e2D,
                                       vk::Format::eR8G8B8A8Unorm,
                                       {width, height, 1},
                                       1,
                                       1,
                                       vk::SampleCountFlagBits::e1,
                                       vk::ImageTiling::eOptimal,
                                       vk::ImageUsageFlagBits::eColorAttachment |
                                           vk::ImageUsageFlagBits::eTransferSrc};
        image = device.createImageUnique(info);
        const auto req = device.getImageMemoryRequirements(*image);
        memory =
            device.allocateMemoryUnique({req.size, HostVisibleType(instance, req.memoryTypeBits)});
        device.bindImageMemory(*image, *memory, 0);
        // Must follow bindImageMemory, since a view needs an image with memory bound.
        view = device.createImageViewUnique({{},
                                             *image,
                                             vk::ImageViewType::e2D,
                                             vk::Format::eR8G8B8A8Unorm,
                                             {},
                                             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
    }
    u32 width;
    u32 height;
    vk::UniqueImage image;
    vk::UniqueDeviceMemory memory;
    // Declared after image so that it is destroyed first. The GPU must have finished with all
    // three handles by then.
    vk::UniqueImageView view;
};

using TestSupport::Transition;

// Makes transfer writes visible to the host.
inline void HostBarrier(vk::CommandBuffer cmdbuf) {
    // Record this after the copies. The host must still wait for the submission to complete before
    // it reads, because the barrier alone does not block the CPU.
    const vk::MemoryBarrier2 barrier{
        vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite,
        vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
}

} // namespace SchedulerTesting
