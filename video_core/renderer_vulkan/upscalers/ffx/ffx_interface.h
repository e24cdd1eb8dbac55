#pragma once
// The FSR 4 provider's FidelityFX-shaped backend records: the callback table
// it fills, the creation, pipeline and job descriptions it receives. Smaller
// than those of the FidelityFX build the Vulkan bridge serves
// (ffx_vk_bridge_interface.h); the values and records both share are in
// ffx_types.h.

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "video_core/renderer_vulkan/upscalers/ffx/ffx_types.h"

namespace Ffx {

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
