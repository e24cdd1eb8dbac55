#pragma once
// Our FidelityFX-shaped backend on a Vulkan device: a slot table of created
// and imported resources, constant buffers staged in host-visible memory,
// GPU jobs queued by the effects and recorded into a caller's command buffer
// with our own layout tracking, and per-frame objects retired by stamp.
// Effects reach it through an FfxInterface whose scratch pointer is the
// bridge; the caller reaches it through the C functions below.

#include <cstdint>

#include <vulkan/vulkan.h>

#include "video_core/renderer_vulkan/ffx/ffx_interface.h"
#include "video_core/renderer_vulkan/ffx/ffx_vk_bridge_pipeline.h"

namespace Ffx {

inline constexpr FfxErrorCode FFX_ERROR_OUT_OF_MEMORY = static_cast<FfxErrorCode>(0x80000007u);
inline constexpr FfxErrorCode FFX_ERROR_INCOMPLETE_INTERFACE =
    static_cast<FfxErrorCode>(0x80000008u);

inline constexpr std::uint32_t FFX_RESOURCE_USAGE_UAV = 0x2;
inline constexpr std::uint32_t FFX_RESOURCE_STATE_COPY_SRC = 0x10;
inline constexpr std::uint32_t FFX_RESOURCE_STATE_COPY_DEST = 0x20;

struct FfxVkFsr3_3_1_5Bridge;
struct BridgeResource;

// An image handed to the bridge by its owner.
struct FfxVkFsr3_3_1_5ImageImport {
    VkImage image;
    VkFormat format;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t mipLevels;
    std::uint32_t arrayLayers;
    VkImageLayout layout; // its layout now
    std::uint32_t state;  // the resource state it is handed over in
    VkImageUsageFlags usage;
};
static_assert(sizeof(FfxVkFsr3_3_1_5ImageImport) == 40);

struct FfxVkFsr3_3_1_5ResolvedResource {
    BridgeResource* handle;
    FfxResourceDescription description;
    std::uint32_t state;
};

FfxVkFsr3_3_1_5Bridge*
ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(VkPhysicalDevice physical_device, VkDevice device,
                                              const VkAllocationCallbacks* allocator);
void ffxVkFsr3_3_1_5DestroyBridge(FfxVkFsr3_3_1_5Bridge* bridge);
BridgeResource* ffxVkFsr3_3_1_5BridgeImportImage(FfxVkFsr3_3_1_5Bridge* bridge,
                                                 const FfxVkFsr3_3_1_5ImageImport* import);
void ffxVkFsr3_3_1_5BridgeReleaseImportedImage(FfxVkFsr3_3_1_5Bridge* bridge,
                                               BridgeResource* handle);
FfxVkFsr3_3_1_5ResolvedResource ffxVkFsr3_3_1_5BridgeResolveResource(FfxVkFsr3_3_1_5Bridge* bridge,
                                                                     BridgeResource* handle);
VkImage ffxVkFsr3_3_1_5BridgeGetNativeImage(FfxVkFsr3_3_1_5Bridge* bridge, BridgeResource* handle);
// The layout the bridge last recorded for an image in the table, so that a
// caller recording around the bridge can leave it as the bridge expects.
VkImageLayout ffxVkFsr3_3_1_5BridgeGetImageLayout(FfxVkFsr3_3_1_5Bridge* bridge,
                                                  BridgeResource* handle);
void ffxVkFsr3_3_1_5BridgeBeginFrame(FfxVkFsr3_3_1_5Bridge* bridge, std::uint64_t frame);
void ffxVkFsr3_3_1_5BridgeRetireFrame(FfxVkFsr3_3_1_5Bridge* bridge, std::uint64_t completed_frame);
// Live per-frame objects (constant buffers, descriptor sets), for tests.
std::uint64_t ffxVkFsr3_3_1_5BridgeLiveFrameObjects(FfxVkFsr3_3_1_5Bridge* bridge);
// Bytes of a resource as the effects' memory queries count them; false for
// a texture format without a size.
bool ffxVkFsr3_3_1_5GetResourceSizeFromDescription(const FfxResourceDescription& description,
                                                   std::uint64_t* size, std::uint64_t* alignment);
// Installs the bridge's callbacks in `iface` (the others stay null) with the
// bridge in its scratch slot.
void ffxVkFsr3_3_1_5BridgeFillInterface(FfxVkFsr3_3_1_5Bridge* bridge, FfxInterface* iface);

// The callbacks.
std::uint32_t ffxVkFsr3_3_1_5BridgeGetSDKVersion(FfxInterface* iface);
FfxErrorCode ffxVkFsr3_3_1_5BridgeGetEffectGpuMemoryUsage(FfxInterface*, std::uint32_t,
                                                          FfxEffectMemoryUsage*);
FfxErrorCode ffxVkFsr3_3_1_5BridgeCreateBackendContext(FfxInterface*, std::uint32_t, const void*,
                                                       std::uint32_t*);
FfxErrorCode ffxVkFsr3_3_1_5BridgeGetDeviceCapabilities(FfxInterface*, FfxDeviceCapabilities*);
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyBackendContext(FfxInterface*, std::uint32_t);
FfxErrorCode ffxVkFsr3_3_1_5BridgeCreateResource(FfxInterface*, const FfxCreateResourceDescription*,
                                                 std::uint32_t, FfxResourceInternal*);
FfxErrorCode ffxVkFsr3_3_1_5BridgeRegisterResource(FfxInterface*, const FfxResource*, std::uint32_t,
                                                   FfxResourceInternal*);
FfxResource ffxVkFsr3_3_1_5BridgeGetResource(FfxInterface*, FfxResourceInternal);
FfxErrorCode ffxVkFsr3_3_1_5BridgeUnregisterResources(FfxInterface*, FfxCommandList, std::uint32_t);
FfxResourceDescription ffxVkFsr3_3_1_5BridgeGetResourceDescription(FfxInterface*,
                                                                   FfxResourceInternal);
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyResource(FfxInterface*, FfxResourceInternal,
                                                  std::uint32_t);
// The returned record carries the staged buffer in `reserved` and the entry
// count (size / 4) in `size`.
FfxErrorCode ffxVkFsr3_3_1_5BridgeStageConstantBufferData(FfxInterface*, const void*, std::uint32_t,
                                                          FfxConstantBuffer*);
// The blob is a SPIR-V module; the pipeline state's `pipeline` is the
// BridgePipeline and its counts are the pipeline's bindings per class.
FfxErrorCode ffxVkFsr3_3_1_5BridgeCreatePipeline(FfxInterface*, const FfxPipelineDescription*,
                                                 const std::uint32_t* words,
                                                 std::uint64_t word_count, FfxPipelineState*);
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyPipeline(FfxInterface*, FfxPipelineState*, std::uint32_t);
FfxErrorCode ffxVkFsr3_3_1_5BridgeScheduleGpuJob(FfxInterface*, const FfxGpuJobDescription*);
FfxErrorCode ffxVkFsr3_3_1_5BridgeExecuteGpuJobs(FfxInterface*, FfxCommandList, std::uint32_t);

} // namespace Ffx
