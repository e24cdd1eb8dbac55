#pragma once
// The host sampler made from one guest sampler descriptor (S#).

#include <array>
#include <optional>

#include <vulkan/vulkan.hpp>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

// What the sampler state depends on besides the descriptor.
struct SamplerDeviceLimits {
    bool anisotropy_feature = false;
    float max_anisotropy = 1.0f;
    float max_lod_bias = 0.0f;
    bool custom_border_color = false;
};

// The create info of a sampler, with its custom border colour record.
struct SamplerState {
    vk::SamplerCreateInfo info{};
    vk::SamplerCustomBorderColorCreateInfoEXT border{};
    bool chain_border = false;
    // A custom colour was asked for on a device without the extension.
    bool border_fallback = false;
};

// anisotropy_setting is the start-up "anisotropy" setting (0, 2, 4, 8, 16).
SamplerState MakeSamplerState(const SamplerDeviceLimits& limits, const AmdGpu::Sampler& sharp,
                              const std::optional<std::array<float, 4>>& custom_border,
                              bool compare_enable, float lod_bias_offset, int anisotropy_setting);

class Sampler {
public:
    Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sharp,
            const std::optional<std::array<float, 4>>& custom_border, bool compare_enable,
            float lod_bias_offset);
    ~Sampler();
    Sampler(Sampler&& other) noexcept;
    Sampler& operator=(Sampler&& other) noexcept;
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    vk::Sampler Handle() const { return *handle; }

    // The texture cache's LRU hook and key.
    Sampler* lru_next = nullptr;
    Sampler* lru_prev = nullptr;
    u64 lru_tick = 0;
    bool in_lru = false;
    u64 key = 0;

private:
    vk::UniqueSampler handle;
};

} // namespace VideoCore
