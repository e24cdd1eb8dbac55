#pragma once
// The one-line description of a render pass that a frame capture records:
// sample counts and how they were reconciled, stencil and depth-clear
// decisions, the depth layout, the feedback flag and the render area.
#include <string>
#include <vector>

#include "common/types.h"

namespace Vulkan::PassCensus {

enum class SampleMode : u8 { Equal = 0, MixedAmd = 1, MixedNv = 2, ForcedEqual = 3 };

struct State {
    std::vector<u8> target_samples;
    u8 depth_samples = 0;
    u8 raster_samples = 0;
    u8 sample_mode = 0;
    u8 sample_shading = 0;
    u8 stencil_test = 0;
    u8 stencil_write = 0;
    u8 stencil_clear = 0;
    u8 depth_clear = 0; // 0 none, 1 register, 2 htile
    std::string depth_layout;
    u8 feedback = 0;
    u32 area_width = 0;
    u32 area_height = 0;
    u32 depth_width = 0;
    u32 depth_height = 0;
};

// How differing colour and depth sample counts are reconciled on a device
// with (amd) or without the AMD mixed-samples extension and with or
// without the NVIDIA one (nv).
SampleMode ChooseSampleMode(const std::vector<u8>& target_samples, bool has_depth, u8 depth_samples,
                            bool amd, bool nv);

std::string Format(const State& census);

} // namespace Vulkan::PassCensus
