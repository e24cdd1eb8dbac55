#pragma once
// The FidelityFX-shaped records of the build the Vulkan bridge serves (the
// frame-generation effects): the creation, pipeline and job descriptions,
// the shader blob, the constant-buffer record, and the callback table made
// from them. Written for this program (no vendor header). They are larger
// than the FSR 4 provider's (ffx_interface.h), so they live in their own
// namespace; the values and records both share, and the table's shape, come
// from ffx_types.h.

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "video_core/renderer_vulkan/upscalers/ffx/ffx_types.h"

namespace Ffx::Fsr3 {

// Where a created resource's memory lives.
enum FfxHeapType : std::uint32_t {
    FFX_HEAP_TYPE_DEFAULT = 0,  // device-local
    FFX_HEAP_TYPE_UPLOAD = 1,   // host-visible, written by the CPU
    FFX_HEAP_TYPE_READBACK = 2, // host-visible, read by the CPU
};

// How a created resource is initialised; 0 is not a valid kind.
enum FfxResourceInitDataType : std::uint32_t {
    FFX_RESOURCE_INIT_DATA_TYPE_INVALID = 0,
    FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED = 1,
    FFX_RESOURCE_INIT_DATA_TYPE_BUFFER = 2, // `size` bytes copied from `buffer`
    FFX_RESOURCE_INIT_DATA_TYPE_VALUE = 3,  // `size` bytes of `value`
};

struct FfxResourceInitData {
    FfxResourceInitDataType type;
    std::uint32_t reserved;
    std::uint64_t size;
    const void* buffer;
    std::uint8_t value;
};
static_assert(sizeof(FfxResourceInitData) == 32);

struct FfxCreateResourceDescription {
    FfxHeapType heapType;
    // Type, format, width (bytes for a buffer), height, depth (layers), mip
    // count (0: the full chain, written back), flags and usage.
    FfxResourceDescription resourceDescription;
    std::uint32_t initialState;
    FfxResourceInitData initData;
};
static_assert(sizeof(FfxCreateResourceDescription) == 72);

struct FfxDeviceCapabilities {
    std::uint32_t maximumSupportedShaderModel;
    std::uint32_t waveLaneCountMin;
    std::uint32_t waveLaneCountMax;
    bool fp16Supported;
    bool raytracingSupported;
    bool deviceCoherentMemorySupported;
    bool dedicatedAllocationSupported;
    bool bufferMarkerSupported;
    bool extendedSynchronizationSupported;
    bool shaderStorageBufferArrayNonUniformIndexing;
};

// Constants as the effects hand them over: inline 32-bit entries. The
// bridge stages them in a buffer of their own and returns the record with
// the entry count and, in place of the data, the staged buffer's pointer.
inline constexpr std::uint32_t FFX_MAX_CONST_SIZE = 64;
struct FfxConstantBuffer {
    std::uint32_t num32BitEntries;
    std::uint32_t data[FFX_MAX_CONST_SIZE];
};
static_assert(sizeof(FfxConstantBuffer) == 260);

// A compute shader as the effects hand it over: SPIR-V bytes and the entry
// point. The tables after them describe bindings for backends that cannot
// reflect; the bridge reflects the module itself and leaves them zero.
struct FfxShaderBlob {
    const std::uint8_t* data;
    std::uint32_t size; // bytes
    std::uint32_t reserved;
    const char* entryPoint;
    std::uint8_t bindingTables[256];
};
static_assert(sizeof(FfxShaderBlob) == 280);

struct FfxPipelineDescription {
    std::uint32_t contextFlags;
    std::uint32_t reserved;
    // The pass name; selects an embedded module when the blob is not SPIR-V.
    const wchar_t* name;
};

inline constexpr std::uint32_t FFX_RESOURCE_NAME_SIZE = 64;
inline constexpr std::uint32_t FFX_MAX_RESOURCE_BINDINGS = 64; // per class
inline constexpr std::uint32_t FFX_MAX_CONSTANT_BUFFER_BINDINGS = 3;

struct FfxResourceBinding {
    std::uint32_t slotIndex; // the binding number
    std::uint32_t resourceIdentifier;
    std::uint32_t bindCount;
    wchar_t name[FFX_RESOURCE_NAME_SIZE];
};

using FfxPipeline = void*;

// A pipeline as the effects see it: the backend's pipeline object and the
// bindings of each class, which tell the effects what each job must carry.
struct FfxPipelineState {
    FfxPipeline pipeline;
    std::uint32_t sampledTextureCount;
    std::uint32_t storageTextureCount;
    std::uint32_t readBufferCount;
    std::uint32_t readWriteBufferCount;
    std::uint32_t constantBufferCount;
    FfxResourceBinding sampledTextures[FFX_MAX_RESOURCE_BINDINGS];
    FfxResourceBinding storageTextures[FFX_MAX_RESOURCE_BINDINGS];
    FfxResourceBinding readBuffers[FFX_MAX_RESOURCE_BINDINGS];
    FfxResourceBinding readWriteBuffers[FFX_MAX_RESOURCE_BINDINGS];
    FfxResourceBinding constantBuffers[FFX_MAX_CONSTANT_BUFFER_BINDINGS];
    wchar_t name[FFX_RESOURCE_NAME_SIZE];
};

// A job's resources of one class; a compute pipeline has at most 32
// bindings, so no list of a job needs more.
inline constexpr std::uint32_t FFX_MAX_JOB_RESOURCES = 32;

struct FfxTextureBinding {
    FfxResourceInternal resource;
};

struct FfxStorageTextureBinding {
    FfxResourceInternal resource;
    std::uint32_t mip; // the mip level written
};

struct FfxBufferBinding {
    FfxResourceInternal resource;
    std::uint32_t offset; // bytes, below the buffer's size
    std::uint32_t size;   // bytes; 0: the rest of the buffer
};

struct FfxComputeJobDescription {
    const FfxPipelineState* pipeline;
    std::uint32_t dimensions[3]; // group counts
    std::uint32_t sampledTextureCount;
    std::uint32_t storageTextureCount;
    std::uint32_t readBufferCount;
    std::uint32_t readWriteBufferCount;
    std::uint32_t constantBufferCount;
    FfxTextureBinding sampledTextures[FFX_MAX_JOB_RESOURCES];
    FfxStorageTextureBinding storageTextures[FFX_MAX_JOB_RESOURCES];
    FfxBufferBinding readBuffers[FFX_MAX_JOB_RESOURCES];
    FfxBufferBinding readWriteBuffers[FFX_MAX_JOB_RESOURCES];
    FfxConstantBuffer constantBuffers[FFX_MAX_CONSTANT_BUFFER_BINDINGS];
};

struct FfxClearFloatJobDescription {
    float color[4];
    FfxResourceInternal target;
};

struct FfxCopyJobDescription {
    FfxResourceInternal src;
    std::uint32_t srcOffset;
    FfxResourceInternal dst;
    std::uint32_t dstOffset;
    std::uint32_t size;
};

// A state change of one resource; a non-zero kind is a global memory
// barrier instead.
struct FfxBarrierDescription {
    std::uint32_t kind;
    FfxResourceInternal resource;
    std::uint32_t currentState;
    std::uint32_t newState;
};

struct FfxDiscardJobDescription {
    FfxResourceInternal target;
};

inline constexpr std::size_t FFX_GPU_JOB_DESCRIPTION_SIZE = 3040;

struct FfxGpuJobDescription {
    FfxGpuJobType jobType;
    std::uint32_t reserved;
    union {
        // Every job record has the same fixed size, whatever its kind; first
        // so that an empty initialiser zeroes all of it.
        std::uint8_t bytes[FFX_GPU_JOB_DESCRIPTION_SIZE - 8];
        FfxClearFloatJobDescription clearJobDescriptor;
        FfxCopyJobDescription copyJobDescriptor;
        FfxComputeJobDescription computeJobDescriptor;
        FfxBarrierDescription barrierDescriptor;
        FfxDiscardJobDescription discardJobDescriptor;
    };
};
static_assert(sizeof(FfxComputeJobDescription) <= FFX_GPU_JOB_DESCRIPTION_SIZE - 8);
static_assert(sizeof(FfxGpuJobDescription) == FFX_GPU_JOB_DESCRIPTION_SIZE);

// The records this build's table carries; its pipelines are made from the
// SDK's shader blob.
struct FfxInterfaceRecords {
    using DeviceCapabilities = FfxDeviceCapabilities;
    using CreateResourceDescription = FfxCreateResourceDescription;
    using ConstantBuffer = FfxConstantBuffer;
    using PipelineState = FfxPipelineState;
    using GpuJobDescription = FfxGpuJobDescription;
    template <typename Interface>
    using CreatePipelineFunc = FfxErrorCode (*)(Interface*, const FfxShaderBlob*,
                                                const FfxPipelineDescription*,
                                                std::uint32_t effectContextId, FfxPipelineState*);
};
using FfxInterface = FfxInterfaceTable<FfxInterfaceRecords>;
static_assert(sizeof(FfxInterface) == 24 * sizeof(void*));

} // namespace Ffx::Fsr3
