#pragma once
// What the presenter asks of components that do not exist yet: frame
// generation and the overlay.
// Each answers that it did nothing: no override, no generated picture,
// nothing to draw. Their owners replace them. The warm-up's progress goes
// through the overlay seam of vk_pipeline_warmup.h.

#include <functional>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_warmup.h"

namespace Vulkan {

class Instance;

// The temporal upscaler's frame generation.
namespace UpscalerStandIn {
// Null: no picture generated for this flip.
inline vk::Image Generate(vk::CommandBuffer, bool, vk::Image, vk::Format) {
    return {};
}
inline vk::ImageView GeneratedView(vk::Format) {
    return {};
}
} // namespace UpscalerStandIn

} // namespace Vulkan

namespace PortOverlay {
// Nothing to draw: the loading frame is the black clear alone.
inline void Init(const Vulkan::Instance&, vk::Format, u32) {
}
inline bool Visible() {
    return false;
}
inline void Render(vk::CommandBuffer, vk::ImageView, vk::Extent2D) {
}
} // namespace PortOverlay
