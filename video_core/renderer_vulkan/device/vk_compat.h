/*
 * Declares by hand the extension structures, tags and function types the renderer needs beyond its
 * headers, laid out as the driver or layer expects them. Those read the members by offset, guided
 * by the sType tag at the front of a chainable structure, so order, width and alignment must not
 * change. For pipeline binaries the types form a loop: a captured pipeline or stored key and data
 * pairs become handles, handles give back keys and bytes, and handles can be fed into a later
 * pipeline creation.
 */
#pragma once
// Structures, values and entry points of Vulkan extensions newer than the
// installed headers (1.3.239), transcribed from the public Vulkan registry.
// They are only ever chained or called when the device (or layer) reports
// the extension, so an older driver never sees them.

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

namespace Vulkan::Compat {

// VK_EXT_layer_settings
constexpr const char* LAYER_SETTINGS_EXTENSION_NAME = "VK_EXT_layer_settings";
// Extension values follow the registry's scheme of 1000000000 + (extension number - 1) * 1000 +
// offset. The pipeline-binary tags below therefore share the prefix 1000483 and differ in their
// last three digits.
constexpr auto STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO = static_cast<VkStructureType>(1000496000);
// The fixed 32-bit base gives the enum the width of a Vulkan C enum, which LayerSetting's layout
// depends on.
enum LayerSettingType : std::int32_t {
    LAYER_SETTING_TYPE_BOOL32 = 0,
    LAYER_SETTING_TYPE_STRING = 7
};
struct LayerSetting {
    const char* pLayerName;
    const char* pSettingName;
    LayerSettingType type;
    // Counts the elements behind pValues, whose element type is chosen by type; it is not a size
    // in bytes.
    std::uint32_t valueCount;
    const void* pValues;
};
struct LayerSettingsCreateInfo {
    VkStructureType sType = STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO;
    const void* pNext = nullptr;
    std::uint32_t settingCount = 0;
    const LayerSetting* pSettings = nullptr;
};

// Feature structures that carry one or two booleans after the header.
struct BoolFeatures {
    // Has no default, so the creator must name the structure this stands for. On 64-bit targets a
    // structure with one boolean also takes 24 bytes, so second then lies in its tail padding.
    VkStructureType sType;
    void* pNext = nullptr;
    VkBool32 first = VK_FALSE;
    VkBool32 second = VK_FALSE;
};

constexpr auto STRUCTURE_TYPE_MAINTENANCE_5_FEATURES = static_cast<VkStructureType>(1000470000);
constexpr auto STRUCTURE_TYPE_PIPELINE_BINARY_FEATURES = static_cast<VkStructureType>(1000483000);
constexpr auto STRUCTURE_TYPE_PIPELINE_BINARY_KEY = static_cast<VkStructureType>(1000483003);
constexpr auto STRUCTURE_TYPE_MAINTENANCE_6_FEATURES = static_cast<VkStructureType>(1000545000);
constexpr auto STRUCTURE_TYPE_MAINTENANCE_8_FEATURES = static_cast<VkStructureType>(1000574000);
constexpr auto STRUCTURE_TYPE_FEEDBACK_LOOP_DYNAMIC_STATE_FEATURES =
    static_cast<VkStructureType>(1000524000);
constexpr auto STRUCTURE_TYPE_UNUSED_ATTACHMENTS_FEATURES =
    static_cast<VkStructureType>(1000499000);
constexpr auto STRUCTURE_TYPE_MIXED_FLOAT_DOT_PRODUCT_FEATURES =
    static_cast<VkStructureType>(1000673000);
// The KHR compute-derivatives structure is the NV one under a new name.
constexpr auto STRUCTURE_TYPE_COMPUTE_SHADER_DERIVATIVES_FEATURES =
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_NV;

// VK_KHR_pipeline_binary
constexpr std::uint32_t MAX_PIPELINE_BINARY_KEY_SIZE = 32;
struct PipelineBinaryKey {
    VkStructureType sType = STRUCTURE_TYPE_PIPELINE_BINARY_KEY;
    void* pNext = nullptr;
    // Counts the bytes of key in use, at most 32. Compare or store just that many; the rest
    // carries no meaning.
    std::uint32_t keySize = 0;
    std::uint8_t key[MAX_PIPELINE_BINARY_KEY_SIZE] = {};
};
using PFN_GetPipelineKey = VkResult(VKAPI_PTR*)(VkDevice device, const void* pipeline_create_info,
                                                PipelineBinaryKey* key);
using PipelineBinary = std::uint64_t; // VkPipelineBinaryKHR, a non-dispatchable handle
constexpr auto STRUCTURE_TYPE_PIPELINE_BINARY_CREATE_INFO =
    static_cast<VkStructureType>(1000483001);
constexpr auto STRUCTURE_TYPE_PIPELINE_BINARY_INFO = static_cast<VkStructureType>(1000483002);
constexpr auto STRUCTURE_TYPE_RELEASE_CAPTURED_PIPELINE_DATA_INFO =
    static_cast<VkStructureType>(1000483005);
constexpr auto STRUCTURE_TYPE_PIPELINE_BINARY_DATA_INFO = static_cast<VkStructureType>(1000483006);
constexpr auto STRUCTURE_TYPE_PIPELINE_CREATE_INFO = static_cast<VkStructureType>(1000483007);
constexpr auto STRUCTURE_TYPE_PIPELINE_BINARY_HANDLES_INFO =
    static_cast<VkStructureType>(1000483009);
// VK_KHR_maintenance5: the 64-bit pipeline creation flags.
constexpr auto STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO =
    static_cast<VkStructureType>(1000470005);
// This is bit 31, which has to travel in the 64-bit flags of PipelineCreateFlags2CreateInfo.
constexpr std::uint64_t PIPELINE_CREATE_2_CAPTURE_DATA_BIT = 0x80000000ull;
// A positive value, so a check for negative results does not treat it as an error.
constexpr auto RESULT_PIPELINE_COMPILE_REQUIRED = static_cast<VkResult>(1000297000);

// When chained to a pipeline create info, these flags replace its own 32-bit flags field, so flags
// wanted from there must be repeated here.
struct PipelineCreateFlags2CreateInfo {
    VkStructureType sType = STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO;
    const void* pNext = nullptr;
    std::uint64_t flags = 0;
};
// Names one pipeline create info (graphics or compute) through pNext.
struct PipelineCreateInfo {
    VkStructureType sType = STRUCTURE_TYPE_PIPELINE_CREATE_INFO;
    void* pNext = nullptr;
};
struct PipelineBinaryData {
    std::size_t dataSize = 0;
    void* pData = nullptr;
};
// The two arrays run in parallel: entry i of the data belongs to key i, and binaryCount is the
// length of both.
struct PipelineBinaryKeysAndData {
    std::uint32_t binaryCount = 0;
    const PipelineBinaryKey* pPipelineBinaryKeys = nullptr;
    const PipelineBinaryData* pPipelineBinaryData = nullptr;
};
// Has three possible sources: stored keys with data, a captured pipeline, or a create info. They
// all start null and the caller sets exactly one.
struct PipelineBinaryCreateInfo {
    VkStructureType sType = STRUCTURE_TYPE_PIPELINE_BINARY_CREATE_INFO;
    const void* pNext = nullptr;
    const PipelineBinaryKeysAndData* pKeysAndDataInfo = nullptr;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const PipelineCreateInfo* pPipelineCreateInfo = nullptr;
};
// Receives the created handles. With a null array the call reports the count instead, so callers
// can ask for the size first and allocate.
struct PipelineBinaryHandlesInfo {
    VkStructureType sType = STRUCTURE_TYPE_PIPELINE_BINARY_HANDLES_INFO;
    const void* pNext = nullptr;
    std::uint32_t pipelineBinaryCount = 0;
    PipelineBinary* pPipelineBinaries = nullptr;
};
// The input counterpart of the handles structure: chained to a pipeline create info, it supplies
// binaries in place of compilation.
struct PipelineBinaryInfo {
    VkStructureType sType = STRUCTURE_TYPE_PIPELINE_BINARY_INFO;
    const void* pNext = nullptr;
    std::uint32_t binaryCount = 0;
    const PipelineBinary* pPipelineBinaries = nullptr;
};
struct PipelineBinaryDataInfo {
    VkStructureType sType = STRUCTURE_TYPE_PIPELINE_BINARY_DATA_INFO;
    void* pNext = nullptr;
    PipelineBinary pipelineBinary = 0;
};
// Names a pipeline created with the capture bit, whose captured data the driver may drop once the
// binaries have been made.
struct ReleaseCapturedPipelineDataInfo {
    VkStructureType sType = STRUCTURE_TYPE_RELEASE_CAPTURED_PIPELINE_DATA_INFO;
    void* pNext = nullptr;
    VkPipeline pipeline = VK_NULL_HANDLE;
};
using PFN_CreatePipelineBinaries = VkResult(VKAPI_PTR*)(VkDevice device,
                                                        const PipelineBinaryCreateInfo* info,
                                                        const VkAllocationCallbacks* allocator,
                                                        PipelineBinaryHandlesInfo* binaries);
using PFN_DestroyPipelineBinary = void(VKAPI_PTR*)(VkDevice device, PipelineBinary binary,
                                                   const VkAllocationCallbacks* allocator);
using PFN_GetPipelineBinaryData = VkResult(VKAPI_PTR*)(VkDevice device,
                                                       const PipelineBinaryDataInfo* info,
                                                       PipelineBinaryKey* key,
                                                       std::size_t* data_size, void* data);
using PFN_ReleaseCapturedPipelineData =
    VkResult(VKAPI_PTR*)(VkDevice device, const ReleaseCapturedPipelineDataInfo* info,
                         const VkAllocationCallbacks* allocator);

// The order differs from that of the function types above, where the key function comes first and
// not third, so match names to types by name and not by position.
constexpr const char* PipelineBinaryFunctions[] = {
    "vkCreatePipelineBinariesKHR", "vkDestroyPipelineBinaryKHR", "vkGetPipelineKeyKHR",
    "vkGetPipelineBinaryDataKHR", "vkReleaseCapturedPipelineDataKHR"};

} // namespace Vulkan::Compat
