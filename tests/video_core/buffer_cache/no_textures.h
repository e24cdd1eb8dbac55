#pragma once
// The texture-cache side of a buffer cache that has no images: no deferred
// readback, nothing to resolve, nothing to mark.
#include <string_view>

#include "video_core/buffer_cache/texture_cache_link.h"

namespace TestSupport {

struct NoTextures : VideoCore::TextureCacheLink {
    bool DeferredReadback() const override { return false; }
    void QueueBufferReadback(u64, u64, Vulkan::StagingBufferRef, u64) override {}
    bool ResolveReadbacks(u64, u64, bool, std::string_view) override { return false; }
    void MarkAsMaybeGpuDirty(u64, u64) override {}
};

} // namespace TestSupport
