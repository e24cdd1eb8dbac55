// Finding images by description (with the lookup memo), the views bound as
// textures and targets, separate stencil images, images read by buffer
// copies, samplers, and the clamp of view ranges to their image.
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>

#include <xxhash.h>

#include "common/assert.h"
#include "common/log.h"
#include "gpu/shim/memory_manager.h"
#include "port/port_copy.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/texture_cache/host_compatibility.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/texture_cache_internal.h"

namespace VideoCore {

namespace {

// Turns a guest image description into a cached host image, then hands out the views, metadata
// records and samplers that go with it. FindImage first tries a memo entry without the lock and
// falls back to FindImageLocked, which walks the overlapping images under image_mutex, lets
// ResolveOverlap settle partial matches, creates an image if none fits and rewrites the entry.
// FindTexture, FindRenderTarget and FindDepthTarget take the id it returns, mark writes, bring the
// image up to date and return a view. A lookup also moves and clamps the description's view range,
// so the view call needs that same, changed description.
constexpr u64 NoLookupMemo = 1ull << 7;
// Both constants are bits of PortCopy::DisabledOptimizations(), where a set bit turns the feature
// off. This one makes FindTexture ask the image for its view on each call.
constexpr u64 NoViewMemo = 1ull << 33;

// Memo fields are read without the lock (see FindImageFromMemo).
template <typename T>
T Load(const T& field) {
    // atomic_ref takes a non-const object, hence the cast; nothing is written through it. Relaxed
    // order is enough because the entry's sequence number and the fences around it provide the
    // ordering.
    return std::atomic_ref<T>{const_cast<T&>(field)}.load(std::memory_order_relaxed);
}
template <typename T>
void Store(T& field, T value) {
    std::atomic_ref<T>{field}.store(value, std::memory_order_relaxed);
}

// Hashes a description to a slot of find_memo. Depth, type, levels and layers are left out, so
// descriptions that differ just in those share a slot and displace each other. That costs a slower
// lookup but gives no wrong image, since MemoMatches compares those fields itself.
u64 MemoSlot(const ImageInfo& info, TextureCache::BindingType binding, bool partial, bool exact) {
    const u64 a = info.guest_address;
    const u64 s = info.guest_size;
    const u64 f = static_cast<u64>(info.pixel_format);
    const u64 b = static_cast<u64>(binding);
    u64 k = a ^ ((f << 40) | static_cast<u32>(s << 17)) ^
            ((u64{exact} << 63) | (u64{info.width} << 24)) ^ u64 { info.height } ^ (b << 58) ^
            (u64{partial} << 62);
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    // The mask picks a valid slot only while FindMemoSize is a power of two.
    return k & (TextureCache::FindMemoSize - 1);
}

// Compares place and dimensions alone. Format, type, levels and layers are not looked at, so
// callers add the checks they need.
bool SameSurface(const Image& image, const ImageInfo& info) {
    const ImageInfo& have = image.info;
    return have.guest_address == info.guest_address && have.guest_size == info.guest_size &&
           have.width == info.width && have.height == info.height && have.depth == info.depth;
}

// eUndefined counts because AssociateStencil creates its placeholder with that format; without it,
// each later bind would miss the placeholder and create another.
bool IsStencilCandidate(vk::Format format) {
    return format == vk::Format::eUndefined || format == vk::Format::eR8Unorm ||
           format == vk::Format::eR8Uint || format == vk::Format::eS8Uint;
}

std::string FormatName(vk::Format format) {
    return vk::to_string(format);
}

} // namespace

// Forces the view range inside the image. The base is clamped first and the extent then limited to
// what remains: with 10 mips, base 8 and 5 levels becomes base 8 and 2 levels, while base 12
// becomes base 9 and 1 level. A zero extent becomes 1, and an image reporting no levels or layers
// is treated as having one.
void NarrowViewRange(TextureCache::ImageDesc& desc, const Image& image) {
    SubresourceRange& range = desc.view_info.range;
    const u32 mips = std::max<u32>(image.Levels(), 1);
    const u32 layers = std::max<u32>(image.Layers(), 1);
    // The requested values are kept aside because the range is overwritten before the message
    // prints them.
    const u32 b = range.base.level;
    const u32 c = range.extent.levels;
    const u32 d = range.base.layer;
    const u32 e = range.extent.layers;
    range.base.level = static_cast<u16>(std::min(mips - 1, b));
    range.base.layer = static_cast<u16>(std::min(layers - 1, d));
    range.extent.levels = static_cast<u16>(c != 0 ? std::min(mips - range.base.level, c) : 1);
    range.extent.layers = static_cast<u16>(e != 0 ? std::min(layers - range.base.layer, e) : 1);
    static std::atomic<u32> reported{0};
    // The counter is shared by all calls, and fetch_add returns the old value, so the values 0 to
    // 7 let eight messages through in the whole run.
    if (reported.fetch_add(1, std::memory_order_relaxed) <= 7) {
        std::printf("Texture cache: view mips %u+%u layers %u+%u clamped to image %#llx (%u mips, "
                    "%u layers, %s; requested %s)\n",
                    b, c, d, e, static_cast<unsigned long long>(image.info.guest_address), mips,
                    layers, FormatName(image.info.pixel_format).c_str(),
                    FormatName(desc.view_info.format).c_str());
    }
}

// Last step of a lookup made under the lock: records the GPU tick that IsOld measures age from,
// touches the image, and applies the level and layer found by overlap resolution. The overrides
// must go in before the clamp, so that the clamp sees the final base. An override of 0 or -1
// leaves the requested base as it is.
void TextureCache::CompleteLookup(ImageDesc& desc, Image& image, s32 mip_override,
                                  s32 layer_override) {
    std::atomic_ref<u64>{image.last_gpu_tick}.store(scheduler.CurrentTick(),
                                                    std::memory_order_relaxed);
    TouchImage(image);
    if (mip_override > 0) {
        desc.view_info.range.base.level = static_cast<u16>(mip_override);
    }
    if (layer_override > 0) {
        desc.view_info.range.base.layer = static_cast<u16>(layer_override);
    }
    ClampViewRange(desc, image);
}

[[gnu::always_inline]] inline bool
TextureCache::MemoMatches(const FindMemoEntry& memo, const ImageDesc& desc, bool exact_format) {
    const ImageInfo& info = desc.info;
    return Load(memo.address) == info.guest_address && Load(memo.size) == info.guest_size &&
           Load(memo.width) == info.width && Load(memo.height) == info.height &&
           Load(memo.depth) == info.depth &&
           Load(memo.format) == static_cast<u32>(info.pixel_format) &&
           Load(memo.type) == static_cast<u64>(info.type) && Load(memo.exact) == u8{exact_format} &&
           Load(memo.partial) == u8(desc.allow_partial_view & 0xFF) &&
           Load(memo.binding) == static_cast<u32>(desc.binding) && Load(memo.mips) == info.levels &&
           Load(memo.layers) == info.layers;
}

[[gnu::always_inline]] inline ImageId
TextureCache::FindImageFromMemo(FindMemoEntry& memo, ImageDesc& desc, bool exact_format) {
    // Without the lock: the entry is read between two equal even sequence
    // numbers, and the registry must not have changed since it was written.
    const u32 before = memo.sequence.load(std::memory_order_acquire);
    // An odd number means a writer is in the middle of the entry. Returning NullImageId is just a
    // miss, and FindImage then takes the locked path.
    if ((before & 1) != 0 || !MemoMatches(memo, desc, exact_format)) {
        return NullImageId;
    }
    const u64 generation = Load(memo.generation);
    const ImageId id = Load(memo.image);
    const s32 mip_override = Load(memo.mip_override);
    const s32 layer_override = Load(memo.layer_override);
    // Keeps the field reads above ahead of the second sequence read. If the number went from 6 to
    // 8 meanwhile, the values may be mixed and are thrown away.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (memo.sequence.load(std::memory_order_relaxed) != before ||
        generation != registry_generation.load(std::memory_order_acquire) || id == NullImageId) {
        return NullImageId;
    }
    Image& image = images[id];
    // Moving the image in the LRU needs the lock; once per collection tick.
    if (std::atomic_ref<u64>{image.last_use_tick}.load(std::memory_order_relaxed) !=
        gc_tick.load(std::memory_order_relaxed)) {
        return NullImageId;
    }
    std::atomic_ref<u64> access_tick{image.last_gpu_tick};
    // The tick is stored only when it differs, which spares repeated lookups in one tick a write
    // to memory shared between threads.
    if (const u64 tick = scheduler.CurrentTick();
        access_tick.load(std::memory_order_relaxed) != tick) {
        access_tick.store(tick, std::memory_order_relaxed);
    }
    // The rest of a touch; the LRU position is this tick's already.
    auto flags = FlagsOf(image);
    if (flags.load(std::memory_order_relaxed) & ImageFlagBits::MaybeGpuDirty) {
        flags.fetch_and(~ImageFlagBits::MaybeGpuDirty);
    }
    if (mip_override > 0) {
        desc.view_info.range.base.level = static_cast<u16>(mip_override);
    }
    if (layer_override > 0) {
        desc.view_info.range.base.layer = static_cast<u16>(layer_override);
    }
    ClampViewRange(desc, image);
    return id;
}

// Returns the id of an image for the description, creating one if needed, and adjusts
// desc.view_info to suit that image. The guest address must not be 0. With exact_format, an image
// in a merely compatible format is not accepted.
ImageId TextureCache::FindImage(ImageDesc& desc, bool exact_format) {
    const ImageInfo& info = desc.info;
    ASSERT_MSG(info.guest_address != 0, "FindImage: guest address 0");
    const bool partial = (desc.allow_partial_view & 0xFF) != 0;
    FindMemoEntry& memo = find_memo[MemoSlot(info, desc.binding, partial, exact_format)];
    const bool memo_on = (PortCopy::DisabledOptimizations() & NoLookupMemo) == 0;
    if (memo_on) {
        if (const ImageId id = FindImageFromMemo(memo, desc, exact_format); id != NullImageId) {
            return id;
        }
    }
    return FindImageLocked(memo, desc, exact_format, memo_on);
}

// The slow path of FindImage, and the place where memo entries are written. Holding image_mutex
// throughout means there is one writer at a time, so the sequence number can be raised with plain
// loads and stores.
[[gnu::noinline]] ImageId TextureCache::FindImageLocked(FindMemoEntry& memo, ImageDesc& desc,
                                                        bool exact_format, bool memo_on) {
    const ImageInfo& info = desc.info;
    const bool partial = (desc.allow_partial_view & 0xFF) != 0;
    std::scoped_lock lock{image_mutex};
    // Reclaiming comes before the generation is read, so a registry change it causes is already
    // counted in the value compared below.
    if (reclaim_inbox->pending.load(std::memory_order_acquire)) {
        ReclaimDeleted();
    }
    const u64 generation = registry_generation.load(std::memory_order_acquire);
    // Decides whether an entry from an older generation still holds. It must name an image that is
    // occupied, registered, and unchanged in place, dimensions and format. Entries with a level or
    // layer override are refused, because their answer rests on how two images overlapped, which
    // this check does not repeat.
    const auto memo_current = [&] {
        if (memo.generation == generation) {
            return true;
        }
        if (memo.mip_override >= 0 || memo.layer_override >= 0 || memo.image == NullImageId ||
            !images.IsOccupied(memo.image)) {
            return false;
        }
        const Image& image = images[memo.image];
        return (image.flags & ImageFlagBits::Registered) && SameSurface(image, info) &&
               image.info.pixel_format == info.pixel_format;
    };
    if (memo_on && MemoMatches(memo, desc, exact_format) && memo_current()) {
        if (memo.generation != generation) {
            // Still the answer: lookups without the lock may use it again.
            const u32 sequence = memo.sequence.load(std::memory_order_relaxed);
            // The number goes odd, the fence keeps the new generation from being seen ahead of
            // that, and the final release store makes it even again: 6, 7, 8. Only the generation
            // changes, as the rest of the entry still matches.
            memo.sequence.store(sequence + 1, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_release);
            Store(memo.generation, generation);
            memo.sequence.store(sequence + 2, std::memory_order_release);
        }
        CompleteLookup(desc, images[memo.image], memo.mip_override, memo.layer_override);
        return memo.image;
    }

    CandidateList candidates;
    // The ids are gathered first because settling an overlap can create and free images, which
    // must not happen while the registry is being walked.
    ForEachOverlap(info.guest_address, info.guest_size,
                   [&candidates](ImageId id) { candidates.push_back(id); });

    ImageId result = NullImageId;
    s32 mip_override = -1;
    s32 layer_override = -1;
    // A 1x1x1 image may match a cached one of another type.
    const bool point = info.width == 1 && info.height == 1 && info.depth == 1;
    // Looks for a direct match before any overlap is settled. The loop does not stop at the first
    // hit, so with several matches the last candidate wins.
    for (const ImageId id : candidates) {
        const Image& image = images[id];
        if (SameSurface(image, info) &&
            IsVulkanFormatCompatible(image.info.pixel_format, info.pixel_format) &&
            (image.info.type == info.type || point) &&
            (!exact_format || image.info.pixel_format == info.pixel_format)) {
            result = id;
        }
    }
    if (result == NullImageId) {
        for (const ImageId id : candidates) {
            // Once a candidate has produced a result, later ones are settled against that image's
            // description instead of the requested one, so that they are merged into it. A null
            // answer leaves the earlier result in place but clears its overrides.
            const OverlapResult resolved =
                ResolveOverlap(result == NullImageId ? info : images[result].info, desc.binding, id,
                               result, partial);
            if (resolved.image != NullImageId) {
                result = resolved.image;
                mip_override = resolved.mip_override;
                layer_override = resolved.layer_override;
            } else {
                mip_override = -1;
                layer_override = -1;
            }
        }
    }
    if (result != NullImageId) {
        const Image& found = images[result];
        // A result in the wrong format is passed over and stays cached, while one with too few
        // levels or layers is freed. Both lead to a new image below.
        if (exact_format && found.info.pixel_format != info.pixel_format) {
            result = NullImageId;
        } else if (found.info.levels < info.levels || found.info.layers < info.layers) {
            FreeImage(result);
            LOG_WARNING("Render.Vulkan", "Image overlap resolve failed");
            result = NullImageId;
        }
    }
    if (result == NullImageId) {
        result = CreateImage(info);
    }
    CompleteLookup(desc, images[result], mip_override, layer_override);

    // Readers without the lock see an odd sequence while the entry changes.
    const u32 sequence = memo.sequence.load(std::memory_order_relaxed);
    memo.sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    Store(memo.address, info.guest_address);
    Store(memo.size, u64{info.guest_size});
    Store(memo.width, info.width);
    Store(memo.height, info.height);
    Store(memo.depth, info.depth);
    Store(memo.format, static_cast<u32>(info.pixel_format));
    Store(memo.type, static_cast<u64>(info.type));
    Store(memo.exact, u8{exact_format});
    Store(memo.partial, static_cast<u8>(desc.allow_partial_view & 0xFF));
    Store(memo.binding, static_cast<u32>(desc.binding));
    Store(memo.mips, u32{info.levels});
    Store(memo.layers, u32{info.layers});
    // The generation is read again because the steps above may have created or freed images;
    // storing the value from the start of the lookup could make the entry stale at once.
    Store(memo.generation, registry_generation.load(std::memory_order_acquire));
    Store(memo.image, result);
    Store(memo.mip_override, mip_override);
    Store(memo.layer_override, layer_override);
    memo.sequence.store(sequence + 2, std::memory_order_release);
    return result;
}

// Marks the image as written by the GPU and queues it for readback. With readback_linear on, a
// linear image, or one at most 8 texels wide, that has a guest address goes into download_set
// under its own mutex; other images are handed to QueueTinyReadback.
void TextureCache::NoteGpuWrite(ImageId id, Image& image) {
    FlagsOf(image).fetch_or(ImageFlagBits::GpuModified);
    if (readback_linear && (!image.info.IsTiled() || image.info.width <= 8) &&
        image.info.guest_address != 0) {
        std::scoped_lock lock{download_mutex};
        download_set.insert(id);
    } else {
        QueueTinyReadback(id);
    }
}

// Returns the view for a sampled or storage binding. For storage the order matters: the write is
// noted before the update and published to aliases after it. The optional memo holds one view and
// does not record view_info, so a caller must keep a separate memo for each view description.
ImageView& TextureCache::FindTexture(ImageId id, const ImageDesc& desc, ViewMemo* memo,
                                     bool refresh) {
    Image& image = images[id];
    const bool storage = desc.binding == BindingType::Storage;
    if (storage) {
        NoteGpuWrite(id, image);
    }
    if (refresh) {
        UpdateImage(id);
    }
    if (storage) {
        PublishAliasWrite(id);
    }
    // Views are made and looked up under the image lock: the texture-binding
    // helper finds views while the recording thread may create or free them.
    std::scoped_lock lock{image_mutex};
    if (memo == nullptr || (PortCopy::DisabledOptimizations() & NoViewMemo) != 0) {
        return image.FindView(desc.view_info, true);
    }
    // The id alone is not enough, since a slot can be reused by another image and an image can
    // change its backing; the uid and the backing pointer catch those cases.
    if (memo->image == id && memo->image_uid == image.uid && memo->backing == image.backing &&
        memo->view != Common::NullSlotId) {
        return image_views[memo->view];
    }
    ImageView& view = image.FindView(desc.view_info, true);
    const Image::BackingImage& backing = *image.backing;
    memo->image = id;
    memo->image_uid = image.uid;
    memo->backing = image.backing;
    const auto& ids = backing.image_view_ids;
    // FindView returns a reference, but the memo needs an id. Either the view is the one last_view
    // points to, or it is taken to be the newest in the list. The bounds check covers a last_view
    // that does not index the list.
    const bool last_hit =
        backing.last_view < ids.size() && &image_views[ids[backing.last_view]] == &view;
    memo->view = last_hit ? ids[backing.last_view] : ids.back();
    return view;
}

// Moves an image's CMASK or FMASK record to a new address. image_address refers to the field
// inside image.info, so assigning it updates the image. The old record is removed before the field
// is overwritten, since its address would be lost afterwards. Address 0 means no metadata, and a
// nonzero address is registered on each call, even when unchanged.
void TextureCache::UpdateMetaAddress(ImageId id, Image& image, u64& image_address, u64 new_address,
                                     MetaType type) {
    if (new_address != image_address) {
        if (image_address != 0) {
            UnregisterMeta(image_address, image.uid);
        }
        image_address = new_address;
    }
    if (new_address != 0) {
        RegisterMeta(new_address,
                     MetaDataInfo{type, id, image.uid, image.info.samples, ~0u, false, false});
    }
}

// Prepares a colour target: notes the write, updates the contents, publishes the write to aliases,
// then brings both metadata addresses in line with the description before returning the view.
ImageView& TextureCache::FindRenderTarget(ImageId id, const ImageDesc& desc) {
    Image& image = images[id];
    NoteGpuWrite(id, image);
    image.guest_usage |= 0x4;
    UpdateImage(id);
    PublishAliasWrite(id);
    UpdateMetaAddress(id, image, image.info.cmask_address, desc.info.cmask_address,
                      MetaType::CMask);
    UpdateMetaAddress(id, image, image.info.fmask_address, desc.info.fmask_address,
                      MetaType::FMask);
    return image.FindView(desc.view_info, false);
}

ImageView& TextureCache::FindDepthTarget(ImageId id, const ImageDesc& desc) {
    Image& image = images[id];
    // Sets the flag directly instead of calling NoteGpuWrite, so binding a depth target queues no
    // readback here.
    FlagsOf(image).fetch_or(ImageFlagBits::GpuModified);
    image.guest_usage |= 0x8;
    UpdateImage(id);
    const u64 htile = desc.info.htile_address;
    if (htile != image.info.htile_address) {
        if (image.info.htile_address != 0) {
            UnregisterMeta(image.info.htile_address, image.uid);
        }
        image.info.htile_address = htile;
        if (htile != 0) {
            std::printf("HTILE meta: %#llx for depth %#llx %ux%u\n",
                        static_cast<unsigned long long>(htile),
                        static_cast<unsigned long long>(image.info.guest_address), image.info.width,
                        image.info.height);
        }
    }
    if (htile != 0) {
        // Registered on each bind, not just when the address changes, so the record carries the
        // current id, uid and clear mask. Whether there is a stencil plane comes from the
        // requested description, not from the cached image.
        RegisterMeta(htile,
                     MetaDataInfo{MetaType::HTile, id, image.uid, image.info.samples,
                                  image.info.htile_clear_mask, desc.info.HasStencilPlane(), false});
    }
    AssociateStencil(id, desc.info);
    return image.FindView(desc.view_info, false);
}

// Links a separately stored stencil plane to its depth image. It returns early when there is no
// stencil address or when stencil shares the depth address. Otherwise it finds or creates an image
// at the stencil address and points its forward id and uid at the depth image.
void TextureCache::AssociateStencil(ImageId depth_id, const ImageInfo& depth_info) {
    const u64 address = depth_info.stencil_address;
    if (address == 0 || address == depth_info.guest_address) {
        return;
    }
    // A stencil plane off the registry's grid cannot be registered; the depth
    // image goes on without its link.
    if ((address & 0xFF) != 0 || address >= AddressSpaceEnd ||
        address + depth_info.stencil_size > AddressSpaceEnd) {
        return;
    }
    std::scoped_lock lock{image_mutex};
    ImageId stencil = NullImageId;
    // An overlap is not enough; the image must begin exactly at the stencil address. If several
    // do, the last one visited is used.
    ForEachOverlap(address, depth_info.stencil_size, [&](ImageId id) {
        const Image& image = images[id];
        if (image.info.guest_address == address && IsStencilCandidate(image.info.pixel_format)) {
            stencil = id;
        }
    });
    if (stencil == NullImageId) {
        // A placeholder with one level, one layer and one sample. It has the depth image's
        // dimensions but no format or element size, and mainly serves to carry the forward link.
        ImageInfo info{};
        info.guest_address = address;
        info.guest_size = depth_info.stencil_size;
        info.width = depth_info.width;
        info.height = depth_info.height;
        info.depth = depth_info.depth;
        info.levels = 1;
        info.layers = 1;
        info.samples = 1;
        info.guest_samples = 1;
        info.bits_per_element = 0;
        info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
        info.array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
        info.htile_clear_mask = ~0u;
        info.pixel_format = vk::Format::eUndefined;
        stencil = CreateImage(info);
    }
    Image& image = images[stencil];
    TouchImage(image);
    image.forward_id = depth_id;
    // The uid is kept beside the id so that a link to a depth image since replaced in the same
    // slot can be told apart.
    image.forward_uid = images[depth_id].uid;
}

// Finds an image that starts exactly at the address, for a buffer copy. A single candidate is
// accepted whatever its size, while several need one whose guest size equals the copy's. Returns
// NullImageId when the page has no bucket, nothing starts there, or no size matches.
ImageId TextureCache::FindImageFromRange(u64 address, u64 size, bool gpu_modified_only) {
    // Guest threads change the buckets under image_mutex; so does this read.
    std::scoped_lock lock{image_mutex};
    const Bucket* bucket =
        address < AddressSpaceEnd ? page_table.Find(address >> PageBits) : nullptr;
    if (bucket == nullptr) {
        return NullImageId;
    }
    boost::container::small_vector<ImageId, 4> found;
    for (const BucketEntry& entry : *bucket) {
        // Entries store the address in units of 256 bytes, so an address off that grid matches
        // nothing: 0x12340 would need an entry of 0x123, which stands for 0x12300.
        if (u64{entry.address} << 8 != address) {
            continue;
        }
        if (gpu_modified_only &&
            (images[entry.image].flags & LowDirtyBits) != ImageFlagBits::GpuModified) {
            continue;
        }
        found.push_back(entry.image);
    }
    if (found.empty()) {
        return NullImageId;
    }
    ImageId result = found.size() == 1 ? found.front() : NullImageId;
    if (found.size() > 1) {
        for (const ImageId id : found) {
            if (images[id].info.guest_size == size) {
                result = id;
                break;
            }
        }
    }
    if (result == NullImageId) {
        LOG_WARNING("Render.Vulkan",
                    "Failed to find exact image match for copy addr={:#x}, size={:#x}", address,
                    size);
        return NullImageId;
    }
    TouchImage(images[result]);
    return result;
}

// Returns a cached sampler for the guest state, creating it on first use. The key covers the raw
// sampler bytes, the compare flag, the bits of the LOD bias and, for a custom border, the colour
// itself.
vk::Sampler TextureCache::GetSampler(const AmdGpu::Sampler& sampler,
                                     AmdGpu::BorderColorBuffer border_table, bool depth_compare,
                                     float lod_bias) {
    std::optional<std::array<float, 4>> border;
    std::array<u8, 16> border_bytes{};
    if (sampler.border_color_type == AmdGpu::BorderColor::Custom &&
        instance.Caps().custom_border_color) {
        // Each table entry is four floats, 16 bytes. A base_addr of 0x1000 with pointer 3 gives
        // 0x100000 + 0x30 = 0x100030.
        const u64 address = ((u64{border_table.base_addr} << 8) & 0xFFFFFFFFFF00ull) +
                            16 * u64{sampler.border_color_ptr};
        // Unmapped guest bytes read as zero.
        Core::MemoryManager::Instance()->CopySparseMemory(address, border_bytes.data(), 16);
        std::array<float, 4> colour;
        std::memcpy(colour.data(), border_bytes.data(), sizeof(colour));
        border = colour;
    }
    u64 key = XXH3_64bits(&sampler, sizeof(sampler));
    key ^= (key << 12) + (key >> 4) + 0x9e3779b9ull + (depth_compare ? 1 : 0);
    key ^= (key << 12) + (key >> 4) + std::bit_cast<u32>(lod_bias) + 0x9e3779b9ull;
    // Hashing the colour instead of its address means that a guest rewriting the table entry gets
    // a new sampler, not the one with the old colour.
    if (border) {
        key ^= (key << 12) + (key >> 4) + XXH3_64bits(border_bytes.data(), border_bytes.size()) +
               0x9e3779b9ull;
    }

    std::scoped_lock lock{sampler_mutex};
    const u64 tick = gc_tick.load(std::memory_order_relaxed);
    // Inserting a null id first lets one map operation both find and reserve the entry; the real
    // id is filled in below under the same lock.
    const auto [it, inserted] = sampler_map.try_emplace(key, Common::NullSlotId);
    if (inserted) {
        const Common::SlotId id =
            samplers.Insert(instance, sampler, border, depth_compare, lod_bias);
        it->second = id;
        Sampler& created = samplers[id];
        // The sampler keeps its own map key, which lets its map entry be found when starting from
        // the sampler.
        created.key = key;
        sampler_lru.Push(&created, tick);
        return created.Handle();
    }
    Sampler& cached = samplers[it->second];
    // The list is reordered at most once per collection tick for each sampler, which keeps
    // repeated lookups cheap.
    if (cached.lru_tick < tick) {
        sampler_lru.Touch(&cached, tick);
    }
    return cached.Handle();
}

} // namespace VideoCore
