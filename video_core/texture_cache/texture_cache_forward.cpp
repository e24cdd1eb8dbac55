// The cache's calls into its later stages. None of them does work yet, and
// each result says so: nothing pending, nothing written back or downloaded.
#include "common/log.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

void TextureCache::CancelReadbacks(u64, u64) {
}

void TextureCache::CancelTinyReadbacks(u64, u64) {
}

bool TextureCache::QueueTinyReadback(ImageId) {
    return false;
}

bool TextureCache::DownloadImageMemory(ImageId) {
    return false;
}

u64 TextureCache::ProcessDownloadImages() {
    return 0;
}

bool TextureCache::ResolveReadbacks(u64, u64, bool, std::string_view) {
    return false;
}

void TextureCache::QueueBufferReadback(u64 address, u64 size, Vulkan::StagingBufferRef staging,
                                       u64) {
    // DeferredReadback() is false while there is no queue, so the buffer
    // cache waits for its readbacks instead of coming here.
    LOG_ERROR("Render.Vulkan",
              "Buffer readback of {:#x}+{:#x} dropped: this build has no readback queue", address,
              size);
    runtime.GetStagingPool().FreeDeferred(staging);
}

} // namespace VideoCore
