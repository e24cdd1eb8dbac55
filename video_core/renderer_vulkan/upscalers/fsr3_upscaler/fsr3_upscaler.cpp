// Our temporal upscaler: three compute passes recorded into the caller's
// command buffer (dilate depth and motion, accumulate, optional RCAS), two
// history images of its own, and the views and descriptor sets of each
// dispatch kept in a ring of kFsr3FramesInFlight slots.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include "video_core/renderer_vulkan/upscalers/fsr3_upscaler/ffx_fsr3_upscaler_vk.h"
#include "video_core/renderer_vulkan/upscalers/fsr3_upscaler/fsr3_upscaler_internal.h"

#include "fsr3_upscaler/fsr3_accumulate_spv.h"
#include "fsr3_upscaler/fsr3_dilate_spv.h"
#include "fsr3_upscaler/fsr3_rcas_spv.h"

namespace {

// Device functions the backend loads through the caller's vkGetDeviceProcAddr.
#define FSR3_DEVICE_FUNCTIONS(X)                                                                   \
    X(vkCreateImage)                                                                               \
    X(vkDestroyImage)                                                                              \
    X(vkGetImageMemoryRequirements)                                                                \
    X(vkAllocateMemory)                                                                            \
    X(vkFreeMemory)                                                                                \
    X(vkBindImageMemory)                                                                           \
    X(vkCreateImageView)                                                                           \
    X(vkDestroyImageView)                                                                          \
    X(vkCreateSampler)                                                                             \
    X(vkDestroySampler)                                                                            \
    X(vkCreateDescriptorSetLayout)                                                                 \
    X(vkDestroyDescriptorSetLayout)                                                                \
    X(vkCreatePipelineLayout)                                                                      \
    X(vkDestroyPipelineLayout)                                                                     \
    X(vkCreateShaderModule)                                                                        \
    X(vkDestroyShaderModule)                                                                       \
    X(vkCreateComputePipelines)                                                                    \
    X(vkDestroyPipeline)                                                                           \
    X(vkCreateDescriptorPool)                                                                      \
    X(vkDestroyDescriptorPool)                                                                     \
    X(vkAllocateDescriptorSets)                                                                    \
    X(vkUpdateDescriptorSets)                                                                      \
    X(vkCmdPipelineBarrier)                                                                        \
    X(vkCmdBindPipeline)                                                                           \
    X(vkCmdBindDescriptorSets)                                                                     \
    X(vkCmdPushConstants)                                                                          \
    X(vkCmdDispatch)                                                                               \
    X(vkCmdClearColorImage)

// One member for each name in the list above, so a new device call is added there and gets both
// its declaration here and its loading in CreateBackendContext.
struct DeviceFunctions {
#define FSR3_DECLARE(name) PFN_##name name = nullptr;
    FSR3_DEVICE_FUNCTIONS(FSR3_DECLARE)
#undef FSR3_DECLARE
};

// The backend's state, kept in the caller's scratch block.
struct Backend {
    // Marks a block that ffxGetInterfaceVK has set up; BackendOf compares it before trusting the
    // rest of the block.
    static constexpr std::uint64_t kMagic = 0x4653523342434B44; // "FSR3BCKD"
    std::uint64_t magic = kMagic;
    VkDeviceContext device{};
    DeviceFunctions fn{};
    // Filled by CreateBackendContext and read by PickMemoryType, so that no query is needed for
    // each allocation.
    VkPhysicalDeviceMemoryProperties memory{};
    // The number of live contexts, held at or below max_contexts.
    std::uint32_t contexts = 0;
    std::uint32_t max_contexts = 0;
};

// The size is tested before the magic is read, so a block too small for a Backend is not read at
// all. Returns null on any mismatch, which callers turn into an error code.
Backend* BackendOf(FfxInterface* iface) {
    if (!iface || !iface->scratchBuffer || iface->scratchBufferSize < sizeof(Backend)) {
        return nullptr;
    }
    auto* backend = static_cast<Backend*>(iface->scratchBuffer);
    return backend->magic == Backend::kMagic ? backend : nullptr;
}

// Both kinds of memory exhaustion become one code. Everything else that is not VK_SUCCESS,
// including Vulkan's positive status codes, counts as a backend error.
FfxErrorCode FromVk(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return FFX_OK;
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return FFX_ERROR_OUT_OF_MEMORY;
    default:
        return FFX_ERROR_BACKEND_API_ERROR;
    }
}

// Called through the interface when a context is created. It loads the device functions into the
// shared Backend and takes one place in the count.
FfxErrorCode CreateBackendContext(FfxInterface* iface, FfxUInt32* effect_context_id) {
    Backend* backend = BackendOf(iface);
    if (!backend || !effect_context_id) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // The id handed out below is the count before this call: 0 for the first context, 1 for the
    // second. DestroyBackendContext does not look at it.
    if (backend->contexts >= backend->max_contexts) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    const VkDeviceContext& dev = backend->device;
#define FSR3_LOAD(name)                                                                            \
    backend->fn.name = reinterpret_cast<PFN_##name>(dev.vkDeviceProcAddr(dev.vkDevice, #name));    \
    if (!backend->fn.name) {                                                                       \
        return FFX_ERROR_BACKEND_API_ERROR;                                                        \
    }
    // A missing function returns from inside the macro, before the count goes up, so a failed call
    // has no place to give back. The memory properties are fetched by a direct call because that
    // function belongs to the instance level, which vkGetDeviceProcAddr does not serve.
    FSR3_DEVICE_FUNCTIONS(FSR3_LOAD)
#undef FSR3_LOAD
    vkGetPhysicalDeviceMemoryProperties(dev.vkPhysicalDevice, &backend->memory);
    *effect_context_id = backend->contexts++;
    return FFX_OK;
}

// Only the count changes here; the GPU objects of a context are freed by ReleaseObjects. The test
// for zero keeps the unsigned count from wrapping.
FfxErrorCode DestroyBackendContext(FfxInterface* iface, FfxUInt32) {
    Backend* backend = BackendOf(iface);
    if (!backend || backend->contexts == 0) {
        return FFX_ERROR_INVALID_POINTER;
    }
    --backend->contexts;
    return FFX_OK;
}

// Vulkan formats of the surface formats; depth images carry the depth usage.
struct FormatRow {
    VkFormat vk;
    FfxSurfaceFormat ffx;
    // Tells apart rows that share a surface format, such as R32_FLOAT for both a colour and a
    // depth image.
    bool depth;
};
// Searched in both directions: ToVkFormat goes from surface format and depth usage to the Vulkan
// format, ffxGetImageResourceDescriptionVK the other way. Each Vulkan format and each pair of
// surface format and depth flag must therefore stay unique, as the first match wins.
constexpr std::array kFormats{
    FormatRow{VK_FORMAT_R32G32B32A32_SFLOAT, FFX_SURFACE_FORMAT_R32G32B32A32_FLOAT, false},
    FormatRow{VK_FORMAT_R16G16B16A16_SFLOAT, FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, false},
    FormatRow{VK_FORMAT_R32G32_SFLOAT, FFX_SURFACE_FORMAT_R32G32_FLOAT, false},
    FormatRow{VK_FORMAT_R32_UINT, FFX_SURFACE_FORMAT_R32_UINT, false},
    FormatRow{VK_FORMAT_R8G8B8A8_UNORM, FFX_SURFACE_FORMAT_R8G8B8A8_UNORM, false},
    FormatRow{VK_FORMAT_R8G8B8A8_SRGB, FFX_SURFACE_FORMAT_R8G8B8A8_SRGB, false},
    FormatRow{VK_FORMAT_B8G8R8A8_UNORM, FFX_SURFACE_FORMAT_B8G8R8A8_UNORM, false},
    FormatRow{VK_FORMAT_B8G8R8A8_SRGB, FFX_SURFACE_FORMAT_B8G8R8A8_SRGB, false},
    FormatRow{VK_FORMAT_B10G11R11_UFLOAT_PACK32, FFX_SURFACE_FORMAT_R11G11B10_FLOAT, false},
    FormatRow{VK_FORMAT_A2B10G10R10_UNORM_PACK32, FFX_SURFACE_FORMAT_R10G10B10A2_UNORM, false},
    FormatRow{VK_FORMAT_R16G16_SFLOAT, FFX_SURFACE_FORMAT_R16G16_FLOAT, false},
    FormatRow{VK_FORMAT_R16G16_SINT, FFX_SURFACE_FORMAT_R16G16_SINT, false},
    FormatRow{VK_FORMAT_R16_SFLOAT, FFX_SURFACE_FORMAT_R16_FLOAT, false},
    FormatRow{VK_FORMAT_R16_UNORM, FFX_SURFACE_FORMAT_R16_UNORM, false},
    FormatRow{VK_FORMAT_R8_UNORM, FFX_SURFACE_FORMAT_R8_UNORM, false},
    FormatRow{VK_FORMAT_R8G8_UNORM, FFX_SURFACE_FORMAT_R8G8_UNORM, false},
    FormatRow{VK_FORMAT_R32_SFLOAT, FFX_SURFACE_FORMAT_R32_FLOAT, false},
    FormatRow{VK_FORMAT_D32_SFLOAT, FFX_SURFACE_FORMAT_R32_FLOAT, true},
    FormatRow{VK_FORMAT_D16_UNORM, FFX_SURFACE_FORMAT_R16_UNORM, true},
};

// R32_FLOAT gives D32_SFLOAT with the depth usage and R32_SFLOAT without it. R8_UNORM with the
// depth usage has no row and gives VK_FORMAT_UNDEFINED, which Resolve reports as an invalid enum.
VkFormat ToVkFormat(const FfxResourceDescription& d) {
    const bool depth = (d.usage & FFX_RESOURCE_USAGE_DEPTHTARGET) != 0;
    for (const FormatRow& row : kFormats) {
        if (row.ffx == d.format && row.depth == depth) {
            return row.vk;
        }
    }
    return VK_FORMAT_UNDEFINED;
}

// Layout and accesses of each resource state.
struct StateRow {
    FfxUInt32 state;
    VkImageLayout layout;
    // Source access of the barrier that takes the image over, and destination access of the one
    // that hands it back.
    VkAccessFlags access;
};
// The present row has no access bits because Vulkan makes an image visible to the presentation
// engine without them.
constexpr std::array kStates{
    StateRow{FFX_RESOURCE_STATE_COMMON, VK_IMAGE_LAYOUT_GENERAL,
             VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT},
    StateRow{FFX_RESOURCE_STATE_UNORDERED_ACCESS, VK_IMAGE_LAYOUT_GENERAL,
             VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT},
    StateRow{FFX_RESOURCE_STATE_COMPUTE_READ, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
             VK_ACCESS_SHADER_READ_BIT},
    StateRow{FFX_RESOURCE_STATE_GENERIC_READ, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
             VK_ACCESS_SHADER_READ_BIT},
    StateRow{FFX_RESOURCE_STATE_COPY_SRC, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
             VK_ACCESS_TRANSFER_READ_BIT},
    StateRow{FFX_RESOURCE_STATE_COPY_DEST, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
             VK_ACCESS_TRANSFER_WRITE_BIT},
    StateRow{FFX_RESOURCE_STATE_RENDER_TARGET, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
             VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT},
    StateRow{FFX_RESOURCE_STATE_DEPTH_ATTACHMENT, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
             VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                 VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT},
    StateRow{FFX_RESOURCE_STATE_PRESENT, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, 0},
};

// Compares the whole value, not single bits: GENERIC_READ (0x14) has a row of its own, while a mix
// such as 0x6 finds nothing. The pointer leads into a constant table and stays valid.
const StateRow* FindState(FfxUInt32 state) {
    for (const StateRow& row : kStates) {
        if (row.state == state) {
            return &row;
        }
    }
    return nullptr;
}

// The block pushed to all three passes. Its members are all four bytes wide, so there is no
// padding, and the 64 bytes fit well within the 128 that Vulkan guarantees for push constants.
// Changing the order here means changing the shaders with it.
struct PushConstants {
    std::int32_t render_size[2];
    std::int32_t output_size[2];
    float jitter[2];
    float mv_scale[2];
    // Stays zero unless the context was made with motion vector jitter cancellation.
    float mv_bias[2];
    float pre_exposure;
    float sharpness;
    std::uint32_t flags;
    float max_weight;
    // The two terms from InverseDistance; both are zero when the camera planes are unusable.
    float inv_distance[2];
};
static_assert(sizeof(PushConstants) == 64);

// Bits of PushConstants::flags. VariantOf also reads kHasReactive and kWriteOutput to choose the
// accumulate pipeline, so the pushed flags and the bound pipeline agree.
constexpr std::uint32_t kDepthInverted = 1;
constexpr std::uint32_t kDropHistory = 2;
constexpr std::uint32_t kHasReactive = 4;
constexpr std::uint32_t kWriteOutput = 8;
constexpr float kMaxWeight = 12.0f;

// These values index kPasses, the layouts, modules and pipelines of the context and the sets of a
// ring slot. The flat descriptor list in Prepare follows the same order.
enum Pass : std::uint32_t { kDilate, kAccumulate, kRcas, kPassCount };

struct PassShape {
    std::span<const std::uint32_t> code;
    std::span<const VkDescriptorType> bindings;
    // Run divides by these to get its group counts, so they must agree with what the shader
    // covers; a value too large here would leave part of the image unprocessed.
    std::uint32_t group_width; // pixels one workgroup covers
    std::uint32_t group_height;
};
constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
constexpr VkDescriptorType kStorage = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
// The position in each of these arrays is the binding number in the shader, and Prepare lists its
// descriptors in the same order.
constexpr std::array kDilateBindings{kSampled, kSampled, kStorage, kStorage, kStorage};
constexpr std::array kAccumulateBindings{kSampled, kSampled, kStorage, kStorage,
                                         kStorage, kStorage, kStorage, kStorage};
constexpr std::array kRcasBindings{kStorage, kStorage};
// The rows stand in the order of the Pass enum.
const std::array<PassShape, kPassCount> kPasses{
    PassShape{kFsr3_dilate_spv, kDilateBindings, 128, 32},
    PassShape{kFsr3_accumulate_spv, kAccumulateBindings, 64, 16},
    PassShape{kFsr3_rcas_spv, kRcasBindings, 64, 16},
};
// The size of the binding array in CreatePass. The accumulate pass uses all eight, so a pass with
// more bindings needs this raised, or CreatePass would write past its array.
constexpr std::uint32_t kMaxBindings = 8;
// The accumulate pass's variants, one pipeline each of the shader's boolean
// constants: it reads a reactive mask, writes the output (no sharpening
// follows), makes an output smaller than the render size in either axis, or
// one twice the render size. A branch on a push constant would cost its
// reads and writes on a device that runs both sides (llvmpipe runs both).
constexpr std::uint32_t kReactiveVariant = 1;
// The four variant bits are combined with OR. SizeVariant returns at most one of the two size
// bits, so those two are not set together.
constexpr std::uint32_t kOutputHereVariant = 2;
constexpr std::uint32_t kOutputBelowVariant = 4;
constexpr std::uint32_t kHalfRenderVariant = 8;
// Four bits give 16 combinations; it is the length of the pipeline table for each pass.
constexpr std::uint32_t kMaxVariants = 16;

// Views of one dispatch; index by the resource slots below.
enum ViewSlot : std::uint32_t {
    // BuildFrame lists its resources in this order, and the three shared images must stay next to
    // each other because SharedViewOf subtracts kDilatedDepthView to index its array.
    kColorView,
    kDepthView,
    kMotionView,
    kReactiveView,
    kDilatedDepthView,
    kDilatedMotionView,
    kPrevDepthView,
    kOutputView,
    kViewCount
};

// The bindings of dilate, accumulate and rcas added up: 15 descriptors, laid end to end in that
// order.
constexpr std::uint32_t kDescriptorCount = 5 + 8 + 2;

// A view with the serial the context gave it: no two views share a serial,
// while a driver may give a new view the handle of a destroyed one.
struct View {
    VkImageView handle = VK_NULL_HANDLE;
    std::uint64_t serial = 0; // 0: none
    explicit operator bool() const { return handle != VK_NULL_HANDLE; }
};

// One descriptor of a dispatch.
struct Descriptor {
    // Null for storage images, for which Vulkan ignores the sampler.
    VkSampler sampler;
    View view;
    VkImageLayout layout;
};

// What one dispatch needs until the GPU is done with it. The slot comes round again
// kFsr3FramesInFlight dispatches later, when the caller's limit on frames in flight means its old
// views and sets are free to change. For a shared image, the entry in views holds a replaced view
// waiting to be destroyed, not the one in use.
struct RingSlot {
    std::array<View, kViewCount> views{};
    std::array<VkDescriptorSet, kPassCount> sets{};
    // The descriptors as last written and the serials of their views, so
    // that those naming the same view as before are skipped.
    std::array<VkDescriptorImageInfo, kDescriptorCount> written{};
    // Starts at 0, which no real view carries, so the first write of each descriptor is not
    // skipped.
    std::array<std::uint64_t, kDescriptorCount> written_serials{};
};

// The shared images live as long as the context: their views are kept.
struct SharedView {
    // The image and format the view was made for; a change in either makes SharedViewOf build a
    // new one.
    VkImage image = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    View view;
};
// Must name exactly the slots that shared_views has room for.
constexpr bool IsShared(std::uint32_t slot) {
    return slot == kDilatedDepthView || slot == kDilatedMotionView || slot == kPrevDepthView;
}

struct HistoryImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    View view;
    // Bytes allocated, which may exceed the plain texel size; reported by
    // ffxFsr3UpscalerContextGetGpuMemoryUsage.
    VkDeviceSize size = 0;
};

// Built by placement new inside the caller's FfxFsr3UpscalerContext, which is why its size and
// alignment are asserted below. No destructor is run: ffxFsr3UpscalerContextDestroy frees the GPU
// objects and clears the magic.
struct Context {
    static constexpr std::uint64_t kMagic = 0x4653523355505343; // "FSR3UPSC"
    std::uint64_t magic = kMagic;
    // True once CreateObjects has fully succeeded. Dispatches and queries are refused without it,
    // while Destroy still works.
    bool objects_ready = false;
    FfxFsr3UpscalerContextDescription desc{};
    Backend* backend = nullptr;
    FfxUInt32 effect_id = 0;
    VkSampler point = VK_NULL_HANDLE;
    std::array<VkDescriptorSetLayout, kPassCount> set_layouts{};
    std::array<VkPipelineLayout, kPassCount> layouts{};
    std::array<VkShaderModule, kPassCount> modules{};
    // Made at creation for the sizes the context was made for, the others
    // at their first dispatch.
    std::array<std::array<VkPipeline, kMaxVariants>, kPassCount> pipelines{};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    std::array<RingSlot, kFsr3FramesInFlight> ring{};
    std::array<SharedView, 3> shared_views{};
    std::array<HistoryImage, 2> history{};
    // Counts the prepared dispatches; modulo kFsr3FramesInFlight it gives the ring slot. It is
    // raised before use, so the first dispatch takes slot 1.
    std::uint64_t frame = 0;
    std::uint64_t views_made = 0; // the serial of the last view made
    std::uint32_t current = 0;    // history image written this frame
    // Two separate facts: history_valid says that an earlier dispatch has filled the history,
    // history_initialised that the images have left the undefined layout.
    bool history_valid = false;
    bool history_initialised = false;
    // Jitter of the last recorded dispatch, the reference for jitter cancellation.
    FfxFloatCoords2D prev_jitter{};
};
static_assert(sizeof(Context) <= sizeof(FfxFsr3UpscalerContext));
static_assert(alignof(Context) <= alignof(FfxFsr3UpscalerContext));

// Returns null for storage that is null, was not set up, or was already destroyed, since Destroy
// sets the magic to 0.
Context* ContextOf(FfxFsr3UpscalerContext* storage) {
    if (!storage) {
        return nullptr;
    }
    auto* ctx = reinterpret_cast<Context*>(storage);
    return ctx->magic == Context::kMagic ? ctx : nullptr;
}

// Silent unless the context has both the debug flag and a callback.
void Message(const Context& ctx, FfxUInt32 type, const wchar_t* text) {
    if ((ctx.desc.flags & FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING) && ctx.desc.fpMessage) {
        ctx.desc.fpMessage(type, text);
    }
}

// Returns the first permitted device-local type, otherwise the lowest permitted index, and
// UINT32_MAX when nothing fits.
std::uint32_t PickMemoryType(const Backend& backend, std::uint32_t allowed) {
    const VkPhysicalDeviceMemoryProperties& mem = backend.memory;
    std::uint32_t fallback = UINT32_MAX;
    for (std::uint32_t i = 0; i < mem.memoryTypeCount; ++i) {
        // Bit i of the mask stands for memory type i: a mask of 0b1010 permits types 1 and 3.
        if (!(allowed & (1u << i))) {
            continue;
        }
        const VkMemoryPropertyFlags flags = mem.memoryTypes[i].propertyFlags;
        // Vulkan permits device-coherent AMD memory only when the device was created with that
        // feature, so these types are passed over unless the caller's switch is 1.
        if ((flags & VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD) &&
            backend.device.deviceCoherentMemory != 1) {
            continue;
        }
        if (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
            return i;
        }
        // The index grows, so the minimum keeps the first candidate found.
        fallback = std::min(fallback, i);
    }
    return fallback;
}

// The view covers the first mip level and the first layer, whatever else the image has. On failure
// the result is empty and no serial is used up.
View MakeView(Context& ctx, VkImage image, VkFormat format, VkImageAspectFlags aspect) {
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = format;
    info.subresourceRange = {aspect, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    const VkDevice device = ctx.backend->device.vkDevice;
    if (ctx.backend->fn.vkCreateImageView(device, &info, nullptr, &view) != VK_SUCCESS) {
        return {};
    }
    // Raising the counter first makes 1 the lowest serial, which leaves 0 free to mean no view.
    return {view, ++ctx.views_made};
}

// On failure the handles made so far stay in h, and ReleaseObjects frees those that are not null.
FfxErrorCode CreateHistory(Context& ctx, HistoryImage& h) {
    const Backend& b = *ctx.backend;
    const VkDevice device = b.device.vkDevice;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R16G16B16A16_SFLOAT;
    // Sized for the largest output, so a smaller upscale size uses part of the image and nothing
    // is made anew when the size changes.
    info.extent = {ctx.desc.maxUpscaleSize.width, ctx.desc.maxUpscaleSize.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Prepare binds the history as storage images in both passes that touch it.
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (VkResult r = b.fn.vkCreateImage(device, &info, nullptr, &h.image); r != VK_SUCCESS) {
        return FromVk(r);
    }
    VkMemoryRequirements req{};
    b.fn.vkGetImageMemoryRequirements(device, h.image, &req);
    const std::uint32_t type = PickMemoryType(b, req.memoryTypeBits);
    if (type == UINT32_MAX) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = type;
    if (VkResult r = b.fn.vkAllocateMemory(device, &alloc, nullptr, &h.memory); r != VK_SUCCESS) {
        return FromVk(r);
    }
    h.size = req.size;
    // Memory must be bound before a view of the image may be made.
    if (VkResult r = b.fn.vkBindImageMemory(device, h.image, h.memory, 0); r != VK_SUCCESS) {
        return FromVk(r);
    }
    h.view = MakeView(ctx, h.image, info.format, VK_IMAGE_ASPECT_COLOR_BIT);
    return h.view ? FFX_OK : FFX_ERROR_BACKEND_API_ERROR;
}

// Makes the set layout, pipeline layout and shader module of a pass. The pipelines need all three
// and come later, from MakePipeline. A failure leaves the finished handles in the context for
// ReleaseObjects.
FfxErrorCode CreatePass(Context& ctx, Pass pass) {
    const Backend& b = *ctx.backend;
    const VkDevice device = b.device.vkDevice;
    const PassShape& shape = kPasses[pass];
    std::array<VkDescriptorSetLayoutBinding, kMaxBindings> bindings{};
    for (std::uint32_t i = 0; i < shape.bindings.size(); ++i) {
        bindings[i] = {i, shape.bindings[i], 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    }
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = static_cast<std::uint32_t>(shape.bindings.size());
    set_info.pBindings = bindings.data();
    VkResult r =
        b.fn.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &ctx.set_layouts[pass]);
    if (r != VK_SUCCESS) {
        return FromVk(r);
    }
    // The same range for all passes, as Run pushes the whole block each time.
    const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(PushConstants)};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &ctx.set_layouts[pass];
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    if (r = b.fn.vkCreatePipelineLayout(device, &layout_info, nullptr, &ctx.layouts[pass]);
        r != VK_SUCCESS) {
        return FromVk(r);
    }
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the code size in bytes, although the code is a span of 32-bit words.
    module_info.codeSize = shape.code.size_bytes();
    module_info.pCode = shape.code.data();
    return FromVk(b.fn.vkCreateShaderModule(device, &module_info, nullptr, &ctx.modules[pass]));
}

// The pipeline of a pass's variant, made once.
FfxErrorCode MakePipeline(Context& ctx, Pass pass, std::uint32_t variant) {
    // A pipeline already made is reused, so calling this at each dispatch costs one lookup after
    // the first time.
    if (ctx.pipelines[pass][variant]) {
        return FFX_OK;
    }
    // The dilate pass's depth sense is the context's.
    const bool first = pass == kDilate
                           ? (ctx.desc.flags & FFX_FSR3UPSCALER_ENABLE_DEPTH_INVERTED) != 0
                           : (variant & kReactiveVariant) != 0;
    // Specialization constants of boolean type are read as 32-bit VkBool32 values, hence this type
    // and not bool.
    const std::array<VkBool32, 4> values{first ? VK_TRUE : VK_FALSE,
                                         (variant & kOutputHereVariant) ? VK_TRUE : VK_FALSE,
                                         (variant & kOutputBelowVariant) ? VK_TRUE : VK_FALSE,
                                         (variant & kHalfRenderVariant) ? VK_TRUE : VK_FALSE};
    std::array<VkSpecializationMapEntry, values.size()> entries{};
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        // Constant id i is read from byte 4 * i: 0, 4, 8 and 12. Vulkan ignores an entry whose id
        // the shader does not declare, so one table can serve all passes.
        entries[i] = {i, static_cast<std::uint32_t>(i * sizeof(VkBool32)), sizeof(VkBool32)};
    }
    const VkSpecializationInfo constants{static_cast<std::uint32_t>(entries.size()), entries.data(),
                                         sizeof(values), values.data()};
    VkComputePipelineCreateInfo pipe_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipe_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipe_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipe_info.stage.module = ctx.modules[pass];
    pipe_info.stage.pName = "main";
    pipe_info.stage.pSpecializationInfo = &constants;
    pipe_info.layout = ctx.layouts[pass];
    // Compiled without a pipeline cache. Vulkan sets the handle to null when creation fails, so
    // the entry stays empty and the next call tries again.
    return FromVk(ctx.backend->fn.vkCreateComputePipelines(ctx.backend->device.vkDevice,
                                                           VK_NULL_HANDLE, 1, &pipe_info, nullptr,
                                                           &ctx.pipelines[pass][variant]));
}

// Shared by all contexts of the process. Relaxed ordering is enough because the flag guards no
// other data.
std::atomic<bool> use_half_render_variant{true};

// The accumulate pass's variant for an output of ow x oh from a render of
// rw x rh.
std::uint32_t SizeVariant(std::int32_t rw, std::int32_t rh, std::int32_t ow, std::int32_t oh) {
    // One smaller axis is enough: 1280x720 rendered for an output of 1280x700 takes this variant.
    if (ow < rw || oh < rh) {
        return kOutputBelowVariant;
    }
    // Both axes must be exactly doubled: 960x540 to 1920x1080 qualifies, 1281x720 to 2560x1440
    // does not and falls back to the general variant 0.
    const bool half = ow == 2 * rw && oh == 2 * rh;
    return half && use_half_render_variant.load(std::memory_order_relaxed) ? kHalfRenderVariant : 0;
}

// The pipelines a context's first dispatches take: the accumulate pass's
// for its largest sizes, with and without a reactive mask and sharpening.
FfxErrorCode MakeFirstPipelines(Context& ctx) {
    // VariantOf gives 0 for the dilate and rcas passes, so one pipeline each is enough.
    FfxErrorCode code = MakePipeline(ctx, kDilate, 0);
    if (code == FFX_OK) {
        code = MakePipeline(ctx, kRcas, 0);
    }
    const FfxDimensions2D& r = ctx.desc.maxRenderSize;
    const FfxDimensions2D& o = ctx.desc.maxUpscaleSize;
    const std::uint32_t sizes =
        SizeVariant(static_cast<std::int32_t>(r.width), static_cast<std::int32_t>(r.height),
                    static_cast<std::int32_t>(o.width), static_cast<std::int32_t>(o.height));
    // Counts through the combinations of kReactiveVariant (1) and kOutputHereVariant (2). The size
    // bits start at 4, so nothing overlaps: for 960x540 to 1920x1080 this makes variants 8 to 11.
    // A dispatch at other sizes may need another variant, which Dispatch then makes.
    for (std::uint32_t flags = 0; flags < 4 && code == FFX_OK; ++flags) {
        code = MakePipeline(ctx, kAccumulate, sizes | flags);
    }
    return code;
}

// The set layouts from CreatePass must exist before this runs.
FfxErrorCode CreateDescriptors(Context& ctx) {
    const Backend& b = *ctx.backend;
    const VkDevice device = b.device.vkDevice;
    // The pool is sized to the exact need. The passes have 4 sampled and 11 storage bindings
    // together, so eight slots take 32 and 88 descriptors in 24 sets. A new binding in the tables
    // is counted here without further change.
    std::uint32_t sampled = 0;
    std::uint32_t storage = 0;
    for (const PassShape& shape : kPasses) {
        for (VkDescriptorType type : shape.bindings) {
            (type == kSampled ? sampled : storage) += kFsr3FramesInFlight;
        }
    }
    const std::array sizes{VkDescriptorPoolSize{kSampled, sampled},
                           VkDescriptorPoolSize{kStorage, storage}};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = kFsr3FramesInFlight * kPassCount;
    pool_info.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
    pool_info.pPoolSizes = sizes.data();
    if (VkResult r = b.fn.vkCreateDescriptorPool(device, &pool_info, nullptr, &ctx.pool);
        r != VK_SUCCESS) {
        return FromVk(r);
    }
    // Each slot gets one set for each pass, in Pass order. The sets are kept for the life of the
    // context and only rewritten.
    for (RingSlot& slot : ctx.ring) {
        VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        alloc.descriptorPool = ctx.pool;
        alloc.descriptorSetCount = kPassCount;
        alloc.pSetLayouts = ctx.set_layouts.data();
        if (VkResult r = b.fn.vkAllocateDescriptorSets(device, &alloc, slot.sets.data());
            r != VK_SUCCESS) {
            return FromVk(r);
        }
    }
    return FFX_OK;
}

FfxErrorCode CreateSampler(Context& ctx, VkFilter filter, VkSampler& out) {
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = filter;
    info.minFilter = filter;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Reads beyond the border return the edge texel instead of wrapping to the opposite side.
    info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.maxLod = 0.0f;
    return FromVk(
        ctx.backend->fn.vkCreateSampler(ctx.backend->device.vkDevice, &info, nullptr, &out));
}

// Destroys the view at once, so the dispatch that last used this slot must have finished on the
// GPU. The written serials may stay as they are: the next view has a new serial and so gets
// written.
void ReleaseSlotView(Context& ctx, RingSlot& slot, std::uint32_t index) {
    if (slot.views[index]) {
        ctx.backend->fn.vkDestroyImageView(ctx.backend->device.vkDevice, slot.views[index].handle,
                                           nullptr);
    }
    slot.views[index] = {};
}

void ReleaseSlotViews(Context& ctx, RingSlot& slot) {
    for (std::uint32_t i = 0; i < kViewCount; ++i) {
        ReleaseSlotView(ctx, slot, i);
    }
}

// Releases every GPU object of the context (the backend context stays).
void ReleaseObjects(Context& ctx) {
    // Each handle is tested for null and reset at the end, so this works on a half-built context
    // and may run twice, as it does when Destroy follows a failed creation. The GPU must have
    // finished with these objects.
    const Backend& b = *ctx.backend;
    const VkDevice device = b.device.vkDevice;
    for (RingSlot& slot : ctx.ring) {
        ReleaseSlotViews(ctx, slot);
    }
    for (SharedView& shared : ctx.shared_views) {
        if (shared.view) {
            b.fn.vkDestroyImageView(device, shared.view.handle, nullptr);
        }
        shared = {};
    }
    if (ctx.pool) {
        // Destroying the pool also frees the descriptor sets of all ring slots, so they are not
        // freed one by one.
        b.fn.vkDestroyDescriptorPool(device, ctx.pool, nullptr);
    }
    for (std::uint32_t i = 0; i < kPassCount; ++i) {
        for (VkPipeline pipeline : ctx.pipelines[i]) {
            if (pipeline) {
                b.fn.vkDestroyPipeline(device, pipeline, nullptr);
            }
        }
        if (ctx.modules[i]) {
            b.fn.vkDestroyShaderModule(device, ctx.modules[i], nullptr);
        }
        if (ctx.layouts[i]) {
            b.fn.vkDestroyPipelineLayout(device, ctx.layouts[i], nullptr);
        }
        if (ctx.set_layouts[i]) {
            b.fn.vkDestroyDescriptorSetLayout(device, ctx.set_layouts[i], nullptr);
        }
    }
    for (HistoryImage& h : ctx.history) {
        // The view goes before its image, and the image before the memory bound to it.
        if (h.view) {
            b.fn.vkDestroyImageView(device, h.view.handle, nullptr);
        }
        if (h.image) {
            b.fn.vkDestroyImage(device, h.image, nullptr);
        }
        if (h.memory) {
            b.fn.vkFreeMemory(device, h.memory, nullptr);
        }
    }
    if (ctx.point) {
        b.fn.vkDestroySampler(device, ctx.point, nullptr);
    }
    ctx.pool = VK_NULL_HANDLE;
    ctx.pipelines = {};
    ctx.modules = {};
    ctx.layouts = {};
    ctx.set_layouts = {};
    ctx.history = {};
    ctx.ring = {};
    ctx.point = VK_NULL_HANDLE;
    ctx.objects_ready = false;
}

// The order matters: pipelines need the layouts and modules of their pass, and descriptor sets
// need the set layouts. After the first error the later steps are skipped and the code is passed
// on; the caller does the cleaning up.
FfxErrorCode CreateObjects(Context& ctx) {
    FfxErrorCode code = CreateSampler(ctx, VK_FILTER_NEAREST, ctx.point);
    for (std::uint32_t pass = 0; pass < kPassCount && code == FFX_OK; ++pass) {
        code = CreatePass(ctx, static_cast<Pass>(pass));
    }
    if (code == FFX_OK) {
        code = MakeFirstPipelines(ctx);
    }
    if (code == FFX_OK) {
        code = CreateDescriptors(ctx);
    }
    for (HistoryImage& h : ctx.history) {
        if (code == FFX_OK) {
            code = CreateHistory(ctx, h);
        }
    }
    ctx.objects_ready = code == FFX_OK;
    return code;
}

// One resource of a dispatch, resolved to Vulkan.
struct Bound {
    // Null stands for an optional resource that was not given; the later steps skip such entries.
    VkImage image = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED; // as handed over
    VkImageLayout back = VK_IMAGE_LAYOUT_GENERAL;     // as handed back
    VkAccessFlags access = 0;
    std::uint32_t mips = 1;
};

// Turns one caller resource into Vulkan terms. A null resource is an error only when it is
// required; otherwise the result stays empty and the call succeeds.
FfxErrorCode Resolve(const FfxResource& res, bool required, Bound& out) {
    out = {};
    if (!res.resource) {
        return required ? FFX_ERROR_INVALID_POINTER : FFX_OK;
    }
    const StateRow* state = FindState(res.state);
    if (!state) {
        return FFX_ERROR_INVALID_ENUM;
    }
    out.image = static_cast<VkImage>(res.resource);
    out.format = ToVkFormat(res.description);
    if (out.format == VK_FORMAT_UNDEFINED) {
        return FFX_ERROR_INVALID_ENUM;
    }
    if (res.description.usage & FFX_RESOURCE_USAGE_DEPTHTARGET) {
        out.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    }
    // A mip count of 0 is taken as 1, because a barrier must cover at least one level.
    out.mips = std::max(res.description.mipCount, 1u);
    // Starting from the undefined layout allows the driver to drop the old contents. Undefined is
    // not permitted as a target layout, so such an image is handed back in the general one.
    const bool undefined = (res.description.flags & FFX_RESOURCE_FLAGS_UNDEFINED) != 0;
    out.layout = undefined ? VK_IMAGE_LAYOUT_UNDEFINED : state->layout;
    out.back = undefined ? VK_IMAGE_LAYOUT_GENERAL : state->layout;
    out.access = state->access;
    return FFX_OK;
}

// What BuildFrame derives from one description. Building it changes nothing in the context, so a
// rejected dispatch leaves no trace.
struct Frame {
    std::array<Bound, kViewCount> bound{};
    PushConstants push{};
    bool sharpen = false;
};

// Covers what the passes rely on. The camera planes are not checked here, because InverseDistance
// has a fallback for them.
FfxErrorCode CheckDispatch(const Context& ctx, const FfxFsr3UpscalerDispatchDescription& d) {
    if (!d.commandList) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const FfxDimensions2D& r = d.renderSize;
    const FfxDimensions2D& o = d.upscaleSize;
    if (r.width == 0 || r.height == 0 || o.width == 0 || o.height == 0) {
        return FFX_ERROR_INVALID_SIZE;
    }
    // The history images are no larger than maxUpscaleSize and the shared images are described at
    // maxRenderSize, so bigger sizes would run past them.
    if (r.width > ctx.desc.maxRenderSize.width || r.height > ctx.desc.maxRenderSize.height ||
        o.width > ctx.desc.maxUpscaleSize.width || o.height > ctx.desc.maxUpscaleSize.height) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    // One NaN or infinity here could enter the history and be carried on from frame to frame.
    const float values[] = {d.jitterOffset.x,      d.jitterOffset.y, d.motionVectorScale.x,
                            d.motionVectorScale.y, d.preExposure,    d.sharpness};
    for (float v : values) {
        if (!std::isfinite(v)) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
    }
    return d.preExposure > 0.0f ? FFX_OK : FFX_ERROR_INVALID_ARGUMENT;
}

// Gives warnings only; the dispatch goes on either way.
void DebugChecks(const Context& ctx, const FfxFsr3UpscalerDispatchDescription& d) {
    if (std::fabs(d.jitterOffset.x) > 1.0f || std::fabs(d.jitterOffset.y) > 1.0f) {
        Message(ctx, FFX_MESSAGE_TYPE_WARNING, L"jitter offset is larger than one render pixel");
    }
    // A delta of 0.016, a frame time given in seconds, sets this off; 16.6 does not, nor does
    // zero.
    if (d.frameTimeDelta > 0.0f && d.frameTimeDelta < 1.0f) {
        Message(ctx, FFX_MESSAGE_TYPE_WARNING,
                L"frame time delta is below 1: it is expected in milliseconds");
    }
}

// 1 / view distance as x + y * device depth from the camera planes; zero
// where they describe no projection (the shader then compares device depths).
std::array<float, 2> InverseDistance(const FfxFsr3UpscalerDispatchDescription& d, FfxUInt32 flags) {
    const bool infinite = (flags & FFX_FSR3UPSCALER_ENABLE_DEPTH_INFINITE) != 0;
    // A near plane of zero gives infinity here, which the tests below catch, so no branch is
    // needed before dividing.
    const float inv_near = 1.0f / d.cameraNear;
    const float inv_far = infinite ? 0.0f : 1.0f / d.cameraFar;
    // The far plane counts only when it is not declared infinite, and must then lie beyond the
    // near one.
    const bool planes = d.cameraNear > 0.0f && std::isfinite(inv_near) && std::isfinite(inv_far) &&
                        (infinite || d.cameraFar > d.cameraNear);
    if (!planes) {
        return {0.0f, 0.0f};
    }
    // With near 0.1 and far 100 the inverses are 10 and 0.01. Inverted depth gives 0.01 + 9.99 *
    // depth: 10 at depth 1, the near plane, and 0.01 at depth 0.
    if (flags & FFX_FSR3UPSCALER_ENABLE_DEPTH_INVERTED) {
        return {inv_far, inv_near - inv_far};
    }
    // The same planes with normal depth give 10 - 9.99 * depth, which is 10 at depth 0 and 0.01 at
    // depth 1.
    return {inv_near, inv_far - inv_near};
}

FfxErrorCode BuildFrame(Context& ctx, const FfxFsr3UpscalerDispatchDescription& d, Frame& f) {
    if (FfxErrorCode code = CheckDispatch(ctx, d); code != FFX_OK) {
        return code;
    }
    // Position i must match ViewSlot i, as the loop below stores by index. The flag says whether
    // the resource is required; only the reactive mask may be missing.
    const std::array<std::pair<const FfxResource*, bool>, kViewCount> resources{{
        {&d.color, true},
        {&d.depth, true},
        {&d.motionVectors, true},
        {&d.reactive, false},
        {&d.dilatedDepth, true},
        {&d.dilatedMotionVectors, true},
        {&d.reconstructedPrevNearestDepth, true},
        {&d.output, true},
    }};
    for (std::uint32_t i = 0; i < kViewCount; ++i) {
        if (FfxErrorCode code = Resolve(*resources[i].first, resources[i].second, f.bound[i]);
            code != FFX_OK) {
            return code;
        }
    }
    const FfxUInt32 flags = ctx.desc.flags;
    PushConstants& p = f.push;
    p.render_size[0] = static_cast<std::int32_t>(d.renderSize.width);
    p.render_size[1] = static_cast<std::int32_t>(d.renderSize.height);
    p.output_size[0] = static_cast<std::int32_t>(d.upscaleSize.width);
    p.output_size[1] = static_cast<std::int32_t>(d.upscaleSize.height);
    p.jitter[0] = d.jitterOffset.x;
    p.jitter[1] = d.jitterOffset.y;
    p.mv_scale[0] = d.motionVectorScale.x;
    p.mv_scale[1] = d.motionVectorScale.y;
    // Brings motion given in display pixels to render pixels. With 960 rendered for 1920 the
    // factor is 0.5, so a move of 8 display pixels becomes 4 render pixels.
    if (flags & FFX_FSR3UPSCALER_ENABLE_DISPLAY_RESOLUTION_MOTION_VECTORS) {
        p.mv_scale[0] *= static_cast<float>(d.renderSize.width) / d.upscaleSize.width;
        p.mv_scale[1] *= static_cast<float>(d.renderSize.height) / d.upscaleSize.height;
    }
    // The change of jitter since the last recorded dispatch: 0.25 now after -0.25 before gives
    // 0.5. Before any dispatch is recorded the earlier jitter is zero.
    if (flags & FFX_FSR3UPSCALER_ENABLE_MOTION_VECTORS_JITTER_CANCELLATION) {
        p.mv_bias[0] = d.jitterOffset.x - ctx.prev_jitter.x;
        p.mv_bias[1] = d.jitterOffset.y - ctx.prev_jitter.y;
    }
    p.pre_exposure = d.preExposure;
    // Maps 0 to 1 onto 0.25 to 1 in powers of two: 1 gives 1, 0.5 gives 0.5 and 0 gives 0.25. A
    // sharpness of 0 thus still sharpens a little; leaving the pass out is up to enableSharpening.
    p.sharpness = std::exp2(-(2.0f - 2.0f * std::clamp(d.sharpness, 0.0f, 1.0f)));
    f.sharpen = d.enableSharpening;
    p.flags = (flags & FFX_FSR3UPSCALER_ENABLE_DEPTH_INVERTED) ? kDepthInverted : 0;
    // Before the first recorded dispatch the history images hold nothing meaningful, so they are
    // dropped even without a reset.
    if (d.reset || !ctx.history_valid) {
        p.flags |= kDropHistory;
    }
    if (f.bound[kReactiveView].image) {
        p.flags |= kHasReactive;
    }
    // Without the rcas pass nothing else would fill the output, so the accumulate pass writes it
    // itself.
    if (!f.sharpen) {
        p.flags |= kWriteOutput;
    }
    p.max_weight = kMaxWeight;
    const std::array<float, 2> inv_distance = InverseDistance(d, flags);
    p.inv_distance[0] = inv_distance[0];
    p.inv_distance[1] = inv_distance[1];
    return FFX_OK;
}

// Layout each resource has while the passes read or write it.
VkImageLayout WorkLayout(std::uint32_t slot) {
    // The four inputs are read through samplers. The others are bound as storage images, for which
    // Vulkan demands the general layout.
    switch (slot) {
    case kColorView:
    case kDepthView:
    case kMotionView:
    case kReactiveView:
        return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    default:
        return VK_IMAGE_LAYOUT_GENERAL;
    }
}

// The kept view of a shared image; a replaced one retires with slot.
View SharedViewOf(Context& ctx, const Bound& b, std::uint32_t index, RingSlot& slot) {
    // The shared slots are consecutive, so the subtraction gives 0, 1 or 2.
    SharedView& shared = ctx.shared_views[index - kDilatedDepthView];
    if (shared.view && shared.image == b.image && shared.format == b.format) {
        return shared.view;
    }
    // Dispatches still in flight may use the old view, so it is parked in this slot and destroyed
    // when the slot comes round again. Prepare has just emptied the entry, so no parked view is
    // overwritten and lost.
    slot.views[index] = shared.view;
    // If the view cannot be made, the empty view stored here fails the test above next time, and
    // the creation is tried again.
    shared = {b.image, b.format, MakeView(ctx, b.image, b.format, b.aspect)};
    return shared.view;
}

// The slot's view of a caller image, made anew at every dispatch: the
// caller may have destroyed the image it named last time and been given
// the same handle for another, so a kept view could name freed memory.
View CallerViewOf(Context& ctx, const Bound& b, std::uint32_t index, RingSlot& slot) {
    // The view destroyed here dates from the slot's previous use, not from the last dispatch.
    ReleaseSlotView(ctx, slot, index);
    slot.views[index] = MakeView(ctx, b.image, b.format, b.aspect);
    return slot.views[index];
}

// Writes the descriptors of the slot that differ from those written last;
// a view is told by its serial, never by its handle.
void WriteDescriptors(const Context& ctx, RingSlot& slot,
                      std::span<const Descriptor, kDescriptorCount> descriptors) {
    std::array<VkWriteDescriptorSet, kDescriptorCount> writes{};
    std::uint32_t count = 0;
    // Runs on across the passes, so it indexes the flat list while i restarts at 0 as the binding
    // number of each pass.
    std::uint32_t at = 0;
    for (std::uint32_t pass = 0; pass < kPassCount; ++pass) {
        for (std::uint32_t i = 0; i < kPasses[pass].bindings.size(); ++i, ++at) {
            const Descriptor& d = descriptors[at];
            VkDescriptorImageInfo& last = slot.written[at];
            // Sampler and layout are compared too, though in practice a new view is what changes.
            // Skipping equal entries spares the driver needless updates for the shared images.
            if (slot.written_serials[at] == d.view.serial && last.sampler == d.sampler &&
                last.imageLayout == d.layout) {
                continue;
            }
            last = {d.sampler, d.view.handle, d.layout};
            slot.written_serials[at] = d.view.serial;
            VkWriteDescriptorSet& w = writes[count++];
            w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w.dstSet = slot.sets[pass];
            w.dstBinding = i;
            w.descriptorCount = 1;
            w.descriptorType = kPasses[pass].bindings[i];
            // Points into the slot's own record, which stays in place until the update call below
            // has read it.
            w.pImageInfo = &last;
        }
    }
    if (count != 0) {
        ctx.backend->fn.vkUpdateDescriptorSets(ctx.backend->device.vkDevice, count, writes.data(),
                                               0, nullptr);
    }
}

// Readies the views and descriptor sets of a slot without recording commands. It must run before
// Record, which binds these sets, and only on a slot the GPU no longer uses.
FfxErrorCode Prepare(Context& ctx, const Frame& f, RingSlot& slot) {
    std::array<View, kViewCount> v{};
    for (std::uint32_t i = 0; i < kViewCount; ++i) {
        const Bound& b = f.bound[i];
        if (IsShared(i)) {
            // A shared view replaced when the slot was last used retires now.
            ReleaseSlotView(ctx, slot, i);
        }
        // Only an absent reactive mask gets here, since BuildFrame refuses a dispatch that lacks
        // any other resource.
        if (!b.image) {
            continue;
        }
        v[i] = IsShared(i) ? SharedViewOf(ctx, b, i, slot) : CallerViewOf(ctx, b, i, slot);
        if (!v[i]) {
            ReleaseSlotViews(ctx, slot);
            return FFX_ERROR_BACKEND_API_ERROR;
        }
    }
    // The image at current holds the previous result and the other one receives the new. Record
    // works out the same index and swaps them at its end.
    const std::uint32_t next = ctx.current ^ 1u;
    // Without a mask the colour view stands in, so that the binding still names a valid view;
    // kHasReactive stays clear and the variant without the mask is bound.
    const View reactive = v[kReactiveView] ? v[kReactiveView] : v[kColorView];
    constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    constexpr VkImageLayout kGeneral = VK_IMAGE_LAYOUT_GENERAL;
    // The order follows the binding tables of the three passes, one after the other. The rcas pass
    // reads the history image that accumulate has just written. Its set is filled even when
    // sharpening is off.
    const std::array<Descriptor, kDescriptorCount> descriptors{{
        // dilate
        {ctx.point, v[kDepthView], kRead},
        {ctx.point, v[kMotionView], kRead},
        {VK_NULL_HANDLE, v[kDilatedDepthView], kGeneral},
        {VK_NULL_HANDLE, v[kDilatedMotionView], kGeneral},
        {VK_NULL_HANDLE, v[kPrevDepthView], kGeneral},
        // accumulate
        {ctx.point, v[kColorView], kRead},
        {ctx.point, reactive, kRead},
        {VK_NULL_HANDLE, v[kDilatedMotionView], kGeneral},
        {VK_NULL_HANDLE, ctx.history[ctx.current].view, kGeneral},
        {VK_NULL_HANDLE, ctx.history[next].view, kGeneral},
        {VK_NULL_HANDLE, v[kOutputView], kGeneral},
        {VK_NULL_HANDLE, v[kDilatedDepthView], kGeneral},
        {VK_NULL_HANDLE, v[kPrevDepthView], kGeneral},
        // rcas
        {VK_NULL_HANDLE, ctx.history[next].view, kGeneral},
        {VK_NULL_HANDLE, v[kOutputView], kGeneral},
    }};
    WriteDescriptors(ctx, slot, descriptors);
    return FFX_OK;
}

// The upscaler stays a library of its own that links nothing of the FFX
// folder, so it keeps its own copy of the bridge's image barrier.
VkImageMemoryBarrier Transition(VkImage image, VkImageAspectFlags aspect, std::uint32_t mips,
                                VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                                VkAccessFlags dst) {
    // Covers the first mips levels of layer 0 and passes no ownership between queues.
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, 0, mips, 0, 1};
    return b;
}

constexpr VkAccessFlags kShaderAccess = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;

// A global memory barrier goes with the image barriers, so a call with no images still makes
// earlier writes visible to the next pass. The calls between the passes depend on this.
void Barrier(const Context& ctx, VkCommandBuffer cmd, VkPipelineStageFlags src,
             VkPipelineStageFlags dst, std::span<const VkImageMemoryBarrier> images) {
    VkMemoryBarrier memory{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    memory.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    memory.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    ctx.backend->fn.vkCmdPipelineBarrier(cmd, src, dst, 0, 1, &memory, 0, nullptr,
                                         static_cast<std::uint32_t>(images.size()), images.data());
}

// Dispatch uses this to make the pipeline and Run to bind it, so both arrive at the same table
// entry from the same push constants.
std::uint32_t VariantOf(Pass pass, const PushConstants& push) {
    if (pass != kAccumulate) {
        return 0;
    }
    return ((push.flags & kHasReactive) ? kReactiveVariant : 0u) |
           ((push.flags & kWriteOutput) ? kOutputHereVariant : 0u) |
           SizeVariant(push.render_size[0], push.render_size[1], push.output_size[0],
                       push.output_size[1]);
}

// Records one pass over width x height pixels. The pipeline of the variant must exist by now, as
// nothing here can report an error.
void Run(const Context& ctx, VkCommandBuffer cmd, const Frame& f, const RingSlot& slot, Pass pass,
         std::int32_t width, std::int32_t height) {
    const DeviceFunctions& fn = ctx.backend->fn;
    const std::uint32_t variant = VariantOf(pass, f.push);
    fn.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, ctx.pipelines[pass][variant]);
    fn.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, ctx.layouts[pass], 0, 1,
                               &slot.sets[pass], 0, nullptr);
    fn.vkCmdPushConstants(cmd, ctx.layouts[pass], VK_SHADER_STAGE_COMPUTE_BIT, 0,
                          sizeof(PushConstants), &f.push);
    const PassShape& shape = kPasses[pass];
    // Rounds up so that a partly covered group still runs: for 1920x1080 the accumulate pass takes
    // 30 x 68 groups, since 1080 / 16 is 67.5.
    fn.vkCmdDispatch(
        cmd, (static_cast<std::uint32_t>(width) + shape.group_width - 1) / shape.group_width,
        (static_cast<std::uint32_t>(height) + shape.group_height - 1) / shape.group_height, 1);
}

// Records the whole dispatch: take the images over, clear, run the passes with a barrier between
// each two, and hand the images back.
void Record(Context& ctx, VkCommandBuffer cmd, const Frame& f, const RingSlot& slot) {
    const std::uint32_t next = ctx.current ^ 1u;
    constexpr VkPipelineStageFlags kAll = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    constexpr VkPipelineStageFlags kCompute = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    constexpr VkPipelineStageFlags kTransfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
    // Room for each caller image plus the two history images.
    std::array<VkImageMemoryBarrier, kViewCount + 2> in{};
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < kViewCount; ++i) {
        const Bound& b = f.bound[i];
        if (b.image) {
            // The previous-depth image is cleared before the shaders use it, so its first barrier
            // must cover a transfer write as well as shader access.
            const VkImageLayout to = i == kPrevDepthView ? VK_IMAGE_LAYOUT_GENERAL : WorkLayout(i);
            const VkAccessFlags dst =
                i == kPrevDepthView ? VK_ACCESS_TRANSFER_WRITE_BIT | kShaderAccess : kShaderAccess;
            in[count++] = Transition(b.image, b.aspect, b.mips, b.layout, to, b.access, dst);
        }
    }
    // The history images stay in the general layout after their first use.
    const VkImageLayout history_from =
        ctx.history_initialised ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED;
    // Both history images get a barrier in each dispatch: the layout changes only the first time,
    // but the accesses also order this dispatch after the previous one.
    for (const HistoryImage& h : ctx.history) {
        in[count++] = Transition(h.image, VK_IMAGE_ASPECT_COLOR_BIT, 1, history_from,
                                 VK_IMAGE_LAYOUT_GENERAL, kShaderAccess, kShaderAccess);
    }
    ctx.history_initialised = true;
    // How the caller last used its images is unknown here, so the barrier waits for all earlier
    // commands. The transfer stage is among those held back because the clear comes first.
    Barrier(ctx, cmd, kAll, kCompute | kTransfer, std::span(in.data(), count));

    const bool inverted = f.push.flags & kDepthInverted;
    // The far end of the depth range as an unsigned integer: 0 for inverted depth, otherwise the
    // largest value. The image is described as R32_UINT, hence the uint32 member.
    const VkClearColorValue far{.uint32 = {inverted ? 0u : 0xFFFFFFFFu, 0, 0, 0}};
    const VkImageSubresourceRange colour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    ctx.backend->fn.vkCmdClearColorImage(cmd, f.bound[kPrevDepthView].image,
                                         VK_IMAGE_LAYOUT_GENERAL, &far, 1, &colour);
    // Without this the dilate pass could touch the image before the clear has landed.
    Barrier(ctx, cmd, kTransfer, kCompute, {});

    // The dilate pass runs over the render size, the other two over the output size.
    const auto [rw, rh] = f.push.render_size;
    const auto [ow, oh] = f.push.output_size;
    Run(ctx, cmd, f, slot, kDilate, rw, rh);
    // The accumulate pass binds the dilated images that the dilate pass has just written.
    Barrier(ctx, cmd, kCompute, kCompute, {});
    Run(ctx, cmd, f, slot, kAccumulate, ow, oh);
    if (f.sharpen) {
        // The rcas pass reads the new history image, which must be complete first.
        Barrier(ctx, cmd, kCompute, kCompute, {});
        Run(ctx, cmd, f, slot, kRcas, ow, oh);
    }

    // The reverse of the first barrier: each caller image leaves its working layout for the one it
    // came in, or for the general layout if its contents were undefined.
    std::array<VkImageMemoryBarrier, kViewCount> out{};
    count = 0;
    for (std::uint32_t i = 0; i < kViewCount; ++i) {
        const Bound& b = f.bound[i];
        if (b.image) {
            const VkImageLayout from =
                i == kPrevDepthView ? VK_IMAGE_LAYOUT_GENERAL : WorkLayout(i);
            out[count++] =
                Transition(b.image, b.aspect, b.mips, from, b.back, kShaderAccess, b.access);
        }
    }
    Barrier(ctx, cmd, kCompute, kAll, std::span(out.data(), count));
    // What was written now is the history of the next dispatch. The swap comes last because the
    // descriptor sets were filled for the old index.
    ctx.current = next;
}

// Prepare and record are separate so that the testing entry points can run one half alone; a
// normal dispatch does both.
FfxErrorCode Dispatch(Context& ctx, const FfxFsr3UpscalerDispatchDescription& d, bool prepare,
                      bool record) {
    Frame f;
    if (FfxErrorCode code = BuildFrame(ctx, d, f); code != FFX_OK) {
        return code;
    }
    // Done before the frame counter moves, so a failure here uses up no ring slot. The first
    // dispatch with a new combination of sizes and options pays for compiling its pipeline.
    if (FfxErrorCode code = MakePipeline(ctx, kAccumulate, VariantOf(kAccumulate, f.push));
        code != FFX_OK) {
        return code;
    }
    // Recording alone leaves the counter as it is and so finds the slot that the last prepare
    // filled.
    if (prepare) {
        ++ctx.frame;
    }
    RingSlot& slot = ctx.ring[ctx.frame % kFsr3FramesInFlight];
    if (prepare) {
        if (FfxErrorCode code = Prepare(ctx, f, slot); code != FFX_OK) {
            return code;
        }
    }
    if (record) {
        if (prepare) {
            DebugChecks(ctx, d);
        }
        Record(ctx, static_cast<VkCommandBuffer>(d.commandList), f, slot);
        // Set only once commands are recorded, so a failed dispatch neither makes the history
        // count as valid nor changes the jitter reference.
        ctx.history_valid = true;
        ctx.prev_jitter = d.jitterOffset;
    }
    return FFX_OK;
}

} // namespace

extern "C" {

std::size_t ffxGetScratchMemorySizeVK(VkPhysicalDevice physicalDevice, std::size_t maxContexts) {
    if (!physicalDevice || maxContexts == 0) {
        return 0;
    }
    // One Backend serves all contexts, so the size does not grow with maxContexts. It is rounded
    // up to a multiple of 256: 1000 bytes would become 1024.
    return (sizeof(Backend) + 255) & ~std::size_t{255};
}

// Just the caller's pointer in another type. The structure must live until ffxGetInterfaceVK has
// copied it.
FfxDevice ffxGetDeviceVK(VkDeviceContext* vkDeviceContext) {
    return vkDeviceContext;
}

FfxErrorCode ffxGetInterfaceVK(FfxInterface* backendInterface, FfxDevice device,
                               void* scratchBuffer, std::size_t scratchBufferSize,
                               std::size_t maxContexts) {
    if (!backendInterface || !scratchBuffer) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const auto* dev = static_cast<const VkDeviceContext*>(device);
    if (!dev || !dev->vkDevice || !dev->vkPhysicalDevice || !dev->vkDeviceProcAddr) {
        return FFX_ERROR_NULL_DEVICE;
    }
    // A block that is too small and one that is misaligned give the same error; either would make
    // building the Backend in it invalid.
    if (scratchBufferSize < sizeof(Backend) ||
        reinterpret_cast<std::uintptr_t>(scratchBuffer) % alignof(Backend) != 0) {
        return FFX_ERROR_INSUFFICIENT_MEMORY;
    }
    if (maxContexts == 0) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    auto* backend = new (scratchBuffer) Backend{};
    // Copied, so the caller's structure is not needed afterwards, unlike the scratch block, which
    // must outlive all contexts made from it.
    backend->device = *dev;
    // Capped at 64: a request for 100 contexts allows 64.
    backend->max_contexts = static_cast<std::uint32_t>(std::min<std::size_t>(maxContexts, 64));
    *backendInterface = {};
    backendInterface->fpCreateBackendContext = CreateBackendContext;
    backendInterface->fpDestroyBackendContext = DestroyBackendContext;
    backendInterface->scratchBuffer = scratchBuffer;
    backendInterface->scratchBufferSize = scratchBufferSize;
    // From here on the device field leads to the Backend, not to the VkDeviceContext that was
    // passed in.
    backendInterface->device = backend;
    return FFX_OK;
}

FfxErrorCode ffxFsr3UpscalerContextCreate(FfxFsr3UpscalerContext* context,
                                          const FfxFsr3UpscalerContextDescription* description) {
    if (!context || !description) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const FfxFsr3UpscalerContextDescription& d = *description;
    if (d.maxRenderSize.width == 0 || d.maxRenderSize.height == 0 || d.maxUpscaleSize.width == 0 ||
        d.maxUpscaleSize.height == 0) {
        return FFX_ERROR_INVALID_SIZE;
    }
    // The seven low flag bits and the debug bit are known; any other, such as 0x80, is refused.
    if (d.flags & ~(0x7Fu | FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING)) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    if (!d.backendInterface.fpCreateBackendContext || !d.backendInterface.fpDestroyBackendContext) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    std::memset(context, 0, sizeof(*context));
    auto* ctx = new (context) Context{};
    // The context keeps its own copy of the description, interface included, and passes that copy
    // to the callbacks below.
    ctx->desc = d;
    FfxErrorCode code = ctx->desc.backendInterface.fpCreateBackendContext(
        &ctx->desc.backendInterface, &ctx->effect_id);
    if (code != FFX_OK) {
        // With the magic cleared, a later Destroy refuses this storage and does not give back a
        // backend context that was never taken.
        ctx->magic = 0;
        return code;
    }
    ctx->backend = BackendOf(&ctx->desc.backendInterface);
    if (!ctx->backend) {
        ctx->magic = 0;
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    code = CreateObjects(*ctx);
    // The magic stays set, so after this failure the caller still has to call
    // ffxFsr3UpscalerContextDestroy to give the backend context back.
    if (code != FFX_OK) {
        // The backend context stays for Destroy to release.
        ReleaseObjects(*ctx);
    }
    return code;
}

FfxErrorCode ffxFsr3UpscalerGetSharedResourceDescriptions(
    FfxFsr3UpscalerContext* context, FfxFsr3UpscalerSharedResourceDescriptions* descriptions) {
    Context* ctx = ContextOf(context);
    if (!ctx || !descriptions || !ctx->objects_ready) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // The largest render size, so the caller can keep these images while the render size varies
    // below it.
    const FfxDimensions2D size = ctx->desc.maxRenderSize;
    // The passes bind these as storage images, hence the UAV usage.
    const auto shared = [&](FfxSurfaceFormat format) {
        return FfxResourceDescription{FFX_RESOURCE_TYPE_TEXTURE2D,
                                      format,
                                      size.width,
                                      size.height,
                                      1,
                                      1,
                                      FFX_RESOURCE_FLAGS_NONE,
                                      FFX_RESOURCE_USAGE_UAV};
    };
    descriptions->dilatedDepth = shared(FFX_SURFACE_FORMAT_R32_FLOAT);
    descriptions->dilatedMotionVectors = shared(FFX_SURFACE_FORMAT_R16G16_FLOAT);
    descriptions->reconstructedPrevNearestDepth = shared(FFX_SURFACE_FORMAT_R32_UINT);
    return FFX_OK;
}

FfxErrorCode ffxFsr3UpscalerContextDispatch(FfxFsr3UpscalerContext* context,
                                            const FfxFsr3UpscalerDispatchDescription* description) {
    Context* ctx = ContextOf(context);
    if (!ctx || !description || !ctx->objects_ready) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Both halves in one call: fill the next ring slot, then record into the caller's command
    // buffer.
    return Dispatch(*ctx, *description, true, true);
}

FfxErrorCode ffxFsr3UpscalerContextGetGpuMemoryUsage(FfxFsr3UpscalerContext* context,
                                                     FfxEffectMemoryUsage* usage) {
    Context* ctx = ContextOf(context);
    if (!ctx || !usage || !ctx->objects_ready) {
        return FFX_ERROR_INVALID_POINTER;
    }
    usage->totalUsageInBytes = 0;
    // Only the history images are counted. The shared images belong to the caller, and none of
    // this memory is offered for aliasing.
    for (const HistoryImage& h : ctx->history) {
        usage->totalUsageInBytes += h.size;
    }
    usage->aliasableUsageInBytes = 0;
    return FFX_OK;
}

// The GPU must have finished all dispatches of the context, because its objects are destroyed at
// once.
FfxErrorCode ffxFsr3UpscalerContextDestroy(FfxFsr3UpscalerContext* context) {
    Context* ctx = ContextOf(context);
    if (!ctx) {
        return FFX_ERROR_INVALID_POINTER;
    }
    if (ctx->backend) {
        ReleaseObjects(*ctx);
    }
    // Comes after ReleaseObjects, which still needs the function table in the Backend.
    const FfxErrorCode code = ctx->desc.backendInterface.fpDestroyBackendContext(
        &ctx->desc.backendInterface, ctx->effect_id);
    // A second Destroy of the same storage now returns FFX_ERROR_INVALID_POINTER.
    ctx->magic = 0;
    return code;
}

FfxCommandList ffxGetCommandListVK(VkCommandBuffer commandBuffer) {
    return commandBuffer;
}

FfxResourceDescription ffxGetImageResourceDescriptionVK(VkImage image,
                                                        const VkImageCreateInfo& createInfo,
                                                        FfxUInt32 additionalUsages) {
    FfxResourceDescription d{};
    d.type = FFX_RESOURCE_TYPE_TEXTURE2D;
    d.width = createInfo.extent.width;
    d.height = createInfo.extent.height;
    // For these 2D images the depth field carries the number of array layers.
    d.depth = createInfo.arrayLayers;
    d.mipCount = createInfo.mipLevels;
    d.flags = FFX_RESOURCE_FLAGS_NONE;
    d.usage = additionalUsages;
    if (createInfo.usage & VK_IMAGE_USAGE_STORAGE_BIT) {
        d.usage |= FFX_RESOURCE_USAGE_UAV;
    }
    if (createInfo.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) {
        d.usage |= FFX_RESOURCE_USAGE_RENDERTARGET;
    }
    // A format without a row leaves the format at FFX_SURFACE_FORMAT_UNKNOWN, which Resolve later
    // refuses.
    for (const FormatRow& row : kFormats) {
        if (row.vk == createInfo.format) {
            d.format = row.ffx;
            // The depth usage is what makes Resolve choose the depth aspect and ToVkFormat the
            // depth row again.
            if (row.depth) {
                d.usage |= FFX_RESOURCE_USAGE_DEPTHTARGET;
            }
            break;
        }
    }
    return d;
}

FfxResource ffxGetResourceVK(void* vkResource, FfxResourceDescription description,
                             const wchar_t* name, FfxUInt32 state) {
    FfxResource r{};
    r.resource = vkResource;
    r.description = description;
    r.state = state;
    if (name) {
        // At most 63 characters are copied into the zeroed array, so the last one remains the
        // terminator and a longer name is cut.
        std::wcsncpy(r.name, name, FFX_RESOURCE_NAME_SIZE - 1);
    }
    return r;
}

} // extern "C"

namespace Fsr3Upscaler {

// Works on existing contexts too: the next dispatch picks its variant anew and makes the pipeline
// if it is missing.
void UseHalfRenderWayForTesting(bool use) {
    use_half_render_variant.store(use, std::memory_order_relaxed);
}

// Does the CPU half of a dispatch: checks, views and descriptors. The description still needs a
// command list, because the checks demand one, but nothing is recorded into it.
FfxErrorCode PrepareForTesting(FfxFsr3UpscalerContext* context,
                               const FfxFsr3UpscalerDispatchDescription* description) {
    Context* ctx = ContextOf(context);
    if (!ctx || !description || !ctx->objects_ready) {
        return FFX_ERROR_INVALID_POINTER;
    }
    return Dispatch(*ctx, *description, true, false);
}

// Records with the slot filled by the last prepare, so a PrepareForTesting with the same images
// has to come first.
FfxErrorCode RecordPreparedForTesting(FfxFsr3UpscalerContext* context,
                                      const FfxFsr3UpscalerDispatchDescription* description) {
    Context* ctx = ContextOf(context);
    if (!ctx || !description || !ctx->objects_ready) {
        return FFX_ERROR_INVALID_POINTER;
    }
    return Dispatch(*ctx, *description, false, true);
}

} // namespace Fsr3Upscaler
