#pragma once
// The texture cache as the rasterizer sees it until the image cache is
// attached: it holds no image and no metadata record, so every lookup finds
// none and there is nothing to invalidate, resolve, download or collect.
// Each call answers so; none claims work it did not do.

#include <optional>
#include <string_view>

#include "common/assert.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/buffer_cache/texture_cache_link.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace AmdGpu {
class Liverpool;
}
namespace VideoCore {
class BufferCache;
class Image;
class PageManager;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;

class TextureCacheStandIn final : public VideoCore::TextureCacheLink {
public:
    // The texture cache's own parameters, so that it takes this one's place
    // with a change of type.
    TextureCacheStandIn(const Instance&, Scheduler&, Runtime&, AmdGpu::Liverpool*,
                        VideoCore::BufferCache&, VideoCore::PageManager&) {}

    // The fields of a metadata record that a DMA fill changes.
    struct MetaDataInfo {
        u32 clear_mask = 0;
        bool memory_valid = false;
    };

    // What the buffer cache asks.
    bool DeferredReadback() const override { return false; }
    void QueueBufferReadback(u64, u64, StagingBufferRef, u64) override {}
    // False: no pending image readback was finished.
    bool ResolveReadbacks(u64, u64, bool, std::string_view) override { return false; }
    void MarkAsMaybeGpuDirty(u64, u64) override {}

    // What the rasterizer asks.
    // False: no cached image overlaps the range.
    bool FindImageFromRange(u64, u64, bool) const { return false; }
    // Null: no metadata record is registered at the address.
    MetaDataInfo* FindMeta(u64) { return nullptr; }
    void InvalidateMemory(u64, u64) {}
    void InvalidateMemoryFromGPU(u64, u64) {}
    void UnmapMemory(u64, u64) {}
    void NoteBackingWrite(u64, u64) {}
    void ProcessDownloadImages() {}
    void RunGarbageCollector() {}

    // What the presenter asks.
    using ImageId = Common::SlotId;
    enum class BindingType : u32 { Texture, Storage, RenderTarget, DepthTarget, VideoOut };
    struct ImageDesc {
        VideoCore::ImageInfo info;
        VideoCore::ImageViewInfo view_info;
        BindingType binding = BindingType::Texture;
        u32 allow_partial_view = 0;
    };
    // None: no image is cached or made here.
    ImageId FindImage(ImageDesc&, bool) { return Common::NullSlotId; }
    // Never reached: no lookup finds an image.
    VideoCore::Image& GetImage(ImageId) { UNREACHABLE_MSG("no image in the stand-in"); }
    void UpdateImage(ImageId) {}
    void TouchImage(VideoCore::Image&) {}
};

} // namespace Vulkan
