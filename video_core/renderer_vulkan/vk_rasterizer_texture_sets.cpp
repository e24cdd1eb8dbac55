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
    if (same_key && set.count == count && set.generation == generation && set.scene_count == 0 &&
        std::equal(hashes.begin(), hashes.end(), set.hashes.begin())) {
        std::array<VideoCore::Image*, TextureSet::MaxTextures> images;
        if (!TextureSetStillValid(set, images)) {
            ++t.sets.misses_image_check;
            ++t.sets.misses;
            set.generation = TextureSet::NotValid;
            return false;
        }
        ++t.sets.hits;
        *out = nullptr;
        bool joined = false;
        vk::DescriptorImageInfo* written = &t.image_infos[t.image_info_count];
        t.image_info_count += count; // room was checked above
        for (u32 i = 0; i < count; ++i) {
            const TextureSetRecord& record = set.textures[i];
            VideoCore::Image* const image = images[i];
            if (image == nullptr) {
                written[i] = {{}, {}, vk::ImageLayout::eGeneral};
                continue;
            }
            // Touched by the check above, in this tick.
            image->binding_state |= 0x1;
            if (!t.NoteBound(record.id)) {
                // Not released after the draw: its flags must not outlive the bind.
                image->binding_state = 0;
            }
            image->guest_usage |= 0x1;
            const vk::ImageLayout layout = image->info.IsDepth()
                                               ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                                               : vk::ImageLayout::eShaderReadOnlyOptimal;
            VideoCore::SubresourceRange range{};
            range.base.level = record.base_mip;
            range.base.layer = record.base_layer;
            range.extent.levels = record.levels;
            range.extent.layers = record.layers;
            // The hook once per set; an image already in its layout then
            // needs neither it nor the runtime's lock.
            if (!joined) {
                runtime.RunPreBarrierHook();
                joined = true;
            }
            if (!image->IsSettledIn(layout, vk::AccessFlagBits2::eShaderRead, range)) {
                barrier |= runtime.Transit(image, layout, vk::PipelineStageFlagBits2::eAllCommands,
                                           vk::AccessFlagBits2::eShaderRead, range);
            }
            // The stored range was just moved to that layout: the backing's
            // layout is not asked for again (one lock less per texture).
            written[i] = {{}, record.view, layout};
        }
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
    std::copy(hashes.begin(), hashes.end(), set.hashes.begin());
    return false;
}

} // namespace Vulkan
