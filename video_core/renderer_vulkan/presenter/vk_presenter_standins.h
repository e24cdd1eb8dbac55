#pragma once
// What the presenter asks of a component that does not exist yet: frame
// generation. It answers that it did nothing: no generated picture. Its
// owner replaces it.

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
