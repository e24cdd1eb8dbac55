#pragma once
// Compute pipelines of the FidelityFX-shaped Vulkan bridge: a small SPIR-V
// reflector for a compute shader's bindings and entry point, the pipeline
// built from them with immutable samplers, and the descriptor set of one
// dispatch (its own pool, kept until its frame retires). C functions that
// report failures by small negative results and keep no state.

#include <cstdint>

#include <vulkan/vulkan.h>

#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_bridge_interface.h"

namespace Ffx {

// Binding classes a reflected binding falls into.
enum BridgeBindingClass : std::uint32_t {
    BRIDGE_SAMPLED_TEXTURE = 0,
    BRIDGE_STORAGE_TEXTURE = 1,
    BRIDGE_READ_BUFFER = 2,
    BRIDGE_READ_WRITE_BUFFER = 3, // a storage buffer named "rw_..."
    BRIDGE_SAMPLER = 4,
    BRIDGE_CONSTANT_BUFFER = 5,
};

inline constexpr std::uint32_t kBridgeMaxBindings = 32;
static_assert(kBridgeMaxBindings == Fsr3::FFX_MAX_JOB_RESOURCES);
inline constexpr std::uint32_t kBridgeNameBytes = 64;

// Results of the C functions.
inline constexpr int BRIDGE_OK = 0;
inline constexpr int BRIDGE_NULL = -1;
inline constexpr int BRIDGE_STRUCT_SIZE = -2;
inline constexpr int BRIDGE_VULKAN_FAILED = -3;
inline constexpr int BRIDGE_INVALID = -4;
inline constexpr int BRIDGE_NO_MEMORY = -5;
inline constexpr int BRIDGE_UNSUPPORTED = -6;
inline constexpr int BRIDGE_NOT_FOUND = -7;

struct BridgeBinding {
    std::uint32_t binding;
    std::uint32_t bindingClass;
    char name[kBridgeNameBytes];
};

struct BridgePipeline {
    VkDevice device;
    const VkAllocationCallbacks* allocator;
    VkShaderModule module;
    VkDescriptorSetLayout setLayout;
    VkPipelineLayout pipelineLayout;
    VkPipeline pipeline;
    std::uint32_t bindingCount;
    BridgeBinding bindings[kBridgeMaxBindings];
    VkSampler samplers[kBridgeMaxBindings];
};

struct BridgePipelineCreateInfo {
    std::uint32_t structSize; // at least 40
    VkDevice device;
    const VkAllocationCallbacks* allocator;
    const std::uint32_t* words;
    std::uint64_t wordCount;
};

// One resource offered for the binding carrying `name`.
struct BridgeDescriptorWrite {
    const char* name;
    VkImageView imageView;
    std::uint32_t imageLayout;
    VkBuffer buffer;
    std::uint64_t offset;
    std::uint64_t range;
};

struct BridgeDescriptorSet {
    VkDevice device;
    const VkAllocationCallbacks* allocator;
    VkDescriptorPool pool; // holds only `set`
    VkDescriptorSet set;
    std::uint64_t frame;
};

// `count` is the capacity of `out` on input and the number of bindings on
// output (also when the capacity is too small, then with -4).
int ffxVkFsr3_3_1_5ReflectSpirv(const std::uint32_t* words, std::uint64_t wordCount,
                                BridgeBinding* out, std::uint32_t* count);
int ffxVkFsr3_3_1_5ReflectComputeEntryPoint(const std::uint32_t* words, std::uint64_t wordCount,
                                            char* name);
int ffxVkFsr3_3_1_5CreatePipeline(const BridgePipelineCreateInfo* info, BridgePipeline* out);
void ffxVkFsr3_3_1_5DestroyPipeline(BridgePipeline* pipeline);
int ffxVkFsr3_3_1_5CreateDescriptorSet(const BridgePipeline* pipeline,
                                       const BridgeDescriptorWrite* writes, std::uint32_t count,
                                       BridgeDescriptorSet* out);
void ffxVkFsr3_3_1_5DestroyDescriptorSet(BridgeDescriptorSet* set);

} // namespace Ffx

namespace Ffx {

// An embedded SPIR-V module: its file name and its words (null when the
// program does not carry it).
struct BridgeEmbeddedModule {
    const char* name;
    const std::uint32_t* words;
    std::uint64_t wordCount;
};

struct BridgeModuleChoice {
    const char* name;
    std::uint32_t options;
};

// The FSR 3.1 pass names and module file names by pass (0 to 10); options
// must be 7, or 39 for pass 7 (accumulate with sharpening).
int ffxVkFsr3_3_1_5GetModule(std::uint32_t pass, std::uint32_t permutationOptions,
                             BridgeModuleChoice* out);
// The program does not carry the FSR 3.1 modules: a valid pass gives -7.
int ffxVkFsr3_3_1_5GetEmbeddedModule(std::uint32_t pass, std::uint32_t permutationOptions,
                                     const std::uint32_t** words, std::uint64_t* wordCount);
// The pass index of an FSR 3.1 pass name, or -1.
int ffxVkFsr3_3_1_5PassFromName(const char* name);
int ffxVkFsr3_3_1_5PassFromName(const wchar_t* name);

// The frame-generation table: frame interpolation passes 0 to 10, optical
// flow pass n at entry 11 + n. An entry without a pass of ours has its name
// and no words.
const BridgeEmbeddedModule* ffxVkFsr3_3_1_6FramegenModules(std::uint32_t* count);
// Fill `blob` from the table: frame interpolation takes passes 0 to 10 with
// options exactly 1, optical flow passes 0 to 6 with options exactly 0. A
// pass whose module is not in the program is an invalid argument too.
FfxErrorCode ffxVk316FrameInterpolationGetPermutationBlobByIndex(std::uint32_t pass,
                                                                 std::uint32_t permutationOptions,
                                                                 Fsr3::FfxShaderBlob* blob);
FfxErrorCode ffxVk316OpticalflowGetPermutationBlobByIndex(std::uint32_t pass,
                                                          std::uint32_t permutationOptions,
                                                          Fsr3::FfxShaderBlob* blob);

} // namespace Ffx
