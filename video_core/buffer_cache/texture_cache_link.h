#pragma once
// What the buffer cache asks of the texture cache. The texture cache object
// implements it, so the buffer cache does not depend on the texture cache's
// library.
#include <optional>
#include <string_view>

#include "common/types.h"
#include "video_core/texture_cache/image_meta.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace VideoCore {

class TextureCacheLink {
public:
    virtual ~TextureCacheLink() = default;
    // Whether image and buffer readbacks are queued instead of waited for.
    virtual bool DeferredReadback() const = 0;
    // Takes over the held staging buffer; writes it into guest memory once
    // the GPU passed the current tick, then reports the generation back
    // through BufferCache::NoteReadbackPublished (when it is not 0).
    virtual void QueueBufferReadback(u64 address, u64 size, Vulkan::StagingBufferRef staging,
                                     u64 generation) = 0;
    // Finishes pending image readbacks over the range before its guest
    // bytes are read (source names the caller for diagnostics); true when
    // any was finished.
    virtual bool ResolveReadbacks(u64 address, u64 size, bool on_gpu_thread,
                                  std::string_view source) = 0;
    // Images over the range may have been changed by the GPU.
    virtual void MarkAsMaybeGpuDirty(u64 address, u64 size) = 0;
    // The metadata entry registered at exactly this address, straight from
    // the metadata map (no image-liveness test). A cache without metadata
    // has none.
    virtual std::optional<MetaDataInfo> FindMetaEntry(u64 address) {
        (void)address;
        return std::nullopt;
    }
    // A binding wrote the range at this address: the entry registered there,
    // if any, no longer reads as its fill word.
    virtual void MarkMetaWritten(u64 address) { (void)address; }
};

} // namespace VideoCore
