#pragma once
// Shadow of the dynamic Vulkan state sent on the current command buffer.
// The rasterizer fills and commits it; the scheduler marks everything dirty
// whenever a new command buffer begins, so each buffer receives the whole
// state once.

#include "common/types.h"

namespace Vulkan {

struct DynamicState {
    static constexpr u32 NumFlags = 26;
    static constexpr u32 AllDirty = (1u << NumFlags) - 1;

    void MarkAllDirty() { dirty = AllDirty; }

    u32 dirty = AllDirty;
};

} // namespace Vulkan
