// Keeping images equal to their guest memory: the up-to-date test, uploads
// of what changed (detiled on the GPU first) and the write watchers on each
// image's pages through which CPU writes are noticed.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include <xxhash.h>

#include "common/log.h"
#include "common/port_stats.h"
#include "gpu/shim/memory_manager.h"
#include "port/port_copy.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/texture_cache_internal.h"

namespace VideoCore {

namespace {

constexpr u64 NoUpToDateTest = 1ull << 30;
constexpr u32 DirtyBits =
    ImageFlagBits::MaybeCpuDirty | ImageFlagBits::CpuDirty | ImageFlagBits::GpuDirty;

u64 GuestEnd(const ImageInfo& info) {
    return info.guest_address + info.guest_size;
}

u64 CeilDiv(u64 value, u64 divisor) {
    return (value + divisor - 1) / divisor;
}

// Guest bytes through the backing view, in pieces so that a large image
// needs no copy of its size; unmapped bytes hash as zeros.
u64 HashGuest(u64 address, u64 size) {
    constexpr u64 Piece = 64 * 1024;
    // On the heap, made at a thread's first hash: a thread_local array would
    // sit in the static thread-local block, which every thread's stack must
    // hold, and a library thread with a small stack (SDL's audio thread has
    // 64 KiB) would then fail to start.
    thread_local const std::unique_ptr<std::array<u8, Piece>> bytes =
        std::make_unique_for_overwrite<std::array<u8, Piece>>();
    thread_local const std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state{
        XXH3_createState(), &XXH3_freeState};
    XXH3_64bits_reset(state.get());
    for (u64 done = 0; done < size; done += Piece) {
        const u64 length = std::min(Piece, size - done);
        Core::MemoryManager::Instance()->CopySparseMemory(address + done, bytes->data(), length);
        XXH3_64bits_update(state.get(), bytes->data(), length);
    }
    return XXH3_64bits_digest(state.get());
}

u64 FirstLevelHash(const ImageInfo& info) {
    const u32 level_size = info.mips_layout[0].size;
    return HashGuest(info.guest_address, level_size != 0 ? level_size : info.guest_size);
}

struct Refreshes {
    u64 count = 0;
    u64 bytes = 0;
    u32 width = 0;
    u32 height = 0;
    bool gpu_modified = false;
    bool cpu_dirty = false;
    bool gpu_dirty = false;
};

double SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           1e9;
}

// Per-address upload counts, printed every 5 seconds while asked for.
void NoteRefresh(const ImageInfo& info, u32 flags) {
    static std::unordered_map<u64, Refreshes> refreshes;
    static double since = SteadySeconds();
    Refreshes& entry = refreshes[info.guest_address];
    ++entry.count;
    entry.bytes += info.guest_size;
    entry.width = info.width;
    entry.height = info.height;
    entry.gpu_modified = (flags & ImageFlagBits::GpuModified) != 0;
    entry.cpu_dirty = (flags & ImageFlagBits::CpuDirty) != 0;
    entry.gpu_dirty = (flags & ImageFlagBits::GpuDirty) != 0;
    const double now = SteadySeconds();
    const double elapsed = now - since;
    if (elapsed < 5.0) {
        return;
    }
    std::vector<std::pair<u64, Refreshes>> sorted(refreshes.begin(), refreshes.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.bytes > b.second.bytes; });
    std::printf("Image refreshes by bytes, per second:");
    for (std::size_t i = 0; i < std::min<std::size_t>(sorted.size(), 6); ++i) {
        const auto& [address, r] = sorted[i];
        std::printf(" %#llx %ux%u: %.0f, %.1f MB%s%s%s;", static_cast<unsigned long long>(address),
                    r.width, r.height, r.count / elapsed, r.bytes / elapsed / 1000000.0,
                    r.gpu_modified ? ", GPU-modified" : "", r.cpu_dirty ? ", CPU-dirty" : "",
                    r.gpu_dirty ? ", GPU-dirty" : "");
    }
    std::printf("\n");
    refreshes.clear();
    since = now;
}

// A guest layout this large is not believed, and a tiled one the detiler
// does not take would only arrive in its tiled order: refused (its dirty
// bits cleared), and no staging buffer of its size is asked for.
bool RefuseOversized(Image& image) {
    const ImageInfo& info = image.info;
    const u64 size_limit = info.IsTiled() ? MaxTilingGuestSize : MaxTrustedGuestSize;
    if (info.guest_size <= size_limit) {
        return false;
    }
    static std::atomic<u32> reported{0};
    if (reported.fetch_add(1, std::memory_order_relaxed) < 8) {
        LOG_ERROR("Render", "Not uploading {:#x} {}x{}: guest size {:#x} is past {:#x}",
                  info.guest_address, info.width, info.height, info.guest_size, size_limit);
    }
    FlagsOf(image).fetch_and(~DirtyBits);
    return true;
}

// The time a refresh takes, added when the statistics are on.
struct RefreshTimer {
    std::chrono::steady_clock::time_point start;
    ~RefreshTimer() {
        if (PortStats::enabled) {
            PortStats::t_refresh.fetch_add(
                static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count()));
        }
    }
};

// Only maybe written by the CPU, and the first level hashes as before: not
// dirty after all (its bits cleared). Otherwise the new hash is kept; a
// refresh that hashes nothing forgets the hash, which no longer names what
// is uploaded (the next maybe-write takes it again, before any change).
bool GuestUnchanged(Image& image, u32 flags) {
    if (!(flags & ImageFlagBits::MaybeCpuDirty) || (flags & ImageFlagBits::CpuDirty)) {
        image.guest_hash = 0;
        return false;
    }
    const u64 hash = FirstLevelHash(image.info);
    if (hash == image.guest_hash) {
        FlagsOf(image).fetch_and(~(ImageFlagBits::MaybeCpuDirty | ImageFlagBits::CpuDirty));
        return true;
    }
    image.guest_hash = hash;
    return false;
}

using UploadCopies = boost::container::small_vector<vk::BufferImageCopy, 14>;

// One copy per level the host image has (only the levels whose guest bytes
// changed, for an image the GPU modified and the CPU did not dirty), inside
// the host image's extents.
UploadCopies LevelCopies(Image& image, u32 flags, const vk::ImageCreateInfo& host) {
    const ImageInfo& info = image.info;
    const bool changed_levels_only =
        (flags & ImageFlagBits::GpuModified) && !(flags & ImageFlagBits::GpuDirty);
    const vk::ImageAspectFlags aspect = image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil;
    UploadCopies copies;
    const u32 levels = std::min<u32>({info.levels, MaxMipLevels, host.mipLevels});
    const u32 host_layers = host.arrayLayers;
    for (u32 m = 0; m < levels; ++m) {
        const MipInfo& mip = info.mips_layout[m];
        if (changed_levels_only) {
            const u64 hash = HashGuest(info.guest_address + mip.offset, mip.size);
            if (hash == image.level_hashes[m]) {
                continue;
            }
            image.level_hashes[m] = hash;
        }
        u32 width = std::max(info.width >> m, 1u);
        u32 height = std::max(info.height >> m, 1u);
        const u32 depth = info.IsVolume() ? std::max(info.depth >> m, 1u) : 1u;
        if (mip.pitch != 0 && width >= mip.pitch) {
            width = mip.pitch;
        }
        if (mip.height != 0 && height >= mip.height) {
            height = mip.height;
        }
        const vk::Extent3D extent{std::min(width, std::max(host.extent.width >> m, 1u)),
                                  std::min(height, std::max(host.extent.height >> m, 1u)),
                                  std::min(depth, std::max(host.extent.depth >> m, 1u))};
        const u32 layers = std::min(std::max<u32>(info.layers, 1), host_layers);
        if (layers == 0) {
            continue;
        }
        copies.push_back(vk::BufferImageCopy{mip.offset, mip.pitch, mip.height,
                                             vk::ImageSubresourceLayers{aspect, m, 0, layers},
                                             vk::Offset3D{0, 0, 0}, extent});
    }
    return copies;
}

// The copies moved to where the detiled bytes start; any that would read
// past the buffer is dropped (and reported, a few times).
void DropCopiesPastBuffer(UploadCopies& copies, const ImageInfo& info, u64 offset,
                          u64 buffer_size) {
    static std::atomic<u32> warned{0};
    const auto dropped =
        std::remove_if(copies.begin(), copies.end(), [&](vk::BufferImageCopy& copy) {
            copy.bufferOffset += offset;
            // What the host format reads too: the description's element size may
            // be smaller than the format the image was made in.
            const u64 end =
                std::max(UploadCopyEnd(copy, info.IsBlockCompressed(), info.bits_per_element),
                         copy.bufferOffset + Vulkan::BufferImageCopySize(copy, info.pixel_format));
            if (end <= buffer_size) {
                return false;
            }
            if (warned.fetch_add(1, std::memory_order_relaxed) < 8) {
                LOG_ERROR(
                    "Render",
                    "Skipping upload of {:#x} {}x{}x{} layers {} mip {}: reads {} bytes of a {} "
                    "byte buffer",
                    info.guest_address, info.width, info.height, info.depth,
                    copy.imageSubresource.layerCount, copy.imageSubresource.mipLevel, end,
                    buffer_size);
            }
            return true;
        });
    copies.erase(dropped, copies.end());
}

} // namespace

u64 UploadCopyEnd(const vk::BufferImageCopy& copy, bool block_compressed, u32 bits_per_element) {
    const u64 b = block_compressed ? 4 : 1;
    const u64 e = bits_per_element / 8 != 0 ? bits_per_element / 8 : 1;
    const u64 row = copy.bufferRowLength != 0 ? copy.bufferRowLength : copy.imageExtent.width;
    const u64 rows = copy.bufferImageHeight != 0 ? copy.bufferImageHeight : copy.imageExtent.height;
    const u64 slices =
        std::max<u64>(u64{copy.imageSubresource.layerCount} * copy.imageExtent.depth, 1);
    const u64 last_row = std::max<u64>(CeilDiv(copy.imageExtent.height, b), 1) - 1;
    return copy.bufferOffset + e * (CeilDiv(row, b) * ((slices - 1) * CeilDiv(rows, b) + last_row) +
                                    CeilDiv(copy.imageExtent.width, b));
}

void TextureCache::UpdateImage(ImageId id) {
    if ((PortCopy::DisabledOptimizations() & NoUpToDateTest) == 0 && IsUpToDate(id)) {
        return;
    }
    std::scoped_lock lock{image_mutex};
    ApplyBackingWrites();
    Image& image = images[id];
    TouchImage(image);
    TrackImage(id);
    RefreshImage(image);
    SynchronizeAlias(id);
}

void TextureCache::RefreshImage(Image& image) {
    const u32 flags = FlagsOf(image).load(std::memory_order_relaxed);
    const ImageInfo& info = image.info;
    if ((flags & DirtyBits) == 0 || info.guest_samples > 1 || RefuseOversized(image)) {
        return;
    }
    ResolveReadbacks(info.guest_address, info.guest_size, true, "image-refresh");
    const RefreshTimer timer{std::chrono::steady_clock::now()};

    // What this refresh learns of the guest bytes, put back when it uploads
    // nothing and stays dirty.
    const u64 previous_guest_hash = image.guest_hash;
    const auto previous_level_hashes = image.level_hashes;
    if (GuestUnchanged(image, flags)) {
        return;
    }
    static const bool refresh_stats = std::getenv("TARVEX_FRAME_STATS") != nullptr;
    if (refresh_stats) {
        NoteRefresh(info, flags);
    }
    PortStats::image_upload_bytes.fetch_add(info.guest_size, std::memory_order_relaxed);

    // The host image may be smaller than described (the stand-in of a
    // failed creation): copies stay inside the levels and extents it has.
    const vk::ImageCreateInfo& host =
        image.backing != nullptr ? image.backing->image.CreateInfo() : vk::ImageCreateInfo{};
    UploadCopies copies = LevelCopies(image, flags, host);
    // A host format the device cannot copy into takes no upload.
    if (copies.empty() ||
        !instance.IsFormatSupported(host.format, vk::FormatFeatureFlagBits2::eTransferDst)) {
        FlagsOf(image).fetch_and(~DirtyBits);
        return;
    }
    scheduler.EndRendering();
    const auto [guest_buffer, guest_offset] =
        buffer_cache.ObtainBufferForImage(info.guest_address, info.guest_size);
    const TileManager::DetileResult detiled =
        tile_manager.DetileImage(guest_buffer, guest_offset, info);
    if (!detiled.linear) {
        // Bytes still in the tiled order are never uploaded as linear ones.
        // The sizes the detiler refuses were refused above; anything else it
        // cannot detile now (no guest or staging buffer) leaves the image
        // dirty, as before this refresh, and the next use tries again.
        image.guest_hash = previous_guest_hash;
        image.level_hashes = previous_level_hashes;
        return;
    }
    DropCopiesPastBuffer(copies, info, detiled.offset, detiled.buffer->SizeBytes());
    if (copies.empty() ||
        !runtime.UploadImage(&image, detiled.buffer, std::span{copies.data(), copies.size()})) {
        FlagsOf(image).fetch_and(~DirtyBits);
    }
}

void TextureCache::TrackImage(ImageId id) {
    Image& image = images[id];
    const u64 address = image.info.guest_address;
    const u64 end = GuestEnd(image.info);
    if (!(image.flags & ImageFlagBits::Registered) ||
        (image.track_address == address && image.track_address_end == end)) {
        return;
    }
    std::scoped_lock lock{image.track_mutex};
    const u64 begin = image.track_address;
    const u64 tracked_end = image.track_address_end;
    if (begin != 0 && tracked_end != 0) {
        if (begin > address) {
            page_manager.UpdatePageWatchers(address, begin - address, PageOp::Add, PageOp::None);
        }
        if (tracked_end < end) {
            page_manager.UpdatePageWatchers(tracked_end, end - tracked_end, PageOp::Add,
                                            PageOp::None);
        }
    } else if (end > address) {
        page_manager.UpdatePageWatchers(address, end - address, PageOp::Add, PageOp::None);
    }
    std::atomic_ref<u64>{image.track_address}.store(address, std::memory_order_relaxed);
    std::atomic_ref<u64>{image.track_address_end}.store(end, std::memory_order_relaxed);
    NoteImageStateChange();
}

void TextureCache::UntrackImage(ImageId id) {
    Image& image = images[id];
    const u64 begin = image.track_address;
    const u64 end = image.track_address_end;
    if (begin == 0 || end == 0) {
        return;
    }
    // Inverted bounds carry no watcher: nothing to remove.
    if (begin < end) {
        page_manager.UpdatePageWatchers(begin, end - begin, PageOp::Remove, PageOp::None);
    }
    std::atomic_ref<u64>{image.track_address}.store(0, std::memory_order_relaxed);
    std::atomic_ref<u64>{image.track_address_end}.store(0, std::memory_order_relaxed);
    NoteImageStateChange();
}

void TextureCache::UntrackImageHead(ImageId id) {
    Image& image = images[id];
    const u64 address = image.info.guest_address;
    const u64 begin = image.track_address;
    const u64 end = image.track_address_end;
    if (begin == 0 || end == 0) {
        return;
    }
    // Inverted bounds carry no watcher: the image counts as untracked.
    if (begin >= end) {
        UntrackImage(id);
        return;
    }
    if (begin > address) {
        return;
    }
    // The watcher lies from begin on; clamp the page end to the tracked end.
    const u64 page_end = std::min((address / WatchPage + 1) * WatchPage, end);
    page_manager.UpdatePageWatchers(begin, page_end - begin, PageOp::Remove, PageOp::None);
    std::atomic_ref<u64>{image.track_address}.store(page_end, std::memory_order_relaxed);
    if (page_end >= end) {
        std::atomic_ref<u64>{image.track_address}.store(0, std::memory_order_relaxed);
        std::atomic_ref<u64>{image.track_address_end}.store(0, std::memory_order_relaxed);
        if (image.guest_hash == 0) {
            image.guest_hash = FirstLevelHash(image.info);
        }
        FlagsOf(image).fetch_or(ImageFlagBits::MaybeCpuDirty);
    }
    NoteImageStateChange();
}

void TextureCache::UntrackImageTail(ImageId id) {
    Image& image = images[id];
    const u64 guest_end = GuestEnd(image.info);
    const u64 begin = image.track_address;
    const u64 end = image.track_address_end;
    if (begin == 0 || end == 0) {
        return;
    }
    if (begin >= end) {
        UntrackImage(id);
        return;
    }
    if (end < guest_end) {
        return;
    }
    const u64 tail = std::max(guest_end / WatchPage * WatchPage, begin);
    if (end > tail) {
        page_manager.UpdatePageWatchers(tail, end - tail, PageOp::Remove, PageOp::None);
    }
    std::atomic_ref<u64>{image.track_address_end}.store(tail, std::memory_order_relaxed);
    if (tail <= begin) {
        std::atomic_ref<u64>{image.track_address}.store(0, std::memory_order_relaxed);
        std::atomic_ref<u64>{image.track_address_end}.store(0, std::memory_order_relaxed);
        if (image.guest_hash == 0) {
            image.guest_hash = FirstLevelHash(image.info);
        }
        FlagsOf(image).fetch_or(ImageFlagBits::MaybeCpuDirty);
    }
    NoteImageStateChange();
}

void TextureCache::MarkAsMaybeDirty(ImageId id, Image& image) {
    if (image.guest_hash == 0) {
        image.guest_hash = FirstLevelHash(image.info);
    }
    FlagsOf(image).fetch_or(ImageFlagBits::MaybeCpuDirty);
    UntrackImage(id);
    NoteImageStateChange();
}

} // namespace VideoCore
