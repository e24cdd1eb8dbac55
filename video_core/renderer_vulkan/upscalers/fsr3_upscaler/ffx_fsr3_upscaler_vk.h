#pragma once
// Our own temporal upscaler behind an FSR 3.1-shaped C interface: the eleven
// calls the portable layer makes (scratch size, device and backend interface,
// upscaler context create/dispatch/destroy, shared resources, memory usage,
// command list and image wrapping). The types are written for this module;
// they follow the shape of the FidelityFX SDK's interface so that the layer
// above could sit on either, but nothing here comes from that SDK.
//
// Conventions of this module:
// - `motionVectors` x `motionVectorScale` is in render pixels (display pixels
//   with FFX_FSR3UPSCALER_ENABLE_DISPLAY_RESOLUTION_MOTION_VECTORS) and points
//   from a pixel's current position to its previous one.
// - `jitterOffset` is the offset added to the projection, in render pixels:
//   render pixel i shows the scene at i + 0.5 - jitter.
// - Every resource is handed over in its `state`; the dispatch leaves it in
//   that state again (undefined contents come back in the common state).
// - Image views and descriptor sets live in a ring of kFsr3FramesInFlight
//   dispatches: the caller keeps at most that many dispatches of one context
//   in flight on the GPU. The views of the caller's images are made at
//   every dispatch (the caller may destroy an image and be given its handle
//   for another); those of the context's own images are kept.

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include <vulkan/vulkan.h>

extern "C" {

using FfxErrorCode = std::int32_t;
using FfxUInt32 = std::uint32_t;

constexpr FfxErrorCode FFX_OK = 0;
constexpr FfxErrorCode FFX_ERROR_INVALID_POINTER = static_cast<FfxErrorCode>(0x80000000u);
constexpr FfxErrorCode FFX_ERROR_INVALID_SIZE = static_cast<FfxErrorCode>(0x80000002u);
constexpr FfxErrorCode FFX_ERROR_OUT_OF_MEMORY = static_cast<FfxErrorCode>(0x80000007u);
constexpr FfxErrorCode FFX_ERROR_INCOMPLETE_INTERFACE = static_cast<FfxErrorCode>(0x80000008u);
constexpr FfxErrorCode FFX_ERROR_INVALID_ENUM = static_cast<FfxErrorCode>(0x80000009u);
constexpr FfxErrorCode FFX_ERROR_INVALID_ARGUMENT = static_cast<FfxErrorCode>(0x8000000Au);
constexpr FfxErrorCode FFX_ERROR_OUT_OF_RANGE = static_cast<FfxErrorCode>(0x8000000Bu);
constexpr FfxErrorCode FFX_ERROR_NULL_DEVICE = static_cast<FfxErrorCode>(0x8000000Cu);
constexpr FfxErrorCode FFX_ERROR_INSUFFICIENT_MEMORY = static_cast<FfxErrorCode>(0x8000000Eu);
constexpr FfxErrorCode FFX_ERROR_BACKEND_API_ERROR = static_cast<FfxErrorCode>(0x80000010u);

enum FfxSurfaceFormat : std::uint32_t {
    FFX_SURFACE_FORMAT_UNKNOWN = 0,
    FFX_SURFACE_FORMAT_R32G32B32A32_FLOAT,
    FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT,
    FFX_SURFACE_FORMAT_R32G32_FLOAT,
    FFX_SURFACE_FORMAT_R32_UINT,
    FFX_SURFACE_FORMAT_R8G8B8A8_UNORM,
    FFX_SURFACE_FORMAT_R8G8B8A8_SRGB,
    FFX_SURFACE_FORMAT_B8G8R8A8_UNORM,
    FFX_SURFACE_FORMAT_B8G8R8A8_SRGB,
    FFX_SURFACE_FORMAT_R11G11B10_FLOAT,
    FFX_SURFACE_FORMAT_R10G10B10A2_UNORM,
    FFX_SURFACE_FORMAT_R16G16_FLOAT,
    FFX_SURFACE_FORMAT_R16G16_SINT,
    FFX_SURFACE_FORMAT_R16_FLOAT,
    FFX_SURFACE_FORMAT_R16_UNORM,
    FFX_SURFACE_FORMAT_R8_UNORM,
    FFX_SURFACE_FORMAT_R8G8_UNORM,
    FFX_SURFACE_FORMAT_R32_FLOAT,
};

enum FfxResourceType : std::uint32_t { FFX_RESOURCE_TYPE_TEXTURE2D = 2 };

// Usage bits; a depth image carries FFX_RESOURCE_USAGE_DEPTHTARGET.
constexpr FfxUInt32 FFX_RESOURCE_USAGE_READ_ONLY = 0;
constexpr FfxUInt32 FFX_RESOURCE_USAGE_RENDERTARGET = 0x1;
constexpr FfxUInt32 FFX_RESOURCE_USAGE_UAV = 0x2;
constexpr FfxUInt32 FFX_RESOURCE_USAGE_DEPTHTARGET = 0x4;

constexpr FfxUInt32 FFX_RESOURCE_FLAGS_NONE = 0;
constexpr FfxUInt32 FFX_RESOURCE_FLAGS_UNDEFINED = 0x2;

constexpr FfxUInt32 FFX_RESOURCE_STATE_COMMON = 0x1;
constexpr FfxUInt32 FFX_RESOURCE_STATE_UNORDERED_ACCESS = 0x2;
constexpr FfxUInt32 FFX_RESOURCE_STATE_COMPUTE_READ = 0x4;
constexpr FfxUInt32 FFX_RESOURCE_STATE_COPY_SRC = 0x10;
constexpr FfxUInt32 FFX_RESOURCE_STATE_GENERIC_READ = 0x14;
constexpr FfxUInt32 FFX_RESOURCE_STATE_COPY_DEST = 0x20;
constexpr FfxUInt32 FFX_RESOURCE_STATE_PRESENT = 0x80;
constexpr FfxUInt32 FFX_RESOURCE_STATE_RENDER_TARGET = 0x100;
constexpr FfxUInt32 FFX_RESOURCE_STATE_DEPTH_ATTACHMENT = 0x200;

// 32 bytes.
struct FfxResourceDescription {
    FfxResourceType type;
    FfxSurfaceFormat format;
    FfxUInt32 width;
    FfxUInt32 height;
    FfxUInt32 depth;
    FfxUInt32 mipCount;
    FfxUInt32 flags;
    FfxUInt32 usage;
};
static_assert(sizeof(FfxResourceDescription) == 32);

constexpr std::size_t FFX_RESOURCE_NAME_SIZE = 64;

// resource null: no resource (optional inputs).
struct FfxResource {
    void* resource;
    FfxResourceDescription description;
    FfxUInt32 state;
    wchar_t name[FFX_RESOURCE_NAME_SIZE];
};

struct FfxDimensions2D {
    FfxUInt32 width;
    FfxUInt32 height;
};
struct FfxFloatCoords2D {
    float x;
    float y;
};

using FfxDevice = void*;
using FfxCommandList = void*;

// The caller's device; the nine switches follow the three pointers.
struct VkDeviceContext {
    VkDevice vkDevice;
    VkPhysicalDevice vkPhysicalDevice;
    PFN_vkGetDeviceProcAddr vkDeviceProcAddr;
    std::uint32_t deviceCoherentMemory;
    std::uint32_t shaderFloat16Int8;
    std::uint32_t subgroupSizeControl;
    std::uint32_t reservedSwitch;
    std::uint32_t synchronization2;
    std::uint32_t bufferMarker;
    std::uint32_t debugUtils;
    std::uint32_t descriptorIndexing;
    std::uint32_t accelerationStructure;
};
static_assert(sizeof(VkDeviceContext) == 24 + 36 + 4);

struct FfxInterface;
using FfxCreateBackendContextFunc = FfxErrorCode (*)(FfxInterface* backendInterface,
                                                     FfxUInt32* effectContextId);
using FfxDestroyBackendContextFunc = FfxErrorCode (*)(FfxInterface* backendInterface,
                                                      FfxUInt32 effectContextId);

// The backend: its callbacks and the scratch block that holds its state.
struct FfxInterface {
    FfxCreateBackendContextFunc fpCreateBackendContext;
    FfxDestroyBackendContextFunc fpDestroyBackendContext;
    void* scratchBuffer;
    std::size_t scratchBufferSize;
    FfxDevice device;
};

// Initialisation flags.
constexpr FfxUInt32 FFX_FSR3UPSCALER_ENABLE_HIGH_DYNAMIC_RANGE = 0x01;
constexpr FfxUInt32 FFX_FSR3UPSCALER_ENABLE_DISPLAY_RESOLUTION_MOTION_VECTORS = 0x02;
constexpr FfxUInt32 FFX_FSR3UPSCALER_ENABLE_MOTION_VECTORS_JITTER_CANCELLATION = 0x04;
constexpr FfxUInt32 FFX_FSR3UPSCALER_ENABLE_DEPTH_INVERTED = 0x08;
constexpr FfxUInt32 FFX_FSR3UPSCALER_ENABLE_DEPTH_INFINITE = 0x10;
constexpr FfxUInt32 FFX_FSR3UPSCALER_ENABLE_AUTO_EXPOSURE = 0x20;
constexpr FfxUInt32 FFX_FSR3UPSCALER_ENABLE_DYNAMIC_RESOLUTION = 0x40;
constexpr FfxUInt32 FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING = 0x100;

constexpr FfxUInt32 FFX_MESSAGE_TYPE_ERROR = 0;
constexpr FfxUInt32 FFX_MESSAGE_TYPE_WARNING = 1;
using FfxFsr3UpscalerMessage = void (*)(FfxUInt32 type, const wchar_t* message);

struct FfxFsr3UpscalerContextDescription {
    FfxUInt32 flags;
    FfxDimensions2D maxRenderSize;
    FfxDimensions2D maxUpscaleSize;
    FfxInterface backendInterface;
    FfxFsr3UpscalerMessage fpMessage;
};

// The context's storage: 128 Ki 32-bit words, opaque to callers.
constexpr std::size_t FFX_FSR3UPSCALER_CONTEXT_SIZE = 128 * 1024;
struct FfxFsr3UpscalerContext {
    alignas(16) FfxUInt32 data[FFX_FSR3UPSCALER_CONTEXT_SIZE];
};

struct FfxFsr3UpscalerSharedResourceDescriptions {
    FfxResourceDescription dilatedDepth;
    FfxResourceDescription dilatedMotionVectors;
    FfxResourceDescription reconstructedPrevNearestDepth;
};

struct FfxFsr3UpscalerDispatchDescription {
    FfxCommandList commandList;
    FfxResource color;
    FfxResource depth;
    FfxResource motionVectors;
    FfxResource exposure;
    FfxResource reactive;
    FfxResource transparencyAndComposition;
    FfxResource dilatedDepth;
    FfxResource dilatedMotionVectors;
    FfxResource reconstructedPrevNearestDepth;
    FfxResource output;
    FfxFloatCoords2D jitterOffset;
    FfxFloatCoords2D motionVectorScale;
    FfxDimensions2D renderSize;
    FfxDimensions2D upscaleSize;
    bool enableSharpening;
    float sharpness;
    float frameTimeDelta;
    float preExposure;
    bool reset;
    float cameraNear;
    float cameraFar;
    float cameraFovAngleVertical;
    float viewSpaceToMetersFactor;
    FfxUInt32 flags;
};

struct FfxEffectMemoryUsage {
    std::uint64_t totalUsageInBytes;
    std::uint64_t aliasableUsageInBytes;
};

std::size_t ffxGetScratchMemorySizeVK(VkPhysicalDevice physicalDevice, std::size_t maxContexts);
FfxDevice ffxGetDeviceVK(VkDeviceContext* vkDeviceContext);
FfxErrorCode ffxGetInterfaceVK(FfxInterface* backendInterface, FfxDevice device,
                               void* scratchBuffer, std::size_t scratchBufferSize,
                               std::size_t maxContexts);
FfxErrorCode ffxFsr3UpscalerContextCreate(FfxFsr3UpscalerContext* context,
                                          const FfxFsr3UpscalerContextDescription* description);
FfxErrorCode ffxFsr3UpscalerGetSharedResourceDescriptions(
    FfxFsr3UpscalerContext* context, FfxFsr3UpscalerSharedResourceDescriptions* descriptions);
FfxErrorCode ffxFsr3UpscalerContextDispatch(FfxFsr3UpscalerContext* context,
                                            const FfxFsr3UpscalerDispatchDescription* description);
FfxErrorCode ffxFsr3UpscalerContextGetGpuMemoryUsage(FfxFsr3UpscalerContext* context,
                                                     FfxEffectMemoryUsage* usage);
FfxErrorCode ffxFsr3UpscalerContextDestroy(FfxFsr3UpscalerContext* context);
FfxCommandList ffxGetCommandListVK(VkCommandBuffer commandBuffer);
FfxResourceDescription ffxGetImageResourceDescriptionVK(VkImage image,
                                                        const VkImageCreateInfo& createInfo,
                                                        FfxUInt32 additionalUsages);
FfxResource ffxGetResourceVK(void* vkResource, FfxResourceDescription description,
                             const wchar_t* name, FfxUInt32 state);

} // extern "C"

// Dispatches of one context that may be in flight on the GPU at once.
constexpr std::uint32_t kFsr3FramesInFlight = 8;
