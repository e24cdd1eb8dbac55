#pragma once
// Shader modules from SPIR-V words, for the pipelines and for every host
// pass with embedded shaders.

#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// The caller owns the module. The words are not checked here; a module the
// driver refuses is a fatal error.
vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device);

} // namespace Vulkan
