// The cache object: construction with its switches and thresholds, the page
// registry of images, the LRU and memory accounting, and the metadata
// registry.
#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/port_stats.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/texture_cache/host_compatibility.h"

namespace VideoCore {

namespace {

using Common::MiB;
constexpr u64 GiB = 1ull << 30;
// Slot reservations, in 2 MiB chunks: 48 MiB of images, 4 MiB of views,
// 6 MiB of samplers.
constexpr u32 ImageChunks = 24;
constexpr u32 ViewChunks = 2;
constexpr u32 SamplerChunks = 3;
constexpr u32 DriverWithSamplerCap = 28;

bool IsReadbackLinearImagesEnabled() {
    // Read once for the process; a later change of the variable has no effect.
    static const bool enabled = EmulatorSettingsImpl::Flag("TARVEX_READBACK_LINEAR", false);
    return enabled;
}

// Only the first character counts, so "10" matches '1'. An unset variable matches nothing, which
// lets a caller choose the default by negating the test or not.
bool FirstCharIs(const char* name, char wanted) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == wanted;
}

// Rounds up to a whole KiB: 1 gives 1024, 1024 stays 1024 and 0 stays 0.
u64 RoundKiB(u64 bytes) {
    return (bytes + 1023) / 1024 * 1024;
}

// Sums every backing image first and rounds once at the end. Registration adds this figure to the
// cache's total and unregistration subtracts it.
u64 BackingBytes(const Image& image) {
    u64 total = 0;
    for (const Image::BackingImage& backing : image.backing_images) {
        total += backing.image.MemorySize();
    }
    return RoundKiB(total);
}

} // namespace

// With a 16 GiB budget, t is 8 GiB and the thresholds are 4, 11.2 and 14.4 GiB. At 8 GiB or less,
// b equals t and the trigger is 0. The arithmetic is signed because the subtractions go below zero
// on small budgets: at 512 MiB, b - 1 GiB is negative, and the floors low and high lift pressure
// to 256 MiB and critical to 512 MiB before the cast to unsigned.
MemoryThresholds InitialMemoryThresholds(bool memory_budget, s64 total_budget) {
    if (!memory_budget) {
        return {0, 0x60000000ull, 0xC0000000ull};
    }
    const s64 b = total_budget;
    const s64 t = std::min<s64>(b, 8 * s64(GiB));
    const bool large = b >= s64(GiB);
    const s64 low = large ? std::min<s64>(b / 4, s64(GiB) * 3 / 2) : s64(256 * MiB);
    const s64 high = large ? std::min<s64>(b / 2, 3 * s64(GiB)) : s64(512 * MiB);
    const s64 pressure = std::max(std::min(b - (6 * t) / 10, b - s64(GiB)), low);
    const s64 critical = std::max(std::min(b - (2 * t) / 10, b - s64(512 * MiB)), high);
    return {static_cast<u64>((b - t) / 2), static_cast<u64>(pressure), static_cast<u64>(critical)};
}

std::optional<MemoryThresholds> RefreshedMemoryThresholds(std::optional<u64> forced_mib,
                                                          bool integrated, u64 budget_now) {
    // A forced budget wins over the reported one, even when it is 0, which makes all three
    // thresholds 0. The shares are 70, 85 and 95 percent: a forced 1000 MiB gives 700, 850 and 950
    // MiB.
    if (forced_mib || integrated) {
        u64 b = budget_now;
        if (forced_mib) {
            // Capped before the shift from MiB to bytes, so that a huge number cannot lose its top
            // bits.
            b = std::min(*forced_mib, ~u64{0} >> 20) << 20;
        } else if (b == 0) {
            return std::nullopt;
        }
        return MemoryThresholds{7 * (b / 10), 85 * (b / 100), 95 * (b / 100)};
    }
    if (budget_now == 0) {
        return std::nullopt;
    }
    const u64 b = budget_now;
    // Shares of 60, 80 and 90 percent, each with a ceiling: a 10 GiB budget would give 6, 8 and 9
    // GiB and is held to 3, 3.5 and 4 GiB, while 4 GiB stays under the ceilings with about 2.4,
    // 3.2 and 3.6. Dividing before multiplying keeps the products from overflowing.
    return MemoryThresholds{std::min(6 * (b / 10), 3 * GiB), std::min(80 * (b / 100), 7 * GiB / 2),
                            std::min(90 * (b / 100), 4 * GiB)};
}

// Three quarters, seven eighths and fifteen sixteenths of the allowed count. The one driver id
// named above uses 1024 in place of its reported limit, which gives 768, 896 and 960.
SamplerThresholds SamplerThresholdsFor(u32 driver_id, u64 max_sampler_allocations) {
    const u64 a = driver_id == DriverWithSamplerCap ? 1024 : max_sampler_allocations;
    return {(3 * a) >> 2, (7 * a) >> 3, (15 * a) >> 4};
}

bool IsRefusedRequest(const ImageInfo& info) {
    using AmdGpu::ImageType;
    const u64 address = info.guest_address;
    // Multisampled images are single-level 2D images, on the console as in
    // Vulkan.
    const bool flat = info.type != ImageType::Color1D && info.type != ImageType::Color1DArray &&
                      info.type != ImageType::Color3D && !info.IsVolume();
    // A sample count of 0 has no single bit set and is refused along with 3, 5 and the like.
    const bool bad_samples = (info.samples > 1 && (info.levels > 1 || !flat)) ||
                             !std::has_single_bit(info.samples) || info.samples > 16;
    // A T# of a buffer or reserved type describes no image.
    const u32 type = static_cast<u32>(info.type);
    // A range test on the enum's numeric values, so it depends on Color1D being the lowest image
    // type and Color2DMsaaArray the highest.
    const bool bad_type = type < static_cast<u32>(ImageType::Color1D) ||
                          type > static_cast<u32>(ImageType::Color2DMsaaArray);
    // The registry relies on these limits: an address on the 256-byte grid below 2^40 fits the
    // 32-bit address >> 8 of a BucketEntry. The address is bounded before the size is added, and
    // an image ending exactly at the end of the space is accepted.
    return address == 0 || (address & 0xFF) != 0 || address >= TextureCache::AddressSpaceEnd ||
           address + info.guest_size > TextureCache::AddressSpaceEnd || !info.IsValid() ||
           info.pixel_format == vk::Format::eUndefined || bad_samples || bad_type;
}

TextureCache::DeviceAnswers TextureCache::AnswersOf(const Vulkan::Instance& instance) {
    DeviceAnswers answers;
    answers.memory_budget = instance.Caps().memory_budget;
    answers.total_budget = static_cast<s64>(instance.GetVramBudget());
    answers.driver_id = static_cast<u32>(instance.GetDriverID());
    answers.max_sampler_allocations = instance.GetLimits().maxSamplerAllocationCount;
    answers.integrated =
        instance.GetProperties().deviceType == vk::PhysicalDeviceType::eIntegratedGpu;
    // Both callbacks keep a reference to the instance, so it must outlive the answers and the
    // cache that holds them. The clock is left empty for the constructor to fill.
    answers.memory_usage = [&instance] { return instance.GetDeviceMemoryUsage(); };
    answers.budget_now = [&instance] { return instance.GetDeviceMemoryBudgetNow(); };
    return answers;
}

TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                           BufferCache& buffer_cache_, PageManager& page_manager_)
    : TextureCache(instance_, scheduler_, runtime_, liverpool_, buffer_cache_, page_manager_,
                   AnswersOf(instance_)) {
}

TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                           BufferCache& buffer_cache_, PageManager& page_manager_,
                           DeviceAnswers answers_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, liverpool{liverpool_},
      buffer_cache{buffer_cache_}, page_manager{page_manager_}, answers{std::move(answers_)},
      images{ImageChunks}, image_views{ViewChunks}, samplers{SamplerChunks}, blitter{instance_,
                                                                                     scheduler_},
      tile_manager{instance_, scheduler_, runtime_, buffer_cache_.GetStreamBuffer()},
      reclaim_inbox{std::make_shared<ReclaimInbox>()} {
    // Calling an empty std::function throws, so each missing callback gets a default here and
    // later code can call them untested.
    if (!answers.steady_ns) {
        answers.steady_ns = [] {
            return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
        };
    }
    if (!answers.memory_usage) {
        answers.memory_usage = [] { return u64{0}; };
    }
    if (!answers.budget_now) {
        answers.budget_now = [] { return u64{0}; };
    }
    sampler_map.max_load_factor(1.0f);
    meta_map.max_load_factor(1.0f);
    alias_map.max_load_factor(0.5f);

    tiny_image_readback = !FirstCharIs("TARVEX_TINY_IMAGE_READBACK", '0');
    readback_linear = IsReadbackLinearImagesEnabled();
    deferred_readback = FirstCharIs("TARVEX_DEFERRED_READBACK", '1');
    // Stale reads depend on the deferred copies, so this switch does nothing unless deferred
    // readback is on too.
    stale_readback = deferred_readback && FirstCharIs("TARVEX_STALE_READBACK", '1');
    MakeReadbackQueue();
    std::printf("GPU: deferred image readback %s (64 copies, 64 MiB pending limit)%s\n",
                deferred_readback ? "enabled" : "disabled",
                stale_readback ? "; CPU reads use the previous frame's copy" : "");

    const SamplerThresholds sampler_limits =
        SamplerThresholdsFor(answers.driver_id, answers.max_sampler_allocations);
    sampler_trigger = sampler_limits.trigger;
    sampler_pressure = sampler_limits.pressure;
    sampler_critical = sampler_limits.critical;
    const MemoryThresholds memory_limits =
        InitialMemoryThresholds(answers.memory_budget, answers.total_budget);
    trigger_gc_memory = memory_limits.trigger;
    pressure_gc_memory = memory_limits.pressure;
    critical_gc_memory = memory_limits.critical;
}

TextureCache::~TextureCache() {
    // No image or view may go while the GPU still uses it.
    scheduler.Finish();
    RetireAllReadbacks();
    {
        // Deferred closures share ownership of the inbox and may run after the cache is gone, so
        // it is marked closed under its own mutex instead of being torn down.
        std::scoped_lock lock{reclaim_inbox->mutex};
        reclaim_inbox->open = false;
    }
}

// Inclusive page range of a guest range, or the default span {1, 0}, over which a first-to-last
// loop runs zero times. Address 0x40000 with size 0x40000 covers page 1 alone; size 0x40100
// reaches into page 2.
TextureCache::PageSpan TextureCache::PagesOf(u64 address, u64 size) {
    constexpr u64 page_count = AddressSpaceEnd >> PageBits;
    const u64 end = address + size;
    // An end below the address means the sum wrapped. An end of 0 has to go too, since end - 1
    // below would become the largest 64-bit value.
    if (address >= AddressSpaceEnd || end < address || end == 0) {
        return {};
    }
    const u64 first = address >> PageBits;
    // A range that starts inside the address space but runs past it is cut at the last page.
    const u64 last = std::min((end - 1) >> PageBits, page_count - 1);
    // With no bytes at a page's start, end - 1 lies in the page before. A zero size further inside
    // a page still yields that one page.
    if (size == 0 && (address & ((u64{1} << PageBits) - 1)) == 0) {
        return {};
    }
    return {first, last};
}

// The slot must be filled before registration, which reads the image's address, size and backings.
// As with the rest of the registry, the caller holds image_mutex.
ImageId TextureCache::CreateImage(const ImageInfo& info) {
    const ImageId id = images.Insert(instance, runtime, image_views, info);
    RegisterImage(id);
    return id;
}

void TextureCache::RegisterImage(ImageId id) {
    PortStats::images_registered.fetch_add(1, std::memory_order_relaxed);
    Image& image = images[id];
    ASSERT_MSG(!(image.flags & ImageFlagBits::Registered),
               "Trying to register an already registered image");
    const u64 address = image.info.guest_address;
    ASSERT_MSG((address & 0xFF) == 0, "Trying to register an unaligned image");
    FlagsOf(image).fetch_or(ImageFlagBits::Registered);
    // Tells holders of an older RegistryGeneration value that the set of images has changed.
    registry_generation.fetch_add(1, std::memory_order_acq_rel);
    image.memory_counter = &image_memory_bytes;
    image_memory_bytes.fetch_add(BackingBytes(image), std::memory_order_relaxed);
    ++registered_count;
    registered_guest_bytes += image.info.guest_size;
    const u64 tick = gc_tick.load(std::memory_order_relaxed);
    // Stamped with the same tick as the LRU entry, so a TouchImage in this collection tick takes
    // its early return unless the image is marked maybe GPU-dirty.
    std::atomic_ref<u64>{image.last_use_tick}.store(tick, std::memory_order_relaxed);
    image_lru.Push(&image, tick);
    // Runs before the image enters the page table, so the scan meets only images registered
    // earlier.
    DetectAlias(id, image);

    const PageSpan span = PagesOf(address, image.info.guest_size);
    for (u64 page = span.first; page <= span.last; ++page) {
        // Each page gets an entry with the image's full address and size. An image at 0x30000 of
        // size 0x60000 is listed in pages 0, 1 and 2, and ForEachOverlap uses the start address to
        // report it once.
        page_table[page].push_back(
            BucketEntry{static_cast<u32>(address >> 8), image.info.guest_size, id});
    }
}

// Links the new image with those already registered at the same address whose contents can be
// copied to or from it. One bucket is enough, since images with equal start addresses share their
// first page. Callers need image_mutex, which guards alias_map.
void TextureCache::DetectAlias(ImageId id, Image& image) {
    const u64 address = image.info.guest_address;
    const Bucket* bucket = page_table.Find(address >> PageBits);
    if (bucket == nullptr) {
        return;
    }
    AliasState* state = nullptr;
    bool inserted = false;
    u32 running = 0;
    for (const BucketEntry& entry : *bucket) {
        if (entry.image == id || !images.IsOccupied(entry.image)) {
            continue;
        }
        Image& other = images[entry.image];
        if (other.info.guest_address != address || (!GetAliasCopyExtent(other.info, image.info) &&
                                                    !GetAliasCopyExtent(image.info, other.info))) {
            continue;
        }
        // The entry is made at the first match, so an image with no partner adds none. The pointer
        // stays good through the loop because nothing else is inserted into the map meanwhile.
        if (state == nullptr) {
            auto [it, fresh] = alias_map.try_emplace(address);
            state = &it.value();
            inserted = fresh;
        }
        FlagsOf(other).fetch_or(ImageFlagBits::Aliased);
        ++running;
        // Slots are reused, so an occupied slot does not prove that the writer is still the same
        // image; the uid does.
        const bool writer_gone = state->writer_id == NullImageId ||
                                 !images.IsOccupied(state->writer_id) ||
                                 images[state->writer_id].uid != state->writer_uid;
        // The writer_gone test comes first and keeps the right side from reading an empty slot.
        // The highest write sequence wins, and on a tie the present writer stays. The new image is
        // skipped by the loop and so is not chosen here.
        if (writer_gone || images[state->writer_id].alias_write_seq < other.alias_write_seq) {
            state->writer_id = entry.image;
            state->writer_uid = other.uid;
        }
    }
    if (state != nullptr) {
        FlagsOf(image).fetch_or(ImageFlagBits::Aliased);
        // A fresh entry counts the matches found plus the new image, so a first pair gives 2. An
        // existing entry goes up by one: a third image makes it 3.
        state->image_count = (inserted ? running : state->image_count) + 1;
    }
}

// Undoes RegisterImage, but leaves the slot and alias_map alone. The image's guest address and
// size must be unchanged since registration: the page range is computed from them again, and a
// page without the image's entry asserts.
void TextureCache::UnregisterImage(ImageId id) {
    Image& image = images[id];
    ASSERT_MSG(image.flags & ImageFlagBits::Registered,
               "Trying to unregister an already unregistered image");
    FlagsOf(image).fetch_and(~ImageFlagBits::Registered);
    registry_generation.fetch_add(1, std::memory_order_acq_rel);
    image.memory_counter = nullptr;
    image_lru.Remove(&image);
    image_memory_bytes.fetch_sub(BackingBytes(image), std::memory_order_relaxed);
    --registered_count;
    registered_guest_bytes -= image.info.guest_size;

    const PageSpan span = PagesOf(image.info.guest_address, image.info.guest_size);
    for (u64 page = span.first; page <= span.last; ++page) {
        [&] {
            Bucket* bucket = page_table.Find(page);
            ASSERT_MSG(bucket != nullptr, "Unregistering unregistered page={:#x}",
                       page << PageBits);
            const auto it = std::find_if(bucket->begin(), bucket->end(),
                                         [id](const BucketEntry& e) { return e.image == id; });
            ASSERT_MSG(it != bucket->end(), "Unregistering unregistered image in page={:#x}",
                       page << PageBits);
            // Registration added one entry per page, so one is removed. A bucket left empty stays
            // in the page table.
            bucket->erase(it);
        }();
    }
}

// The path behind the inline TouchImage, taken when the tick is old or the maybe-GPU-dirty flag is
// set.
void TextureCache::TouchImageNow(Image& image) {
    auto flags = FlagsOf(image);
    // The plain load avoids an atomic write to the shared flags when there is nothing to clear.
    if (flags.load(std::memory_order_relaxed) & ImageFlagBits::MaybeGpuDirty) {
        flags.fetch_and(~ImageFlagBits::MaybeGpuDirty);
    }
    const u64 tick = gc_tick.load(std::memory_order_relaxed);
    // Read by lookups answered without the lock.
    std::atomic_ref<u64> last_use{image.last_use_tick};
    if (last_use.load(std::memory_order_relaxed) == tick) {
        return;
    }
    last_use.store(tick, std::memory_order_relaxed);
    // An image that is not in the LRU list must not be moved in it, and the tick test means an
    // entry moves only forward in time.
    if (image.in_lru && image.lru_tick < tick) {
        image_lru.Touch(&image, tick);
    }
}

// Adds or refreshes the metadata record at an address. When the same image registers again with
// the same type, only the id, samples and stencil are updated, so the pending clear bits and the
// written mark survive. Another image or type replaces the whole record.
void TextureCache::RegisterMeta(u64 address, const MetaDataInfo& info) {
    std::scoped_lock lock{meta_mutex};
    const auto [it, inserted] = meta_map.try_emplace(address, info);
    if (inserted) {
        return;
    }
    MetaDataInfo& entry = it->second;
    if (entry.type == info.type && entry.image_uid == info.image_uid) {
        entry.image_id = info.image_id;
        entry.samples = info.samples;
        entry.stencil = info.stencil;
    } else {
        entry = info;
    }
}

void TextureCache::UnregisterMeta(u64 address, u64 uid) {
    std::scoped_lock lock{meta_mutex};
    const auto it = meta_map.find(address);
    // A newer image may have taken over this address; the uid test keeps the older one from
    // erasing its record.
    if (it != meta_map.end() && it->second.image_uid == uid) {
        meta_map.erase(it);
    }
}

std::optional<MetaDataInfo> TextureCache::GetMetaInfo(u64 address) {
    // The lookup reads the image slots as well as the records, so it needs both mutexes. Taking
    // them in one scoped_lock avoids a deadlock over their order.
    std::scoped_lock lock{image_mutex, meta_mutex};
    return VideoCore::GetMetaInfo(meta_map, images, address);
}

std::optional<MetaDataInfo> TextureCache::FindMetaEntry(u64 address) {
    std::scoped_lock lock{meta_mutex};
    const auto it = meta_map.find(address);
    // Returned as a copy, because the record can change or vanish once the lock is released.
    // Without image_mutex, nothing here checks that the image it names still exists.
    return it == meta_map.end() ? std::nullopt : std::optional{it->second};
}

void TextureCache::MarkMetaWritten(u64 address) {
    std::scoped_lock lock{meta_mutex};
    if (const auto it = meta_map.find(address); it != meta_map.end()) {
        it->second.written = true;
    }
}

std::optional<TexelImage> TextureCache::FindTexelImage(u64 address, u64 size,
                                                       bool gpu_modified_only) {
    // The search ends before image_mutex is taken below, so its slot may have been emptied in
    // between and is tested again. This function locks the mutex itself, so the caller must not
    // hold it.
    const ImageId id = FindImageFromRange(address, size, gpu_modified_only);
    std::scoped_lock lock{image_mutex};
    if (id == NullImageId || !images.IsOccupied(id)) {
        return std::nullopt;
    }
    const Image& image = images[id];
    // A snapshot usable without the lock. Its id and uid together let TouchTexelImage and
    // TileTexelImage find out later whether the slot still holds this image.
    return TexelImage{id,
                      image.uid,
                      image.info.guest_address,
                      image.info.guest_size,
                      image.info.IsTiled(),
                      image.aspect_mask,
                      image.info.width,
                      image.info.height,
                      image.info.depth,
                      image.info.layers,
                      image.info.levels,
                      image.info.mips_layout};
}

void TextureCache::TouchTexelImage(const TexelImage& texel) {
    std::scoped_lock lock{image_mutex};
    // If the slot has been emptied or reused, the touch is dropped, so an unrelated image is not
    // kept alive by it.
    if (images.IsOccupied(texel.id) && images[texel.id].uid == texel.uid) {
        TouchImage(images[texel.id]);
    }
}

bool TextureCache::TileTexelImage(const TexelImage& texel, std::span<vk::BufferImageCopy> copies,
                                  const Buffer* buffer, u64 offset) {
    std::scoped_lock lock{image_mutex};
    // The slot may hold another image by now: nothing is written then.
    if (!images.IsOccupied(texel.id) || images[texel.id].uid != texel.uid) {
        return false;
    }
    return tile_manager.TileImage(images[texel.id], copies, buffer, offset);
}

void TextureCache::MarkMetaCleared(u64 address) {
    std::scoped_lock lock{meta_mutex};
    if (const auto it = meta_map.find(address); it != meta_map.end()) {
        // Sets the clear bits of all slices; ConsumeMetaClearBit then takes them one at a time.
        it->second.clear_mask = ~0u;
        it->second.written = false;
    }
}

bool TextureCache::ConsumeMetaClearBit(u64 address, u32 slice) {
    std::scoped_lock lock{meta_mutex};
    const auto it = meta_map.find(address);
    if (it == meta_map.end()) {
        return false;
    }
    // Slices 32 apart share a bit: slice 33 uses bit 1, as slice 1 does. The first call for either
    // returns true and clears it, so the next returns false until the record is marked again.
    const u32 bit = 1u << (slice % 32);
    const bool set = (it->second.clear_mask & bit) != 0;
    it->second.clear_mask &= ~bit;
    return set;
}

void TextureCache::MarkAsMaybeGpuDirty(u64 address, u64 size) {
    std::scoped_lock lock{image_mutex};
    ForEachOverlap(address, size, [this](ImageId id) {
        // Only a mark: it defeats the early return in TouchImage, and the next full touch removes
        // it.
        FlagsOf(images[id]).fetch_or(ImageFlagBits::MaybeGpuDirty);
    });
    // Called even when no image overlapped the range.
    NoteImageStateChange();
}

std::size_t TextureCache::CachedSamplers() {
    std::scoped_lock lock{sampler_mutex};
    return sampler_map.size();
}

// Copies the bucket, so the result stays valid when the registry changes later. It takes no lock,
// so the registry must not change during the call; an unknown page gives an empty list.
std::vector<TextureCache::BucketEntry> TextureCache::PageEntries(u64 page) const {
    const Bucket* bucket = page_table.Find(page);
    return bucket ? std::vector<BucketEntry>(bucket->begin(), bucket->end())
                  : std::vector<BucketEntry>{};
}

std::optional<TextureCache::AliasState> TextureCache::AliasAt(u64 address) {
    std::scoped_lock lock{image_mutex};
    const auto it = alias_map.find(address);
    return it == alias_map.end() ? std::nullopt : std::optional{it->second};
}

bool TextureCache::InDownloadSet(ImageId id) {
    std::scoped_lock lock{download_mutex};
    return download_set.contains(id);
}

} // namespace VideoCore
