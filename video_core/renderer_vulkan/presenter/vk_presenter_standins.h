#pragma once
// What the presenter asks of components that do not exist yet: the
// temporal upscaler's display override and frame generation. Each answers
// that it did nothing: no override, no generated picture. Their owners
// replace them.

#include <functional>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_warmup.h"

namespace Vulkan {

class Instance;

// The temporal upscaler's display override and its frame generation.
namespace UpscalerStandIn {
struct DisplayRecord {
    vk::Image image{};
    vk::Format format = vk::Format::eUndefined;
    u32 width = 0;
    u32 height = 0;
};
// False: no host display image for the address.
inline bool DisplayOverride(u64, DisplayRecord&) {
    return false;
}
// Null: no picture generated for this flip.
inline vk::Image Generate(vk::CommandBuffer, bool, vk::Image, vk::Format) {
    return {};
}
inline vk::ImageView GeneratedView(vk::Format) {
    return {};
}
} // namespace UpscalerStandIn

} // namespace Vulkan
