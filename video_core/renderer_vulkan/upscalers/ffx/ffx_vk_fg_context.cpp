// The frame-generation context over our bridge. The flow and interpolation
// passes are not written yet: the flow images are cleared (no motion
// measured) and the generated frame is the new real frame copied into the
// output, so that the sequencing, imports and retirement run for real.

#include <array>
#include <cstdio>
#include <new>

#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_bridge.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_fg_context.h"

namespace Ffx {

using CreateInfo = FfxVkFsr3_3_1_6FrameGenerationCreateInfo;
using Image = FfxVkFsr3_3_1_6FrameGenerationImage;

namespace {

struct OwnedSharedImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint64_t size = 0;
    BridgeResource* handle = nullptr;
    FfxVkFsr3_3_1_5ResolvedResource resource{};
};

// The images the two passes share, in creation sequence, with the stage a
// failure reports.
struct SharedImageKind {
    const char* stage;
    VkFormat format;
    bool displaySized; // else the largest render size
    std::uint32_t divisor;
};
constexpr std::array<SharedImageKind, 5> SharedImages{{
    {"allocate optical-flow vectors", VK_FORMAT_R16G16_SFLOAT, true, 8},
    {"allocate optical-flow scene-change detection", VK_FORMAT_R32_UINT, true, 64},
    {"allocate dilated depth", VK_FORMAT_R32_SFLOAT, false, 1},
    {"allocate dilated motion vectors", VK_FORMAT_R16G16_SFLOAT, false, 1},
    {"allocate reconstructed previous nearest depth", VK_FORMAT_R32_UINT, false, 1},
}};
enum SharedIndex : std::size_t { FlowVectors, SceneChange };

constexpr std::uint32_t EffectMemoryFailure = 2147483655u; // out of memory, unsigned

void PrintStage(const char* stage, std::uint32_t code) {
    std::fprintf(stderr, "FSR3.1.6 FI/OF public context failed at %s (FFX %u)\n", stage, code);
}

} // namespace

struct FfxVkFsr3_3_1_6FrameGenerationContext {
    CreateInfo info{};
    FfxVkFsr3_3_1_5Bridge* bridge = nullptr;
    Fsr3::FfxInterface iface{};
    std::uint32_t effectId = 0;
    bool sharedLayoutsReady = false;
    std::array<OwnedSharedImage, SharedImages.size()> shared{};
    FfxVkFsr3_3_1_5ResolvedResource color{};
    VkImageUsageFlags colorUsage = 0;
    std::uint32_t renderWidth = 0;
    std::uint32_t renderHeight = 0;
    FgFrameBook book{
        [this](BridgeResource* r) { ffxVkFsr3_3_1_5BridgeReleaseImportedImage(bridge, r); }};
};
using Context = FfxVkFsr3_3_1_6FrameGenerationContext;

namespace {

bool FitsDevice(const Context& c, VkFormat format, std::uint32_t w, std::uint32_t h) {
    VkImageFormatProperties props{};
    const VkResult r = vkGetPhysicalDeviceImageFormatProperties(
        c.info.physicalDevice, format, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, 0xF, 0, &props);
    return r == VK_SUCCESS && w <= props.maxExtent.width && h <= props.maxExtent.height;
}

bool DeviceLocalType(const Context& c, std::uint32_t bits, std::uint32_t* type) {
    VkPhysicalDeviceMemoryProperties props{};
    vkGetPhysicalDeviceMemoryProperties(c.info.physicalDevice, &props);
    for (std::uint32_t i = 0; i < props.memoryTypeCount; ++i) {
        if ((bits & (1u << i)) &&
            (props.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
            *type = i;
            return true;
        }
    }
    return false;
}

bool MakeSharedImage(Context& c, OwnedSharedImage& s, VkFormat format, std::uint32_t w,
                     std::uint32_t h) {
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {w, h, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = 0xF; // transfer source and destination, sampled, storage
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Checked first: an extent past the device's limit is not a call to make.
    if (!FitsDevice(c, format, w, h) ||
        vkCreateImage(c.info.device, &ci, nullptr, &s.image) != VK_SUCCESS) {
        std::fprintf(stderr, "FSR3.1.6 shared image vkCreateImage failed: format=%d\n", format);
        return false;
    }
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(c.info.device, s.image, &req);
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    if (!DeviceLocalType(c, req.memoryTypeBits, &ai.memoryTypeIndex) ||
        vkAllocateMemory(c.info.device, &ai, nullptr, &s.memory) != VK_SUCCESS ||
        vkBindImageMemory(c.info.device, s.image, s.memory, 0) != VK_SUCCESS) {
        std::fprintf(stderr, "FSR3.1.6 shared image allocation/bind failed: format=%d bits=%x\n",
                     format, req.memoryTypeBits);
        return false;
    }
    s.size = req.size;
    const FfxVkFsr3_3_1_5ImageImport import{
        s.image, format, w, h, 1, 1, VK_IMAGE_LAYOUT_GENERAL, FFX_RESOURCE_STATE_UNORDERED_ACCESS,
        0xF};
    s.handle = ffxVkFsr3_3_1_5BridgeImportImage(c.bridge, &import);
    s.resource = ffxVkFsr3_3_1_5BridgeResolveResource(c.bridge, s.handle);
    if (s.handle == nullptr || s.resource.handle == nullptr) {
        std::fprintf(stderr, "FSR3.1.6 shared image bridge import failed: format=%d extent=%ux%u\n",
                     format, w, h);
        return false;
    }
    return true;
}

bool MakeSharedImages(Context& c) {
    for (std::size_t i = 0; i < SharedImages.size(); ++i) {
        const SharedImageKind& kind = SharedImages[i];
        const std::uint32_t w = kind.displaySized ? c.info.displayWidth : c.info.maxRenderWidth;
        const std::uint32_t h = kind.displaySized ? c.info.displayHeight : c.info.maxRenderHeight;
        const std::uint32_t d = kind.divisor;
        if (!MakeSharedImage(c, c.shared[i], kind.format, (w + d - 1) / d, (h + d - 1) / d)) {
            PrintStage(kind.stage, EffectMemoryFailure);
            return false;
        }
    }
    return true;
}

// One image of the caller's, imported for this frame in `state`.
BridgeResource* Import(Context& c, const Image& image, std::uint32_t state) {
    const FfxVkFsr3_3_1_5ImageImport import{image.image, image.format, image.width, image.height, 1,
                                            1,           image.layout, state,       image.usage};
    BridgeResource* handle = ffxVkFsr3_3_1_5BridgeImportImage(c.bridge, &import);
    if (handle != nullptr &&
        ffxVkFsr3_3_1_5BridgeResolveResource(c.bridge, handle).handle == nullptr) {
        ffxVkFsr3_3_1_5BridgeReleaseImportedImage(c.bridge, handle);
        return nullptr;
    }
    return handle;
}

// Imports all of `images` or none.
bool ImportAll(Context& c, std::span<const Image* const> images,
               std::span<const std::uint32_t> states, std::vector<BridgeResource*>& out) {
    for (std::size_t i = 0; i < images.size(); ++i) {
        BridgeResource* handle = Import(c, *images[i], states[i]);
        if (handle == nullptr) {
            for (BridgeResource* done : out) {
                ffxVkFsr3_3_1_5BridgeReleaseImportedImage(c.bridge, done);
            }
            out.clear();
            return false;
        }
        out.push_back(handle);
    }
    return true;
}

// The layouts of the shared images, set once before their first use.
void InitialiseSharedLayouts(Context& c, VkCommandBuffer cmd) {
    std::array<VkImageMemoryBarrier, SharedImages.size()> barriers{};
    for (std::size_t i = 0; i < barriers.size(); ++i) {
        VkImageMemoryBarrier& b = barriers[i];
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = c.shared[i].image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
    }
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr,
                         static_cast<std::uint32_t>(barriers.size()), barriers.data());
}

FfxErrorCode Register(Context& c, BridgeResource* handle, std::uint32_t state,
                      FfxResourceInternal* id) {
    const FfxResource resource{handle, {}, state};
    return c.iface.fpRegisterResource(&c.iface, &resource, c.effectId, id);
}

// Records the jobs queued so far and hands the registered images back in
// the layouts they came in.
FfxErrorCode Execute(Context& c, VkCommandBuffer cmd) {
    const FfxErrorCode jobs = c.iface.fpExecuteGpuJobs(&c.iface, cmd, c.effectId);
    const FfxErrorCode back = c.iface.fpUnregisterResources(&c.iface, cmd, c.effectId);
    return jobs != FFX_OK ? jobs : back;
}

// No flow is measured yet: the flow and scene-change images read as zero.
FfxErrorCode RecordFlow(Context& c, VkCommandBuffer cmd) {
    for (const std::size_t i : {FlowVectors, SceneChange}) {
        FfxResourceInternal id{};
        if (const FfxErrorCode r =
                Register(c, c.shared[i].handle, FFX_RESOURCE_STATE_UNORDERED_ACCESS, &id);
            r != FFX_OK) {
            return r;
        }
        Fsr3::FfxGpuJobDescription job{};
        job.jobType = Fsr3::FFX_GPU_JOB_CLEAR_FLOAT;
        job.clearJobDescriptor.target = id;
        if (const FfxErrorCode r = c.iface.fpScheduleGpuJob(&c.iface, &job); r != FFX_OK) {
            return r;
        }
    }
    return Execute(c, cmd);
}

// The generated frame is, for now, the new real frame.
FfxErrorCode RecordInterpolation(Context& c, VkCommandBuffer cmd, BridgeResource* output) {
    FfxResourceInternal src{};
    FfxResourceInternal dst{};
    FfxErrorCode r = Register(c, c.color.handle, FFX_RESOURCE_STATE_COMPUTE_READ, &src);
    if (r == FFX_OK) {
        r = Register(c, output, FFX_RESOURCE_STATE_UNORDERED_ACCESS, &dst);
    }
    if (r != FFX_OK) {
        return r;
    }
    Fsr3::FfxGpuJobDescription job{};
    job.jobType = Fsr3::FFX_GPU_JOB_COPY;
    job.copyJobDescriptor = {src, 0, dst, 0, 0};
    r = c.iface.fpScheduleGpuJob(&c.iface, &job);
    return r != FFX_OK ? r : Execute(c, cmd);
}

void DestroySharedImage(Context& c, OwnedSharedImage& s) {
    if (s.handle != nullptr) {
        ffxVkFsr3_3_1_5BridgeReleaseImportedImage(c.bridge, s.handle);
    }
    if (s.memory != VK_NULL_HANDLE) {
        vkFreeMemory(c.info.device, s.memory, nullptr);
    }
    if (s.image != VK_NULL_HANDLE) {
        vkDestroyImage(c.info.device, s.image, nullptr);
    }
    s = {};
}

} // namespace

int ffxVkFsr3_3_1_6FrameGenerationContextCreate(const CreateInfo* info, Context** out) {
    if (info == nullptr || out == nullptr || !FgCreateInfoValid(*info)) {
        return FG_INVALID;
    }
    *out = nullptr;
    Context* c = new (std::nothrow) Context{};
    if (c == nullptr) {
        return FG_NO_MEMORY;
    }
    c->info = *info;
    c->bridge =
        ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(info->physicalDevice, info->device, nullptr);
    if (c->bridge == nullptr) {
        delete c;
        return FG_NO_MEMORY;
    }
    ffxVkFsr3_3_1_5BridgeFillInterface(c->bridge, &c->iface);
    const FfxErrorCode effect =
        c->iface.fpCreateBackendContext(&c->iface, 0, nullptr, &c->effectId);
    if (effect != FFX_OK) {
        std::fprintf(stderr, "FSR3.1.6 public FI/OF scheduler context create failed (FFX %u)\n",
                     static_cast<std::uint32_t>(effect));
        PrintStage("create the interpolation passes", static_cast<std::uint32_t>(effect));
        ffxVkFsr3_3_1_6FrameGenerationContextDestroy(c);
        return FgMapEffectError(effect);
    }
    if (!MakeSharedImages(*c)) {
        ffxVkFsr3_3_1_6FrameGenerationContextDestroy(c);
        return FG_NO_MEMORY;
    }
    *out = c;
    return FG_OK;
}

int ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(
    Context* c, const FfxVkFsr3_3_1_6FrameGenerationPrepareInfo* info) {
    if (c == nullptr || info == nullptr || c->book.Prepared() ||
        !FgPrepareInfoValid(c->info, *info)) {
        return FG_INVALID;
    }
    const VkCommandBuffer cmd = info->commandBuffer;
    // The bridge's constant buffers and descriptor pools of this frame carry
    // its id, so that retiring the frame frees them.
    ffxVkFsr3_3_1_5BridgeBeginFrame(c->bridge, info->frameId);
    if (!c->sharedLayoutsReady) {
        InitialiseSharedLayouts(*c, cmd);
        if (const FfxErrorCode r = c->iface.fpExecuteGpuJobs(&c->iface, cmd, c->effectId);
            r != FFX_OK) {
            return FgMapEffectError(r);
        }
        c->sharedLayoutsReady = true;
    }
    const Image* const images[] = {&info->color, &info->depth, &info->motionVectors};
    const std::uint32_t states[] = {FFX_RESOURCE_STATE_COMPUTE_READ,
                                    FFX_RESOURCE_STATE_COMPUTE_READ,
                                    FFX_RESOURCE_STATE_COMPUTE_READ};
    std::vector<BridgeResource*> imports;
    if (!ImportAll(*c, images, states, imports)) {
        return FG_NO_MEMORY;
    }
    c->color = ffxVkFsr3_3_1_5BridgeResolveResource(c->bridge, imports[0]);
    c->colorUsage = info->color.usage;
    c->renderWidth = info->renderWidth;
    c->renderHeight = info->renderHeight;
    c->book.Prepare(
        {info->frameId, info->color.image, info->depth.image, info->motionVectors.image},
        std::move(imports));
    return FgMapEffectError(RecordFlow(*c, cmd));
}

int ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(
    Context* c, const FfxVkFsr3_3_1_6FrameGenerationDispatchInfo* info) {
    if (c == nullptr || info == nullptr || !c->book.Prepared() ||
        !FgDispatchInfoValid(c->info, c->book.PreparedFrame(), *info)) {
        return FG_INVALID;
    }
    // Until the interpolation pass exists the frame is copied.
    if (!(c->colorUsage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) ||
        !(info->output.usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT)) {
        return FG_INVALID;
    }
    const bool distortion = info->distortionField.image != VK_NULL_HANDLE;
    const Image* const images[] = {&info->output, &info->distortionField};
    const std::uint32_t states[] = {FFX_RESOURCE_STATE_UNORDERED_ACCESS,
                                    FFX_RESOURCE_STATE_COMPUTE_READ};
    std::vector<BridgeResource*> imports;
    const std::size_t count = distortion ? 2 : 1;
    if (!ImportAll(*c, std::span{images}.first(count), std::span{states}.first(count), imports)) {
        return FG_NO_MEMORY;
    }
    c->book.AddImports(imports);
    const FfxErrorCode r = RecordInterpolation(*c, info->commandBuffer, imports[0]);
    if (r != FFX_OK) {
        return FgMapEffectError(r);
    }
    c->book.Dispatched();
    c->color = {};
    c->renderWidth = c->renderHeight = 0;
    return FG_OK;
}

int ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(Context* c, std::uint64_t completedFrameId) {
    if (c == nullptr) {
        return FG_INVALID;
    }
    if (c->book.Prepared() && completedFrameId >= c->book.PreparedFrame().frameId) {
        c->color = {};
        c->renderWidth = c->renderHeight = 0;
    }
    c->book.Retire(completedFrameId);
    ffxVkFsr3_3_1_5BridgeRetireFrame(c->bridge, completedFrameId);
    return FG_OK;
}

int ffxVkFsr3_3_1_6FrameGenerationContextGetMemoryUsage(Context* c, std::uint64_t out[2]) {
    if (c == nullptr || out == nullptr || c->iface.fpGetEffectGpuMemoryUsage == nullptr) {
        return FG_INVALID;
    }
    FfxEffectMemoryUsage usage{};
    if (const FfxErrorCode r = c->iface.fpGetEffectGpuMemoryUsage(&c->iface, 0, &usage);
        r != FFX_OK) {
        return FgMapEffectError(r);
    }
    out[0] = usage.totalUsageInBytes;
    for (const OwnedSharedImage& s : c->shared) {
        out[0] += s.size;
    }
    out[1] = usage.aliasableUsageInBytes;
    return FG_OK;
}

void ffxVkFsr3_3_1_6FrameGenerationContextDestroy(Context* c) {
    if (c == nullptr) {
        return;
    }
    c->book.Clear();
    if (c->effectId != 0) {
        c->iface.fpDestroyBackendContext(&c->iface, c->effectId);
    }
    for (OwnedSharedImage& s : c->shared) {
        DestroySharedImage(*c, s);
    }
    ffxVkFsr3_3_1_5DestroyBridge(c->bridge);
    delete c;
}

FgContextHoldings ffxVkFsr3_3_1_6FrameGenerationContextHoldings(Context* c) {
    if (c == nullptr) {
        return {};
    }
    return {c->book.RetainedFrames(), ffxVkFsr3_3_1_5BridgeLiveFrameObjects(c->bridge)};
}

} // namespace Ffx
