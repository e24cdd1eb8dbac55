#pragma once
// The FSR 4 Vulkan provider: a FidelityFX-shaped backend written straight
// against Vulkan for the sixteen compute shaders of the INT8 model. Its whole
// state sits in one caller-supplied scratch block; it owns no thread and
// allocates nothing on the heap per frame. The caller serialises all calls.

#include <cstdint>
#include <mutex>

#include <vulkan/vulkan.h>

#include "video_core/renderer_vulkan/upscalers/ffx/ffx_interface.h"

namespace Ffx {

inline constexpr std::uint32_t kFsr4ShaderKinds = 16;
inline constexpr std::uint64_t kFsr4ScratchSize = 3'881'728;
inline constexpr std::uint32_t kFsr4EffectId = 22;

struct FfxFsr4VkShader {
    const std::uint32_t* code;
    std::uint64_t size; // bytes
    const char* entry_point;
};

struct FfxFsr4VkContextDescription {
    VkDevice device;
    VkPhysicalDevice physical_device;
    const VkAllocationCallbacks* allocator;
    FfxFsr4VkShader shaders[kFsr4ShaderKinds];
    const void* model_initializer;
    std::uint64_t model_initializer_size;
    const void* pre_pass_weights;
    std::uint64_t pre_pass_weights_size;
    void* scratch;
    std::uint64_t scratch_size;
};

struct FfxFsr4VkImageState {
    std::uint32_t size; // sizeof(FfxFsr4VkImageState)
    VkImage image;
    VkImageView view;
    VkImageLayout current_layout;
    VkPipelineStageFlags current_stage;
    VkAccessFlags current_access;
    VkImageLayout final_layout;
    VkPipelineStageFlags final_stage;
    VkAccessFlags final_access;
};
static_assert(sizeof(FfxFsr4VkImageState) == 48);

// The device features the provider needs; tests replace the probe because
// lavapipe lacks compute-shader derivatives.
struct FfxFsr4VkFeatures {
    bool shader_float16;
    bool shader_int8;
    bool shader_integer_dot_product;
    bool compute_derivatives;
    bool shader_int16;
    bool storage_image_extended_formats;
    bool storage_image_write_without_format;
};
using FfxFsr4VkFeatureProbe = FfxFsr4VkFeatures (*)(VkPhysicalDevice);
void ffxFsr4VkSetFeatureProbeForTesting(FfxFsr4VkFeatureProbe probe);

// Reflection of one module against the fixed binding layout of its kind.
struct FfxFsr4VkReflection {
    std::uint32_t binding_count;
    VkDescriptorSetLayoutBinding bindings[44];
    bool declared[44];
};
VkResult ffxFsr4VkReflect(std::uint32_t kind, const std::uint32_t* code, std::uint64_t size,
                          FfxFsr4VkReflection* out);

// The required descriptor type of (kind, binding), or VK_DESCRIPTOR_TYPE_MAX_ENUM.
VkDescriptorType ffxFsr4VkLayoutType(std::uint32_t kind, std::uint32_t binding);

// The queue-submission lock the idle wait of backend destruction holds, so
// that it never races another thread's submissions (null: no lock).
void ffxFsr4VkSetSubmitMutex(FfxInterface* iface, std::mutex* mutex);

} // namespace Ffx

extern "C" {
std::uint64_t ffxFsr4VkGetScratchMemorySize();
VkResult ffxFsr4VkCreateContext(const Ffx::FfxFsr4VkContextDescription* description,
                                Ffx::FfxInterface* out);
void ffxFsr4VkDestroyContext(Ffx::FfxInterface* iface);
VkResult ffxFsr4VkBeginFrame(Ffx::FfxInterface* iface, std::uint64_t frame_index);
VkResult ffxFsr4VkRetireFrame(Ffx::FfxInterface* iface, std::uint64_t frame_index);
VkResult ffxFsr4VkSetExternalImageState(Ffx::FfxInterface* iface,
                                        const Ffx::FfxFsr4VkImageState* state);
const void* ffxFsr4VkGetModelInitializer(Ffx::FfxInterface* iface, std::uint64_t* size);
const void* ffxFsr4VkGetPrePassWeights(Ffx::FfxInterface* iface, std::uint64_t* size);
}
