// A stage whose prepared image keys were bound before binds again from the
// texture-set cache, as long as nothing the set depends on changed.

#include <algorithm>

#include "port/port_copy.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace Vulkan {

namespace {

constexpr u64 NoTextureSetsBit = u64{1} << 45;

bool SetQualifies(const Shader::Info& info, const PreparedStage* stage) {
    const std::size_t count = info.images.size();
    if (count == 0 || count > TextureSet::MaxTextures || stage == nullptr ||
        stage->image_keys == nullptr || stage->image_count < count ||
        (PortCopy::DisabledOptimizations() & NoTextureSetsBit) != 0) {
        return false;
    }
    return std::none_of(info.images.begin(), info.images.end(), [](const auto& image) {
        return image.is_written != 0 || image.mip_mode != Shader::MipMode::None;
    });
}

// While the image-state epoch stood still (and the generation, so the
// stored images are live): none bound as an attachment or relocated by this
// draw.
bool SetImagesUnbound(const TextureSet& set) {
    u32 states = 0;
    for (u32 i = 0; i < set.count; ++i) {
        if (const VideoCore::Image* image = set.images[i]) {
            states |= image->binding_state;
        }
    }
    return (states & 0x6) == 0;
}

void MarkSetImagesBound(const TextureSet& set, TextureBindingState& t) {
    // The count in a local: each flag store would otherwise reload it.
    u32 bound = t.bound_count;
    for (u32 i = 0; i < set.count; ++i) {
        VideoCore::Image* const image = set.images[i];
        if (image == nullptr) {
            continue;
        }
        image->guest_usage |= 0x1;
        if (bound < TextureBindingState::MaxBoundImages) {
            image->binding_state |= 0x1;
            t.bound_images[bound++] = set.textures[i].id;
        } else {
            // Not released after the draw: its flags must not outlive the bind.
            image->binding_state = 0;
        }
    }
    t.bound_count = bound;
}

} // namespace

bool Rasterizer::TextureSetStillValid(
    const TextureSet& set, std::array<VideoCore::Image*, TextureSet::MaxTextures>& images) {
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
        images[i] = &image;
    }
    return true;
}

bool Rasterizer::BindTexturesFromSet(const Shader::Info& info, const PreparedStage* stage,
                                     bool& barrier, TextureSet** out) {
    *out = nullptr;
    TextureBindingState& t = *textures;
    const u32 count = u32(info.images.size());
    if (!SetQualifies(info, stage) ||
        t.image_info_count + count > TextureBindingState::MaxImageInfos) {
        return false;
    }
    const std::span<const u64> hashes{stage->image_keys, count};
    const u64 key = TextureSetCache::Key(hashes, &info);
    TextureSet& set = t.sets.Slot(key);
    *out = &set;
    const u64 generation = texture_cache.RegistryGeneration();
    const bool same_key = set.tag == key && set.info == &info;
    u64 differs = 0;
    for (u32 i = 0; i < count; ++i) {
        differs |= hashes[i] ^ set.hashes[i];
    }
    if (same_key && set.count == count && set.generation == generation && set.scene_count == 0 &&
        differs == 0) {
        // Joined first, so that no layout moves under the checks below.
        runtime.RunPreBarrierHook();
        const u64 epoch = VideoCore::ImageStateEpoch();
        // While the epoch stands still only this draw's own flags can have
        // changed; the touch would change nothing either (same tick, not
        // maybe GPU-dirty) and every image is in the layout stored.
        const bool unchanged = set.checked_epoch == epoch;
        std::array<VideoCore::Image*, TextureSet::MaxTextures> images;
        if (!(unchanged ? SetImagesUnbound(set) : TextureSetStillValid(set, images))) {
            ++t.sets.misses_image_check;
            ++t.sets.misses;
            set.generation = TextureSet::NotValid;
            set.checked_epoch = 0;
            return false;
        }
        ++t.sets.hits;
        *out = nullptr;
        if (!unchanged) {
            std::copy_n(images.begin(), count, set.images.begin());
        }
        MarkSetImagesBound(set, t);
        vk::DescriptorImageInfo* const written = &t.image_infos[t.image_info_count];
        t.image_info_count += count; // room was checked above
        if (unchanged) {
            ++t.sets.hits_unchanged;
            std::copy_n(set.infos.begin(), count, written);
            return true;
        }
        for (u32 i = 0; i < count; ++i) {
            const TextureSetRecord& record = set.textures[i];
            VideoCore::Image* const image = images[i];
            if (image == nullptr) {
                written[i] = {{}, {}, vk::ImageLayout::eGeneral};
                continue;
            }
            const vk::ImageLayout layout = image->info.IsDepth()
                                               ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                                               : vk::ImageLayout::eShaderReadOnlyOptimal;
            VideoCore::SubresourceRange range{};
            range.base.level = record.base_mip;
            range.base.layer = record.base_layer;
            range.extent.levels = record.levels;
            range.extent.layers = record.layers;
            // An image already in its layout needs no runtime lock.
            if (!image->IsSettledIn(layout, vk::AccessFlagBits2::eShaderRead, range)) {
                barrier |= runtime.Transit(image, layout, vk::PipelineStageFlagBits2::eAllCommands,
                                           vk::AccessFlagBits2::eShaderRead, range);
            }
            // The stored range was just moved to that layout: the backing's
            // layout is not asked for again (one lock less per texture).
            written[i] = {{}, record.view, layout};
        }
        // A move above advanced the epoch past the one read: the next hit
        // checks once more and finds them settled.
        std::copy_n(written, count, set.infos.begin());
        set.checked_epoch = epoch;
        return true;
    }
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
    return false;
}

} // namespace Vulkan
