#pragma once
// Which depth and stencil tests a draw really needs, and whether it needs
// its depth-stencil attachment at all. The pipeline key, render-state
// preparation and dynamic state all ask this one function, so the pipeline,
// the bound attachment and the dynamic state agree.

#include "common/types.h"

namespace AmdGpu {
struct Regs;
}

namespace Vulkan {

struct EffectiveDepthStencilState {
    bool attachment_needed = false;
    bool depth_test = false;
    bool depth_write = false;
    bool depth_bounds_test = false;
    bool stencil_test = false;
    bool operator==(const EffectiveDepthStencilState&) const = default;
};

// A pure function of the registers; safe on any thread.
EffectiveDepthStencilState GetEffectiveDepthStencilState(const AmdGpu::Regs& regs);

// The constant depth bias of redraw passes: the first non-empty text as a
// number (atof: no number reads as 0, which turns the bias off, and is
// named), else 128.
float ParseRedrawDepthBias(const char* primary, const char* fallback);

} // namespace Vulkan
