#pragma once
// Our FidelityFX-shaped backend on a Vulkan device: a slot table of created
// and imported resources, constant buffers staged in host-visible memory,
// GPU jobs queued by the effects and recorded into a caller's command buffer
// with our own layout tracking, and per-frame objects retired by stamp.
// Effects reach it through an FfxInterface whose scratch pointer is the
// bridge; the caller reaches it through the C functions below.

#include <cstdint>

#include <vulkan/vulkan.h>

#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_bridge_interface.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_bridge_pipeline.h"

namespace Ffx {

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
static_assert(sizeof(FfxVkFsr3_3_1_5ResolvedResource) == 48);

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
void ffxVkFsr3_3_1_5BridgeFillInterface(FfxVkFsr3_3_1_5Bridge* bridge, Fsr3::FfxInterface* iface);

// The callbacks.
std::uint32_t ffxVkFsr3_3_1_5BridgeGetSDKVersion(Fsr3::FfxInterface* iface);
FfxErrorCode ffxVkFsr3_3_1_5BridgeGetEffectGpuMemoryUsage(Fsr3::FfxInterface*, std::uint32_t,
                                                          FfxEffectMemoryUsage*);
FfxErrorCode ffxVkFsr3_3_1_5BridgeCreateBackendContext(Fsr3::FfxInterface*, std::uint32_t,
                                                       const void*, std::uint32_t*);
FfxErrorCode ffxVkFsr3_3_1_5BridgeGetDeviceCapabilities(Fsr3::FfxInterface*,
                                                        Fsr3::FfxDeviceCapabilities*);
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyBackendContext(Fsr3::FfxInterface*, std::uint32_t);
FfxErrorCode ffxVkFsr3_3_1_5BridgeCreateResource(Fsr3::FfxInterface*,
                                                 const Fsr3::FfxCreateResourceDescription*,
                                                 std::uint32_t, FfxResourceInternal*);
FfxErrorCode ffxVkFsr3_3_1_5BridgeRegisterResource(Fsr3::FfxInterface*, const FfxResource*,
                                                   std::uint32_t, FfxResourceInternal*);
FfxResource ffxVkFsr3_3_1_5BridgeGetResource(Fsr3::FfxInterface*, FfxResourceInternal);
FfxErrorCode ffxVkFsr3_3_1_5BridgeUnregisterResources(Fsr3::FfxInterface*, FfxCommandList,
                                                      std::uint32_t);
FfxResourceDescription ffxVkFsr3_3_1_5BridgeGetResourceDescription(Fsr3::FfxInterface*,
                                                                   FfxResourceInternal);
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyResource(Fsr3::FfxInterface*, FfxResourceInternal,
                                                  std::uint32_t);
// The returned record carries the entry count (size / 4) and, in place of
// the data, the staged buffer's pointer.
FfxErrorCode ffxVkFsr3_3_1_5BridgeStageConstantBufferData(Fsr3::FfxInterface*, const void*,
                                                          std::uint32_t, Fsr3::FfxConstantBuffer*);
// A SPIR-V blob, else the embedded module of the description's pass name;
// the pipeline state's `pipeline` is the BridgePipeline and its lists are the
// pipeline's bindings per class.
FfxErrorCode ffxVkFsr3_3_1_5BridgeCreatePipeline(Fsr3::FfxInterface*, const Fsr3::FfxShaderBlob*,
                                                 const Fsr3::FfxPipelineDescription*, std::uint32_t,
                                                 Fsr3::FfxPipelineState*);
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyPipeline(Fsr3::FfxInterface*, Fsr3::FfxPipelineState*,
                                                  std::uint32_t);
FfxErrorCode ffxVkFsr3_3_1_5BridgeScheduleGpuJob(Fsr3::FfxInterface*,
                                                 const Fsr3::FfxGpuJobDescription*);
FfxErrorCode ffxVkFsr3_3_1_5BridgeExecuteGpuJobs(Fsr3::FfxInterface*, FfxCommandList,
                                                 std::uint32_t);

} // namespace Ffx
