// DMA fills and copies and GDS reads. Plain guest memory is filled and
// copied by the host on the calling thread; ranges the GPU holds newer data
// of go through the buffer cache and are recorded.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/log.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace Vulkan {

namespace {

using VideoCore::ObtainBufferFlags;

// A skipped or shortened transfer: reported a few times, so that a broken
// stream in a loop cannot flood the log.
#define LOG_DMA_SKIP(...)                                                                          \
    do {                                                                                           \
        static std::atomic<u32> seen{0};                                                           \
        if (seen.fetch_add(1, std::memory_order_relaxed) < 8) {                                    \
            LOG_WARNING("Render.Vulkan", __VA_ARGS__);                                             \
        }                                                                                          \
    } while (0)

} // namespace

// Tests that the range stays inside the GDS buffer and reports a refusal under the caller's label.
// A range ending exactly at the last byte passes. Callers here run it before they touch GDS, as
// nothing after it checks the offset again.
bool Rasterizer::GdsRangeValid(u64 offset, u64 size, const char* what) const {
    const u64 gds_size = const_cast<Rasterizer*>(this)->buffer_cache.GetGdsBuffer().SizeBytes();
    // The size is compared first so that the subtraction cannot wrap. The sum offset + size is
    // avoided because it can: offset 0xFFFFFFFFFFFFFFFC plus size 8 would give 4 and look valid.
    if (size <= gds_size && offset <= gds_size - size) {
        return true;
    }
    LOG_DMA_SKIP("{} of {} bytes at GDS offset {:#x} passes the {} bytes of GDS; skipped", what,
                 size, offset, gds_size);
    return false;
}

// The size cut to the mapped extent at the address, as it is now: memory
// may have been unmapped since the command processor checked the packet.
u64 Rasterizer::MappedExtent(u64 address, u64 size) const {
    return memory->ClampRangeSize(address, size);
}

void Rasterizer::HostFill(u64 address, u32 size, u32 value) {
    // Cut down to whole words, as the fill below writes u32 values. If 10 of 16 bytes are mapped,
    // 8 bytes are filled, which is two words.
    const u64 mapped = MappedExtent(address, size) & ~u64{3};
    if (mapped < size) {
        LOG_DMA_SKIP("DMA fill of {} bytes at {:#x}: only {} bytes are mapped; filled those", size,
                     address, mapped);
    }
    u32* words = reinterpret_cast<u32*>(address);
    std::fill_n(words, mapped / 4, value);
    texture_cache.InvalidateMemory(address, mapped);
}

void Rasterizer::HostCopy(u64 dst, u64 src, u32 size) {
    // The shorter side decides, so neither the read nor the write leaves mapped memory. With 4096
    // bytes mapped at the source and 1024 at the destination, 1024 are copied.
    const u64 mapped = std::min(MappedExtent(src, size), MappedExtent(dst, size));
    if (mapped < size) {
        LOG_DMA_SKIP("DMA copy of {} bytes from {:#x} to {:#x}: only {} bytes are mapped on "
                     "both sides; copied those",
                     size, src, dst, mapped);
    }
    // Guest ranges may overlap here, which memcpy would not allow. The recorded path in CopyBuffer
    // refuses such copies instead.
    std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), mapped);
    // As a fill does: images over the destination are stale now.
    texture_cache.InvalidateMemory(dst, mapped);
}

void Rasterizer::FillBuffer(u64 address, u32 size, u32 value, bool to_gds) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "FillBuffer");
    // One test covers both values, since a low bit set in either survives the OR: address 0x1002
    // with size 8 gives 0x100A, which leaves 2.
    if ((address | size) % 4 != 0) {
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true)) {
            LOG_ERROR("Render.Vulkan",
                      "FillBuffer address and size must be a multiple of 4 bytes ({:#x}, {}); "
                      "such fills are skipped",
                      address, size);
        }
        return;
    }
    if (size == 0) {
        return;
    }
    // With to_gds set, the address is an offset into GDS. This branch must therefore leave before
    // the texture and buffer caches take it for a guest address.
    if (to_gds) {
        if (GdsRangeValid(address, size, "DMA fill")) {
            runtime.FillBuffer(&buffer_cache.GetGdsBuffer(), address, size, value);
        }
        return;
    }
    // A fill of a metadata surface clears every slice it covers.
    texture_cache.MarkMetaCleared(address);
    // When the GPU holds nothing newer in the range, guest memory is current and can be written
    // directly. Otherwise the fill has to be recorded on the cache's buffer, or the newer GPU data
    // would hide it.
    if (!buffer_cache.IsRegionGpuModified(address, size)) {
        HostFill(address, size, value);
        return;
    }
    const auto [buffer, offset] =
        buffer_cache.ObtainBuffer(address, size, ObtainBufferFlags::Written);
    if (buffer == nullptr) {
        LOG_DMA_SKIP("DMA fill of {} bytes at {:#x} has no GPU buffer; skipped", size, address);
        return;
    }
    runtime.FillBuffer(buffer, offset, size, value);
}

void Rasterizer::CopyBuffer(u64 dst, u64 src, u32 size, bool dst_gds, bool src_gds) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "CopyBuffer");
    if (size == 0 || (dst_gds && !GdsRangeValid(dst, size, "DMA copy")) ||
        (src_gds && !GdsRangeValid(src, size, "DMA copy"))) {
        return;
    }
    const VideoCore::Buffer* source = nullptr;
    u64 source_offset = 0;
    // Deferred in a lambda because the host path needs no source buffer, and because the other
    // paths first invalidate the images over the destination.
    const auto obtain_source = [&] {
        if (src_gds) {
            source = &buffer_cache.GetGdsBuffer();
            source_offset = src;
        } else {
            std::tie(source, source_offset) =
                buffer_cache.ObtainBuffer(src, size, ObtainBufferFlags::TexelBuffer);
        }
    };
    // The order of these cases matters: dst and src are guest addresses only when their GDS flag
    // is clear, so the flags are tested before any cache is asked about the address.
    if (dst_gds || buffer_cache.IsRegionGpuModified(dst, size)) {
        if (!dst_gds) {
            texture_cache.InvalidateMemoryFromGPU(dst, size);
        }
        obtain_source();
    } else if (src_gds) {
        texture_cache.InvalidateMemoryFromGPU(dst, size);
        obtain_source();
    } else if (!buffer_cache.IsRegionGpuModified(src, size) &&
               texture_cache.FindImageFromRange(src, size, true) == VideoCore::NullImageId) {
        // Reached when both sides are guest memory, neither is modified by the GPU and no image is
        // found over the source. The bytes in guest memory are then what the copy should read.
        HostCopy(dst, src, size);
        return;
    } else {
        texture_cache.InvalidateMemoryFromGPU(dst, size);
        obtain_source();
    }
    const VideoCore::Buffer* destination = nullptr;
    u64 destination_offset = 0;
    if (dst_gds) {
        destination = &buffer_cache.GetGdsBuffer();
        destination_offset = dst;
    } else {
        std::tie(destination, destination_offset) = buffer_cache.ObtainBuffer(
            dst, size, ObtainBufferFlags::Written | ObtainBufferFlags::TexelBuffer);
    }
    if (source == nullptr || destination == nullptr) {
        LOG_DMA_SKIP("DMA copy of {} bytes from {:#x} to {:#x} has no GPU buffer; skipped", size,
                     src, dst);
        return;
    }
    // One buffer may hold both sides; a copy region must not overlap itself.
    if (source == destination && source_offset < destination_offset + size &&
        destination_offset < source_offset + size) {
        // The test uses half-open ranges. For 256 bytes in one buffer, offsets 0 and 256 merely
        // touch and are copied, while 0 and 128 overlap and are skipped.
        LOG_DMA_SKIP("DMA copy of {} bytes from {:#x} to {:#x} overlaps itself; skipped", size, src,
                     dst);
        return;
    }
    const vk::BufferCopy region{source_offset, destination_offset, size};
    runtime.CopyBuffer(source, destination, {&region, 1});
}

u32 Rasterizer::ReadDataFromGds(u32 byte_offset) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "ReadDataFromGds");
    // A refused offset and a GDS buffer without a host view both read as 0, so a caller cannot
    // tell them from a stored zero.
    if (!GdsRangeValid(byte_offset, sizeof(u32), "GDS read")) {
        return 0;
    }
    const VideoCore::Buffer& gds = buffer_cache.GetGdsBuffer();
    if (gds.Mapped().size() < u64{byte_offset} + sizeof(u32)) {
        LOG_DMA_SKIP("GDS read at {:#x}: GDS has no host view; read as 0", byte_offset);
        return 0;
    }
    // Must precede the memcpy, so that the host does not read stale cached bytes in place of what
    // the GPU wrote.
    gds.Invalidate(byte_offset, sizeof(u32));
    u32 value = 0;
    std::memcpy(&value, gds.Mapped().data() + byte_offset, sizeof(value));
    return value;
}

} // namespace Vulkan
