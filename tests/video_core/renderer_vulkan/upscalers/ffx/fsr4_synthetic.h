// The sixteen synthetic FSR 4 passes (fsr4_synthetic.comp, one per shader
// kind), a feature probe that reports what lavapipe lacks, and a provider
// description over them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

// clang-format off
#include "fsr4_kind0_spv.h"
#include "fsr4_kind1_spv.h"
#include "fsr4_kind2_spv.h"
#include "fsr4_kind3_spv.h"
#include "fsr4_kind4_spv.h"
#include "fsr4_kind5_spv.h"
#include "fsr4_kind6_spv.h"
#include "fsr4_kind7_spv.h"
#include "fsr4_kind8_spv.h"
#include "fsr4_kind9_spv.h"
#include "fsr4_kind10_spv.h"
#include "fsr4_kind11_spv.h"
#include "fsr4_kind12_spv.h"
#include "fsr4_kind13_spv.h"
#include "fsr4_kind14_spv.h"
#include "fsr4_kind15_spv.h"
// clang-format on

namespace Fsr4Testing {

inline std::array<std::span<const std::uint32_t>, 16> SyntheticModules() {
    return {kFsr4Kind0,  kFsr4Kind1,  kFsr4Kind2,  kFsr4Kind3, kFsr4Kind4,  kFsr4Kind5,
            kFsr4Kind6,  kFsr4Kind7,  kFsr4Kind8,  kFsr4Kind9, kFsr4Kind10, kFsr4Kind11,
            kFsr4Kind12, kFsr4Kind13, kFsr4Kind14, kFsr4Kind15};
}

} // namespace Fsr4Testing

#ifdef FSR4_TESTING_PROVIDER
#include <vector>

#include "video_core/renderer_vulkan/upscalers/ffx/ffx_fsr4_vk.h"

namespace Fsr4Testing {

// Every feature present: lavapipe lacks compute-shader derivatives, which the
// synthetic passes do not use.
inline Ffx::FfxFsr4VkFeatures AllFeatures(VkPhysicalDevice) {
    return {true, true, true, true, true, true, true};
}

inline constexpr std::size_t kInitializerSize = 89'216;
inline constexpr std::size_t kPreWeightsSize = 1'024;

// Synthetic weights: word k of the initializer is 2k + 1 for k in 1..12,
// word 0 of the pre-pass weights is 7; everything else zero.
struct Weights {
    Weights() : initializer(kInitializerSize / 4), pre(kPreWeightsSize / 4) {
        for (std::uint32_t k = 1; k <= 12; ++k) {
            initializer[k] = 2 * k + 1;
        }
        pre[0] = 7;
    }
    std::vector<std::uint32_t> initializer;
    std::vector<std::uint32_t> pre;
};

inline Ffx::FfxFsr4VkContextDescription Description(VkDevice device, VkPhysicalDevice gpu,
                                                    const Weights& weights,
                                                    std::vector<std::uint8_t>& scratch,
                                                    std::uint32_t kinds = 16) {
    Ffx::FfxFsr4VkContextDescription d{};
    d.device = device;
    d.physical_device = gpu;
    const auto modules = SyntheticModules();
    for (std::uint32_t k = 0; k < kinds; ++k) {
        d.shaders[k] = {modules[k].data(), modules[k].size_bytes(), nullptr};
    }
    d.model_initializer = weights.initializer.data();
    d.model_initializer_size = kInitializerSize;
    d.pre_pass_weights = weights.pre.data();
    d.pre_pass_weights_size = kPreWeightsSize;
    scratch.assign(Ffx::kFsr4ScratchSize, 0xcd);
    d.scratch = scratch.data();
    d.scratch_size = scratch.size();
    return d;
}

} // namespace Fsr4Testing
#endif
