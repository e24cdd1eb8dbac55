// Collection of images and samplers under memory pressure, oldest first,
// the deletion of an image once it left the registry, and the periodic
// memory report.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "host/switch_rules.h"
#include "common/log.h"
#include "common/port_stats.h"
#include "port/port_perf_stats.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/texture_cache/host_compatibility.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/texture_cache_internal.h"

namespace VideoCore {

namespace {

// Each collector run measures memory use, ages the images by tick and by second, and frees old
// ones from the front of the LRU list. GarbageCollectImages picks the age limits and calls
// WalkImages up to three times, each time with looser rules, while use stays critical. Freeing has
// two stages: DeleteImage clears the bookkeeping at once, but the slot is erased in a later run,
// when ReclaimDeleted empties an inbox that a deferred scheduler operation fills. Samplers follow
// a simpler scheme by count under their own mutex. Both collectors compare against gc_tick, which
// advances once per run.
constexpr u64 SecondNs = 1'000'000'000ull;
constexpr u64 ReportPeriodNs = 60 * SecondNs;
constexpr u64 PressureReportNs = 5 * SecondNs;
// Bounds one walk even where images are kept without using up the budget, so image_mutex is not
// held for a pass over a long list.
constexpr u32 MaxExamined = 256;

u64 IdleSeconds() {
    // The environment is read on the first call alone; a change while running has no effect.
    static const u64 seconds =
        IdleSecondsValue("TARVEX_GC_IDLE_SECONDS", std::getenv("TARVEX_GC_IDLE_SECONDS"));
    return seconds;
}

u64 PressureIdleSeconds() {
    static const u64 seconds = IdleSecondsValue("TARVEX_GC_PRESSURE_IDLE_SECONDS",
                                                std::getenv("TARVEX_GC_PRESSURE_IDLE_SECONDS"));
    return seconds;
}

std::optional<u64> ForcedBudgetMiB() {
    static const std::optional<u64> mib = GcBudgetMiB(std::getenv("TARVEX_GC_BUDGET_MB"));
    return mib;
}

// Subtraction that stops at 0, since a wrapped u64 would make a young cache look entirely old.
// Below(100, 16) is 84 and Below(10, 16) is 0.
u64 Below(u64 tick, u64 amount) {
    return tick > amount ? tick - amount : 0;
}

// A process memory figure in MiB, -1 when unknown.
long long MiBOrUnknown(bool valid, u64 bytes) {
    return valid ? static_cast<long long>(bytes >> 20) : -1;
}

} // namespace

// An unset or empty variable yields the fallback from the switch's own rule, so the default is
// kept in one place.
u64 IdleSecondsValue(const char* name, const char* text) {
    if (text == nullptr || *text == '\0') {
        return static_cast<u64>(Host::NumberSwitchRule(name).fallback);
    }
    // A negative number takes the lower bound (read unsigned it wrapped to
    // the largest).
    return static_cast<u64>(Host::NumberSwitch(name, text));
}

// nullopt means no forced budget. Unset, empty and negative values all end there.
std::optional<u64> GcBudgetMiB(const char* text) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    // Text would read as 0 MiB and a negative number as a wrapped huge
    // budget: named, and the device's own budget applies.
    const int64_t mib = Host::NumberSwitch("TARVEX_GC_BUDGET_MB", text);
    if (mib < 0) {
        return std::nullopt;
    }
    return static_cast<u64>(mib);
}

u64 TextureCache::NowNs() const {
    return answers.steady_ns();
}

// The sample count must be 1 on both the host and the guest side. The backing is tested for null
// before its format is read, so this order matters. An image that fails here can leave the cache
// only by losing its GPU data, which WalkImages does in its second pass.
bool TextureCache::CanWriteBack(const Image& image) const {
    return image.info.samples == 1 && image.info.guest_samples == 1 &&
           !image.info.HasStencilPlane() && image.backing != nullptr &&
           IsVulkanFormatCompatible(image.info.pixel_format,
                                    image.backing->image.CreateInfo().format);
}

void TextureCache::RunGarbageCollector() {
    {
        // This scope ends before the image collector, which takes image_mutex itself. Deleted
        // slots are reclaimed and queued memory writes applied first, so the walk sees current
        // flags.
        std::scoped_lock lock{image_mutex};
        ReclaimDeleted();
        ApplyBackingWrites();
    }
    GarbageCollectImages();
    GarbageCollectSamplers();
    // Advanced after both collectors, so that they work with the same tick.
    gc_tick.fetch_add(1, std::memory_order_relaxed);
    NoteImageStateChange();
}

void TextureCache::GarbageCollectImages() {
    const u64 started = NowNs();
    // With a memory budget available, the adapter's own usage replaces the running count. When no
    // new limits come back, the previous three thresholds stay in force.
    if (answers.memory_budget) {
        image_memory_bytes.store(answers.memory_usage(), std::memory_order_relaxed);
        if (const auto limits = RefreshedMemoryThresholds(ForcedBudgetMiB(), answers.integrated,
                                                          answers.budget_now())) {
            trigger_gc_memory = limits->trigger;
            pressure_gc_memory = limits->pressure;
            critical_gc_memory = limits->critical;
        }
    }
    const u64 second = started / SecondNs;
    const u64 tick = gc_tick.load(std::memory_order_relaxed);
    // The ring remembers the tick at which each of the last 64 seconds began. A second without a
    // run leaves an older, smaller tick in its slot, which makes the limits stricter and keeps
    // images longer.
    if (second != gc_ring_second) {
        gc_ring_second = second;
        gc_tick_ring[second % 64] = tick;
    }
    // Stands before the early return, so the periodic report also appears when there is no memory
    // pressure.
    ReportMemory();
    gc_stats = {};
    if (ImageMemoryBytes() < trigger_gc_memory) {
        return;
    }

    std::scoped_lock lock{image_mutex};
    // Adding 4 modulo 64 is going back 60 seconds. At second 100 the slot is 104 % 64 = 40, the
    // one second 40 wrote.
    const u64 minute_tick = gc_tick_ring[(second + 4) % 64];
    bool over = ImageMemoryBytes() >= pressure_gc_memory;
    const u64 idle = over ? PressureIdleSeconds() : IdleSeconds();
    // The smaller of the two limits wins, so an image must be old both in seconds and in ticks. At
    // tick 1000 under pressure it must have an lru_tick of 920 or less, whatever the clock says.
    // This protects images when few runs fit into the idle time.
    const u64 limit1 =
        std::min(gc_tick_ring[(second + 64 - idle) % 64], Below(tick, over ? 80 : 16));
    gc_kept = 0;
    gc_kept_bytes = 0;
    WalkImages(over, false, over ? 20 : 10, limit1, minute_tick);
    if (ImageMemoryBytes() >= critical_gc_memory) {
        over = ImageMemoryBytes() >= pressure_gc_memory;
        gc_kept = 0;
        gc_kept_bytes = 0;
        // Adding 63 modulo 64 goes back one second. The idle time shrinks to that, but 160 ticks
        // must have passed as well.
        const u64 limit2 = std::min(gc_tick_ring[(second + 63) % 64], Below(tick, 160));
        WalkImages(over, true, 40, limit2, minute_tick);
        if (ImageMemoryBytes() >= critical_gc_memory) {
            over = ImageMemoryBytes() >= pressure_gc_memory;
            // The last walk gives up the condition in seconds and asks only for 160 ticks of age.
            WalkImages(over, true, 40, Below(tick, 160), minute_tick);
        }
    }
    gc_stats.kept = gc_kept;
    gc_stats.kept_bytes = gc_kept_bytes;
    const u64 now = NowNs();
    const bool still_over = ImageMemoryBytes() >= pressure_gc_memory;
    // The evicted, written-back and dropped counts add up over runs until a line is printed, and
    // are cleared only then. The kept figures belong to the current run.
    if ((still_over || gc_written_back != 0) && now - last_pressure_report >= PressureReportNs) {
        std::printf("Texture cache: memory pressure, %llu of %llu MiB (critical %llu): %llu images "
                    "evicted, %llu written back since the last report; %llu old GPU-written tiled "
                    "images kept (%llu MiB), %llu dropped\n",
                    static_cast<unsigned long long>(ImageMemoryBytes() >> 20),
                    static_cast<unsigned long long>(pressure_gc_memory >> 20),
                    static_cast<unsigned long long>(critical_gc_memory >> 20),
                    static_cast<unsigned long long>(gc_evicted),
                    static_cast<unsigned long long>(gc_written_back),
                    static_cast<unsigned long long>(gc_kept),
                    static_cast<unsigned long long>(gc_kept_bytes >> 20),
                    static_cast<unsigned long long>(gc_dropped));
        gc_evicted = 0;
        gc_written_back = 0;
        gc_dropped = 0;
        last_pressure_report = now;
    }
    if (PortStats::enabled) {
        PortStats::t_gc.fetch_add(NowNs() - started, std::memory_order_relaxed);
    }
}

void TextureCache::WalkImages(bool over, bool second_pass, u32 budget, u64 tick_limit,
                              u64 minute_tick) {
    u32 examined = 0;
    const u64 tick = gc_tick.load(std::memory_order_relaxed);
    for (Image* image = image_lru.Head(); image != nullptr;) {
        // Taken before the image can be freed, because FreeImage unregisters it and the link may
        // no longer hold.
        Image* next = image->lru_next;
        // The list runs from oldest to newest, so the first image above the limit ends the walk.
        // Testing the budget here also keeps the decrements below from wrapping under 0.
        if (image->lru_tick > tick_limit || budget == 0 || examined == MaxExamined) {
            break;
        }
        ++examined;
        ++gc_stats.examined;
        // The slot id is the distance from the first slot, which relies on images being stored
        // contiguously.
        const ImageId id = static_cast<ImageId>(image - &images[0]);
        ResolveReadbacks(image->info.guest_address, image->info.guest_size, true, "cache-cleanup");
        bool evict = false;
        // Only when GpuModified is the sole flag among the low four does the image count as
        // holding data that guest memory lacks. A clean image, or one with CpuDirty next to
        // GpuModified, is evicted without a write-back.
        if ((image->flags & LowDirtyBits) != ImageFlagBits::GpuModified) {
            --budget;
            evict = true;
        } else if (CanWriteBack(*image)) {
            if (over) {
                // Spent even if the download then fails, so failing images cannot stretch the
                // walk. Without pressure, such an image is passed over at no cost.
                --budget;
                if (image->flags & ImageFlagBits::MaybeGpuDirty) {
                    evict = true;
                } else if (DownloadImageMemory(id, Synchronous | UnmarkGpuModified)) {
                    ++gc_written_back;
                    ++gc_stats.written_back;
                    evict = true;
                }
                // Not written back: the GPU's data stays in the image.
            }
        } else if (second_pass && image->last_use_tick < minute_tick) {
            --budget;
            ++gc_dropped;
            ++gc_stats.dropped;
            LOG_WARNING("Render.Vulkan",
                        "Texture cache: GPU-written image {:#x} ({} bytes) dropped without "
                        "write-back under memory pressure",
                        image->info.guest_address, image->info.guest_size);
            evict = true;
        } else {
            ++gc_kept;
            gc_kept_bytes += image->info.guest_size;
        }
        if (!evict) {
            // An image that stays is touched with the current tick, so that it does not remain at
            // the head and use up the examination limit of later walks.
            if (image->lru_tick < tick) {
                image_lru.Touch(image, tick);
            }
            image = next;
            continue;
        }
        ++gc_evicted;
        ++gc_stats.evicted;
        FreeImage(id);
        // Once use falls below a threshold, the walk returns to milder rules at once. In the
        // second pass a remaining budget of 39 becomes 9 and dropping GPU-written images stops;
        // under plain pressure 19 becomes 9 and write-backs stop. One eviction relaxes one step at
        // most.
        if (ImageMemoryBytes() < critical_gc_memory) {
            if (second_pass) {
                budget /= 4;
                second_pass = false;
            } else if (over && ImageMemoryBytes() < pressure_gc_memory) {
                budget /= 2;
                over = false;
            }
        }
        image = next;
    }
}

void TextureCache::GarbageCollectSamplers() {
    std::scoped_lock lock{sampler_mutex};
    sampler_count = sampler_map.size();
    if (sampler_count < sampler_trigger) {
        return;
    }
    const u64 tick = gc_tick.load(std::memory_order_relaxed);
    const bool over = sampler_count >= sampler_pressure;
    WalkSamplers(over ? 20 : 10, Below(tick, over ? 80 : 16));
    // sampler_count is the size taken on entry, so the first walk's removals do not influence this
    // test.
    if (sampler_count >= sampler_critical) {
        WalkSamplers(40, Below(tick, 160));
    }
}

// Each round removes the head, so the loop simply asks for the head again. It ends at an empty
// list, a sampler that is too new, or a spent budget.
void TextureCache::WalkSamplers(u32 budget, u64 tick_limit) {
    while (budget != 0) {
        Sampler* sampler = sampler_lru.Head();
        if (sampler == nullptr || sampler->lru_tick > tick_limit) {
            return;
        }
        --budget;
        sampler_lru.Remove(sampler);
        const auto it = sampler_map.find(sampler->key);
        ASSERT(it != sampler_map.end());
        // The id is copied out before the map entry that holds it is erased.
        const Common::SlotId id = it->second;
        sampler_map.erase(it);
        // The Vulkan sampler goes when the closure does: after the GPU passed
        // the current tick.
        scheduler.DeferOperation([retired = std::move(samplers[id])]() {});
        samplers.Erase(id);
    }
}

void TextureCache::ReportMemory() {
    const u64 now = NowNs();
    if (now - last_memory_report < ReportPeriodNs) {
        return;
    }
    // A last report time of 0 means that none was made yet; that call only starts the period.
    const bool first = last_memory_report == 0;
    last_memory_report = now;
    if (first) {
        return;
    }
    u64 idle_count = 0;
    u64 idle_bytes = 0;
    u64 tiled_count = 0;
    u64 tiled_bytes = 0;
    u64 count;
    u64 guest_bytes;
    {
        std::scoped_lock lock{image_mutex};
        count = registered_count;
        guest_bytes = registered_guest_bytes;
        const u64 minute_tick = gc_tick_ring[(gc_ring_second + 4) % 64];
        // The list is ordered by age, so counting stops at the first image touched within the last
        // minute.
        for (Image* image = image_lru.Head(); image && image->lru_tick <= minute_tick;
             image = image->lru_next) {
            ++idle_count;
            idle_bytes += image->info.guest_size;
            if (image->info.tile_mode != AmdGpu::TileMode::DisplayLinearAligned &&
                (image->flags & LowDirtyBits) == ImageFlagBits::GpuModified &&
                CanWriteBack(*image)) {
                ++tiled_count;
                tiled_bytes += image->info.guest_size;
            }
        }
    }
    const PortProcessMemory process = PortProcessMemory::Get();
    const long long adapter =
        answers.memory_budget ? static_cast<long long>(answers.memory_usage() >> 20) : -1;
    std::printf("Memory: GPU adapter %lld MiB; textures %llu (%llu MiB), unused for a minute %llu "
                "(%llu MiB), of them GPU-written tiled %llu (%llu MiB); process %lld MiB "
                "committed, %lld MiB in RAM (-1 = unavailable)\n",
                adapter, static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(guest_bytes >> 20),
                static_cast<unsigned long long>(idle_count),
                static_cast<unsigned long long>(idle_bytes >> 20),
                static_cast<unsigned long long>(tiled_count),
                static_cast<unsigned long long>(tiled_bytes >> 20),
                MiBOrUnknown(process.private_valid, process.private_bytes),
                MiBOrUnknown(process.working_set_valid, process.working_set_bytes));
    std::fflush(stdout);
}

// The order is fixed: DeleteImage asserts that the image is neither tracked nor registered, so the
// watchers and the registration have to go first.
void TextureCache::FreeImage(ImageId id) {
    Image& image = images[id];
    ResolveReadbacks(image.info.guest_address, image.info.guest_size, true, "image-free");
    DropImageWatchers(image, page_manager);
    UnregisterImage(id);
    DeleteImage(id);
}

// Removes what still refers to the image by id or address. The slot stays occupied until the
// scheduler has run the deferred operation and ReclaimDeleted has erased it.
void TextureCache::DeleteImage(ImageId id) {
    Image& image = images[id];
    const u64 address = image.info.guest_address;
    CancelReadbacks(address, image.info.guest_size);
    CancelTinyReadbacks(address, image.info.guest_size);
    if (tiny_image_readback) {
        std::scoped_lock lock{download_mutex};
        tiny_readback_set.erase(id);
    }
    ASSERT_MSG(image.track_address == 0 || image.track_address_end == 0, "Image was not untracked");
    ASSERT_MSG(!(image.flags & ImageFlagBits::Registered), "Image was not unregistered");

    if (image.flags & ImageFlagBits::Aliased) {
        if (const auto it = alias_map.find(address); it != alias_map.end()) {
            AliasState& state = it.value();
            // Slot ids are used again, so the uid must match too. Losing either role clears both,
            // and the next published write starts afresh.
            if ((state.writer_id == id && state.writer_uid == image.uid) ||
                (state.pending_id == id && state.pending_uid == image.uid)) {
                state.writer_uid = 0;
                state.pending_uid = 0;
                state.writer_id = NullImageId;
                state.pending_id = NullImageId;
            }
            // With three images the count drops to two and sharing goes on. With two, one is left,
            // so the flag is taken from the remaining partners and the entry is erased.
            if (state.image_count > 2) {
                --state.image_count;
            } else {
                if (const Bucket* bucket = page_table.Find(address >> PageBits)) {
                    for (const BucketEntry& entry : *bucket) {
                        if (entry.image == id || !images.IsOccupied(entry.image)) {
                            continue;
                        }
                        Image& other = images[entry.image];
                        if (other.info.guest_address == address &&
                            (GetAliasCopyExtent(other.info, image.info) ||
                             GetAliasCopyExtent(image.info, other.info))) {
                            FlagsOf(other).fetch_and(~ImageFlagBits::Aliased);
                        }
                    }
                }
                alias_map.erase(it);
            }
        }
    }
    for (const u64 meta :
         {image.info.cmask_address, image.info.fmask_address, image.info.htile_address}) {
        if (meta != 0) {
            UnregisterMeta(meta, image.uid);
        }
    }
    {
        std::scoped_lock lock{download_mutex};
        download_set.erase(id);
    }
    // The closure holds the inbox and not the cache, and drops the id if the inbox was closed
    // meanwhile. The erasing itself is left to the collector, which runs it under image_mutex.
    scheduler.DeferOperation([inbox = reclaim_inbox, id] {
        std::scoped_lock lock{inbox->mutex};
        if (inbox->open) {
            inbox->ids.push_back(id);
            inbox->pending.store(true, std::memory_order_release);
        }
    });
}

void TextureCache::ReclaimDeleted() {
    std::vector<ImageId> ids;
    {
        // Swapping keeps the inbox lock short. The pending flag is cleared under the same lock, so
        // an id added afterwards sets it again.
        std::scoped_lock lock{reclaim_inbox->mutex};
        ids.swap(reclaim_inbox->ids);
        reclaim_inbox->pending.store(false, std::memory_order_release);
    }
    for (const ImageId id : ids) {
        Image& image = images[id];
        // The views go first, because their ids are stored in the image that is erased next.
        for (const Image::BackingImage& backing : image.backing_images) {
            for (const Common::SlotId view : backing.image_view_ids) {
                image_views.Erase(view);
            }
        }
        images.Erase(id);
        reclaimed_images.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace VideoCore
