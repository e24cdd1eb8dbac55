// A stage whose prepared image keys were bound before binds again from the
// texture-set cache, as long as nothing the set depends on changed.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

// The key's hash in line: a hit hashes a few dozen bytes.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "port/port_copy.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace Vulkan {

namespace {

// What the stage's prepared entry and the switches allow; the images
// themselves are asked by ImagesQualify. A set hit tells the one-frame
// capture nothing of its images, so no set is used while it is not idle.
bool StageQualifies(u32 count, const PreparedStage* stage, u64 disabled) {
    return count - 1 < TextureSet::MaxTextures && stage != nullptr &&
           stage->image_keys != nullptr && stage->image_count >= count &&
           (disabled & Rasterizer::NoTextureSetsBit) == 0 &&
           FrameCapture::state.load(std::memory_order_relaxed) == 0;
}

bool ImagesQualify(const Shader::Info& info) {
    return std::none_of(info.images.begin(), info.images.end(), [](const auto& image) {
        return image.is_written != 0 || image.mip_mode != Shader::MipMode::None;
    });
}

// The count a per-texture step runs: N when known at compile time (N > 0),
// so that the step runs straight, else the one read.
template <u32 N>
[[gnu::always_inline]] constexpr u32 CountOf(u32 read) {
    return N != 0 ? N : read;
}

// Copies the first bytes of an array in 16-byte moves (and one smaller for
// the rest), in line.
template <std::size_t Bytes>
[[gnu::always_inline]] inline void CopyBytes(void* destination, const void* source) {
    auto* const to = static_cast<std::byte*>(destination);
    const auto* const from = static_cast<const std::byte*>(source);
    [&]<std::size_t... Chunk>(std::index_sequence<Chunk...>) {
        (std::memcpy(to + Chunk * 16, from + Chunk * 16, 16), ...);
    }
    (std::make_index_sequence<Bytes / 16>{});
    if constexpr (Bytes % 16 != 0) {
        std::memcpy(to + Bytes / 16 * 16, from + Bytes / 16 * 16, Bytes % 16);
    }
}

// Copies n elements (N, when known at compile time, exactly). Otherwise up
// to eight as one fixed-size block of 16-byte moves in line (no memmove
// call, no string move) when the destination has room for the whole block.
template <u32 N, typename T>
[[gnu::always_inline]] inline void
CopyFew(T* destination, u32 room, const std::array<T, TextureSet::MaxTextures>& source, u32 n) {
    if constexpr (N != 0) {
        CopyBytes<N * sizeof(T)>(destination, source.data());
        return;
    }
    constexpr u32 Block = 8;
    static_assert(Block * sizeof(T) % 16 == 0);
    if (n <= Block && room >= Block) [[likely]] {
        CopyBytes<Block * sizeof(T)>(destination, source.data());
        return;
    }
    for (u32 i = 0; i < n; ++i) {
        destination[i] = source[i];
    }
}

// Calls step(i) for each i below n, or below N when known at compile time
// (N > 0): the steps then run straight, with no loop.
template <u32 N, typename Step>
[[gnu::always_inline]] inline void ForEachOf(u32 n, Step&& step) {
    if constexpr (N != 0) {
        [&]<u32... I>(std::integer_sequence<u32, I...>) {
            (step(I), ...);
        }
        (std::make_integer_sequence<u32, N>{});
    } else {
#pragma GCC unroll 8
        for (u32 i = 0; i < n; ++i) {
            step(i);
        }
    }
}

// While the image-state epoch stood still (and the generation, so the
// stored images are live): none bound as an attachment or relocated by this
// draw. None has scene proxies either, unasked: the check counted those in
// `proxies` (a set with any goes the full way), and a proxy made since moved
// the epoch.
template <u32 N>
[[gnu::always_inline]] inline bool SetImagesUnbound(const TextureSet& set) {
    u32 states = 0;
    ForEachOf<N>(set.live_count, [&](u32 i) { states |= set.images[i]->binding_state; });
    return (states & 0x6) == 0;
}

// At a new epoch, in the set's generation: every image the set last
// checked still as that check left it, so that the full check would pass it
// with no touch and no move and write the same descriptor. False for a set
// never checked or without every settled word, and for any image that needs
// more: the full check runs then.
template <u32 N>
[[gnu::always_inline]] inline bool SetImagesStillSettled(const TextureSet& set,
                                                         const VideoCore::TextureCache& cache) {
    if (set.checked_epoch == 0 || set.words_stored == 0) {
        return false;
    }
    using Backing = VideoCore::Image::BackingImage;
    const VideoCore::TextureCache::UpToDateReading reading = cache.ReadUpToDate();
    // A loop, not straight steps: each image's dozen reads stay in registers.
    for (u32 i = 0; i < CountOf<N>(set.live_count); ++i) {
        const VideoCore::Image& image = *set.images[i];
        const auto* const backing = static_cast<const Backing*>(set.backings[i]);
        // An image with scene proxies goes the full way: a proxy may be newer.
        const u64 miss = u64{image.backing != backing} | (image.binding_state & 0x6) |
                         u64{image.has_scene_proxy} |
                         VideoCore::TextureCache::UpToDateMiss(
                             image, reading, VideoCore::ImageFlagBits::MaybeGpuDirty) |
                         (VideoCore::Image::PublishedSettledWord(*backing) ^ set.settled_words[i]);
        if (miss != 0) {
            return false;
        }
    }
    return true;
}

// sampled: the images' sampled usage bit is known set (it is never
// cleared, and the check that stored these images set it).
template <u32 N>
[[gnu::always_inline]] inline void MarkSetImagesBound(const TextureSet& set, TextureBindingState& t,
                                                      bool sampled) {
    const u32 live = CountOf<N>(set.live_count);
    // The count in a local: each flag store would otherwise reload it.
    u32 bound = t.bound_count;
    if (bound + live <= TextureBindingState::MaxBoundImages) [[likely]] {
        if (sampled) {
            ForEachOf<N>(live, [&](u32 i) { set.images[i]->binding_state |= 0x1; });
        } else {
            for (u32 i = 0; i < live; ++i) {
                VideoCore::Image* const image = set.images[i];
                image->guest_usage |= 0x1;
                image->binding_state |= 0x1;
            }
        }
        const u32 room = TextureBindingState::MaxBoundImages - bound;
        CopyFew<N>(&t.bound_images[bound], room, set.ids, live);
        CopyFew<N>(&t.bound_ptrs[bound], room, set.images, live);
        t.bound_count = bound + live;
        return;
    }
    for (u32 i = 0; i < live; ++i) {
        VideoCore::Image* const image = set.images[i];
        image->guest_usage |= 0x1;
        if (bound < TextureBindingState::MaxBoundImages) {
            image->binding_state |= 0x1;
            t.bound_ptrs[bound] = image;
            t.bound_images[bound++] = set.ids[i];
        } else {
            // Not released after the draw: its flags must not outlive the bind.
            image->binding_state = 0;
        }
    }
    t.bound_count = bound;
}

// The images that passed every check, in sequence without the null textures.
void StoreLiveImages(TextureSet& set,
                     const std::array<VideoCore::Image*, TextureSet::MaxTextures>& images) {
    u32 live = 0;
    for (u32 i = 0; i < set.count; ++i) {
        if (images[i] != nullptr) {
            set.images[live] = images[i];
            set.ids[live++] = set.textures[i].id;
        }
    }
    set.live_count = live;
}

} // namespace

u64 TextureSetCache::Key(std::span<const u64> hashes, const void* info) {
    return XXH3_64bits_withSeed(hashes.data(), hashes.size_bytes(), reinterpret_cast<u64>(info)) |
           1;
}

bool Rasterizer::TextureSetStillValid(
    const TextureSet& set, std::array<VideoCore::Image*, TextureSet::MaxTextures>& images) {
    const bool proxies_off = (PortCopy::DisabledOptimizations() & NoSceneProxySamplingBit) != 0;
    ++textures->sets.full_checks;
    for (u32 i = 0; i < set.count; ++i) {
        const TextureSetRecord& record = set.textures[i];
        images[i] = nullptr;
        if (record.id == VideoCore::NullImageId) {
            continue;
        }
        if (!texture_cache.IsImageLive(record.id)) {
            return false;
        }
        VideoCore::Image& image = texture_cache.GetImage(record.id);
        texture_cache.TouchImage(image);
        if (image.backing != record.backing || (image.binding_state & 0x6) != 0 ||
            !texture_cache.IsUpToDate(image)) {
            return false;
        }
        // A scene target is bound through its proxy while that is current,
        // else natively: a change either way binds anew.
        if (record.proxy != 0
                ? proxies_off || !scene_targets->ProxyCurrent(image, record.base_mip, record.layers)
                : !proxies_off && image.has_scene_proxy != 0) {
            return false;
        }
        images[i] = &image;
    }
    return true;
}

// A set whose images passed every check in the current generation, at the
// current epoch (none bound as an attachment or relocated since) or at an
// earlier one with every image still as that check left it: marked bound
// and its stored descriptors appended, nothing looked up. False changes
// nothing.
template <u32 N>
[[gnu::always_inline]] inline bool Rasterizer::BindSettledSet(TextureSet& set, u32 count) {
    if constexpr (N != 0) {
        // A null texture among them: the images are fewer.
        if (set.live_count != N) {
            return BindSettledSet<0>(set, count);
        }
    }
    const u64 generation = texture_cache.RegistryGeneration();
    if (set.generation != generation || set.proxies != 0) {
        return false;
    }
    // The helper joined first (what the runtime's pre-barrier hook does), so
    // that no layout moves under the checks below. Sets are bound on the
    // recording thread only.
    bind_helper.JoinOnRecorder();
    // While the epoch stands still only this draw's own flags can have
    // changed; the touch would change nothing either (same tick, not maybe
    // GPU-dirty) and every image is in the layout stored.
    const u64 epoch = VideoCore::ImageStateEpoch();
    if (set.checked_epoch != epoch) {
        return BindCheckedSet<N>(set, count, epoch, generation);
    }
    if (!SetImagesUnbound<N>(set)) {
        return false;
    }
    TextureBindingState& t = *textures;
    ++t.sets.hits_unchanged;
    AppendSetImages<N>(t, set, count, epoch, generation);
    return true;
}

// The hit at a new epoch, apart from the settled one: the registers its
// per-image checks hold are then not saved and restored on every settled
// hit.
template <u32 N>
__attribute__((noinline)) bool Rasterizer::BindCheckedSet(TextureSet& set, u32 count, u64 epoch,
                                                          u64 generation) {
    if (!SetImagesStillSettled<N>(set, texture_cache)) {
        return false;
    }
    AppendSetImages<N>(*textures, set, count, epoch, generation);
    return true;
}

// A hit of the set at this epoch: its images marked bound and its stored
// descriptors appended.
template <u32 N>
[[gnu::always_inline]] inline void Rasterizer::AppendSetImages(TextureBindingState& t,
                                                               TextureSet& set, u32 count,
                                                               u64 epoch, u64 generation) {
    ++t.sets.hits;
    set.checked_epoch = epoch;
    MarkSetImagesBound<N>(set, t, true);
    t.NoteSetRelease(epoch, generation);
    const u32 first = t.image_info_count;
    t.image_info_count = first + count; // room was checked by the caller
    CopyFew<N>(&t.image_infos[first], TextureBindingState::MaxImageInfos - first, set.infos, count);
}

bool Rasterizer::BindTexturesFromSet(const Shader::Info& info, const PreparedStage* stage,
                                     bool& barrier, TextureSet** out) {
    const u64 disabled = PortCopy::DisabledOptimizations();
    *out = nullptr;
    const u32 count = u32(info.images.size());
    if (!StageQualifies(count, stage, disabled) ||
        textures->image_info_count + count > TextureBindingState::MaxImageInfos) {
        return false;
    }
    const std::span<const u64> hashes{stage->image_keys, count};
    // The remembered set was offered as settled already (BindRememberedSet).
    return BindTexturesFromSlot(info, hashes, textures->sets.Remembered(hashes, &info), barrier,
                                out);
}

// Apart from the settled hit, so that it does not pay for this one's frame.
__attribute__((noinline)) bool Rasterizer::BindTexturesFromSlot(const Shader::Info& info,
                                                                std::span<const u64> hashes,
                                                                TextureSet* remembered,
                                                                bool& barrier, TextureSet** out) {
    TextureBindingState& t = *textures;
    const u32 count = u32(hashes.size());
    const u64 key = remembered != nullptr ? remembered->tag : TextureSetCache::Key(hashes, &info);
    TextureSet& set = remembered != nullptr ? *remembered : t.sets.Slot(key);
    const bool same_key = set.tag == key && set.info == &info;
    // A slot takes a stage's key only after its images qualified, and a
    // translated stage does not change: a slot with its key asks no more.
    if (!same_key && !ImagesQualify(info)) {
        return false;
    }
    *out = &set;
    const u64 generation = texture_cache.RegistryGeneration();
    bool same_set = remembered != nullptr;
    if (!same_set && same_key && set.count == count) {
        same_set = TextureSetCache::SameHashes(hashes, set.hashes.data());
        if (same_set) {
            t.sets.Remember(&info, set);
        }
    }
    // The remembered set was offered as settled already.
    if (same_set && remembered == nullptr && BindSettledSet<0>(set, count)) {
        *out = nullptr;
        return true;
    }
    if (same_set && set.generation == generation &&
        set.scene_count == scene_targets->SceneCount()) {
        return BindSlotChecked(set, count, generation, barrier, out);
    }
    TakeSlotForKey(info, hashes, set, key, same_key, generation);
    return false;
}

// The slot's set, of this generation and scene count, with every image
// checked again: marked bound and its descriptors written and stored. False
// (the slot no longer valid) when an image changed or the set was refused
// as settled at this epoch.
[[gnu::always_inline]] inline bool Rasterizer::BindSlotChecked(TextureSet& set, u32 count,
                                                               u64 generation, bool& barrier,
                                                               TextureSet** out) {
    TextureBindingState& t = *textures;
    bind_helper.JoinOnRecorder();
    const u64 epoch = VideoCore::ImageStateEpoch();
    // A set without proxies checked at this epoch was refused as settled
    // just now: an image is bound as an attachment or relocated. One with
    // proxies never takes the settled way and is checked in full each time.
    std::array<VideoCore::Image*, TextureSet::MaxTextures> images;
    if ((set.checked_epoch == epoch && set.proxies == 0) || !TextureSetStillValid(set, images)) {
        ++t.sets.misses_image_check;
        ++t.sets.misses;
        set.generation = TextureSet::NotValid;
        set.checked_epoch = 0;
        return false;
    }
    ++t.sets.hits;
    *out = nullptr;
    StoreLiveImages(set, images);
    MarkSetImagesBound<0>(set, t, false);
    u32 live = 0;
    u32 proxies = 0;
    set.words_stored = 1;
    // The images were checked and touched at this epoch and generation.
    t.NoteSetRelease(epoch, generation);
    const u32 first = t.image_info_count;
    vk::DescriptorImageInfo* const written = &t.image_infos[first];
    t.image_info_count = first + count; // room was checked by the caller
    for (u32 i = 0; i < count; ++i) {
        written[i] = SlotTextureInfo(set, set.textures[i], images[i], live, proxies, barrier);
    }
    // A move above advanced the epoch past the one read: the next hit
    // checks once more and finds them settled.
    std::copy_n(written, count, set.infos.begin());
    set.proxies = proxies;
    set.checked_epoch = epoch;
    return true;
}

// One texture of a checked set: its descriptor, through its scene proxy or
// with the image moved to its sampling layout where it is not settled
// there; a native image's backing and settled word are stored at `live`.
[[gnu::always_inline]] inline vk::DescriptorImageInfo
Rasterizer::SlotTextureInfo(TextureSet& set, const TextureSetRecord& record,
                            VideoCore::Image* image, u32& live, u32& proxies, bool& barrier) {
    if (image == nullptr) {
        return {{}, {}, vk::ImageLayout::eGeneral};
    }
    if (record.proxy != 0) {
        const vk::DescriptorImageInfo sampled{
            {}, record.view, scene_targets->PrepareSample(*image, record.base_mip)};
        ++textures->proxies_sampled;
        ++proxies;
        return sampled;
    }
    const vk::ImageLayout layout = image->info.IsDepth()
                                       ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                                       : vk::ImageLayout::eShaderReadOnlyOptimal;
    VideoCore::SubresourceRange range{};
    range.base.level = record.base_mip;
    range.base.layer = record.base_layer;
    range.extent.levels = record.levels;
    range.extent.layers = record.layers;
    // Bound natively though it has scene proxies (sampling them is
    // off): every hit of the set comes this way.
    proxies += image->has_scene_proxy;
    // An image already in its layout needs no runtime lock, unless a
    // scene proxy may be newer than it.
    if (image->has_scene_proxy != 0 ||
        !image->IsSettledIn(layout, vk::AccessFlagBits2::eShaderRead, range)) {
        barrier |= runtime.Transit(image, layout, vk::PipelineStageFlagBits2::eAllCommands,
                                   vk::AccessFlagBits2::eShaderRead, range);
    }
    set.backings[live] = record.backing;
    set.settled_words[live] =
        image->SettledWordOver(layout, vk::AccessFlagBits2::eShaderRead, range);
    set.words_stored &= set.settled_words[live++] != 0 ? 1 : 0;
    // The stored range was just moved to that layout: the backing's
    // layout is not asked for again (one lock less per texture).
    return {{}, record.view, layout};
}

// A miss: counted, and the slot taken for this stage's key and hashes,
// empty and not valid until the stage's textures are looked up and fill it.
[[gnu::always_inline]] inline void Rasterizer::TakeSlotForKey(const Shader::Info& info,
                                                              std::span<const u64> hashes,
                                                              TextureSet& set, u64 key,
                                                              bool same_key, u64 generation) {
    TextureBindingState& t = *textures;
    if (same_key) {
        ++(set.generation != generation ? t.sets.misses_generation : t.sets.misses_other);
    } else {
        ++t.sets.misses_other_key;
    }
    ++t.sets.misses;
    set.tag = key;
    set.info = &info;
    set.count = 0;
    set.generation = TextureSet::NotValid;
    set.checked_epoch = 0;
    std::copy(hashes.begin(), hashes.end(), set.hashes.begin());
}

// Built once per first descriptor, first binding and count, then copied.
template <u32 N>
[[gnu::always_inline]] inline void
Rasterizer::WriteSetDescriptors(u32 first_info, u32 count, Shader::Backend::Bindings& bindings,
                                u32& write_index) {
    count = CountOf<N>(count);
    TextureBindingState& t = *textures;
    const u32 unified = bindings.unified;
    TextureBindingState::SetWrites& memo =
        t.set_writes_memo[(first_info * 3 + unified) % t.set_writes_memo.size()];
    if (memo.first_info != first_info || memo.unified != unified || memo.count != count) {
        for (u32 k = 0; k < count; ++k) {
            memo.writes[k] = vk::WriteDescriptorSet{{},
                                                    unified + k,
                                                    0,
                                                    1,
                                                    vk::DescriptorType::eSampledImage,
                                                    &t.image_infos[first_info + k],
                                                    nullptr,
                                                    nullptr};
        }
        memo.first_info = first_info;
        memo.unified = unified;
        memo.count = count;
    }
    std::copy_n(memo.writes.begin(), count, &binding.set_writes[write_index]);
    bindings.unified = unified + count;
    write_index += count;
}

// The stage's remembered set as a settled hit: nothing looked up, nothing
// changed when false. N: the stage's texture count, when known at compile
// time (0: any).
template <u32 N>
[[gnu::always_inline]] inline bool
Rasterizer::BindRememberedSet(const Shader::Info& info, const PreparedStage* stage,
                              Shader::Backend::Bindings& bindings, u32& write_index) {
    // Read first, while nothing else is held across the call.
    const u64 disabled = PortCopy::DisabledOptimizations();
    const u32 count = CountOf<N>(u32(info.images.size()));
    const u32 first_info = textures->image_info_count;
    if (!StageQualifies(count, stage, disabled) ||
        first_info + count > TextureBindingState::MaxImageInfos) {
        return false;
    }
    TextureSet* const set = textures->sets.Remembered<N>({stage->image_keys, count}, &info);
    if (set == nullptr || !BindSettledSet<N>(*set, count)) {
        return false;
    }
    WriteSetDescriptors<N>(first_info, count, bindings, write_index);
    return true;
}

// The remembered set's hit first; the rest apart, so that the hit keeps no
// frame for it. N as in BindRememberedSet.
template <u32 N>
__attribute__((noinline)) bool
Rasterizer::BindTexturesOf(const Shader::Info& info, const PreparedStage* stage,
                           Shader::Backend::Bindings& bindings, u32& write_index, bool& barrier) {
    if (BindRememberedSet<N>(info, stage, bindings, write_index)) {
        return info.samplers.empty() || BindSamplers(info, stage, bindings, write_index);
    }
    return BindTexturesNotRemembered(info, stage, bindings, write_index, barrier, false, false);
}

// A compute stage with specialised images, or one bound on the helper,
// takes no set; any other through the instance for its texture count, up to
// eight: every per-texture step of a hit then runs straight.
bool Rasterizer::BindTextures(const Shader::Info& info, const PreparedStage* stage,
                              Shader::Backend::Bindings& bindings, u32& write_index, bool& barrier,
                              bool on_helper) {
    const bool fallback =
        info.sw_stage == Shader::SwStage::Compute && textures->fallback != nullptr;
    // While the upscaler redirects the sampling of the game's frame no set
    // is used: a stored set would bind the guest image.
    if (fallback || on_helper || temporal_upscaler->SampledRedirected()) {
        return BindTexturesNotRemembered(info, stage, bindings, write_index, barrier, on_helper,
                                         true);
    }
    switch (info.images.size()) {
    case 1:
        return BindTexturesOf<1>(info, stage, bindings, write_index, barrier);
    case 2:
        return BindTexturesOf<2>(info, stage, bindings, write_index, barrier);
    case 3:
        return BindTexturesOf<3>(info, stage, bindings, write_index, barrier);
    case 4:
        return BindTexturesOf<4>(info, stage, bindings, write_index, barrier);
    case 5:
        return BindTexturesOf<5>(info, stage, bindings, write_index, barrier);
    case 6:
        return BindTexturesOf<6>(info, stage, bindings, write_index, barrier);
    case 7:
        return BindTexturesOf<7>(info, stage, bindings, write_index, barrier);
    case 8:
        return BindTexturesOf<8>(info, stage, bindings, write_index, barrier);
    default:
        return BindTexturesOf<0>(info, stage, bindings, write_index, barrier);
    }
}

// The set the stage's key names, checked; else the textures looked up one
// by one (in vk_rasterizer_textures.cpp).
__attribute__((noinline)) bool
Rasterizer::BindTexturesNotRemembered(const Shader::Info& info, const PreparedStage* stage,
                                      Shader::Backend::Bindings& bindings, u32& write_index,
                                      bool& barrier, bool on_helper, bool fallback) {
    TextureSet* slot = nullptr;
    if (!fallback && !on_helper) {
        const u32 first_info = textures->image_info_count;
        if (BindTexturesFromSet(info, stage, barrier, &slot)) {
            WriteSetDescriptors<0>(first_info, u32(info.images.size()), bindings, write_index);
            return info.samplers.empty() || BindSamplers(info, stage, bindings, write_index);
        }
    }
    return BindTexturesAnew(info, stage, bindings, write_index, barrier, on_helper, slot);
}

} // namespace Vulkan
