#pragma once
// What the buffer cache asks of the texture cache. The texture cache object
// implements it, so the buffer cache does not depend on the texture cache's
// library.
#include "common/types.h"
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
};

} // namespace VideoCore
