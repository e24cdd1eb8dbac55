#pragma once
// The FSR 4 provider's FidelityFX-shaped backend records: the creation,
// pipeline and job descriptions it receives, and its callback table made
// from them. Smaller than those of the FidelityFX build the Vulkan bridge
// serves (ffx_vk_bridge_interface.h); the values and records both share,
// and the table's shape, are in ffx_types.h.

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

// The records this build's table carries; its pipelines are made from a
// pass name.
struct FfxInterfaceRecords {
    using DeviceCapabilities = FfxDeviceCapabilities;
    using CreateResourceDescription = FfxCreateResourceDescription;
    using ConstantBuffer = FfxConstantBuffer;
    using PipelineState = FfxPipelineState;
    using GpuJobDescription = FfxGpuJobDescription;
    template <typename Interface>
    using CreatePipelineFunc = FfxErrorCode (*)(Interface*, const FfxPipelineDescription*,
                                                const wchar_t* passName,
                                                std::uint32_t effectContextId, FfxPipelineState*);
};
using FfxInterface = FfxInterfaceTable<FfxInterfaceRecords>;
static_assert(sizeof(FfxInterface) == 24 * sizeof(void*));

} // namespace Ffx
