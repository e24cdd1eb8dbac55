#pragma once
// The texture cache: guest GPU memory ranges as host images, their views and
// samplers. Images are registered by guest address in 256 KiB pages, found
// again through a lookup memo, viewed as textures and targets, and collected
// oldest first when device memory runs short.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>

#include "common/lru_cache.h"
#include "common/page_table.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/buffer_cache/texture_cache_link.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_meta.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/readback_queue.h"
#include "video_core/texture_cache/sampler.h"
#include "video_core/texture_cache/tile_manager.h"

namespace AmdGpu {
class Liverpool;
}
namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BufferCache;
class PageManager;

using ImageId = Common::SlotId;
inline constexpr ImageId NullImageId = Common::NullSlotId;

// Image-memory thresholds of the collector, in bytes.
struct MemoryThresholds {
    u64 trigger = 0;
    u64 pressure = 0;
    u64 critical = 0;
    bool operator==(const MemoryThresholds&) const = default;
};
// Cached-sampler counts at which the sampler collector starts, hurries and
// walks twice.
struct SamplerThresholds {
    u64 trigger = 0;
    u64 pressure = 0;
    u64 critical = 0;
    bool operator==(const SamplerThresholds&) const = default;
};

// Thresholds at start: without a memory report from the device fixed ones,
// else derived from the device's total budget.
MemoryThresholds InitialMemoryThresholds(bool memory_budget, s64 total_budget);
// Thresholds refreshed at a collection from the budget the device reports
// now (or the forced one); nothing when that budget is 0.
std::optional<MemoryThresholds> RefreshedMemoryThresholds(std::optional<u64> forced_mib,
                                                          bool integrated, u64 budget_now);
// Computed in 64 bits, so a device limit near 2^32 keeps sensible values.
SamplerThresholds SamplerThresholdsFor(u32 driver_id, u64 max_sampler_allocations);

// An idle-seconds switch by its rule: decimal, unset or empty gives its
// default (10; 5 under pressure), at most 63 (the reach of the collector's
// one-per-second tick ring), at least 1 (0 under pressure). A value not
// taken as given is named.
u64 IdleSecondsValue(const char* name, const char* text);

// TARVEX_GC_BUDGET_MB: a whole number of MiB; unset or empty none, and
// other text or a negative number none too, named (the device's budget).
std::optional<u64> GcBudgetMiB(const char* text);

// A description a guest may send that the cache must never be asked for:
// address 0, an address off the 256-byte grid, or past the 1 TiB guest
// space, a description that could not be laid out, or a multisampled image
// with levels or of a type other than 2D, a sample count Vulkan has not, or
// a type no image has. Every caller tests
// this first and binds nothing instead.
bool IsRefusedRequest(const ImageInfo& info);

// The image's host image was made as described and is of a type the
// image copies know.
bool HasItsHostImage(const Image& image);

// Bytes of the first level of every layer in the guest's row pitch, in 64
// bits: a large target's size must not wrap into a short copy.
u64 FirstLevelDownloadBytes(const ImageInfo& info);

// One past the last buffer byte an upload copy reads (elements of
// bits_per_element, 4x4 blocks when block-compressed).
u64 UploadCopyEnd(const vk::BufferImageCopy& copy, bool block_compressed, u32 bits_per_element);

class TextureCache final : public TextureCacheLink {
public:
    enum class BindingType : u32 {
        Texture = 0,
        Storage = 1,
        RenderTarget = 2,
        DepthTarget = 3,
        VideoOut = 4,
    };

    struct ImageDesc {
        ImageInfo info;
        ImageViewInfo view_info;
        BindingType binding = BindingType::Texture;
        u32 allow_partial_view = 0;
    };

    // One per cached texture binding, owned by the caller.
    // The image object is named by its uid too: a new image in a reused
    // slot may get its backing at the old one's address.
    struct ViewMemo {
        ImageId image = NullImageId;
        const void* backing = nullptr;
        Common::SlotId view = Common::NullSlotId;
        u64 image_uid = 0;
    };

    struct FindMemoEntry {
        u64 address = 0;
        u64 size = 0;
        u32 width = 0;
        u32 height = 0;
        u32 depth = 0;
        u32 format = 0;
        u64 type = 0;
        u8 exact = 0;
        u8 partial = 0;
        u32 binding = 0;
        u32 mips = 0;
        u32 layers = 0;
        u64 generation = ~u64{0};
        ImageId image = NullImageId;
        s32 mip_override = -1;
        s32 layer_override = -1;
        // Even while the entry is stable; written under image_mutex.
        std::atomic<u32> sequence{0};
    };
    static constexpr std::size_t FindMemoSize = 1024;

    // Images registered at one guest address whose contents can be copied
    // into each other.
    struct AliasState {
        u64 writer_uid = 0;
        ImageId writer_id = NullImageId;
        u64 pending_uid = 0;
        ImageId pending_id = NullImageId;
        u32 image_count = 0;
    };

    // One image in one page of the registry: address >> 8, guest size, id.
    struct BucketEntry {
        u32 address;
        u32 size;
        ImageId image;
    };
    using Bucket = boost::container::small_vector<BucketEntry, 4>;
    struct Traits {
        using Entry = Bucket;
        static constexpr u64 AddressSpaceBits = 40;
        static constexpr u64 PageBits = 18;
    };
    static constexpr u64 PageBits = Traits::PageBits;
    static constexpr u64 AddressSpaceEnd = u64{1} << Traits::AddressSpaceBits;

    // What the thresholds and the collector ask of the device. Filled from
    // the instance by default; tests replace answers lavapipe cannot give.
    struct DeviceAnswers {
        bool memory_budget = false;
        s64 total_budget = 0;
        u32 driver_id = 0;
        u64 max_sampler_allocations = 0;
        bool integrated = false;
        std::function<u64()> memory_usage;
        std::function<u64()> budget_now;
        std::function<u64()> steady_ns;
    };
    static DeviceAnswers AnswersOf(const Vulkan::Instance& instance);

    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool, BufferCache& buffer_cache,
                 PageManager& page_manager);
    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool, BufferCache& buffer_cache,
                 PageManager& page_manager, DeviceAnswers answers);
    ~TextureCache() override;
    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    // ---- Registry (callers hold image_mutex) ----
    void RegisterImage(ImageId id);
    void UnregisterImage(ImageId id);
    // Touched already this tick and not maybe GPU-dirty: nothing to do, in line.
    void TouchImage(Image& image) {
        const u32 flags = std::atomic_ref<u32>{image.flags}.load(std::memory_order_relaxed);
        if ((flags & ImageFlagBits::MaybeGpuDirty) == 0 &&
            std::atomic_ref<u64>{image.last_use_tick}.load(std::memory_order_relaxed) ==
                gc_tick.load(std::memory_order_relaxed)) [[likely]] {
            return;
        }
        TouchImageNow(image);
    }
    void RegisterMeta(u64 address, const MetaDataInfo& info);
    void UnregisterMeta(u64 address, u64 uid);
    std::optional<MetaDataInfo> GetMetaInfo(u64 address) override;

    // ---- Lookup ----
    ImageId FindImage(ImageDesc& desc, bool exact_format = false);
    ImageView& FindTexture(ImageId id, const ImageDesc& desc, ViewMemo* memo, bool refresh);
    ImageView& FindRenderTarget(ImageId id, const ImageDesc& desc);
    ImageView& FindDepthTarget(ImageId id, const ImageDesc& desc);
    void AssociateStencil(ImageId depth_id, const ImageInfo& depth_info);
    ImageId FindImageFromRange(u64 address, u64 size, bool gpu_modified_only);
    vk::Sampler GetSampler(const AmdGpu::Sampler& sampler, AmdGpu::BorderColorBuffer border_table,
                           bool depth_compare, float lod_bias);

    // ---- Release and collection ----
    // Callers hold image_mutex.
    void FreeImage(ImageId id);
    void DeleteImage(ImageId id);
    void RunGarbageCollector();
    void GarbageCollectImages();
    void GarbageCollectSamplers();
    void ReportMemory();

    // ---- Overlaps (inside FindImage, image_mutex held) ----
    // The image that replaces the candidate for the request, or none.
    struct OverlapResult {
        ImageId image = NullImageId;
        s32 mip_override = -1;
        s32 layer_override = -1;
    };
    OverlapResult ResolveOverlap(const ImageInfo& info, BindingType binding, ImageId candidate,
                                 ImageId current, bool allow_partial_view);
    // A new image from the description, loaded from guest memory, with the
    // cached one copied over it; the cached one is freed.
    ImageId ExpandImage(const ImageInfo& info, ImageId candidate);
    // The image to use when one of the two is a depth image, or none.
    ImageId ResolveDepthOverlap(const ImageInfo& info, BindingType binding, ImageId candidate);
    // Overlaps that could not be reconciled, counted for the process.
    static u32 UnresolvableOverlaps() {
        return unresolvable_logged.load(std::memory_order_relaxed);
    }

    // ---- Contents and page watch ----
    // Lock-free: registered, clean, not aliased, no backing write queued,
    // fully watched and touched this collection tick.
    bool IsUpToDate(ImageId id) const { return IsUpToDate(images[id]); }
    bool IsUpToDate(const Image& image) const {
        return UpToDateMiss(image, ReadUpToDate(), 0) == 0;
    }
    // What IsUpToDate reads of the cache itself, read once for a run of images.
    struct UpToDateReading {
        u64 tick;
        bool writes_pending;
    };
    [[gnu::always_inline]] UpToDateReading ReadUpToDate() const {
        return {gc_tick.load(std::memory_order_relaxed),
                backing_writes_pending.load(std::memory_order_relaxed)};
    }
    // Zero when the image is up to date at the reading and the flags in
    // `clear` are clear too (MaybeGpuDirty: TouchImage would change nothing);
    // else the differences or-ed, so that a run of images needs one test each.
    [[gnu::always_inline]] static u64 UpToDateMiss(const Image& image,
                                                   const UpToDateReading& reading, u32 clear) {
        constexpr u32 Tested = ImageFlagBits::Registered | ImageFlagBits::MaybeCpuDirty |
                               ImageFlagBits::CpuDirty | ImageFlagBits::GpuDirty |
                               ImageFlagBits::Aliased;
        const u32 flags = std::atomic_ref<const u32>{image.flags}.load(std::memory_order_relaxed);
        const u64 begin =
            std::atomic_ref<const u64>{image.track_address}.load(std::memory_order_relaxed);
        const u64 end =
            std::atomic_ref<const u64>{image.track_address_end}.load(std::memory_order_relaxed);
        const u64 tick =
            std::atomic_ref<const u64>{image.last_use_tick}.load(std::memory_order_relaxed);
        return u64{(flags & (Tested | clear)) ^ ImageFlagBits::Registered} |
               u64{reading.writes_pending} | (begin ^ image.info.guest_address) |
               (end ^ (image.info.guest_address + image.info.guest_size)) | (tick ^ reading.tick);
    }
    void UpdateImage(ImageId id);
    // Uploads what changed; the caller holds image_mutex.
    void RefreshImage(Image& image);
    void TrackImage(ImageId id);
    // The untrack operations expect the image's track_mutex held (or no
    // other thread near the image).
    void UntrackImage(ImageId id);
    void UntrackImageHead(ImageId id);
    void UntrackImageTail(ImageId id);
    void MarkAsMaybeDirty(ImageId id, Image& image);

    // ---- Guest memory events and aliases ----
    void InvalidateMemory(u64 address, u64 size);
    void InvalidateMemoryFromGPU(u64 address, u64 size);
    void UnmapMemory(u64 address, u64 size);
    // From any thread; applied at the next update or collection.
    void NoteBackingWrite(u64 address, u64 size);
    // The caller holds image_mutex.
    void ApplyBackingWrites();
    // The GPU is about to write the image.
    void PublishAliasWrite(ImageId id);
    // The caller holds image_mutex.
    void SynchronizeAlias(ImageId id);

    // ---- Readbacks and downloads ----
    enum DownloadMemoryFlags : u32 {
        Synchronous = 0x1,
        Priority = 0x2,
        UnmarkGpuModified = 0x4,
    };
    struct PendingDownload {
        u64 address = 0;
        u64 size = 0;
        Vulkan::StagingBufferRef staging;
    };
    // One profile slot of the deferred downloads (copies 0: free).
    struct ReadbackImageStat {
        u64 address = 0;
        u32 width = 0;
        u32 height = 0;
        u32 bits = 0;
        u32 copies = 0;
        u32 cpu_accesses = 0;
        u32 format = 0;
    };
    using Readbacks = ReadbackQueue<Vulkan::StagingBufferRef>;

    void CancelReadbacks(u64 address, u64 size);
    void CancelTinyReadbacks(u64 address, u64 size);
    // False: the image was not queued.
    bool QueueTinyReadback(ImageId id);
    bool IsTinyReadbackImage(const Image& image) const;
    void ProcessTinyReadbacks();
    // False: the image's contents did not reach (and will not reach)
    // guest memory.
    bool DownloadImageMemory(ImageId id, u32 flags);
    std::optional<PendingDownload> RecordImageDownload(ImageId id);
    // Images whose downloads were recorded.
    u64 ProcessDownloadImages();
    // Writes the image's first level to a raw file under TARVEX_DIAG_DIR;
    // the path written, or nothing.
    std::optional<std::string> DiagDumpImage(ImageId id, const char* tag);
    // The caller holds ReadbackMutex().
    bool RetireReadbacks();
    std::mutex& ReadbackMutex() { return readback_mutex; }
    // Queue state and counters (tests and the profile).
    Readbacks& ReadbackState() { return *readbacks; }
    const ReadbackSourceStats& SourceStats() const { return readback_stats; }
    // A guest thread waiting for the command processor reports every
    // interval that passes.
    void SetWaitReportInterval(std::chrono::milliseconds interval) {
        wait_report_interval = interval;
    }
    u64 LongWaitReports() const { return long_wait_reports.load(); }
    void PrintReadbackProfile();
    std::array<ReadbackImageStat, 16> ReadbackSlots() {
        std::scoped_lock lock{readback_mutex};
        return readback_slots;
    }

    // ---- What the buffer cache asks ----
    bool DeferredReadback() const override { return deferred_readback; }
    void QueueBufferReadback(u64 address, u64 size, Vulkan::StagingBufferRef staging,
                             u64 generation) override;
    bool ResolveReadbacks(u64 address, u64 size, bool on_gpu_thread,
                          std::string_view source) override;
    void MarkAsMaybeGpuDirty(u64 address, u64 size) override;
    std::optional<MetaDataInfo> FindMetaEntry(u64 address) override;
    void MarkMetaWritten(u64 address) override;
    u64 ImageRegistryGeneration() const override { return RegistryGeneration(); }
    std::optional<TexelImage> FindTexelImage(u64 address, u64 size,
                                             bool gpu_modified_only) override;
    void TouchTexelImage(const TexelImage& image) override;
    bool TileTexelImage(const TexelImage& image, std::span<vk::BufferImageCopy> copies,
                        const Buffer* buffer, u64 offset) override;
    // A DMA fill wrote the metadata buffer at the address: its record reads
    // as cleared (all-ones clear mask, memory not written through a buffer).
    void MarkMetaCleared(u64 address);
    // The clear bit of the slice (bit slice mod 32) in the metadata record at
    // the address, cleared on the way out: a fast clear becomes one clear of
    // that slice. False when no record is registered there.
    bool ConsumeMetaClearBit(u64 address, u32 slice);
    // The per-slice clear bits of the record at the address; none without a record.
    std::optional<u32> MetaClearMask(u64 address);

    // ---- Access ----
    Image& GetImage(ImageId id) { return images[id]; }
    ImageView& GetImageView(Common::SlotId id) { return image_views[id]; }
    bool IsImageLive(ImageId id) const { return images.IsOccupied(id); }
    std::mutex& ImageMutex() { return image_mutex; }
    u64 RegistryGeneration() const { return registry_generation.load(std::memory_order_acquire); }
    u64 ImageMemoryBytes() const { return image_memory_bytes.load(std::memory_order_relaxed); }
    u64 RegisteredCount() const { return registered_count; }
    u64 RegisteredGuestBytes() const { return registered_guest_bytes; }
    u64 GcTick() const { return gc_tick.load(std::memory_order_relaxed); }
    MemoryThresholds GcThresholds() const {
        return {trigger_gc_memory, pressure_gc_memory, critical_gc_memory};
    }
    SamplerThresholds GetSamplerThresholds() const {
        return {sampler_trigger, sampler_pressure, sampler_critical};
    }
    std::size_t CachedSamplers();
    // The registry page's entries (tests and diagnostics).
    std::vector<BucketEntry> PageEntries(u64 page) const;
    std::optional<AliasState> AliasAt(u64 address);
    // Overlap scans run so far; a memo hit runs none.
    u64 OverlapScans() const { return overlap_scans.load(std::memory_order_relaxed); }
    bool BackingWritesPending() const {
        return backing_writes_pending.load(std::memory_order_relaxed);
    }
    // Deleted images whose slots were returned.
    u64 ReclaimedImages() const { return reclaimed_images.load(std::memory_order_relaxed); }
    // Collector statistics of the last run.
    struct GcStats {
        u64 evicted = 0;
        u64 written_back = 0;
        u64 dropped = 0;
        u64 kept = 0;
        u64 kept_bytes = 0;
        u64 examined = 0;
    };
    GcStats LastGcStats() const { return gc_stats; }
    bool TinyImageReadback() const { return tiny_image_readback; }
    bool ReadbackLinear() const { return readback_linear; }
    bool StaleReadback() const { return stale_readback; }
    bool InDownloadSet(ImageId id);

private:
    // The full touch: clears maybe-GPU-dirty, stamps the tick, moves it in the LRU.
    void TouchImageNow(Image& image);
    using CandidateList = boost::container::small_vector<ImageId, 8>;
    struct PageSpan {
        u64 first = 1;
        u64 last = 0;
    };
    static PageSpan PagesOf(u64 address, u64 size);
    template <typename Func>
    void ForEachOverlap(u64 address, u64 size, Func&& func);
    ImageId CreateImage(const ImageInfo& info);
    void DetectAlias(ImageId id, Image& image);
    void CompleteLookup(ImageDesc& desc, Image& image, s32 mip_override, s32 layer_override);
    static bool MemoMatches(const FindMemoEntry& memo, const ImageDesc& desc, bool exact_format);
    ImageId FindImageFromMemo(FindMemoEntry& memo, ImageDesc& desc, bool exact_format);
    ImageId FindImageLocked(FindMemoEntry& memo, ImageDesc& desc, bool exact_format, bool memo_on);
    void NoteGpuWrite(ImageId id, Image& image);
    void UpdateMetaAddress(ImageId id, Image& image, u64& image_address, u64 new_address,
                           MetaType type);
    void WalkImages(bool over, bool second_pass, u32 budget, u64 tick_limit, u64 minute_tick);
    void WalkSamplers(u32 budget, u64 tick_limit);
    bool CanWriteBack(const Image& image) const;
    u64 NowNs() const;
    // Destroys the images whose deferred release the GPU has passed.
    void ReclaimDeleted();
    // A slot in an alias entry names the image only while its uid matches.
    bool IsAliasMember(ImageId id, u64 uid) const;
    void ResetAliasAt(u64 address);
    void InvalidateAlias(Image& image);
    bool CommitAliasWriter(AliasState& state);
    void CopyAlias(ImageId from, ImageId to, const vk::Extent3D& extent);
    // Not used for the last 32 scheduler ticks.
    bool IsOld(const Image& image) const;
    void DropIfOld(ImageId id);
    void ReportUnresolvable(const ImageInfo& info, ImageId candidate, ImageId merged,
                            BindingType binding);
    static inline std::atomic<u32> unresolvable_logged{0};

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    AmdGpu::Liverpool* liverpool;
    BufferCache& buffer_cache;
    PageManager& page_manager;
    DeviceAnswers answers;
    Common::MultiLevelPageTable<Traits> page_table;
    Common::SlotVector<Image> images;
    Common::SlotVector<ImageView> image_views;
    Common::SlotVector<Sampler> samplers;
    BlitHelper blitter;
    TileManager tile_manager;
    std::unordered_map<u64, Common::SlotId> sampler_map;
    std::unordered_set<ImageId> download_set;
    std::unordered_set<ImageId> tiny_readback_set;
    bool tiny_image_readback = true;
    std::atomic<u64> image_memory_bytes{0};
    // Collector statistics.
    u64 gc_evicted = 0;
    u64 gc_written_back = 0;
    u64 gc_dropped = 0;
    u64 gc_kept = 0;
    u64 gc_kept_bytes = 0;
    u64 last_pressure_report = 0;
    GcStats gc_stats;
    u64 registered_count = 0;
    u64 registered_guest_bytes = 0;
    // Memory report.
    u64 last_memory_report = 0;
    std::array<u64, 64> gc_tick_ring{};
    u64 gc_ring_second = 0;
    u64 trigger_gc_memory = 0;
    u64 pressure_gc_memory = 0;
    u64 critical_gc_memory = 0;
    u64 sampler_count = 0;
    u64 sampler_trigger = 0;
    u64 sampler_pressure = 0;
    u64 sampler_critical = 0;
    std::atomic<u64> gc_tick{0};
    Common::LRUCache<Image> image_lru;
    Common::LRUCache<Sampler> sampler_lru;
    bool readback_linear = false;
    bool deferred_readback = false;
    bool stale_readback = false;
    ReadbackSourceStats readback_stats;
    std::mutex readback_mutex;
    std::unique_ptr<Readbacks::Backend> readback_backend;
    std::unique_ptr<Readbacks> readbacks;
    std::array<ReadbackImageStat, 16> readback_slots{};
    u64 last_profile_ns = 0;
    std::chrono::milliseconds wait_report_interval{5000};
    std::atomic<u64> long_wait_reports{0};
    void MakeReadbackQueue();
    void RetireAllReadbacks();
    u64 QueueDownloads();
    void LandNow(const PendingDownload& download);
    void NoteProfileSlot(const Image& image);
    void NoteCpuAccess(u64 address, u64 size);
    void WaitForReadbacks(u64 address, u64 size, ReadbackSource source);
    std::mutex image_mutex;
    std::mutex backing_write_mutex;
    std::vector<std::pair<u64, u64>> backing_writes;
    std::atomic<bool> backing_writes_pending{false};
    tsl::robin_map<u64, AliasState> alias_map;
    std::atomic<u64> alias_write_serial{0};
    std::array<FindMemoEntry, FindMemoSize> find_memo{};
    std::atomic<u64> registry_generation{0};
    std::mutex sampler_mutex;
    std::mutex download_mutex;
    std::mutex meta_mutex;
    std::unordered_map<u64, MetaDataInfo> meta_map;
    // Deleted images the GPU is done with, destroyed at the next lookup or
    // collection (under image_mutex, so no lookup sees a slot change).
    // Shared with the deferred closures, which may outlive the cache.
    struct ReclaimInbox {
        std::mutex mutex;
        std::vector<ImageId> ids;
        std::atomic<bool> pending{false};
        bool open = true;
    };
    std::shared_ptr<ReclaimInbox> reclaim_inbox;
    std::atomic<u64> overlap_scans{0};
    std::atomic<u64> reclaimed_images{0};
};

template <typename Func>
void TextureCache::ForEachOverlap(u64 address, u64 size, Func&& func) {
    overlap_scans.fetch_add(1, std::memory_order_relaxed);
    const PageSpan span = PagesOf(address, size);
    const u64 end = address + size;
    for (u64 page = span.first; page <= span.last; ++page) {
        const Bucket* bucket = page_table.Find(page);
        if (bucket == nullptr) {
            continue;
        }
        for (const BucketEntry& entry : *bucket) {
            const u64 start = u64{entry.address} << 8;
            // Each image once, at the first scanned page it touches.
            if (std::max(start >> PageBits, span.first) != page) {
                continue;
            }
            if (start < end && address < start + entry.size) {
                func(entry.image);
            }
        }
    }
}

// The clamp of a range outside the image (with its report line).
void NarrowViewRange(TextureCache::ImageDesc& desc, const Image& image);

// Moves the request's view range inside the levels and layers the host image
// has. The test is the whole work on the common path.
inline void ClampViewRange(TextureCache::ImageDesc& desc, const Image& image) {
    const SubresourceRange& range = desc.view_info.range;
    const u32 mips = std::max<u32>(image.Levels(), 1);
    const u32 layers = std::max<u32>(image.Layers(), 1);
    const u32 b = range.base.level;
    const u32 c = range.extent.levels;
    const u32 d = range.base.layer;
    const u32 e = range.extent.layers;
    if (!(b < mips && d < layers && c != 0 && e != 0 && mips - b >= c && layers - d >= e))
        [[unlikely]] {
        NarrowViewRange(desc, image);
    }
}

} // namespace VideoCore
