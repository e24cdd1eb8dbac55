/*
 * Wraps SPIR-V words in a Vulkan shader module, using the default host allocator, and asserts that
 * the driver accepted them.
 */
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

#include "common/assert.h"

namespace Vulkan {

vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device) {
    vk::ShaderModuleCreateInfo info{};
    // Vulkan wants bytes here, not words: 5 words give 20.
    info.codeSize = code.size_bytes();
    info.pCode = code.data();
    vk::ShaderModule module;
    const vk::Result result = device.createShaderModule(&info, nullptr, &module);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to compile SPIR-V shader: {}",
               vk::to_string(result));
    return module;
}

} // namespace Vulkan
