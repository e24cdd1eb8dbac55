/*
 * Builds the stack a texture cache needs, in dependency order, and takes it down again after the
 * test. The runtime uses the scheduler, the buffer cache uses both and the page manager, and the
 * texture cache sits on top of them. Tests describe an image with MakeDesc, pass it to the cache
 * and inspect the result through At. MakeCache swaps in a fresh cache over the same parts, and
 * Settle waits for the GPU before running the operations that were pending on it.
 */
#pragma once
// A texture cache on the shared lavapipe instance, over a buffer cache and a
// page manager that records its protection requests, with requests built
// from a few numbers.
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/buffer_cache/no_textures.h"
#include "tests/video_core/page_tracking_doubles.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore::Testing {

using Desc = TextureCache::ImageDesc;
using Binding = TextureCache::BindingType;

inline constexpr u64 Page = 256 * 1024;

inline Desc MakeDesc(u64 address, vk::Format format, u32 width, u32 height, u16 mips = 1,
                     u16 layers = 1, u32 properties = 0) {
    Desc desc{};
    ImageInfo& info = desc.info;
    info.guest_address = address;
    info.pixel_format = format;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = width;
    info.height = height;
    info.levels = mips;
    info.layers = layers;
    info.pitch = width;
    info.bits_per_element = 32;
    info.properties = properties;
    // Four bytes a pixel times the layers, whatever the format; mip levels add nothing. A 64x64
    // request with one layer is 16384 bytes.
    info.guest_size = width * height * 4 * layers;
    desc.view_info.type = AmdGpu::ImageType::Color2D;
    desc.view_info.format = format;
    desc.view_info.range.extent.levels = mips;
    desc.view_info.range.extent.layers = layers;
    return desc;
}

class TextureCacheTest : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        scheduler = std::make_unique<Vulkan::Scheduler>(Shared(), false);
        runtime = std::make_unique<Vulkan::Runtime>(Shared(), *scheduler);
        pages = std::make_unique<RecordingPageManager>(&rasterizer);
        buffers = std::make_unique<BufferCache>(Shared(), *scheduler, *runtime, nullptr,
                                                no_textures, *pages->manager);
        MakeCache();
    }
    // The cache goes first, and pending operations then run while the buffers and the runtime
    // still exist. The scheduler is released after the objects that were built with a reference to
    // it.
    void TearDown() override {
        cache.reset();
        scheduler->Finish();
        scheduler->PopPendingOperations();
        buffers.reset();
        pages.reset();
        runtime.reset();
        scheduler.reset();
        VulkanInstanceTest::TearDown();
    }

    void MakeCache(std::optional<TextureCache::DeviceAnswers> answers = std::nullopt) {
        // The old cache is destroyed before its successor is built, so the two are not attached to
        // the same page manager and buffer cache at once.
        cache.reset();
        if (answers) {
            cache = std::make_unique<TextureCache>(Shared(), *scheduler, *runtime, nullptr,
                                                   *buffers, *pages->manager, *answers);
        } else {
            cache = std::make_unique<TextureCache>(Shared(), *scheduler, *runtime, nullptr,
                                                   *buffers, *pages->manager);
        }
    }

    // Lets deferred releases the GPU has passed reach the cache.
    void Settle() {
        scheduler->Finish();
        scheduler->PopPendingOperations();
    }

    Image& At(ImageId id) { return cache->GetImage(id); }

    FakeRasterizer rasterizer;
    TestSupport::NoTextures no_textures;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<RecordingPageManager> pages;
    std::unique_ptr<BufferCache> buffers;
    std::unique_ptr<TextureCache> cache;
};

} // namespace VideoCore::Testing
