/*
 * Stores a new viewport list, scissor list or blend colour and sets its dirty bit when it differs
 * from the stored value.
 */
#include "video_core/renderer_vulkan/device/vk_dynamic_state.h"

namespace Vulkan {

namespace {
bool SameViewport(const vk::Viewport& a, const vk::Viewport& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
           a.minDepth == b.minDepth && a.maxDepth == b.maxDepth;
}
} // namespace

void DynamicState::SetViewports(const ViewportList& list) {
    bool same = list.size() == viewports.size();
    // Unequal sizes skip the loop, so neither list is read past its end.
    for (std::size_t i = 0; same && i < list.size(); ++i) {
        same = SameViewport(list[i], viewports[i]);
    }
    if (!same) {
        viewports = list;
        dirty |= 1u << Viewports;
    }
}

void DynamicState::SetScissors(const ScissorList& list) {
    // Rect2D is four 32-bit integers without padding, so comparing bytes compares values; the size
    // test comes first and keeps memcmp inside both lists.
    const bool same =
        list.size() == scissors.size() &&
        std::memcmp(list.data(), scissors.data(), list.size() * sizeof(vk::Rect2D)) == 0;
    if (!same) {
        scissors = list;
        dirty |= 1u << Scissors;
    }
}

void DynamicState::SetBlendConstants(const std::array<float, 4>& constants) {
    if (!(constants == blend_constants)) {
        blend_constants = constants;
        dirty |= 1u << BlendConstants;
    }
}

} // namespace Vulkan
