#pragma once
// The texture cache as the rasterizer sees it until the image cache is
// attached: it holds no image and no metadata record, so every lookup finds
// none and there is nothing to invalidate, resolve, download or collect.
// Each call answers so; none claims work it did not do.

#include <optional>
#include <string_view>

#include "common/types.h"
#include "video_core/buffer_cache/texture_cache_link.h"

namespace AmdGpu {
class Liverpool;
}
namespace VideoCore {
class BufferCache;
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
};

} // namespace Vulkan
