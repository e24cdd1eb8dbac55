#pragma once
// The portable FSR 3.1 upscale layer: a small C interface that runs the
// FSR 3.1-shaped upscaler (here our own, fsr3_upscaler/) on the caller's
// Vulkan device. Callers describe their device, sizes and images with plain,
// size-versioned records of Vulkan handles and get small integer codes back.
//
// Records: every record starts with structSize, set by the caller to at least
// the size given here (larger values are accepted and the excess ignored).
// Codes: 0 success; -1 null pointer or handle; -2 record too small; -3 other
// Vulkan failure; -4 invalid request (validation, flags, guard word, state);
// -5 out of memory; -6 unsupported; -7 other upscaler failure.
//
// Calling an entry on a context after (or while) it is destroyed is the
// caller's error: the block is freed, so the guard word cannot be trusted to
// catch it. The caller keeps the images it passes alive, in the stated state,
// until the recorded work has run, and waits for the GPU before Destroy.

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

extern "C" {

struct FfxVkPortableDeviceInfo {
    std::uint32_t structSize;
    std::uint32_t reserved0;
    VkInstance instance;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    PFN_vkGetDeviceProcAddr getDeviceProcAddr;
    const VkAllocationCallbacks* allocator;
    VkQueue queue;
    std::uint32_t queueFamilyIndex;
    // Switches: 1 enabled, anything else disabled.
    std::uint32_t deviceCoherentMemory;
    std::uint32_t shaderFloat16Int8;
    std::uint32_t subgroupSizeControl;
    std::uint32_t reservedSwitch;
    std::uint32_t synchronization2;
    std::uint32_t bufferMarker;
    std::uint32_t debugUtils;
    std::uint32_t descriptorIndexing;
    std::uint32_t accelerationStructure;
    std::uint32_t upscaleEnable; // exactly 1 for an upscale context
    std::uint32_t reserved1;
};
static_assert(sizeof(FfxVkPortableDeviceInfo) == 104);
static_assert(offsetof(FfxVkPortableDeviceInfo, deviceCoherentMemory) == 60);
static_assert(offsetof(FfxVkPortableDeviceInfo, upscaleEnable) == 96);

// Create flags: 0x01 HDR, 0x02 display-resolution motion vectors, 0x04 motion
// vectors include the jitter, 0x08 inverted depth, 0x10 infinite far plane,
// 0x20 automatic exposure, 0x40 dynamic resolution, 0x80 debug checking
// (messages on standard error).
struct FfxVkPortableUpscaleCreateInfo {
    std::uint32_t structSize;
    std::uint32_t flags;
    std::uint32_t maxRenderWidth;
    std::uint32_t maxRenderHeight;
    std::uint32_t maxOutputWidth;
    std::uint32_t maxOutputHeight;
};
static_assert(sizeof(FfxVkPortableUpscaleCreateInfo) == 24);

struct FfxVkPortableExtent2D {
    std::uint32_t width;
    std::uint32_t height;
};

// state: 0 undefined contents, 1 generic read, 2 compute read, 3 storage,
// 4 copy source, 5 copy destination, 6 render target, 7 depth attachment,
// 8 present. The image is in the same state after the recorded upscale
// (undefined contents come back in the general layout).
struct FfxVkPortableImage {
    std::uint32_t structSize;
    std::uint32_t reserved;
    VkImage image; // null: no image (optional inputs only)
    VkFormat format;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t mipLevels;
    std::uint32_t arrayLayers;
    VkImageUsageFlags usage;
    VkImageAspectFlags aspectMask;
    std::uint32_t state;
};
static_assert(sizeof(FfxVkPortableImage) == 48);

struct FfxVkPortableUpscaleDispatchInfo {
    std::uint32_t structSize;
    std::uint32_t reserved0;
    VkCommandBuffer commandBuffer;
    FfxVkPortableImage color;
    FfxVkPortableImage depth;
    FfxVkPortableImage motionVectors;
    FfxVkPortableImage exposure;
    FfxVkPortableImage reactive;
    FfxVkPortableImage transparencyAndComposition;
    FfxVkPortableImage output;
    float jitterOffset[2];
    float motionVectorScale[2];
    FfxVkPortableExtent2D renderSize;
    FfxVkPortableExtent2D outputSize;
    float frameTimeDelta; // milliseconds
    float preExposure;
    float cameraNear;
    float cameraFar;
    float cameraFovAngleVertical;
    float viewSpaceToMetersFactor;
    float sharpness; // 0 to 1
    std::uint32_t enableSharpening;
    std::uint32_t reset;
    std::uint32_t reserved1;
    std::uint64_t frameIndex;
};
static_assert(sizeof(FfxVkPortableUpscaleDispatchInfo) == 432);
static_assert(offsetof(FfxVkPortableUpscaleDispatchInfo, output) == 304);
static_assert(offsetof(FfxVkPortableUpscaleDispatchInfo, jitterOffset) == 352);
static_assert(offsetof(FfxVkPortableUpscaleDispatchInfo, frameIndex) == 424);

struct FfxVkPortableDeviceCapabilities {
    std::uint32_t structSize;
    std::uint32_t apiVersion;
    std::uint32_t driverVersion;
    std::uint32_t vendorID;
    std::uint32_t deviceID;
    std::uint32_t subgroupSize;
    std::uint32_t minSubgroupSize;
    std::uint32_t maxSubgroupSize;
    std::uint32_t computeQueue;
    std::uint32_t computeSubgroupOps;
    std::uint32_t subgroupSizeControl;
    std::uint32_t computeFullSubgroups;
    std::uint32_t shaderFloat16;
    std::uint32_t shaderInt8;
    std::uint32_t storageBuffer8BitAccess;
    std::uint32_t uniformAndStorageBuffer8BitAccess;
    std::uint32_t shaderIntegerDotProduct;
    std::uint32_t integerDotProduct8BitSignedAccelerated;
    std::uint32_t timelineSemaphore;
    std::uint32_t synchronization2;
    std::uint32_t requiredFormats;
    std::uint32_t upscaleSupported;
    std::uint32_t frameGenerationSupported;
    std::uint32_t int8Supported;
};
static_assert(sizeof(FfxVkPortableDeviceCapabilities) == 96);

struct FfxVkPortableMemoryUsage {
    std::uint32_t structSize;
    std::uint32_t reserved;
    std::uint64_t totalUsageInBytes;
    std::uint64_t aliasableUsageInBytes;
};
static_assert(sizeof(FfxVkPortableMemoryUsage) == 24);

struct FfxVkPortableUpscaleContext;

// Validation issue bits.
constexpr std::uint64_t FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE = 0x1;
constexpr std::uint64_t FFX_VK_PORTABLE_ISSUE_NULL_HANDLE = 0x2;
constexpr std::uint64_t FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT = 0x4;
constexpr std::uint64_t FFX_VK_PORTABLE_ISSUE_RENDER_SIZE = 0x8;
constexpr std::uint64_t FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE = 0x10;
constexpr std::uint64_t FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL = 0x20;
constexpr std::uint64_t FFX_VK_PORTABLE_ISSUE_FORMAT_UNDEFINED = 0x40;
constexpr std::uint64_t FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE = 0x80;
constexpr std::uint64_t FFX_VK_PORTABLE_ISSUE_NON_FINITE = 0x100;
constexpr std::uint64_t FFX_VK_PORTABLE_ISSUE_FRAME_TIME = 0x200;
constexpr std::uint64_t FFX_VK_PORTABLE_ISSUE_PRE_EXPOSURE = 0x400;
constexpr std::uint64_t FFX_VK_PORTABLE_ISSUE_SHARPNESS = 0x800;
constexpr std::uint64_t FFX_VK_PORTABLE_ISSUE_CAMERA = 0x1000;

int ffxVkPortableQueryDeviceCapabilities(VkPhysicalDevice physicalDevice,
                                         FfxVkPortableDeviceCapabilities* out);
std::uint64_t ffxVkPortableValidateUpscaleCreateInfo(const FfxVkPortableUpscaleCreateInfo* info);
std::uint64_t
ffxVkPortableValidateUpscaleDispatchInfo(const FfxVkPortableUpscaleCreateInfo* createInfo,
                                         const FfxVkPortableUpscaleDispatchInfo* dispatchInfo);
const char* ffxVkPortableValidationIssueName(std::uint64_t bit);
int ffxVkPortableUpscaleContextCreate(const FfxVkPortableDeviceInfo* deviceInfo,
                                      const FfxVkPortableUpscaleCreateInfo* createInfo,
                                      FfxVkPortableUpscaleContext** out);
int ffxVkPortableUpscaleContextGetMemoryUsage(FfxVkPortableUpscaleContext* context,
                                              FfxVkPortableMemoryUsage* out);
int ffxVkPortableUpscaleContextRecordDispatch(FfxVkPortableUpscaleContext* context,
                                              const FfxVkPortableUpscaleDispatchInfo* info);
int ffxVkPortableUpscaleContextDestroy(FfxVkPortableUpscaleContext* context);

} // extern "C"

namespace Vulkan::Fsr3Portable {
// Whether a dispatch has succeeded on context since its creation (tests).
bool HistoryValidForTesting(const FfxVkPortableUpscaleContext* context);
} // namespace Vulkan::Fsr3Portable
