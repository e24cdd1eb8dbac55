/*
 * Turns a guest sampler descriptor and the device's limits into a Vulkan sampler and owns the
 * result. The work is split in two: MakeSamplerState computes the create info from its arguments,
 * with no device in hand, and the Sampler constructor gathers the limits and the anisotropy
 * setting, calls it and creates the object. What the first step leaves open, linking the border
 * colour record and reporting an unsupported one, comes back as flags in SamplerState for the
 * constructor to act on.
 */
#include "video_core/texture_cache/sampler.h"

#include <algorithm>

#include "common/assert.h"
#include "common/log.h"
#include "port/port_settings.h"
#include "video_core/amdgpu/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace VideoCore {

namespace LiverpoolToVK = Vulkan::LiverpoolToVK;
using AmdGpu::Filter;
using AmdGpu::MipFilter;

namespace {

// A guest S# with reserved field values reads as the nearest defined one:
// mip filter 3 as point, anisotropy ratios 5..7 as 16.
AmdGpu::Sampler Defined(const AmdGpu::Sampler& guest) {
    AmdGpu::Sampler sharp = guest;
    if (static_cast<u64>(sharp.mip_filter) > static_cast<u64>(MipFilter::Linear)) {
        sharp.mip_filter = MipFilter::Point;
    }
    if (sharp.max_aniso > 4) {
        sharp.max_aniso = 4;
    }
    return sharp;
}

} // namespace

SamplerState MakeSamplerState(const SamplerDeviceLimits& limits, const AmdGpu::Sampler& guest,
                              const std::optional<std::array<float, 4>>& custom_border,
                              bool compare_enable, float lod_bias_offset, int anisotropy_setting) {
    // Everything below reads the cleaned copy, so the reserved field values that Defined replaces
    // do not reach the Vulkan conversions.
    const AmdGpu::Sampler sharp = Defined(guest);
    SamplerState state;
    const bool game_aniso =
        sharp.IsAniso(sharp.xy_mag_filter) || sharp.IsAniso(sharp.xy_min_filter);
    const float game_ratio = game_aniso ? sharp.MaxAniso() : 1.0f;
    // The setting adds anisotropy to samplers the game left without it, but not to depth-compare
    // samplers, point minification or samplers without mips. Values below 2 force nothing.
    const bool forced = anisotropy_setting >= 2 && !compare_enable &&
                        sharp.xy_min_filter != Filter::Point && sharp.mip_filter != MipFilter::None;
    const bool anisotropy = (game_aniso || forced) && limits.anisotropy_feature;
    float max_anisotropy = 1.0f;
    if (anisotropy) {
        // The setting can raise the game's ratio but not lower it: setting 2 with a game ratio of
        // 8 gives 8. Setting 16 with a device limit of 8 gives 8 too, and the outer max keeps the
        // result at 1 or more.
        const float wanted = std::max(forced ? float(anisotropy_setting) : 1.0f, game_ratio);
        max_anisotropy = std::max(std::min(wanted, limits.max_anisotropy), 1.0f);
    }

    vk::BorderColor border = LiverpoolToVK::BorderColor(sharp.border_color_type);
    if (sharp.border_color_type == AmdGpu::BorderColor::Custom) {
        if (limits.custom_border_color && custom_border) {
            const auto& c = *custom_border;
            state.border.customBorderColor =
                vk::ClearColorValue{std::array{c[0], c[1], c[2], c[3]}};
            state.border.format = vk::Format::eR32G32B32A32Sfloat;
            // Only a flag is set here: the state is returned by value, and a pointer to its own
            // border member could be left pointing at the old object.
            state.chain_border = true;
        } else {
            // Only a device without the feature raises the fallback flag; a capable device given
            // no colour also gets opaque black, but without the warning.
            state.border_fallback = !limits.custom_border_color;
            border = vk::BorderColor::eFloatOpaqueBlack;
        }
    }

    const float lod_bias = sharp.LodBias() + lod_bias_offset;
    state.info.magFilter = LiverpoolToVK::Filter(sharp.xy_mag_filter);
    state.info.minFilter = LiverpoolToVK::Filter(sharp.xy_min_filter);
    state.info.mipmapMode = LiverpoolToVK::MipFilter(sharp.mip_filter);
    state.info.addressModeU = LiverpoolToVK::ClampMode(sharp.clamp_x);
    state.info.addressModeV = LiverpoolToVK::ClampMode(sharp.clamp_y);
    state.info.addressModeW = LiverpoolToVK::ClampMode(sharp.clamp_z);
    // Vulkan rejects a bias beyond the device limit, so the sum of guest bias and offset is
    // clamped, not each part.
    state.info.mipLodBias = std::clamp(lod_bias, -limits.max_lod_bias, limits.max_lod_bias);
    state.info.anisotropyEnable = anisotropy;
    state.info.maxAnisotropy = max_anisotropy;
    state.info.compareEnable = compare_enable;
    state.info.compareOp = LiverpoolToVK::DepthCompare(sharp.depth_compare_func);
    state.info.minLod = sharp.MinLod();
    // Vulkan wants maxLod >= minLod; a guest range upside down samples minLod.
    state.info.maxLod = std::max(sharp.MaxLod(), sharp.MinLod());
    state.info.borderColor = border;
    state.info.unnormalizedCoordinates = false;
    return state;
}

Sampler::Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sharp,
                 const std::optional<std::array<float, 4>>& custom_border, bool compare_enable,
                 float lod_bias_offset) {
    const SamplerDeviceLimits limits{
        .anisotropy_feature = instance.GetFeatures().samplerAnisotropy == VK_TRUE,
        .max_anisotropy = instance.GetLimits().maxSamplerAnisotropy,
        .max_lod_bias = instance.GetLimits().maxSamplerLodBias,
        .custom_border_color = instance.Caps().custom_border_color,
    };
    SamplerState state = MakeSamplerState(limits, sharp, custom_border, compare_enable,
                                          lod_bias_offset, PortSettings::Get()->start_anisotropy);
    if (state.border_fallback) {
        LOG_WARNING("Render.Vulkan", "Custom border color is not supported, falling back to black");
    }
    if (state.chain_border) {
        // The state has its final address now and lives until createSampler returns, which is as
        // long as Vulkan reads the chain.
        state.info.pNext = &state.border;
    }
    const vk::Device device = instance.GetDevice();
    vk::Sampler sampler;
    const vk::Result result = device.createSampler(&state.info, nullptr, &sampler);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create sampler: {}",
               vk::to_string(result));
    // The unique handle takes ownership together with the device that must destroy it, so the
    // device has to outlive this object.
    handle = vk::UniqueSampler(sampler, device);
}

Sampler::~Sampler() = default;
Sampler::Sampler(Sampler&& other) noexcept = default;
Sampler& Sampler::operator=(Sampler&& other) noexcept = default;

} // namespace VideoCore
