// GPU-written images back into guest memory: one-row images through the
// buffer cache, linear targets downloaded at each submission and fence
// (landed at once, or queued as pending readbacks), GPU-written images
// tiled back before eviction, the readback profile and raw image dumps.
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "common/assert.h"
#include "common/path_util.h"
#include "common/whole_file.h"
#include "gpu/shim/memory_manager.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/device/vk_format_name.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_wait_diagnostics.h"
#include "video_core/texture_cache/texture_cache.h"
#include "host/sleep.h"

namespace VideoCore {

namespace {

// Largest tiny row in bytes. CancelTinyReadbacks also uses it as the assumed extent of each queued
// image, so raising it widens what a cancel drops.
constexpr u64 TinyRowLimit = 4096;
constexpr u64 ProfileIntervalNs = 5'000'000'000;
constexpr std::size_t MaxDiagPath = 511;
// Depth formats whose depth aspect copies out as plain 32-bit floats, which is why DiagDumpImage
// can take four bytes per texel for them.
constexpr vk::Format DumpableDepth[] = {vk::Format::eD32Sfloat, vk::Format::eD32SfloatS8Uint};

// Writes GPU bytes into guest memory past the page protection; a failure is
// counted and reported, never taken as landed.
bool WriteBack(u64 address, const u8* data, u64 size) {
    static std::atomic<u64> failures{0};
    if (Core::MemoryManager::Instance()->TryWriteBacking(reinterpret_cast<void*>(address), data,
                                                         size)) {
        return true;
    }
    // The first 16 failures are each printed, then only those whose count is a power of two: 17 to
    // 31 stay silent and 32 prints. A steady failure therefore cannot flood the output, yet the
    // total remains visible.
    const u64 count = failures.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count <= 16 || std::has_single_bit(count)) {
        std::printf("Readback: could not write %llu bytes at %#llx into guest memory (%llu such "
                    "failures)\n",
                    static_cast<unsigned long long>(size), static_cast<unsigned long long>(address),
                    static_cast<unsigned long long>(count));
        std::fflush(stdout);
    }
    return false;
}

// Copies and tiling passes into staging memory become visible to the host
// once the GPU has passed the submission.
void RecordHostReadBarrier(Vulkan::Scheduler& scheduler) {
    // The barrier is recorded outside any rendering pass. It is a global memory barrier rather
    // than one per buffer, so a single call covers every copy recorded before it.
    scheduler.EndRendering();
    scheduler.Record([](vk::CommandBuffer cmd) {
        vk::MemoryBarrier2 barrier{};
        barrier.srcStageMask =
            vk::PipelineStageFlagBits2::eCopy | vk::PipelineStageFlagBits2::eComputeShader;
        barrier.srcAccessMask =
            vk::AccessFlagBits2::eTransferWrite | vk::AccessFlagBits2::eShaderStorageWrite;
        barrier.dstStageMask = vk::PipelineStageFlagBits2::eHost;
        barrier.dstAccessMask = vk::AccessFlagBits2::eHostRead;
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, 1, &barrier, 0, nullptr, 0, nullptr});
    });
}

const std::string& DiagFolder() {
    // Resolved once, on first use; later changes to the environment variable have no effect. An
    // empty value counts as unset and falls back to the diag folder under the GPU user folder.
    static const std::string folder = [] {
        const char* value = std::getenv("TARVEX_DIAG_DIR");
        return value != nullptr && *value != '\0'
                   ? std::string{value}
                   : Common::FS::PathToUTF8String(Common::FS::GpuUserFolder() / "diag");
    }();
    return folder;
}

// Refuses a name that is a link, a device or a pipe; the file itself is
// written under another name and renamed into place, so that a tool reading
// the folder never sees half a dump.
bool WriteDumpFile(const std::string& path, const u8* data, u64 size) {
    struct stat info {};
    // lstat looks at the link itself rather than its target. When it fails, usually because the
    // name does not exist yet, the write goes ahead.
    if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        return false;
    }
    return Common::FS::WriteFileWhole(path, std::span<const u8>{data, size},
                                      Common::FS::Durability::Unsynced) == 0;
}

} // namespace

// Bytes of level 0 across all layers, counting the padding up to the pitch, which is in texels. A
// pitch of 1280, height 720 and 32 bits give 1280 * 720 * 4 = 3,686,400. Zero depth or layers
// count as one; a zero pitch or height gives 0, which callers treat as nothing to download.
u64 FirstLevelDownloadBytes(const ImageInfo& info) {
    return u64{info.height} * info.pitch * std::max(info.depth, 1u) * (info.bits_per_element / 8) *
           std::max<u32>(info.layers, 1);
}

// Accepts a single row of 1 to 4096 bytes with no depth format: 256 texels of 128 bits just fit,
// 257 do not. A tiled image passes only when it is one texel wide, since a lone texel has no order
// to undo.
bool TextureCache::IsTinyReadbackImage(const Image& image) const {
    const ImageInfo& info = image.info;
    const u64 row = u64{info.width} * (info.bits_per_element / 8);
    return tiny_image_readback && info.guest_address != 0 && !info.IsDepth() && info.height == 1 &&
           info.depth == 1 && info.layers == 1 && (info.width == 1 || !info.IsTiled()) &&
           row >= 1 && row <= TinyRowLimit;
}

// Returns true when the image was taken, false when the caller has to read it back some other way.
// The set folds repeated requests for one image into a single copy.
bool TextureCache::QueueTinyReadback(ImageId id) {
    if (!tiny_image_readback || !IsTinyReadbackImage(images[id])) {
        return false;
    }
    std::scoped_lock lock{download_mutex};
    tiny_readback_set.insert(id);
    return true;
}

void TextureCache::CancelTinyReadbacks(u64 address, u64 size) {
    if (!tiny_image_readback) {
        return;
    }
    std::scoped_lock lock{download_mutex};
    std::erase_if(tiny_readback_set, [&](ImageId id) {
        // The occupancy test must come first, because a freed id may not be looked up. The overlap
        // uses the full 4096 bytes instead of the real row, so a range starting at 0x1800 also
        // drops a 16-byte image at 0x1000.
        return !images.IsOccupied(id) ||
               BytesOverlap(images[id].info.guest_address, TinyRowLimit, address, size);
    });
}

void TextureCache::ProcessTinyReadbacks() {
    if (!tiny_image_readback) {
        return;
    }
    std::unordered_set<ImageId> taken;
    {
        // The set is swapped out under the lock and worked on without it. Ids queued in the
        // meantime land in the emptied set and wait for the next call.
        std::scoped_lock lock{download_mutex};
        taken.swap(tiny_readback_set);
    }
    constexpr u32 Wanted = ImageFlagBits::Registered | ImageFlagBits::GpuModified;
    for (const ImageId id : taken) {
        if (!images.IsOccupied(id)) {
            continue;
        }
        Image& image = images[id];
        // The image may have changed between queueing and now, so its state and shape are tested
        // again. Passing the shape test also guarantees a texel of at least one byte, which the
        // modulo below relies on.
        if ((image.flags & Wanted) != Wanted || !IsTinyReadbackImage(image)) {
            continue;
        }
        const u32 texel = image.info.bits_per_element / 8;
        const u32 row = image.info.width * texel;
        // The row is copied into the buffer cache's own buffer for this address, so this path
        // needs no staging memory, no wait and no host write.
        const auto [buffer, offset] = buffer_cache.ObtainBuffer(
            image.info.guest_address, row,
            ObtainBufferFlags::Written | ObtainBufferFlags::SkipStreamRing);
        // Vulkan wants the buffer offset of a color copy to be a multiple of the texel size. With
        // 8-byte texels an offset of 20 leaves 4, and the image is skipped.
        if (buffer == nullptr || offset % texel != 0) {
            continue;
        }
        const vk::BufferImageCopy copy{offset,    0,
                                       0,         {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                       {0, 0, 0}, {image.info.width, 1, 1}};
        runtime.DownloadImage(&image, buffer, std::span{&copy, 1});
    }
}

// Records a copy of level 0 into staging memory without waiting for it. An empty result means
// nothing is left to land; otherwise the caller owns the staging buffer and must pass it to
// LandNow or to the readback queue.
std::optional<TextureCache::PendingDownload> TextureCache::RecordImageDownload(ImageId id) {
    Image& image = images[id];
    if (!(image.flags & ImageFlagBits::GpuModified)) {
        return std::nullopt;
    }
    const ImageInfo& info = image.info;
    const u64 size = FirstLevelDownloadBytes(info);
    ASSERT(size <= info.guest_size);
    if (size == 0) {
        return std::nullopt;
    }
    const Vulkan::StagingBufferRef staging =
        runtime.GetStagingPool().Request(size, MemoryType::HostCached, 16, true);
    const bool depth = info.IsDepth();
    // Row length and image height are given in texels, so the staging bytes keep the guest's pitch
    // and can be written back as one block. Depth images copy the depth aspect alone, since a
    // buffer copy takes one aspect at a time.
    const vk::BufferImageCopy copy{
        staging.offset,
        info.pitch,
        info.height,
        {depth ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eColor, 0, 0,
         std::max<u32>(info.layers, 1)},
        {0, 0, 0},
        {info.width, info.height, std::max(info.depth, 1u)}};
    if (!runtime.DownloadImage(&image, staging.buffer, std::span{&copy, 1})) {
        runtime.GetStagingPool().FreeDeferred(staging);
        return std::nullopt;
    }
    return PendingDownload{info.guest_address, size, staging};
}

// The GPU must already have finished the copy: both callers run scheduler.Finish() first. The
// mapped range is invalidated before the read because cached host memory may otherwise show old
// bytes. The staging buffer is released here whether or not the write succeeded.
void TextureCache::LandNow(const PendingDownload& download) {
    const Vulkan::StagingBufferRef& staging = download.staging;
    staging.buffer->Invalidate(staging.offset, staging.size);
    if (deferred_readback) {
        // Records still queued over these bytes must see them as landed.
        readbacks->Land(download.address, staging.mapped_data, download.size);
    } else {
        WriteBack(download.address, staging.mapped_data, download.size);
    }
    runtime.GetStagingPool().FreeDeferred(staging);
}

// Returns how many downloads were recorded, tiny rows not included. Without deferred readback, all
// copies are recorded first and then share one barrier and one wait, so ten images cost one GPU
// stall rather than ten.
u64 TextureCache::ProcessDownloadImages() {
    ProcessTinyReadbacks();
    if (!deferred_readback) {
        boost::container::small_vector<PendingDownload, 16> recorded;
        {
            // This scope ends before the wait below, so other threads can queue downloads while
            // the GPU finishes.
            std::scoped_lock lock{download_mutex};
            for (const ImageId id : download_set) {
                if (images.IsOccupied(id)) {
                    if (auto download = RecordImageDownload(id)) {
                        recorded.push_back(*download);
                    }
                }
            }
            download_set.clear();
        }
        if (!recorded.empty()) {
            RecordHostReadBarrier(scheduler);
            scheduler.Finish();
            for (const PendingDownload& download : recorded) {
                LandNow(download);
            }
        }
        return recorded.size();
    }
    return QueueDownloads();
}

u64 TextureCache::QueueDownloads() {
    // Waits before the locks are taken, so neither mutex is held meanwhile.
    scheduler.WaitHostCopies();
    std::scoped_lock lock{readback_mutex, download_mutex};
    readbacks->Retire();
    const bool diagnostics = Vulkan::WaitDiagnostics::Enabled();
    u64 recorded = 0;
    for (const ImageId id : download_set) {
        // Unmodified images are dropped before MakeRoom, so they do not push older readbacks out
        // for a copy that would not be recorded.
        if (!images.IsOccupied(id) || !(images[id].flags & ImageFlagBits::GpuModified)) {
            continue;
        }
        const Image& image = images[id];
        const ImageInfo& info = image.info;
        const u64 estimate = FirstLevelDownloadBytes(info);
        // Room is made before the staging request. The estimate comes from the same formula
        // RecordImageDownload uses, so it equals the size recorded afterwards.
        readbacks->MakeRoom(estimate);
        const std::optional<PendingDownload> download = RecordImageDownload(id);
        if (!download) {
            continue;
        }
        ++recorded;
        RecordHostReadBarrier(scheduler);
        // If the download is still over budget after making room, it is finished and landed on the
        // spot instead of queued. It counts as recorded but gets no profile slot.
        if (readbacks->OverBudget(download->size)) {
            scheduler.Finish();
            LandNow(*download);
            continue;
        }
        if (diagnostics) {
            NoteProfileSlot(image);
        }
        // The staging buffer now travels with the queued record and is not freed in this function.
        readbacks->Push(download->address, download->size, download->staging, 0, false);
    }
    download_set.clear();
    if (diagnostics) {
        const u64 now = Host::MonotonicNs();
        // Checked only when this function runs, so reports are at least five seconds apart but may
        // be much later.
        if (now - last_profile_ns >= ProfileIntervalNs) {
            PrintReadbackProfile();
            Readbacks::Counters& counters = readbacks->Stats();
            // The peak restarts from the bytes still pending, not from zero, because those carry
            // over into the next interval.
            counters.peak_bytes = readbacks->PendingBytes();
            counters.queued = 0;
            counters.completed = 0;
            counters.waits = 0;
            counters.canceled = 0;
            last_profile_ns = now;
        }
    }
    return recorded;
}

// Finds the slot for this address or claims a free one, address 0 marking a free slot. Once the
// table is full, further addresses go uncounted until PrintReadbackProfile clears it. Size and
// format are those of the latest copy.
void TextureCache::NoteProfileSlot(const Image& image) {
    const u64 address = image.info.guest_address;
    auto slot = std::ranges::find(readback_slots, address, &ReadbackImageStat::address);
    if (slot == readback_slots.end()) {
        slot = std::ranges::find(readback_slots, u64{0}, &ReadbackImageStat::address);
    }
    if (slot == readback_slots.end()) {
        return;
    }
    slot->address = address;
    slot->width = image.info.width;
    slot->height = image.info.height;
    slot->bits = image.info.bits_per_element;
    slot->format = static_cast<u32>(image.info.pixel_format);
    ++slot->copies;
}

// The caller holds readback_mutex.
void TextureCache::PrintReadbackProfile() {
    Readbacks::Counters& counters = readbacks->Stats();
    constexpr double MiB = 1.0 / (1 << 20);
    std::printf("Readback profile: queued %llu, completed %llu, demand/budget waits %llu, "
                "canceled %llu, pending %.2f MiB, peak %.2f MiB\n",
                static_cast<unsigned long long>(counters.queued),
                static_cast<unsigned long long>(counters.completed),
                static_cast<unsigned long long>(counters.waits),
                static_cast<unsigned long long>(counters.canceled),
                static_cast<double>(readbacks->PendingBytes()) * MiB,
                static_cast<double>(counters.peak_bytes) * MiB);
    readback_stats.Report(stdout);
    if (stale_readback) {
        std::printf("Readback byte rule: %llu CPU writes went on without waiting\n",
                    static_cast<unsigned long long>(counters.byte_rule));
        counters.byte_rule = 0;
    }
    std::array<ReadbackImageStat, 16> sorted = readback_slots;
    // Sorts a copy by number of copies, most first; the stable sort keeps ties in slot order. At
    // most four are printed, ending early at the first slot without copies.
    std::ranges::stable_sort(sorted, std::greater{}, &ReadbackImageStat::copies);
    for (std::size_t i = 0; i < 4 && sorted[i].copies > 0; ++i) {
        const ReadbackImageStat& slot = sorted[i];
        std::printf(
            "Readback image %#llx: %ux%u, %u bits, %s, %u copies, %u CPU accesses while "
            "pending\n",
            static_cast<unsigned long long>(slot.address), slot.width, slot.height, slot.bits,
            Vulkan::FormatName(static_cast<vk::Format>(static_cast<s32>(slot.format))).c_str(),
            slot.copies, slot.cpu_accesses);
    }
    std::fflush(stdout);
    readback_slots.fill({});
}

// Tiles all levels back into the guest layout and writes them as one block. With Synchronous the
// result says whether the bytes reached guest memory; in the other modes true only means that the
// landing was scheduled.
bool TextureCache::DownloadImageMemory(ImageId id, u32 flags) {
    Image& image = images[id];
    const ImageInfo& info = image.info;
    // Runs before the modified test, so pending readbacks over this range are dealt with even when
    // the image itself has nothing to write.
    ResolveReadbacks(info.guest_address, info.guest_size, true, "image-download");
    if (!(image.flags & ImageFlagBits::GpuModified)) {
        return false;
    }
    const bool synchronous = (flags & Synchronous) != 0;
    ASSERT(!(synchronous && (flags & Priority)));
    // A buffer copy region may name only one aspect, so stencil is left out.
    const vk::ImageAspectFlags aspect = image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil;
    boost::container::small_vector<vk::BufferImageCopy, 14> copies;
    u64 total = 0;
    for (u32 m = 0; m < std::min<u32>(info.levels, MaxMipLevels); ++m) {
        const MipInfo& mip = info.mips_layout[m];
        u32 width = std::max(info.width >> m, 1u);
        u32 height = std::max(info.height >> m, 1u);
        const u32 depth = info.IsVolume() ? std::max(info.depth >> m, 1u) : 1u;
        // The copied width may not exceed the row length: a 1920-wide image has 240 texels at
        // level 3, which stay 240 with a pitch of 256 but are cut to 128 with a pitch of 128. A
        // zero pitch or height sets no limit.
        if (mip.pitch != 0 && width >= mip.pitch) {
            width = mip.pitch;
        }
        if (mip.height != 0 && height >= mip.height) {
            height = mip.height;
        }
        // Offsets are relative to the start of the image. The staging offset is passed to
        // TileImage separately, unlike in RecordImageDownload, where it is part of the region.
        copies.push_back(vk::BufferImageCopy{
            mip.offset, mip.pitch, mip.height,
            vk::ImageSubresourceLayers{aspect, m, 0, std::max<u32>(info.layers, 1)},
            vk::Offset3D{0, 0, 0}, vk::Extent3D{width, height, depth}});
        total += mip.size;
    }
    ASSERT(total <= info.guest_size);
    if (total == 0) {
        return false;
    }
    const Vulkan::StagingBufferRef staging =
        runtime.GetStagingPool().Request(total, MemoryType::HostCached, 16, !synchronous);
    if (!tile_manager.TileImage(image, std::span{copies.data(), copies.size()}, staging.buffer,
                                staging.offset)) {
        // Only staging requested with a true last argument is given back through FreeDeferred; the
        // synchronous kind is not, here or in the closure below.
        if (!synchronous) {
            runtime.GetStagingPool().FreeDeferred(staging);
        }
        return false;
    }
    RecordHostReadBarrier(scheduler);
    // The runtime and the buffer cache outlive the cache and its deferred
    // operations; the closure holds nothing of the cache itself.
    auto land = [&runtime = runtime, &buffer_cache = buffer_cache, address = info.guest_address,
                 total, staging, unmark = (flags & UnmarkGpuModified) != 0, synchronous] {
        staging.buffer->Invalidate(staging.offset, staging.size);
        const bool written = WriteBack(address, staging.mapped_data, total);
        // The GPU-modified mark is lifted only after a successful write. Otherwise the region
        // would count as current in guest memory while it still held old bytes.
        if (written && unmark) {
            buffer_cache.UnmarkRegionAsGpuModified(address, total, true);
        }
        if (!synchronous) {
            runtime.GetStagingPool().FreeDeferred(staging);
        }
        return written;
    };
    if (flags & Priority) {
        // Nobody receives the closure's result in the deferred modes, so a failed write shows only
        // in WriteBack's count and message.
        scheduler.DeferPriorityOperation([land] { land(); });
    } else if (synchronous) {
        scheduler.Finish();
        return land();
    } else {
        scheduler.DeferOperation([land] { land(); });
    }
    return true;
}

// Dumps level 0, first layer and first slice, as raw rows, stalling until the GPU is done. The
// path is returned only once the file has been written.
std::optional<std::string> TextureCache::DiagDumpImage(ImageId id, const char* tag) {
    static std::atomic<int> sequence{0};
    Image& image = images[id];
    const ImageInfo& info = image.info;
    const bool depth = info.IsDepth();
    if (depth && std::ranges::find(DumpableDepth, info.pixel_format) == std::end(DumpableDepth)) {
        return std::nullopt;
    }
    // The element size of a depth image may include stencil, but the copy takes only the 32-bit
    // depth values, hence the fixed 4.
    const u32 texel = depth ? 4 : info.bits_per_element / 8;
    if (texel == 0 || info.IsBlockCompressed()) {
        return std::nullopt;
    }
    // Rows keep their padding, so a reader of the dump must step by the pitch given in the file
    // name as p, times the texel bytes given as b.
    const u64 size = u64{info.pitch} * texel * info.height;
    if (size == 0) {
        return std::nullopt;
    }
    const std::string& folder = DiagFolder();
    // The sequence number keeps repeated dumps of one image apart. It is used up even when the
    // dump fails later, so gaps in the numbering are normal.
    const std::string path =
        fmt::format("{}/{:03d}_{}_{:x}_{}x{}_p{}_b{}_f{}.raw", folder, sequence.fetch_add(1), tag,
                    info.guest_address, info.width, info.height, info.pitch, texel,
                    static_cast<s32>(info.pixel_format));
    if (path.size() > MaxDiagPath) {
        // A shortened path could name another file: refuse instead.
        std::printf("Diag: path longer than %zu characters refused: %s\n", MaxDiagPath,
                    path.c_str());
        std::fflush(stdout);
        return std::nullopt;
    }
    const Vulkan::StagingBufferRef staging =
        runtime.GetStagingPool().Request(size, MemoryType::HostCached, 16, false);
    const vk::BufferImageCopy copy{
        staging.offset,
        info.pitch,
        info.height,
        {depth ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        {0, 0, 0},
        {info.width, info.height, 1}};
    if (!runtime.DownloadImage(&image, staging.buffer, std::span{&copy, 1})) {
        return std::nullopt;
    }
    RecordHostReadBarrier(scheduler);
    scheduler.Finish();
    staging.buffer->Invalidate(staging.offset, size);
    std::error_code ignored;
    // The error is ignored because a missing folder makes the write below fail, and that is
    // reported.
    std::filesystem::create_directories(folder, ignored);
    if (!WriteDumpFile(path, staging.mapped_data, size)) {
        std::printf("Diag: cannot write %s\n", path.c_str());
        std::fflush(stdout);
        return std::nullopt;
    }
    std::printf("Diag: %s\n", path.c_str());
    std::fflush(stdout);
    return path;
}

} // namespace VideoCore
