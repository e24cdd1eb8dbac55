#pragma once
// What the buffer cache asks of the texture cache. The texture cache object
// implements it, so the buffer cache does not depend on the texture cache's
// library.
#include <optional>
#include <span>
#include <string_view>

#include <vulkan/vulkan.hpp>

#include "common/types.h"
#include "video_core/texture_cache/image_meta.h"
#include "video_core/texture_cache/tile.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"

namespace VideoCore {

class Buffer;

// What a texel buffer over an image's guest memory needs to know of it.
struct TexelImage {
    Common::SlotId id = Common::NullSlotId;
    u64 uid = 0;
    u64 guest_address = 0;
    u32 guest_size = 0;
    bool tiled = false;
    vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor;
    u32 width = 1;
    u32 height = 1;
    u32 depth = 1;
    u32 layers = 1;
    u32 levels = 1;
    MipLayout mips{};
};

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
    // The metadata entry at exactly this address while its image lives.
    virtual std::optional<MetaDataInfo> GetMetaInfo(u64 address) {
        (void)address;
        return std::nullopt;
    }
    // Changes whenever an image is registered or unregistered.
    virtual u64 ImageRegistryGeneration() const { return 0; }
    // The image that starts at address with this guest size, GPU-modified
    // only when asked; none when there is no such single image.
    virtual std::optional<TexelImage> FindTexelImage(u64 address, u64 size,
                                                     bool gpu_modified_only) {
        (void)address, (void)size, (void)gpu_modified_only;
        return std::nullopt;
    }
    // Counts the image as used now.
    virtual void TouchTexelImage(const TexelImage& image) { (void)image; }
    // Writes the image's levels named by copies into the buffer at offset in
    // the guest's layout; true only when something was written there.
    virtual bool TileTexelImage(const TexelImage& image, std::span<vk::BufferImageCopy> copies,
                                const Buffer* buffer, u64 offset) {
        (void)image, (void)copies, (void)buffer, (void)offset;
        return false;
    }
};

} // namespace VideoCore
