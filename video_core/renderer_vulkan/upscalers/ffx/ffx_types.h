#pragma once
// FidelityFX-shaped values and records that every backend of ours shares:
// error codes, surface formats, resource types and states, the kinds of
// job, and the resource description, handle and index records. Written for this program (no vendor
// header), and the backend callback table's shape. The job, pipeline and
// creation records differ between the FidelityFX builds our backends serve,
// so each keeps its own and fills the table with them: ffx_interface.h for
// the FSR 4 provider, ffx_vk_bridge_interface.h for the Vulkan bridge. Everything
// lives in namespace Ffx so that it never collides with the FSR 3.1-shaped
// records of fsr3_upscaler/, which use other values for some codes.

#include <cstddef>
#include <cstdint>

namespace Ffx {

using FfxErrorCode = std::int32_t;
using FfxCommandList = void*;

inline constexpr FfxErrorCode FFX_OK = 0;
inline constexpr FfxErrorCode FFX_ERROR_INVALID_POINTER = static_cast<FfxErrorCode>(0x80000000u);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_SIZE = static_cast<FfxErrorCode>(0x80000002u);
inline constexpr FfxErrorCode FFX_ERROR_OUT_OF_MEMORY = static_cast<FfxErrorCode>(0x80000007u);
inline constexpr FfxErrorCode FFX_ERROR_INCOMPLETE_INTERFACE =
    static_cast<FfxErrorCode>(0x80000008u);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_ENUM = static_cast<FfxErrorCode>(0x80000009u);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_ARGUMENT = static_cast<FfxErrorCode>(0x8000000Au);
inline constexpr FfxErrorCode FFX_ERROR_OUT_OF_RANGE = static_cast<FfxErrorCode>(0x8000000Bu);
inline constexpr FfxErrorCode FFX_ERROR_BACKEND_API_ERROR = static_cast<FfxErrorCode>(0x8000000Du);

// FidelityFX version encoding: major << 22 | minor << 12 | patch.
constexpr std::uint32_t FfxMakeVersion(std::uint32_t major, std::uint32_t minor,
                                       std::uint32_t patch) {
    return (major << 22) | (minor << 12) | patch;
}

// Surface format codes (the subset our backends accept).
enum FfxSurfaceFormat : std::uint32_t {
    FFX_SURFACE_FORMAT_R32G32B32A32_FLOAT = 3,
    FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT = 4,
    FFX_SURFACE_FORMAT_R8_UINT = 7,
    FFX_SURFACE_FORMAT_R32_UINT = 8,
    FFX_SURFACE_FORMAT_R8G8B8A8_UNORM = 10,
    FFX_SURFACE_FORMAT_R11G11B10_FLOAT = 16,
    FFX_SURFACE_FORMAT_R16G16_FLOAT = 18,
    FFX_SURFACE_FORMAT_R16G16_UINT = 19,
    FFX_SURFACE_FORMAT_R16_FLOAT = 21,
    FFX_SURFACE_FORMAT_R8_UNORM = 25,
    FFX_SURFACE_FORMAT_R32_FLOAT = 28,
};

// Resource types: 0 buffer, 1 one-dimensional (height may be 0), 2 2D image.
enum FfxResourceType : std::uint32_t {
    FFX_RESOURCE_TYPE_BUFFER = 0,
    FFX_RESOURCE_TYPE_TEXTURE1D = 1,
    FFX_RESOURCE_TYPE_TEXTURE2D = 2,
};

// The kind of a job a backend is asked to record; both builds number them
// alike, though their job records differ.
enum FfxGpuJobType : std::uint32_t {
    FFX_GPU_JOB_CLEAR_FLOAT = 0,
    FFX_GPU_JOB_COPY = 1,
    FFX_GPU_JOB_COMPUTE = 2,
    FFX_GPU_JOB_BARRIER = 3,
    FFX_GPU_JOB_DISCARD = 4,
};

// Resource state bits a registered resource carries.
inline constexpr std::uint32_t FFX_RESOURCE_STATE_UNORDERED_ACCESS = 0x2;
inline constexpr std::uint32_t FFX_RESOURCE_STATE_COMPUTE_READ = 0x4;
inline constexpr std::uint32_t FFX_RESOURCE_STATE_COPY_SRC = 0x10;
inline constexpr std::uint32_t FFX_RESOURCE_STATE_COPY_DEST = 0x20;

// Resource usage bit: storage (unordered) access allowed.
inline constexpr std::uint32_t FFX_RESOURCE_USAGE_UAV = 0x2;

// Description of an existing resource; for a buffer, width is its byte size.
struct FfxResourceDescription {
    std::uint32_t type;
    std::uint32_t format;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t depth;
    std::uint32_t mipCount;
    std::uint32_t flags;
    std::uint32_t usage;
};
static_assert(sizeof(FfxResourceDescription) == 32);

// A caller's resource: a VkBuffer (buffers) or VkImageView (images) handle
// for the FSR 4 provider; the bridge's own resource object for the bridge.
struct FfxResource {
    void* resource;
    FfxResourceDescription description;
    std::uint32_t state;
};
static_assert(sizeof(FfxResource) == 48);

// A backend's index of a resource (none: -1 for the FSR 4 provider, 0 for
// the bridge, whose ids are slot index + 1).
struct FfxResourceInternal {
    std::int32_t internalIndex;
};

struct FfxEffectMemoryUsage {
    std::uint64_t totalUsageInBytes;
    std::uint64_t aliasableUsageInBytes;
};

// The backend table: 21 callbacks, then the scratch block the backend keeps
// its state (or its pointer) in, its size, and the device member. Records
// names the build's own records, and its create-pipeline callback: the one
// slot whose arguments differ (a pass name for the FSR 4 provider, the
// SDK's shader blob for the bridge).
template <typename Records>
struct FfxInterfaceTable {
    using Self = FfxInterfaceTable;
    using FfxGetSDKVersionFunc = std::uint32_t (*)(Self*);
    using FfxGetEffectGpuMemoryUsageFunc = FfxErrorCode (*)(Self*, std::uint32_t effectContextId,
                                                            FfxEffectMemoryUsage* out);
    using FfxCreateBackendContextFunc = FfxErrorCode (*)(Self*, std::uint32_t effect,
                                                         const void* bindlessConfig,
                                                         std::uint32_t* effectContextId);
    using FfxGetDeviceCapabilitiesFunc = FfxErrorCode (*)(Self*,
                                                          typename Records::DeviceCapabilities*);
    using FfxDestroyBackendContextFunc = FfxErrorCode (*)(Self*, std::uint32_t effectContextId);
    using FfxCreateResourceFunc =
        FfxErrorCode (*)(Self*, const typename Records::CreateResourceDescription*,
                         std::uint32_t effectContextId, FfxResourceInternal*);
    using FfxRegisterResourceFunc = FfxErrorCode (*)(Self*, const FfxResource*,
                                                     std::uint32_t effectContextId,
                                                     FfxResourceInternal*);
    using FfxGetResourceFunc = FfxResource (*)(Self*, FfxResourceInternal);
    using FfxUnregisterResourcesFunc = FfxErrorCode (*)(Self*, FfxCommandList,
                                                        std::uint32_t effectContextId);
    using FfxRegisterStaticResourceFunc = FfxErrorCode (*)(Self*, const void* description,
                                                           std::uint32_t effectContextId);
    using FfxGetResourceDescriptionFunc = FfxResourceDescription (*)(Self*, FfxResourceInternal);
    using FfxDestroyResourceFunc = FfxErrorCode (*)(Self*, FfxResourceInternal,
                                                    std::uint32_t effectContextId);
    using FfxMapResourceFunc = FfxErrorCode (*)(Self*, FfxResourceInternal, void** data);
    using FfxUnmapResourceFunc = FfxErrorCode (*)(Self*, FfxResourceInternal);
    using FfxStageConstantBufferDataFunc = FfxErrorCode (*)(Self*, const void* data,
                                                            std::uint32_t size,
                                                            typename Records::ConstantBuffer*);
    using FfxCreatePipelineFunc = typename Records::template CreatePipelineFunc<Self>;
    using FfxDestroyPipelineFunc = FfxErrorCode (*)(Self*, typename Records::PipelineState*,
                                                    std::uint32_t effectContextId);
    using FfxScheduleGpuJobFunc = FfxErrorCode (*)(Self*,
                                                   const typename Records::GpuJobDescription*);
    using FfxExecuteGpuJobsFunc = FfxErrorCode (*)(Self*, FfxCommandList,
                                                   std::uint32_t effectContextId);
    using FfxSwapChainConfigureFrameGenerationFunc = FfxErrorCode (*)(const void* config);
    using FfxRegisterConstantBufferAllocatorFunc = void (*)(Self*, void* allocator);

    FfxGetSDKVersionFunc fpGetSDKVersion;
    FfxGetEffectGpuMemoryUsageFunc fpGetEffectGpuMemoryUsage;
    FfxCreateBackendContextFunc fpCreateBackendContext;
    FfxGetDeviceCapabilitiesFunc fpGetDeviceCapabilities;
    FfxDestroyBackendContextFunc fpDestroyBackendContext;
    FfxCreateResourceFunc fpCreateResource;
    FfxRegisterResourceFunc fpRegisterResource;
    FfxGetResourceFunc fpGetResource;
    FfxUnregisterResourcesFunc fpUnregisterResources;
    FfxRegisterStaticResourceFunc fpRegisterStaticResource;
    FfxGetResourceDescriptionFunc fpGetResourceDescription;
    FfxDestroyResourceFunc fpDestroyResource;
    FfxMapResourceFunc fpMapResource;
    FfxUnmapResourceFunc fpUnmapResource;
    FfxStageConstantBufferDataFunc fpStageConstantBufferData;
    FfxCreatePipelineFunc fpCreatePipeline;
    FfxDestroyPipelineFunc fpDestroyPipeline;
    FfxScheduleGpuJobFunc fpScheduleGpuJob;
    FfxExecuteGpuJobsFunc fpExecuteGpuJobs;
    FfxSwapChainConfigureFrameGenerationFunc fpSwapChainConfigureFrameGeneration;
    FfxRegisterConstantBufferAllocatorFunc fpRegisterConstantBufferAllocator;
    void* scratchBuffer;
    std::size_t scratchBufferSize;
    void* device;
};

} // namespace Ffx
