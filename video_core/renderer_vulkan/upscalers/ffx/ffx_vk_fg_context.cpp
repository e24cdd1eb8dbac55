// The frame-generation context over our bridge. The prepare measures
// block-matching optical flow between the previous and the new real frame
// and the candidate motions of each display block; the dispatch gathers the
// midpoint frame from both frames and keeps the new frame as the next
// previous one. The passes are our own modules in the bridge's
// frame-generation table.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <new>
#include <string_view>

#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_bridge.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_bridge_pipeline.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_fg_context.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_image_barrier.h"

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

// The images of the context, in creation sequence, with the stage a failure
// reports: the five the two effects share, then the history and fields of
// our own passes. VK_FORMAT_UNDEFINED stands for the back-buffer format.
enum class Extent : std::uint8_t { Display, Render };
struct ContextImageKind {
    const char* stage;
    VkFormat format;
    Extent extent;
    std::uint32_t divisor;
    std::uint32_t across = 1; // extents side by side
    // Where the image rests between uses; the bridge moves it from there
    // as a pass needs and keeps it where the last pass left it.
    VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL;
};
constexpr std::array<ContextImageKind, 9> ContextImages{{
    {"allocate optical-flow vectors", VK_FORMAT_R16G16_SFLOAT, Extent::Display, 8},
    // Two counts side by side, used by turns (at least two texels).
    {"allocate optical-flow scene-change detection", VK_FORMAT_R32_UINT, Extent::Display, 64, 2},
    {"allocate dilated depth", VK_FORMAT_R32_SFLOAT, Extent::Render, 1},
    {"allocate dilated motion vectors", VK_FORMAT_R16G16_SFLOAT, Extent::Render, 1},
    {"allocate reconstructed previous nearest depth", VK_FORMAT_R32_UINT, Extent::Render, 1},
    // Only copied into and read: it rests where the interpolation reads it.
    {"allocate colour history", VK_FORMAT_UNDEFINED, Extent::Display, 1, 2,
     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
    {"allocate luma history 0", VK_FORMAT_R16_SFLOAT, Extent::Display, 2},
    {"allocate luma history 1", VK_FORMAT_R16_SFLOAT, Extent::Display, 2},
    {"allocate block motion candidates", VK_FORMAT_R16G16B16A16_SFLOAT, Extent::Display, 8},
}};
enum ImageIndex : std::size_t {
    FlowVectors,
    SceneChange,
    ColorHistory = 5,
    Luma0,
    Luma1,
    BlockMotion
};

// The passes, with their table entry and the stage a failure reports.
struct PassKind {
    const char* stage;
    std::uint32_t entry;
    std::uint32_t groupWidth; // the module's workgroup size
    std::uint32_t groupHeight;
};
constexpr std::array<PassKind, 3> Passes{{
    {"create the optical-flow pass", 15, 8, 4},
    {"create the motion-field pass", 3, 16, 16},
    {"create the interpolation pass", 6, 8, 8},
}};
enum PassIndex : std::size_t { FlowPass, MotionFieldPass, InterpolationPass };

// A flow block whose best match differs from the new frame by more than
// this (mean luma difference) and half its contrast is unmatched; half the
// blocks unmatched make a scene change.
constexpr float UnmatchedMeanDifference = 0.02f;

constexpr std::uint32_t EffectMemoryFailure = 2147483655u; // out of memory, unsigned

// The stages of a creation before the images and passes.
constexpr const char* AllocateStage = "allocate the context";
constexpr const char* BridgeStage = "create the bridge";
constexpr const char* BackendStage = "create the interpolation passes";

void PrintStage(const char* stage, std::uint32_t code) {
    std::fprintf(stderr, "FSR3.1.6 FI/OF public context failed at %s (FFX %u)\n", stage, code);
}

// The stage a test makes fail (null: none).
const char* failing_stage = nullptr;

bool FailsForTesting(const char* stage) {
    return failing_stage != nullptr && std::string_view{failing_stage} == stage;
}

} // namespace

struct FfxVkFsr3_3_1_6FrameGenerationContext {
    CreateInfo info{};
    FfxVkFsr3_3_1_5Bridge* bridge = nullptr;
    Fsr3::FfxInterface iface{};
    std::uint32_t effectId = 0;
    bool sharedLayoutsReady = false;
    std::array<OwnedSharedImage, ContextImages.size()> shared{};
    // Their ids, registered once: their layouts carry over from frame to
    // frame instead of being handed back after each recording.
    std::array<FfxResourceInternal, ContextImages.size()> sharedIds{};
    std::array<Fsr3::FfxPipelineState, Passes.size()> passes{};
    FfxVkFsr3_3_1_5ResolvedResource color{};
    VkImage colorImage = VK_NULL_HANDLE;
    VkImageLayout colorLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    BridgeResource* depth = nullptr;
    BridgeResource* motion = nullptr;
    VkImageUsageFlags colorUsage = 0;
    std::uint32_t renderWidth = 0;
    std::uint32_t renderHeight = 0;
    float motionToDisplay[2] = {};
    // The luma of the last prepared frame is in Luma0 + lumaLatest; the
    // colour history holds the last dispatched frame in its half colorLatest
    // and receives the next one in the other half.
    std::size_t lumaLatest = 0;
    bool lumaValid = false;
    std::uint64_t lumaFrame = 0;
    bool colorValid = false;
    std::uint64_t colorFrame = 0;
    std::uint32_t colorLatest = 0;
    // The prepared frame follows the one in the history, without a reset.
    bool pairValid = false;
    // The scene-change count of the next prepare (0 or 1); the flow pass
    // clears the other one for the frame after. Until a prepare has been
    // recorded whole, the counts are cleared first.
    std::int32_t sceneCounter = 0;
    bool sceneCountsClear = false;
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

std::uint32_t StateOf(VkImageLayout layout) {
    return layout == VK_IMAGE_LAYOUT_GENERAL ? FFX_RESOURCE_STATE_UNORDERED_ACCESS
                                             : FFX_RESOURCE_STATE_COMPUTE_READ;
}

bool MakeSharedImage(Context& c, OwnedSharedImage& s, VkFormat format, std::uint32_t w,
                     std::uint32_t h, VkImageLayout layout) {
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
    const FfxVkFsr3_3_1_5ImageImport import{s.image, format,          w,  h, 1, 1,
                                            layout,  StateOf(layout), 0xF};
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
    for (std::size_t i = 0; i < ContextImages.size(); ++i) {
        const ContextImageKind& kind = ContextImages[i];
        const bool display = kind.extent == Extent::Display;
        const std::uint32_t w = display ? c.info.displayWidth : c.info.maxRenderWidth;
        const std::uint32_t h = display ? c.info.displayHeight : c.info.maxRenderHeight;
        const std::uint32_t d = kind.divisor;
        const VkFormat format =
            kind.format == VK_FORMAT_UNDEFINED ? c.info.backBufferFormat : kind.format;
        if (FailsForTesting(kind.stage) ||
            !MakeSharedImage(c, c.shared[i], format, (w + d - 1) / d * kind.across, (h + d - 1) / d,
                             kind.layout)) {
            PrintStage(kind.stage, EffectMemoryFailure);
            return false;
        }
    }
    return true;
}

FfxErrorCode PassBlob(std::uint32_t entry, Fsr3::FfxShaderBlob* blob) {
    constexpr std::uint32_t OpticalFlowBase = 11;
    return entry < OpticalFlowBase
               ? ffxVk316FrameInterpolationGetPermutationBlobByIndex(entry, 1, blob)
               : ffxVk316OpticalflowGetPermutationBlobByIndex(entry - OpticalFlowBase, 0, blob);
}

FfxErrorCode MakePasses(Context& c) {
    for (std::size_t i = 0; i < Passes.size(); ++i) {
        Fsr3::FfxShaderBlob blob{};
        const Fsr3::FfxPipelineDescription desc{};
        FfxErrorCode r = FailsForTesting(Passes[i].stage) ? FFX_ERROR_BACKEND_API_ERROR
                                                          : PassBlob(Passes[i].entry, &blob);
        if (r == FFX_OK) {
            r = c.iface.fpCreatePipeline(&c.iface, &blob, &desc, c.effectId, &c.passes[i]);
        }
        if (r != FFX_OK) {
            PrintStage(Passes[i].stage, static_cast<std::uint32_t>(r));
            return r;
        }
    }
    return FFX_OK;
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
    std::array<VkImageMemoryBarrier, ContextImages.size()> barriers{};
    for (std::size_t i = 0; i < barriers.size(); ++i) {
        barriers[i] = ImageLayoutBarrier(
            c.shared[i].image, VK_IMAGE_LAYOUT_UNDEFINED, ContextImages[i].layout, 0,
            VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
            {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 1});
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

FfxErrorCode RegisterSharedImages(Context& c) {
    for (std::size_t i = 0; i < c.shared.size(); ++i) {
        if (const FfxErrorCode r =
                Register(c, c.shared[i].handle, StateOf(ContextImages[i].layout), &c.sharedIds[i]);
            r != FFX_OK) {
            return r;
        }
    }
    return FFX_OK;
}

// Records the jobs queued so far and hands the registered images back in
// the layouts they came in.
FfxErrorCode Execute(Context& c, VkCommandBuffer cmd) {
    const FfxErrorCode jobs = c.iface.fpExecuteGpuJobs(&c.iface, cmd, c.effectId);
    const FfxErrorCode back = c.iface.fpUnregisterResources(&c.iface, cmd, c.effectId);
    return jobs != FFX_OK ? jobs : back;
}

std::uint32_t Groups(std::uint32_t invocations, std::uint32_t size) {
    return (invocations + size - 1) / size;
}

// One compute job of `pass` over width x height invocations; the resources
// in the sequence of their bindings.
FfxErrorCode ScheduleCompute(Context& c, PassIndex pass,
                             std::initializer_list<FfxResourceInternal> sampled,
                             std::initializer_list<FfxResourceInternal> storage,
                             std::span<const std::byte> constants, std::uint32_t width,
                             std::uint32_t height) {
    Fsr3::FfxGpuJobDescription job{};
    job.jobType = FFX_GPU_JOB_COMPUTE;
    Fsr3::FfxComputeJobDescription& d = job.computeJobDescriptor;
    d.pipeline = &c.passes[pass];
    d.dimensions[0] = Groups(width, Passes[pass].groupWidth);
    d.dimensions[1] = Groups(height, Passes[pass].groupHeight);
    d.dimensions[2] = 1;
    d.sampledTextureCount = static_cast<std::uint32_t>(sampled.size());
    std::uint32_t i = 0;
    for (const FfxResourceInternal id : sampled) {
        d.sampledTextures[i++] = {id};
    }
    d.storageTextureCount = static_cast<std::uint32_t>(storage.size());
    i = 0;
    for (const FfxResourceInternal id : storage) {
        d.storageTextures[i++] = {id, 0};
    }
    d.constantBufferCount = 1;
    if (const FfxErrorCode r = c.iface.fpStageConstantBufferData(
            &c.iface, constants.data(), static_cast<std::uint32_t>(constants.size()),
            &d.constantBuffers[0]);
        r != FFX_OK) {
        return r;
    }
    return c.iface.fpScheduleGpuJob(&c.iface, &job);
}

// Registers the caller's images (read only) and ours (storage) of a
// frame's passes; ids in the same sequence.
struct FrameIds {
    FfxResourceInternal color, depth, motion;
    std::array<FfxResourceInternal, ContextImages.size()> own;
};
FfxErrorCode RegisterFrame(Context& c, FrameIds& ids) {
    const std::pair<BridgeResource*, FfxResourceInternal*> read[] = {
        {c.color.handle, &ids.color}, {c.depth, &ids.depth}, {c.motion, &ids.motion}};
    for (const auto& [handle, id] : read) {
        if (const FfxErrorCode r = Register(c, handle, FFX_RESOURCE_STATE_COMPUTE_READ, id);
            r != FFX_OK) {
            return r;
        }
    }
    ids.own = c.sharedIds;
    return FFX_OK;
}

std::uint32_t Blocks(std::uint32_t pixels) {
    return (pixels + 7) / 8;
}

// The flow is matched in blocks of 16x16 display pixels.
std::uint32_t FlowBlocks(std::uint32_t pixels) {
    return (pixels + 15) / 16;
}

// The new frame's half-size luma with the flow from the previous one (one
// pass), then each block's candidate motions.
FfxErrorCode RecordFlow(Context& c, VkCommandBuffer cmd, bool previousLuma) {
    FrameIds ids{};
    if (const FfxErrorCode r = RegisterFrame(c, ids); r != FFX_OK) {
        return r;
    }
    const std::uint32_t dw = c.info.displayWidth;
    const std::uint32_t dh = c.info.displayHeight;
    const FfxResourceInternal latest = ids.own[Luma0 + (1 - c.lumaLatest)];
    const FfxResourceInternal previous = ids.own[Luma0 + c.lumaLatest];
    FfxErrorCode r = FFX_OK;
    if (!c.sceneCountsClear) {
        Fsr3::FfxGpuJobDescription clear{};
        clear.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
        clear.clearJobDescriptor.target = ids.own[SceneChange];
        r = c.iface.fpScheduleGpuJob(&c.iface, &clear);
    }

    const float displayToRender[2] = {static_cast<float>(c.renderWidth) / static_cast<float>(dw),
                                      static_cast<float>(c.renderHeight) / static_cast<float>(dh)};
    const FgFlowConstants flow{
        {static_cast<std::int32_t>((dw + 1) / 2), static_cast<std::int32_t>((dh + 1) / 2)},
        // The flow's own 16-pixel blocks: the invocations the workgroups
        // round up to past them match nothing and must not count as unmatched.
        {static_cast<std::int32_t>(FlowBlocks(dw)), static_cast<std::int32_t>(FlowBlocks(dh))},
        {static_cast<std::int32_t>(c.renderWidth), static_cast<std::int32_t>(c.renderHeight)},
        {displayToRender[0], displayToRender[1]},
        previousLuma ? 1u : 0u,
        UnmatchedMeanDifference,
        {static_cast<std::int32_t>(dw), static_cast<std::int32_t>(dh)},
        c.sceneCounter,
        0};
    if (r == FFX_OK) {
        r = ScheduleCompute(c, FlowPass, {previous, ids.color, ids.motion},
                            {ids.own[FlowVectors], ids.own[SceneChange], latest},
                            std::as_bytes(std::span{&flow, 1}), FlowBlocks(dw), FlowBlocks(dh));
    }
    struct {
        std::int32_t displaySize[2];
        std::int32_t renderSize[2];
        float motionToDisplay[2];
        float displayToRender[2];
        std::uint32_t sceneChangeBlocks;
        std::int32_t counter;
    } const field{
        {static_cast<std::int32_t>(dw), static_cast<std::int32_t>(dh)},
        {static_cast<std::int32_t>(c.renderWidth), static_cast<std::int32_t>(c.renderHeight)},
        {c.motionToDisplay[0], c.motionToDisplay[1]},
        {displayToRender[0], displayToRender[1]},
        std::max(1u, FlowBlocks(dw) * FlowBlocks(dh) / 2),
        c.sceneCounter};
    if (r == FFX_OK) {
        r = ScheduleCompute(
            c, MotionFieldPass, {ids.depth, ids.motion, ids.own[FlowVectors], ids.own[SceneChange]},
            {ids.own[BlockMotion]}, std::as_bytes(std::span{&field, 1}), Blocks(dw), Blocks(dh));
    }
    const FfxErrorCode executed = Execute(c, cmd);
    r = r != FFX_OK ? r : executed;
    // Both passes recorded: the flow cleared the other count.
    c.sceneCountsClear = r == FFX_OK;
    if (r == FFX_OK) {
        c.sceneCounter = 1 - c.sceneCounter;
    }
    return r;
}

// The new frame into the free half of the colour history, so that the
// interpolation reads both frames from one image. Recorded between the
// bridge's jobs: the caller's colour is in its own layout then, the
// history in the general one.
void RecordHistoryCopy(Context& c, VkCommandBuffer cmd, std::uint32_t half) {
    constexpr VkAccessFlags ShaderAccess = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    constexpr VkPipelineStageFlags Compute = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    constexpr VkPipelineStageFlags Transfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
    const VkImage history = c.shared[ColorHistory].image;
    const VkImageLayout rest = ContextImages[ColorHistory].layout;
    const VkImageLayout source = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    const VkImageLayout target = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    const VkImageMemoryBarrier before[] = {
        ImageLayoutBarrier(c.colorImage, c.colorLayout, source, ShaderAccess,
                           VK_ACCESS_TRANSFER_READ_BIT),
        ImageLayoutBarrier(history, rest, target, ShaderAccess, VK_ACCESS_TRANSFER_WRITE_BIT)};
    vkCmdPipelineBarrier(cmd, Compute, Transfer, 0, 0, nullptr, 0, nullptr, 2, before);
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = region.srcSubresource;
    region.dstOffset = {static_cast<std::int32_t>(half * c.info.displayWidth), 0, 0};
    region.extent = {c.info.displayWidth, c.info.displayHeight, 1};
    vkCmdCopyImage(cmd, c.colorImage, source, history, target, 1, &region);
    const VkImageMemoryBarrier after[] = {
        ImageLayoutBarrier(c.colorImage, source, c.colorLayout, VK_ACCESS_TRANSFER_READ_BIT,
                           ShaderAccess),
        ImageLayoutBarrier(history, target, rest, VK_ACCESS_TRANSFER_WRITE_BIT, ShaderAccess)};
    vkCmdPipelineBarrier(cmd, Transfer, Compute, 0, 0, nullptr, 0, nullptr, 2, after);
}

// The new frame into the history, then the midpoint frame into the output.
FfxErrorCode RecordInterpolation(Context& c, VkCommandBuffer cmd, BridgeResource* output,
                                 const FfxVkFsr3_3_1_6FrameGenerationDispatchInfo& info) {
    const std::uint32_t half = 1 - c.colorLatest;
    RecordHistoryCopy(c, cmd, half);
    FrameIds ids{};
    FfxResourceInternal out{};
    FfxErrorCode r = RegisterFrame(c, ids);
    if (r == FFX_OK) {
        r = Register(c, output, FFX_RESOURCE_STATE_UNORDERED_ACCESS, &out);
    }
    if (r != FFX_OK) {
        return r;
    }
    const std::uint32_t dw = c.info.displayWidth;
    const std::uint32_t dh = c.info.displayHeight;
    const auto& rect = info.interpolationRect;
    const bool whole = rect[2] == 0 || rect[3] == 0;
    struct {
        std::int32_t rect[4];
        std::int32_t displaySize[2];
        std::int32_t renderSize[2];
        float motionToDisplay[2];
        float displayToRender[2];
        std::int32_t currentOffset; // of the new frame's half of the history
        std::int32_t previousOffset;
        std::uint32_t newFrameOnly;
        std::uint32_t padding;
    } const constants{
        {static_cast<std::int32_t>(whole ? 0 : rect[0]),
         static_cast<std::int32_t>(whole ? 0 : rect[1]),
         static_cast<std::int32_t>(whole ? dw : rect[2]),
         static_cast<std::int32_t>(whole ? dh : rect[3])},
        {static_cast<std::int32_t>(dw), static_cast<std::int32_t>(dh)},
        {static_cast<std::int32_t>(c.renderWidth), static_cast<std::int32_t>(c.renderHeight)},
        {c.motionToDisplay[0], c.motionToDisplay[1]},
        {static_cast<float>(c.renderWidth) / static_cast<float>(dw),
         static_cast<float>(c.renderHeight) / static_cast<float>(dh)},
        static_cast<std::int32_t>(half * dw),
        static_cast<std::int32_t>((1 - half) * dw),
        (!c.pairValid || info.reset == 1) ? 1u : 0u,
        0};
    r = ScheduleCompute(
        c, InterpolationPass,
        {ids.own[ColorHistory], ids.motion, ids.own[FlowVectors], ids.own[BlockMotion], ids.depth},
        {out}, std::as_bytes(std::span{&constants, 1}),
        (static_cast<std::uint32_t>(constants.rect[2]) + 3) / 4,
        (static_cast<std::uint32_t>(constants.rect[3]) + 3) / 4);
    const FfxErrorCode executed = Execute(c, cmd);
    return r != FFX_OK ? r : executed;
}

void ClearPrepared(Context& c) {
    c.color = {};
    c.colorImage = VK_NULL_HANDLE;
    c.colorLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    c.depth = c.motion = nullptr;
    c.renderWidth = c.renderHeight = 0;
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
    Context* c = FailsForTesting(AllocateStage) ? nullptr : new (std::nothrow) Context{};
    if (c == nullptr) {
        PrintStage(AllocateStage, EffectMemoryFailure);
        return FG_NO_MEMORY;
    }
    c->info = *info;
    if (!FailsForTesting(BridgeStage)) {
        c->bridge = ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(info->physicalDevice,
                                                                  info->device, nullptr);
    }
    if (c->bridge == nullptr) {
        PrintStage(BridgeStage, EffectMemoryFailure);
        delete c;
        return FG_NO_MEMORY;
    }
    ffxVkFsr3_3_1_5BridgeFillInterface(c->bridge, &c->iface);
    const FfxErrorCode effect =
        FailsForTesting(BackendStage)
            ? FFX_ERROR_BACKEND_API_ERROR
            : c->iface.fpCreateBackendContext(&c->iface, 0, nullptr, &c->effectId);
    if (effect != FFX_OK) {
        std::fprintf(stderr, "FSR3.1.6 public FI/OF scheduler context create failed (FFX %u)\n",
                     static_cast<std::uint32_t>(effect));
        PrintStage(BackendStage, static_cast<std::uint32_t>(effect));
        ffxVkFsr3_3_1_6FrameGenerationContextDestroy(c);
        return FgMapEffectError(effect);
    }
    if (!MakeSharedImages(*c)) {
        ffxVkFsr3_3_1_6FrameGenerationContextDestroy(c);
        return FG_NO_MEMORY;
    }
    FfxErrorCode made = MakePasses(*c);
    if (made == FFX_OK) {
        made = RegisterSharedImages(*c);
    }
    if (made != FFX_OK) {
        ffxVkFsr3_3_1_6FrameGenerationContextDestroy(c);
        return FgMapEffectError(made);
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
    c->colorImage = info->color.image;
    c->colorLayout = info->color.layout;
    c->depth = imports[1];
    c->motion = imports[2];
    c->colorUsage = info->color.usage;
    c->renderWidth = info->renderWidth;
    c->renderHeight = info->renderHeight;
    // Motion in render pixels after the scale, display pixels here.
    c->motionToDisplay[0] = info->motionVectorScale[0] * static_cast<float>(c->info.displayWidth) /
                            static_cast<float>(info->renderWidth);
    c->motionToDisplay[1] = info->motionVectorScale[1] * static_cast<float>(c->info.displayHeight) /
                            static_cast<float>(info->renderHeight);
    c->book.Prepare(
        {info->frameId, info->color.image, info->depth.image, info->motionVectors.image},
        std::move(imports));
    // The history pairs with this frame when it holds the frame prepared
    // last (luma) and dispatched last (colour), and no reset came between.
    const bool previousLuma = c->lumaValid && info->reset != 1;
    c->pairValid = previousLuma && c->colorValid && c->colorFrame == c->lumaFrame;
    const FfxErrorCode r = RecordFlow(*c, cmd, previousLuma);
    c->lumaLatest = 1 - c->lumaLatest;
    c->lumaValid = r == FFX_OK;
    c->lumaFrame = info->frameId;
    return FgMapEffectError(r);
}

int ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(
    Context* c, const FfxVkFsr3_3_1_6FrameGenerationDispatchInfo* info) {
    if (c == nullptr || info == nullptr || !c->book.Prepared() ||
        !FgDispatchInfoValid(c->info, c->book.PreparedFrame(), *info)) {
        return FG_INVALID;
    }
    // The new frame is copied into the history.
    if (!(c->colorUsage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT)) {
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
    const FfxErrorCode r = RecordInterpolation(*c, info->commandBuffer, imports[0], *info);
    // The history's half holds the new frame either way; a failure leaves
    // the pair unusable.
    c->colorLatest = 1 - c->colorLatest;
    c->colorValid = r == FFX_OK;
    if (r != FFX_OK) {
        return FgMapEffectError(r);
    }
    c->colorFrame = info->frameId;
    c->book.Dispatched();
    ClearPrepared(*c);
    return FG_OK;
}

int ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(Context* c, std::uint64_t completedFrameId) {
    if (c == nullptr) {
        return FG_INVALID;
    }
    if (c->book.Prepared() && completedFrameId >= c->book.PreparedFrame().frameId) {
        ClearPrepared(*c);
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
    for (Fsr3::FfxPipelineState& pass : c->passes) {
        if (pass.pipeline != nullptr) {
            c->iface.fpDestroyPipeline(&c->iface, &pass, c->effectId);
        }
    }
    if (c->effectId != 0) {
        c->iface.fpDestroyBackendContext(&c->iface, c->effectId);
    }
    for (OwnedSharedImage& s : c->shared) {
        DestroySharedImage(*c, s);
    }
    ffxVkFsr3_3_1_5DestroyBridge(c->bridge);
    delete c;
}

std::span<const FgStorageFormat> FgStorageFormats() {
    constexpr VkFormatFeatureFlags2 Storage = VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT;
    static constexpr std::array<FgStorageFormat, 5> formats{{
        {VK_FORMAT_R16_SFLOAT, Storage},    // luma
        {VK_FORMAT_R16G16_SFLOAT, Storage}, // flow vectors
        {VK_FORMAT_R32_UINT, Storage | VK_FORMAT_FEATURE_2_STORAGE_IMAGE_ATOMIC_BIT}, // count
        {VK_FORMAT_R16G16B16A16_SFLOAT, Storage}, // block motion
        {VK_FORMAT_UNDEFINED, Storage | VK_FORMAT_FEATURE_2_STORAGE_WRITE_WITHOUT_FORMAT_BIT},
    }};
    return formats;
}

std::span<const char* const> FgCreationStages() {
    static const auto stages = [] {
        std::array<const char*, 3 + ContextImages.size() + Passes.size()> all{
            AllocateStage, BridgeStage, BackendStage};
        std::size_t n = 3;
        for (const ContextImageKind& kind : ContextImages) {
            all[n++] = kind.stage;
        }
        for (const PassKind& pass : Passes) {
            all[n++] = pass.stage;
        }
        return all;
    }();
    return stages;
}

void Testing::FgFailCreationAt(const char* stage) {
    failing_stage = stage;
}

FgContextHoldings ffxVkFsr3_3_1_6FrameGenerationContextHoldings(Context* c) {
    if (c == nullptr) {
        return {};
    }
    return {c->book.RetainedFrames(), ffxVkFsr3_3_1_5BridgeLiveFrameObjects(c->bridge)};
}

} // namespace Ffx
