/*
 * Gives texture cache tests a base fixture that builds images and moves their bytes between host
 * memory and the device. SetUp makes the scheduler first because the runtime records through it,
 * and images made by Make refer to that runtime and the shared view slots. Upload records a copy
 * and returns at once; Download records the opposite copy and then finishes the scheduler, so work
 * recorded before it is done when the bytes are read. Staging memory and images stay in the
 * fixture until TearDown, which finishes the scheduler before destroying them.
 */
#pragma once
// A scheduler, a transfer runtime and a view slot vector on the shared
// lavapipe instance, with uploads and readbacks of single-level images.

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/slot_vector.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore::Testing {

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

// The defaults describe a plain 2D color image with one sample, level and layer. The guest address
// is the same for each image made here, so tests must not use it to tell images apart.
inline ImageInfo MakeInfo(vk::Format format, u32 width, u32 height, u32 samples = 1, u16 levels = 1,
                          u16 layers = 1, u32 properties = 0) {
    ImageInfo info{};
    info.pixel_format = format;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = width;
    info.height = height;
    info.samples = samples;
    info.levels = levels;
    info.layers = layers;
    info.properties = properties;
    info.guest_address = 0x100000;
    // Counts 16 bytes per texel whatever the format, and ignores levels and layers: 8x8 gives
    // 1024, the 0x400 that the debug name test looks for.
    info.guest_size = width * height * 16;
    return info;
}

// A zero-filled transfer buffer that stays mapped for its whole life, usable as source or
// destination.
struct HostBuffer {
    HostBuffer(const Vulkan::Instance& instance, vk::DeviceSize size_) : size{size_} {
        const vk::Device device = instance.GetDevice();
        buffer = device.createBufferUnique(
            {{},
             size,
             vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst});
        const auto req = device.getBufferMemoryRequirements(*buffer);
        const auto& props = instance.GetMemoryProperties();
        u32 type = 0;
        for (u32 i = 0; i < props.memoryTypeCount; ++i) {
            const auto flags = props.memoryTypes[i].propertyFlags;
            // The type must be allowed for this buffer and also be host visible and coherent.
            // Coherence is what lets the fixture write and read through the mapping without flush
            // or invalidate calls.
            if ((req.memoryTypeBits & (1u << i)) &&
                (flags & vk::MemoryPropertyFlagBits::eHostVisible) &&
                (flags & vk::MemoryPropertyFlagBits::eHostCoherent)) {
                type = i;
                break;
            }
        }
        memory = device.allocateMemoryUnique({req.size, type});
        device.bindBufferMemory(*buffer, *memory, 0);
        mapped = static_cast<u8*>(device.mapMemory(*memory, 0, size));
        std::memset(mapped, 0, size);
    }
    vk::DeviceSize size;
    vk::UniqueBuffer buffer;
    vk::UniqueDeviceMemory memory;
    u8* mapped = nullptr;
};

class ImageObjectsTest : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        scheduler = std::make_unique<Vulkan::Scheduler>(Shared(), true);
        runtime = std::make_unique<Vulkan::Runtime>(Shared(), *scheduler);
        views = std::make_unique<Common::SlotVector<ImageView>>(4);
    }
    void TearDown() override {
        // Recorded commands hold raw handles of the images and buffers released below, so they
        // must have finished first.
        scheduler->Finish();
        views.reset();
        images.clear();
        buffers.clear();
        runtime.reset();
        scheduler.reset();
        VulkanInstanceTest::TearDown();
    }

    Image& Make(const ImageInfo& info) {
        // The vector holds pointers, so a returned reference stays valid when later calls make it
        // grow.
        return *images.emplace_back(std::make_unique<Image>(Shared(), *runtime, *views, info));
    }

    // Level 0, layer 0 of a single-sample image from bytes.
    void Upload(Image& image, const void* data, std::size_t bytes) {
        // The staging buffer must outlive this function, since the copy is merely recorded here.
        // It therefore goes into the fixture's list and not into a local.
        HostBuffer& staging = buffers.emplace_back(Shared(), bytes);
        std::memcpy(staging.mapped, data, bytes);
        runtime->Transit(&image, vk::ImageLayout::eTransferDstOptimal, Stage::eCopy,
                         Access::eTransferWrite);
        runtime->FlushBarriers();
        // Zero row length and image height mean tightly packed texels. The extent comes from the
        // image description, so the caller must pass bytes for the full width and height.
        const vk::BufferImageCopy region{
            0, 0, 0, {image.aspect_mask, 0, 0, 1}, {}, {image.info.width, image.info.height, 1}};
        scheduler->Record(
            [src = *staging.buffer, dst = image.Handle(), region](vk::CommandBuffer cmd) {
                cmd.copyBufferToImage(src, dst, vk::ImageLayout::eTransferDstOptimal, region);
            });
    }

    std::vector<u8> Download(Image& image, std::size_t bytes) {
        HostBuffer& target = buffers.emplace_back(Shared(), bytes);
        runtime->Transit(&image, vk::ImageLayout::eTransferSrcOptimal, Stage::eCopy,
                         Access::eTransferRead);
        runtime->FlushBarriers();
        const vk::BufferImageCopy region{
            0, 0, 0, {image.aspect_mask, 0, 0, 1}, {}, {image.info.width, image.info.height, 1}};
        scheduler->Record(
            [dst = *target.buffer, src = image.Handle(), region](vk::CommandBuffer cmd) {
                cmd.copyImageToBuffer(src, vk::ImageLayout::eTransferSrcOptimal, dst, region);
            });
        // The mapping holds the texels once the copy has run, so this wait has to come before the
        // bytes are copied out.
        scheduler->Finish();
        return {target.mapped, target.mapped + bytes};
    }

    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<Common::SlotVector<ImageView>> views;
    std::vector<std::unique_ptr<Image>> images;
    // A deque, because appending to it leaves references to earlier buffers valid.
    std::deque<HostBuffer> buffers;
};

} // namespace VideoCore::Testing
