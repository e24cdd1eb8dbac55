#pragma once
// Our own FidelityFX-shaped backend records: the callback table a backend
// fills, the resource, pipeline and job descriptions it receives, and the
// error codes it returns. Written for this program (no vendor header); they
// follow the shapes of the FidelityFX backend interface so that effect code
// written against that shape can sit on our Vulkan backends. Everything lives
// in namespace Ffx so that it never collides with the FSR 3.1-shaped records
// of fsr3_upscaler/, which use other values for some codes.

#include <cstddef>
#include <cstdint>
#include <cwchar>

namespace Ffx {

using FfxErrorCode = std::int32_t;
using FfxCommandList = void*;

inline constexpr FfxErrorCode FFX_OK = 0;
inline constexpr FfxErrorCode FFX_ERROR_INVALID_POINTER = static_cast<FfxErrorCode>(0x80000000u);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_SIZE = static_cast<FfxErrorCode>(0x80000002u);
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

// Resource state bits a registered resource carries.
inline constexpr std::uint32_t FFX_RESOURCE_STATE_UNORDERED_ACCESS = 0x2;
inline constexpr std::uint32_t FFX_RESOURCE_STATE_COMPUTE_READ = 0x4;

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

// A caller's resource: a VkBuffer (buffers) or VkImageView (images) handle.
struct FfxResource {
    void* resource;
    FfxResourceDescription description;
    std::uint32_t state;
};

// What an effect asks a backend to create. A buffer without an explicit
// size is `width` 4-byte elements; initial data needs an explicit size.
struct FfxCreateResourceDescription {
    std::uint32_t type;
    std::uint32_t format;
    std::uint32_t width;
    std::uint32_t height;
    const void* initData;
    std::uint64_t size;
};

// A backend's index of a resource (-1 for none).
struct FfxResourceInternal {
    std::int32_t internalIndex;
};

struct FfxEffectMemoryUsage {
    std::uint64_t totalUsageInBytes;
    std::uint64_t aliasableUsageInBytes;
};

struct FfxDeviceCapabilities {
    std::uint32_t maximumSupportedShaderModel;
    std::uint32_t waveLaneCountMin;
    std::uint32_t waveLaneCountMax;
    bool fp16Supported;
    bool int8DotProductSupported;
};

// Constants staged by a backend: where they sit in its constant memory.
struct FfxConstantBuffer {
    std::uint64_t offset;
    std::uint64_t reserved;
    std::uint32_t size;
};

struct FfxPipelineDescription {
    std::uint32_t contextFlags;
    std::uint32_t pass;
};

inline constexpr std::uint32_t FFX_MAX_STORAGE_BUFFERS = 4;

// A pipeline as effects see it: an opaque handle and the counts of each kind
// of binding its jobs carry; the identifiers name its storage buffers.
struct FfxPipelineState {
    std::uint64_t pipeline;
    std::uint32_t storageTextureCount;
    std::uint32_t readTextureCount;
    std::uint32_t readBufferCount;
    std::uint32_t storageBufferCount;
    std::uint32_t constantBufferCount;
    std::uint32_t storageBufferIdentifiers[FFX_MAX_STORAGE_BUFFERS];
};

enum FfxGpuJobType : std::uint32_t {
    FFX_GPU_JOB_CLEAR_FLOAT = 0,
    FFX_GPU_JOB_COPY = 1,
    FFX_GPU_JOB_COMPUTE = 2,
    FFX_GPU_JOB_BARRIER = 3,
    FFX_GPU_JOB_DISCARD = 4,
};

inline constexpr std::uint32_t FFX_MAX_READ_TEXTURES = 21;
inline constexpr std::uint32_t FFX_MAX_STORAGE_TEXTURES = 13;
inline constexpr std::uint32_t FFX_MAX_READ_BUFFERS = 4;
inline constexpr std::uint32_t FFX_MAX_CONSTANT_BUFFERS = 3;

struct FfxComputeJobDescription {
    FfxPipelineState pipeline;
    std::uint32_t dimensions[3];
    FfxResourceInternal readTextures[FFX_MAX_READ_TEXTURES];
    FfxResourceInternal readBuffers[FFX_MAX_READ_BUFFERS];
    FfxResourceInternal storageTextures[FFX_MAX_STORAGE_TEXTURES];
    FfxResourceInternal storageBuffers[FFX_MAX_STORAGE_BUFFERS];
    FfxConstantBuffer constantBuffers[FFX_MAX_CONSTANT_BUFFERS];
};

struct FfxCopyJobDescription {
    FfxResourceInternal src;
    std::uint64_t srcOffset;
    FfxResourceInternal dst;
    std::uint64_t dstOffset;
    std::uint64_t size;
};

struct FfxClearFloatJobDescription {
    float color[4];
    FfxResourceInternal target;
};

// A state change of one resource; a non-zero kind is a global memory
// barrier instead.
struct FfxBarrierJobDescription {
    FfxResourceInternal resource;
    std::uint32_t kind;
    std::uint32_t newState;
};

struct FfxGpuJobDescription {
    FfxGpuJobType jobType;
    union {
        FfxClearFloatJobDescription clearJobDescriptor;
        FfxCopyJobDescription copyJobDescriptor;
        FfxComputeJobDescription computeJobDescriptor;
        FfxBarrierJobDescription barrierJobDescriptor;
    };
};

struct FfxInterface;

using FfxGetSDKVersionFunc = std::uint32_t (*)(FfxInterface*);
using FfxGetEffectGpuMemoryUsageFunc = FfxErrorCode (*)(FfxInterface*,
                                                        std::uint32_t effectContextId,
                                                        FfxEffectMemoryUsage* out);
using FfxCreateBackendContextFunc = FfxErrorCode (*)(FfxInterface*, std::uint32_t effect,
                                                     const void* bindlessConfig,
                                                     std::uint32_t* effectContextId);
using FfxGetDeviceCapabilitiesFunc = FfxErrorCode (*)(FfxInterface*, FfxDeviceCapabilities*);
using FfxDestroyBackendContextFunc = FfxErrorCode (*)(FfxInterface*, std::uint32_t effectContextId);
using FfxCreateResourceFunc = FfxErrorCode (*)(FfxInterface*, const FfxCreateResourceDescription*,
                                               std::uint32_t effectContextId, FfxResourceInternal*);
using FfxRegisterResourceFunc = FfxErrorCode (*)(FfxInterface*, const FfxResource*,
                                                 std::uint32_t effectContextId,
                                                 FfxResourceInternal*);
using FfxGetResourceFunc = FfxResource (*)(FfxInterface*, FfxResourceInternal);
using FfxUnregisterResourcesFunc = FfxErrorCode (*)(FfxInterface*, FfxCommandList,
                                                    std::uint32_t effectContextId);
using FfxRegisterStaticResourceFunc = FfxErrorCode (*)(FfxInterface*, const void* description,
                                                       std::uint32_t effectContextId);
using FfxGetResourceDescriptionFunc = FfxResourceDescription (*)(FfxInterface*,
                                                                 FfxResourceInternal);
using FfxDestroyResourceFunc = FfxErrorCode (*)(FfxInterface*, FfxResourceInternal,
                                                std::uint32_t effectContextId);
using FfxMapResourceFunc = FfxErrorCode (*)(FfxInterface*, FfxResourceInternal, void** data);
using FfxUnmapResourceFunc = FfxErrorCode (*)(FfxInterface*, FfxResourceInternal);
using FfxStageConstantBufferDataFunc = FfxErrorCode (*)(FfxInterface*, const void* data,
                                                        std::uint32_t size, FfxConstantBuffer*);
using FfxCreatePipelineFunc = FfxErrorCode (*)(FfxInterface*, const FfxPipelineDescription*,
                                               const wchar_t* passName,
                                               std::uint32_t effectContextId, FfxPipelineState*);
using FfxDestroyPipelineFunc = FfxErrorCode (*)(FfxInterface*, FfxPipelineState*,
                                                std::uint32_t effectContextId);
using FfxScheduleGpuJobFunc = FfxErrorCode (*)(FfxInterface*, const FfxGpuJobDescription*);
using FfxExecuteGpuJobsFunc = FfxErrorCode (*)(FfxInterface*, FfxCommandList,
                                               std::uint32_t effectContextId);
using FfxSwapChainConfigureFrameGenerationFunc = FfxErrorCode (*)(const void* config);
using FfxRegisterConstantBufferAllocatorFunc = void (*)(FfxInterface*, void* allocator);

// The backend table: 21 callbacks, then the scratch block the backend keeps
// its state in, its size, and the device member (the backend's context).
struct FfxInterface {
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
static_assert(sizeof(FfxInterface) == 24 * sizeof(void*));

} // namespace Ffx
