// The portable FSR 3.1 layer: capability query, the guarded context with the
// upscaler's context storage embedded, tracked backend creation, the three
// history images it owns, and one recorded upscale per call.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "video_core/renderer_vulkan/upscalers/fsr3_upscaler/ffx_fsr3_upscaler_vk.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscalers/vk_fsr3_portable.h"

namespace {

// GuardIntact compares the first eight bytes of a context with this value. Every entry point that
// takes a context and uses its contents checks it before touching the mutex, and destruction sets
// the field to zero.
constexpr std::uint64_t kGuard = 0x46535233564B4354; // "FSR3VKCT"

// Results of the C entry points: zero is success and each failure is negative, so a caller can
// test the sign. FromFfxResult and FromVkResult fold foreign codes into this set.
constexpr int kOk = 0;
constexpr int kNullArgument = -1;
constexpr int kStructSize = -2;
constexpr int kVulkanFailure = -3;
constexpr int kInvalidRequest = -4;
constexpr int kOutOfMemory = -5;
constexpr int kUnsupported = -6;
constexpr int kUpscalerFailure = -7;

// CreateUpscaler masks this bit out of the caller's flags and turns it into the upscaler's own
// debug flag plus the message callback. Flags of 0x81 become 0x01 combined with
// FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING.
constexpr std::uint32_t kDebugFlag = 0x80;
// Must differ from both values history_valid takes, 0 and 1, so that the first Describe finds a
// mismatch and wraps the owned images.
constexpr std::uint8_t kNeverWrapped = 2;

// Device functions the layer itself needs for the images it owns.
struct OwnFunctions {
    // All six are fetched by LoadOwnFunctions through the caller's getDeviceProcAddr. None may be
    // null, because the image helpers call them unchecked.
    PFN_vkCreateImage create_image = nullptr;
    PFN_vkDestroyImage destroy_image = nullptr;
    PFN_vkGetImageMemoryRequirements requirements = nullptr;
    PFN_vkAllocateMemory allocate = nullptr;
    PFN_vkFreeMemory free = nullptr;
    PFN_vkBindImageMemory bind = nullptr;
};

// An image with its dedicated memory. The description stays with it because WrapOwned builds a
// fresh resource from it when the history state changes. The name points at a literal in
// kOwnedNames and is not freed.
struct OwnedImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    FfxResourceDescription description{};
    const wchar_t* name = nullptr;
};

// The order is shared with the descriptions in CreateOwnedImages and the indices 0 to 2 in
// Describe. Change all three places together, or an image ends up with the wrong role or size.
constexpr std::array<const wchar_t*, 3> kOwnedNames{
    L"portable FSR3 dilated depth",
    L"portable FSR3 dilated motion vectors",
    L"portable FSR3 reconstructed previous depth",
};

// Caller images, in record order, with their debug names.
struct CallerImage {
    // A pair of member pointers: the field read from the caller's dispatch record and the field
    // written in the upscaler's description. They let Describe treat all images in one loop.
    const FfxVkPortableImage FfxVkPortableUpscaleDispatchInfo::*member;
    FfxResource FfxFsr3UpscalerDispatchDescription::*target;
    const wchar_t* name;
};
// The position of an entry is also its slot in last_images, whose length comes from this table, so
// a new image needs only a new row here.
constexpr std::array kCallerImages{
    CallerImage{&FfxVkPortableUpscaleDispatchInfo::color,
                &FfxFsr3UpscalerDispatchDescription::color, L"portable FSR3 color"},
    CallerImage{&FfxVkPortableUpscaleDispatchInfo::depth,
                &FfxFsr3UpscalerDispatchDescription::depth, L"portable FSR3 depth"},
    CallerImage{&FfxVkPortableUpscaleDispatchInfo::motionVectors,
                &FfxFsr3UpscalerDispatchDescription::motionVectors,
                L"portable FSR3 motion vectors"},
    CallerImage{&FfxVkPortableUpscaleDispatchInfo::exposure,
                &FfxFsr3UpscalerDispatchDescription::exposure, L"portable FSR3 exposure"},
    CallerImage{&FfxVkPortableUpscaleDispatchInfo::reactive,
                &FfxFsr3UpscalerDispatchDescription::reactive, L"portable FSR3 reactive mask"},
    CallerImage{&FfxVkPortableUpscaleDispatchInfo::transparencyAndComposition,
                &FfxFsr3UpscalerDispatchDescription::transparencyAndComposition,
                L"portable FSR3 transparency and composition mask"},
    CallerImage{&FfxVkPortableUpscaleDispatchInfo::output,
                &FfxFsr3UpscalerDispatchDescription::output, L"portable FSR3 output"},
};

// The upscaler's resource state of each image state 0 to 8.
constexpr std::array<FfxUInt32, 9> kStateMap{
    FFX_RESOURCE_STATE_COMMON,        FFX_RESOURCE_STATE_GENERIC_READ,
    FFX_RESOURCE_STATE_COMPUTE_READ,  FFX_RESOURCE_STATE_UNORDERED_ACCESS,
    FFX_RESOURCE_STATE_COPY_SRC,      FFX_RESOURCE_STATE_COPY_DEST,
    FFX_RESOURCE_STATE_RENDER_TARGET, FFX_RESOURCE_STATE_DEPTH_ATTACHMENT,
    FFX_RESOURCE_STATE_PRESENT,
};

// Owned-image formats the layer accepts from the upscaler.
constexpr std::array<std::pair<FfxSurfaceFormat, VkFormat>, 4> kOwnedFormats{{
    {FFX_SURFACE_FORMAT_R32_UINT, VK_FORMAT_R32_UINT},
    {FFX_SURFACE_FORMAT_R16G16_FLOAT, VK_FORMAT_R16G16_SFLOAT},
    {FFX_SURFACE_FORMAT_R16G16_SINT, VK_FORMAT_R16G16_SINT},
    {FFX_SURFACE_FORMAT_R32_FLOAT, VK_FORMAT_R32_SFLOAT},
}};

// The cast makes the switch compare unsigned values, so codes with the top bit set match the
// literals. A code without a case of its own becomes kUpscalerFailure.
int FromFfxResult(FfxErrorCode code) {
    switch (static_cast<std::uint32_t>(code)) {
    case 0:
        return kOk;
    case 0x80000000u:
    case 0x8000000Cu:
        return kNullArgument;
    case 0x80000002u:
    case 0x80000009u:
    case 0x8000000Au:
    case 0x8000000Bu:
        return kInvalidRequest;
    case 0x80000007u:
    case 0x8000000Eu:
        return kOutOfMemory;
    default:
        return kUpscalerFailure;
    }
}

// Only VK_SUCCESS counts as success. Memory and support failures keep a meaning of their own and
// other results become kVulkanFailure.
int FromVkResult(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return kOk;
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return kOutOfMemory;
    case VK_ERROR_FEATURE_NOT_PRESENT:
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
        return kUnsupported;
    default:
        return kVulkanFailure;
    }
}

// Creation of the upscaler's backend context, seen through the calling
// thread's tracker so that a half-made context can be released.
struct CreationTracker {
    // The backend's real creation function, which TrackedCreateBackendContext replaces in the
    // interface and then calls.
    FfxCreateBackendContextFunc saved = nullptr;
    bool created = false;
};
// Set only while CreateUpscaler is inside ffxFsr3UpscalerContextCreate. Being per thread, it lets
// contexts be created on several threads at once without mixing their trackers.
thread_local CreationTracker* t_tracker = nullptr;

// Stands in for the backend's creation function, whose signature has no room for a user pointer,
// so the tracker is found through t_tracker. Called when no creation is running on this thread, it
// fails instead of calling through a null pointer.
FfxErrorCode TrackedCreateBackendContext(FfxInterface* iface, FfxUInt32* effect_context_id) {
    if (!t_tracker || !t_tracker->saved) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    // The flag is raised only on success. It therefore says whether a backend context exists, even
    // if a later step of the upscaler's creation fails.
    const FfxErrorCode code = t_tracker->saved(iface, effect_context_id);
    if (code == FFX_OK) {
        t_tracker->created = true;
    }
    return code;
}

// Installed only when the debug flag is set. Every type other than FFX_MESSAGE_TYPE_ERROR is
// printed as a warning, and a null message gets a placeholder text.
void PrintMessage(FfxUInt32 type, const wchar_t* message) {
    // Narrow output with wide arguments keeps standard error byte-oriented.
    std::fprintf(stderr, "%ls%ls\n",
                 type == FFX_MESSAGE_TYPE_ERROR ? L"portable FSR3 error: "
                                                : L"portable FSR3 warning: ",
                 message ? message : L"(no message)");
}

} // namespace

// Everything one upscaler instance owns, handed to callers by pointer. It is built by
// ffxVkPortableUpscaleContextCreate and freed only through the matching destroy call once creation
// has succeeded.
struct FfxVkPortableUpscaleContext {
    // Has to remain the first member, since GuardIntact reads it from the start of the object.
    std::uint64_t guard = kGuard;
    // A copy, so the caller's structure may go away after creation. What its pointers refer to is
    // still used later: the allocator, for instance, is needed again when the owned images are
    // destroyed.
    FfxVkPortableDeviceInfo device_info{};
    // Kept because each dispatch is validated against the limits agreed at creation.
    FfxVkPortableUpscaleCreateInfo create_info{};
    // The address calloc returned, which is the one free needs. Code that uses the memory takes
    // the aligned address from Scratch instead.
    void* scratch_block = nullptr;
    std::size_t scratch_size = 0;
    FfxFsr3UpscalerContext upscaler{};
    // 1 while the upscaler member holds a live context. TearDown relies on it to decide whether
    // there is one to destroy.
    std::uint8_t created = 0;
    // Becomes 1 after the first dispatch that succeeds and stays so. A reset request in a dispatch
    // does not clear it, since the owned images still hold defined contents.
    std::uint8_t history_valid = 0;
    std::array<OwnedImage, 3> owned{};
    // Held while the upscaler member or the kept description is in use. The mutex lives inside the
    // object, so it must be released before the object is deleted.
    std::mutex lock;
    OwnFunctions fn{};
    // The last description handed to the upscaler and the image records it
    // was wrapped from: a wrap copies a whole resource record with its name,
    // so only records that changed are wrapped again.
    FfxFsr3UpscalerDispatchDescription last{};
    // Starts zeroed, which equals the record of an absent image. An input that is never supplied
    // therefore compares equal and keeps the empty resource already in last.
    std::array<FfxVkPortableImage, kCallerImages.size()> last_images{};
    std::uint8_t last_owned_valid = kNeverWrapped;
};

namespace {

// Copies the bytes out instead of naming the member, which ties the check to the guard being at
// offset zero. The pointer must not be null.
bool GuardIntact(const FfxVkPortableUpscaleContext* context) {
    std::uint64_t guard = 0;
    std::memcpy(&guard, context, sizeof(guard));
    return guard == kGuard;
}

// Rounds the block's address up to a multiple of 32. An address ending in 0x08 gives 0x27 after
// adding 31 and 0x20 after masking, 24 bytes further on. The shift is at most 31, which is the
// slack CreateUpscaler allocates.
void* Scratch(const FfxVkPortableUpscaleContext& ctx) {
    const auto address = reinterpret_cast<std::uintptr_t>(ctx.scratch_block);
    return reinterpret_cast<void*>((address + 31) & ~std::uintptr_t{31});
}

// Returns false if any one function is missing. Creation runs this before making any Vulkan
// object, so failure there leaves only the context's own memory to release.
bool LoadOwnFunctions(FfxVkPortableUpscaleContext& ctx) {
    const auto load = [&](const char* name) {
        return ctx.device_info.getDeviceProcAddr(ctx.device_info.device, name);
    };
    OwnFunctions& fn = ctx.fn;
    fn.create_image = reinterpret_cast<PFN_vkCreateImage>(load("vkCreateImage"));
    fn.destroy_image = reinterpret_cast<PFN_vkDestroyImage>(load("vkDestroyImage"));
    fn.requirements =
        reinterpret_cast<PFN_vkGetImageMemoryRequirements>(load("vkGetImageMemoryRequirements"));
    fn.allocate = reinterpret_cast<PFN_vkAllocateMemory>(load("vkAllocateMemory"));
    fn.free = reinterpret_cast<PFN_vkFreeMemory>(load("vkFreeMemory"));
    fn.bind = reinterpret_cast<PFN_vkBindImageMemory>(load("vkBindImageMemory"));
    return fn.create_image && fn.destroy_image && fn.requirements && fn.allocate && fn.free &&
           fn.bind;
}

// Copes with a half-made image: each handle is released only if it is set. The image goes before
// the memory bound to it, and the final reset turns a repeated call into a no-op.
void DestroyOwnedImage(FfxVkPortableUpscaleContext& ctx, OwnedImage& owned) {
    const VkDevice device = ctx.device_info.device;
    const VkAllocationCallbacks* allocator = ctx.device_info.allocator;
    if (owned.image) {
        ctx.fn.destroy_image(device, owned.image, allocator);
    }
    if (owned.memory) {
        ctx.fn.free(device, owned.memory, allocator);
    }
    owned = {};
}

// Returns the first allowed device-local type, else the lowest allowed type, else UINT32_MAX. With
// allowed = 0b1010, type 1 is remembered as the fallback; type 3 is returned if it is
// device-local, and otherwise the result is 1.
std::uint32_t OwnedMemoryType(const FfxVkPortableUpscaleContext& ctx, std::uint32_t allowed) {
    VkPhysicalDeviceMemoryProperties memory{};
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceMemoryProperties(
        ctx.device_info.physicalDevice, &memory);
    std::uint32_t first = UINT32_MAX;
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
        // Bit i of the mask says whether the image may live in type i. Device-coherent AMD types
        // may only be allocated from when the device was created with that feature, so they are
        // passed over unless the caller reports it as enabled.
        if (!(allowed & (1u << i)) || ((flags & VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD) &&
                                       ctx.device_info.deviceCoherentMemory != 1)) {
            continue;
        }
        if (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
            return i;
        }
        first = std::min(first, i);
    }
    return first;
}

// On success owned holds a bound image and its description. On every failure it is left empty, so
// TearDown can run over it without harm.
int CreateOwnedImage(FfxVkPortableUpscaleContext& ctx, const FfxResourceDescription& desc,
                     const wchar_t* name, OwnedImage& owned) {
    VkFormat format = VK_FORMAT_UNDEFINED;
    for (const auto& [ffx, vk] : kOwnedFormats) {
        if (ffx == desc.format) {
            format = vk;
        }
    }
    // Checked before anything is created, so a format outside kOwnedFormats needs no cleanup.
    if (format == VK_FORMAT_UNDEFINED) {
        return kUnsupported;
    }
    const VkDevice device = ctx.device_info.device;
    const VkAllocationCallbacks* allocator = ctx.device_info.allocator;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {desc.width, desc.height, 1};
    info.mipLevels = desc.mipCount;
    info.arrayLayers = desc.depth;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage =
        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    if (desc.usage & FFX_RESOURCE_USAGE_RENDERTARGET) {
        info.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    }
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // The contents start undefined. WrapOwned passes that on to the upscaler until a dispatch has
    // succeeded.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Clearing on failure keeps a later DestroyOwnedImage from acting on a handle that was never
    // created.
    if (VkResult r = ctx.fn.create_image(device, &info, allocator, &owned.image); r != VK_SUCCESS) {
        owned = {};
        return FromVkResult(r);
    }
    VkMemoryRequirements req{};
    ctx.fn.requirements(device, owned.image, &req);
    const std::uint32_t type = OwnedMemoryType(ctx, req.memoryTypeBits);
    if (type == UINT32_MAX) {
        DestroyOwnedImage(ctx, owned);
        return kUnsupported;
    }
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = type;
    VkResult r = ctx.fn.allocate(device, &alloc, allocator, &owned.memory);
    // Binding is tried only after a successful allocation. Both failures then share the cleanup
    // below, which frees the memory only if it was obtained.
    if (r == VK_SUCCESS) {
        r = ctx.fn.bind(device, owned.image, owned.memory, 0);
    }
    if (r != VK_SUCCESS) {
        DestroyOwnedImage(ctx, owned);
        return FromVkResult(r);
    }
    owned.description = desc;
    owned.name = name;
    return kOk;
}

// For contexts whose upscaler was never created and which own no images yet. Later failures need
// TearDown, because this releases nothing on the GPU. A null scratch block is fine for free.
void ReleaseBlock(FfxVkPortableUpscaleContext* ctx) {
    std::free(ctx->scratch_block);
    delete ctx;
}

// Steps 9 and 11 of creation: shared descriptions and the owned images.
int CreateOwnedImages(FfxVkPortableUpscaleContext& ctx) {
    FfxFsr3UpscalerSharedResourceDescriptions shared{};
    // A failure here skips the loop entirely. A failure inside the loop stops it and leaves the
    // earlier images in ctx.owned, where the caller's TearDown releases them.
    int code = FromFfxResult(ffxFsr3UpscalerGetSharedResourceDescriptions(&ctx.upscaler, &shared));
    const std::array<const FfxResourceDescription*, 3> descs{
        &shared.dilatedDepth, &shared.dilatedMotionVectors, &shared.reconstructedPrevNearestDepth};
    for (std::size_t i = 0; i < ctx.owned.size() && code == kOk; ++i) {
        code = CreateOwnedImage(ctx, *descs[i], kOwnedNames[i], ctx.owned[i]);
    }
    return code;
}

// A null image yields the empty resource. Otherwise the creation info is rebuilt from the caller's
// record, because Vulkan offers no way to ask an image for it. The state must lie in 0 to 8, the
// range of kStateMap.
FfxResource WrapImage(const FfxVkPortableImage& image, const wchar_t* name) {
    if (image.image == VK_NULL_HANDLE) {
        return FfxResource{};
    }
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = image.format;
    info.extent = {image.width, image.height, 1};
    info.mipLevels = image.mipLevels;
    info.arrayLayers = image.arrayLayers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = image.usage;
    FfxResourceDescription desc = ffxGetImageResourceDescriptionVK(image.image, info, 0);
    // State 0 means the contents are not defined yet, so the upscaler is told that it need not
    // preserve them.
    if (image.state == 0) {
        desc.flags |= FFX_RESOURCE_FLAGS_UNDEFINED;
    }
    return ffxGetResourceVK(image.image, desc, name, kStateMap[image.state]);
}

// Before the first successful dispatch the image is flagged as undefined; afterwards its contents
// are history that must survive. The description is copied first, so the flag never sticks to the
// stored one.
FfxResource WrapOwned(const OwnedImage& owned, bool history_valid) {
    FfxResourceDescription desc = owned.description;
    if (!history_valid) {
        desc.flags |= FFX_RESOURCE_FLAGS_UNDEFINED;
    }
    return ffxGetResourceVK(owned.image, desc, owned.name, FFX_RESOURCE_STATE_UNORDERED_ACCESS);
}

// The upscaler's description of a dispatch, in the context's kept one.
const FfxFsr3UpscalerDispatchDescription& Describe(FfxVkPortableUpscaleContext& ctx,
                                                   const FfxVkPortableUpscaleDispatchInfo& info) {
    // The returned reference points into the context, so the caller must hold the lock and finish
    // using it before the next call overwrites it.
    FfxFsr3UpscalerDispatchDescription& desc = ctx.last;
    desc.commandList = ffxGetCommandListVK(info.commandBuffer);
    for (std::size_t i = 0; i < kCallerImages.size(); ++i) {
        const CallerImage& image = kCallerImages[i];
        const FfxVkPortableImage& record = info.*image.member;
        // Compares whole records as bytes. A difference that lies only in padding costs one
        // needless wrap but cannot hide a real change.
        if (std::memcmp(&ctx.last_images[i], &record, sizeof(record)) != 0) {
            desc.*image.target = WrapImage(record, image.name);
            std::memcpy(&ctx.last_images[i], &record, sizeof(record));
        }
    }
    // The first call sees 2 against 0 and wraps the images as undefined. Once a dispatch has
    // succeeded, the next call sees 0 against 1 and wraps them as valid. After that they match. If
    // the first dispatch fails, the value stays 0 and the undefined wrap is kept.
    if (ctx.last_owned_valid != ctx.history_valid) {
        const bool valid = ctx.history_valid != 0;
        desc.dilatedDepth = WrapOwned(ctx.owned[0], valid);
        desc.dilatedMotionVectors = WrapOwned(ctx.owned[1], valid);
        desc.reconstructedPrevNearestDepth = WrapOwned(ctx.owned[2], valid);
        ctx.last_owned_valid = ctx.history_valid;
    }
    // From here on every field is written on each call, so no scalar setting carries over from the
    // previous dispatch.
    desc.jitterOffset = {info.jitterOffset[0], info.jitterOffset[1]};
    desc.motionVectorScale = {info.motionVectorScale[0], info.motionVectorScale[1]};
    desc.renderSize = {info.renderSize.width, info.renderSize.height};
    desc.upscaleSize = {info.outputSize.width, info.outputSize.height};
    desc.enableSharpening = info.enableSharpening != 0;
    desc.sharpness = info.sharpness;
    desc.frameTimeDelta = info.frameTimeDelta;
    desc.preExposure = info.preExposure;
    desc.reset = info.reset != 0;
    desc.cameraNear = info.cameraNear;
    desc.cameraFar = info.cameraFar;
    desc.cameraFovAngleVertical = info.cameraFovAngleVertical;
    desc.viewSpaceToMetersFactor = info.viewSpaceToMetersFactor;
    desc.flags = 0;
    return desc;
}

// Tells whether some queue family with at least one queue supports compute. If the temporary list
// cannot be allocated the answer is false, so the device is reported as unsuitable instead of an
// exception leaving the C interface.
bool ComputeQueue(VkPhysicalDevice physical) {
    std::uint32_t count = 0;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceQueueFamilyProperties(physical, &count,
                                                                           nullptr);
    // Vulkan is asked twice, first for the count and then for the entries. At least one element is
    // allocated even when the count is zero.
    auto* families = new (std::nothrow) VkQueueFamilyProperties[count == 0 ? 1 : count];
    if (!families) {
        return false;
    }
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceQueueFamilyProperties(physical, &count,
                                                                           families);
    bool found = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        found |= families[i].queueCount > 0 && (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT);
    }
    delete[] families;
    return found;
}

// Optimal-tiling features every upscaler format needs.
constexpr VkFormatFeatureFlags S = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
// The one-letter names keep the table below readable: storage here, then atomic, color attachment,
// transfer source and transfer destination.
constexpr VkFormatFeatureFlags T = VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
constexpr VkFormatFeatureFlags A = VK_FORMAT_FEATURE_STORAGE_IMAGE_ATOMIC_BIT;
constexpr VkFormatFeatureFlags C = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
constexpr VkFormatFeatureFlags R = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT;
constexpr VkFormatFeatureFlags W = VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
// Each format must offer all the features in its row. Only R32_UINT needs image atomics, while
// R16_SNORM and R32G32_SFLOAT only have to be sampled and copied into.
constexpr std::array<std::pair<VkFormat, VkFormatFeatureFlags>, 12> kRequiredFormats{{
    {VK_FORMAT_R8_UNORM, S | T | C | R | W},
    {VK_FORMAT_R8G8_UNORM, S | T | R | W},
    {VK_FORMAT_R8G8B8A8_UNORM, S | T | R | W},
    {VK_FORMAT_R16_SNORM, S | W},
    {VK_FORMAT_R16_SFLOAT, S | T | C | R | W},
    {VK_FORMAT_R16G16_SFLOAT, S | T | C | R | W},
    {VK_FORMAT_R16G16B16A16_SFLOAT, S | T | C | R | W},
    {VK_FORMAT_R16G16_SINT, S | T | R | W},
    {VK_FORMAT_R32_SFLOAT, S | T | C | R | W},
    {VK_FORMAT_R32G32_SFLOAT, S | W},
    {VK_FORMAT_R32G32B32A32_SFLOAT, S | T | R | W},
    {VK_FORMAT_R32_UINT, S | T | A | R | W},
}};

bool RequiredFormats(VkPhysicalDevice physical) {
    for (const auto& [format, needed] : kRequiredFormats) {
        VkFormatProperties props{};
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceFormatProperties(physical, format, &props);
        // Comparing with needed demands every bit. If S | W is needed and only S is offered, the
        // masked value is S and the check fails, whereas a plain nonzero test would pass.
        if ((props.optimalTilingFeatures & needed) != needed) {
            return false;
        }
    }
    return true;
}

constexpr VkSubgroupFeatureFlags kSubgroupOps =
    VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_VOTE_BIT |
    VK_SUBGROUP_FEATURE_ARITHMETIC_BIT | VK_SUBGROUP_FEATURE_BALLOT_BIT |
    VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_QUAD_BIT;
// Pins the sum of the bits: 0x01, 0x02, 0x04, 0x08 and 0x10 for basic to shuffle, plus 0x80 for
// quad.
static_assert(kSubgroupOps == 0x9F);

// Must run after computeQueue and requiredFormats are set, since the verdicts at the end depend on
// them. The caller invokes it only for Vulkan 1.2 or newer; on older devices these fields keep
// their zeros.
void FillVersion12(VkPhysicalDevice physical, FfxVkPortableDeviceCapabilities& caps) {
    VkPhysicalDeviceShaderIntegerDotProductProperties dot_props{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES};
    VkPhysicalDeviceSubgroupSizeControlProperties size_props{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES};
    VkPhysicalDeviceSubgroupProperties subgroup{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    // One query fills the whole pNext chain. The structures start zeroed, so one that the driver
    // does not know reads as unsupported.
    props.pNext = &dot_props;
    dot_props.pNext = &size_props;
    size_props.pNext = &subgroup;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceProperties2(physical, &props);

    VkPhysicalDeviceSubgroupSizeControlFeatures size_feats{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES};
    VkPhysicalDeviceShaderIntegerDotProductFeatures dot_feats{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_FEATURES};
    VkPhysicalDeviceSynchronization2Features sync2{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES};
    VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceFeatures2 feats{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    feats.pNext = &size_feats;
    size_feats.pNext = &dot_feats;
    dot_feats.pNext = &sync2;
    sync2.pNext = &v12;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceFeatures2(physical, &feats);

    caps.subgroupSize = subgroup.subgroupSize;
    caps.minSubgroupSize = size_props.minSubgroupSize;
    caps.maxSubgroupSize = size_props.maxSubgroupSize;
    // Both conditions count: the compute stage has to support subgroup operations, and every
    // operation in kSubgroupOps has to be present.
    caps.computeSubgroupOps = (subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) &&
                              (subgroup.supportedOperations & kSubgroupOps) == kSubgroupOps;
    caps.subgroupSizeControl = size_feats.subgroupSizeControl;
    caps.computeFullSubgroups = size_feats.computeFullSubgroups;
    caps.shaderFloat16 = v12.shaderFloat16;
    caps.shaderInt8 = v12.shaderInt8;
    caps.storageBuffer8BitAccess = v12.storageBuffer8BitAccess;
    caps.uniformAndStorageBuffer8BitAccess = v12.uniformAndStorageBuffer8BitAccess;
    caps.shaderIntegerDotProduct = dot_feats.shaderIntegerDotProduct;
    caps.integerDotProduct8BitSignedAccelerated = dot_props.integerDotProduct8BitSignedAccelerated;
    caps.timelineSemaphore = v12.timelineSemaphore;
    caps.synchronization2 = sync2.synchronization2;
    // Without a compute queue the three verdicts below stay zero, though the individual properties
    // above are still reported.
    if (!caps.computeQueue) {
        return;
    }
    VkPhysicalDeviceFeatures core{};
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceFeatures(physical, &core);
    const bool compute = caps.computeQueue && caps.computeSubgroupOps;
    // The verdicts build on each other. Frame generation adds timeline semaphores to the upscaling
    // needs, while int8 support is judged separately: a device lacking 8-bit storage can have
    // upscaleSupported 1 and int8Supported 0. Subgroup size control and synchronization2 are
    // reported but decide nothing here.
    caps.upscaleSupported =
        compute && caps.requiredFormats && core.shaderStorageImageWriteWithoutFormat;
    caps.frameGenerationSupported = caps.upscaleSupported && caps.timelineSemaphore;
    caps.int8Supported = compute && caps.shaderInt8 && caps.storageBuffer8BitAccess &&
                         caps.uniformAndStorageBuffer8BitAccess && caps.shaderIntegerDotProduct &&
                         caps.integerDotProduct8BitSignedAccelerated;
}

// Steps 5 to 8 of creation: scratch, backend and the upscaler context.
int CreateUpscaler(FfxVkPortableUpscaleContext& ctx) {
    const FfxVkPortableDeviceInfo& dev = ctx.device_info;
    const std::size_t size = ffxGetScratchMemorySizeVK(dev.physicalDevice, 1);
    // The extra 31 bytes are room for the alignment in Scratch. A reported size of zero is treated
    // like a failed allocation. On any later failure the block stays with the context for
    // ReleaseBlock to free.
    ctx.scratch_block = size == 0 ? nullptr : std::calloc(size + 31, 1);
    if (!ctx.scratch_block) {
        return kOutOfMemory;
    }
    ctx.scratch_size = size;
    VkDeviceContext device_context{dev.device, dev.physicalDevice, dev.getDeviceProcAddr};
    // Holds the copy below to the layout it expects: 36 copied bytes and 4 more to the end of the
    // structure. A changed VkDeviceContext stops the build here.
    static_assert(sizeof(VkDeviceContext) - offsetof(VkDeviceContext, deviceCoherentMemory) ==
                  36 + 4);
    // Copies a run of consecutive fields in one go, starting at deviceCoherentMemory, so both
    // structures must order and size that run alike.
    std::memcpy(&device_context.deviceCoherentMemory, &dev.deviceCoherentMemory, 36);
    FfxInterface backend{};
    // The last argument repeats the 1 given to ffxGetScratchMemorySizeVK. The two must agree for
    // the scratch block to be large enough.
    const FfxErrorCode code =
        ffxGetInterfaceVK(&backend, ffxGetDeviceVK(&device_context), Scratch(ctx), size, 1);
    if (code != FFX_OK) {
        return FromFfxResult(code);
    }
    FfxFsr3UpscalerContextDescription desc{};
    const std::uint32_t flags = ctx.create_info.flags;
    desc.flags =
        (flags & 0x7F) | ((flags & kDebugFlag) ? FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING : 0);
    desc.maxRenderSize = {ctx.create_info.maxRenderWidth, ctx.create_info.maxRenderHeight};
    desc.maxUpscaleSize = {ctx.create_info.maxOutputWidth, ctx.create_info.maxOutputHeight};
    desc.fpMessage = (flags & kDebugFlag) ? PrintMessage : nullptr;
    desc.backendInterface = backend;
    // Replaced only in the description's copy of the interface. The local backend keeps the real
    // function, which the tracker picks up next.
    desc.backendInterface.fpCreateBackendContext = TrackedCreateBackendContext;

    CreationTracker tracker{backend.fpCreateBackendContext, false};
    t_tracker = &tracker;
    const FfxErrorCode created = ffxFsr3UpscalerContextCreate(&ctx.upscaler, &desc);
    // The tracker is a local variable, so the pointer has to be cleared before this function
    // returns, on success and failure alike.
    t_tracker = nullptr;
    if (created != FFX_OK) {
        // A failed creation may already have made its backend context, which would leak if left
        // alone. If that step was never reached, there is nothing to destroy.
        if (tracker.created) {
            ffxFsr3UpscalerContextDestroy(&ctx.upscaler);
        }
        return FromFfxResult(created);
    }
    return kOk;
}

// The upscaler context goes first, while the scratch memory its backend works in still exists. An
// error there is reported but does not stop the rest of the release. The context object itself is
// left to the caller, who may be holding its lock.
void TearDown(FfxVkPortableUpscaleContext& ctx, FfxErrorCode* destroy_result) {
    FfxErrorCode result = FFX_OK;
    if (ctx.created) {
        result = ffxFsr3UpscalerContextDestroy(&ctx.upscaler);
        ctx.created = 0;
    }
    for (OwnedImage& owned : ctx.owned) {
        DestroyOwnedImage(ctx, owned);
    }
    std::free(ctx.scratch_block);
    ctx.scratch_block = nullptr;
    if (destroy_result) {
        *destroy_result = result;
    }
}

} // namespace

extern "C" {

// Results are gathered in a local structure and copied out at the end, so out is untouched on
// failure. The caller must set structSize beforehand; a larger value is accepted, and the field
// comes back as this layer's own size.
int ffxVkPortableQueryDeviceCapabilities(VkPhysicalDevice physicalDevice,
                                         FfxVkPortableDeviceCapabilities* out) {
    if (!physicalDevice || !out) {
        return kNullArgument;
    }
    if (out->structSize < sizeof(FfxVkPortableDeviceCapabilities)) {
        return kStructSize;
    }
    VkPhysicalDeviceProperties props{};
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceProperties(physicalDevice, &props);
    FfxVkPortableDeviceCapabilities caps{};
    caps.structSize = sizeof(caps);
    caps.apiVersion = props.apiVersion;
    caps.driverVersion = props.driverVersion;
    caps.vendorID = props.vendorID;
    caps.deviceID = props.deviceID;
    caps.computeQueue = ComputeQueue(physicalDevice);
    caps.requiredFormats = RequiredFormats(physicalDevice);
    const std::uint32_t major = VK_API_VERSION_MAJOR(props.apiVersion);
    const std::uint32_t minor = VK_API_VERSION_MINOR(props.apiVersion);
    // Versions 1.0 and 1.1 and major version 0 are left out; 1.2, 1.3 and later major versions go
    // on. A device that is left out reports no upscaling support.
    if (major != 0 && !(major == 1 && minor < 2)) {
        FillVersion12(physicalDevice, caps);
    }
    std::memcpy(out, &caps, sizeof(caps));
    return kOk;
}

// Whenever out itself is given, it is null after any failure. Each stage that fails releases what
// the earlier ones made, so the caller has nothing to clean up.
int ffxVkPortableUpscaleContextCreate(const FfxVkPortableDeviceInfo* deviceInfo,
                                      const FfxVkPortableUpscaleCreateInfo* createInfo,
                                      FfxVkPortableUpscaleContext** out) {
    if (!out) {
        return kNullArgument;
    }
    *out = nullptr;
    if (!deviceInfo || !createInfo) {
        return kNullArgument;
    }
    if (deviceInfo->structSize < sizeof(FfxVkPortableDeviceInfo) ||
        createInfo->structSize < sizeof(FfxVkPortableUpscaleCreateInfo)) {
        return kStructSize;
    }
    if (!deviceInfo->physicalDevice || !deviceInfo->device || !deviceInfo->getDeviceProcAddr) {
        return kNullArgument;
    }
    if (ffxVkPortableValidateUpscaleCreateInfo(createInfo) != 0 || createInfo->flags > 0xFF) {
        return kInvalidRequest;
    }
    FfxVkPortableDeviceCapabilities caps{};
    caps.structSize = sizeof(caps);
    if (int code = ffxVkPortableQueryDeviceCapabilities(deviceInfo->physicalDevice, &caps);
        code != kOk) {
        return code;
    }
    // The device must be capable and the caller must also state, with upscaleEnable equal to 1,
    // that upscaling is enabled for it.
    if (!caps.upscaleSupported || deviceInfo->upscaleEnable != 1) {
        return kUnsupported;
    }
    auto* ctx = new (std::nothrow) FfxVkPortableUpscaleContext{};
    if (!ctx) {
        return kOutOfMemory;
    }
    // Copies only the size known here, so a longer structure from the caller is accepted and its
    // tail ignored.
    std::memcpy(&ctx->device_info, deviceInfo, sizeof(FfxVkPortableDeviceInfo));
    std::memcpy(&ctx->create_info, createInfo, sizeof(FfxVkPortableUpscaleCreateInfo));
    if (!LoadOwnFunctions(*ctx)) {
        ReleaseBlock(ctx);
        return kVulkanFailure;
    }
    if (int code = CreateUpscaler(*ctx); code != kOk) {
        ReleaseBlock(ctx);
        return code;
    }
    // Set before the images are made, so that if one of them fails TearDown also destroys the
    // upscaler context.
    ctx->created = 1;
    if (int code = CreateOwnedImages(*ctx); code != kOk) {
        TearDown(*ctx, nullptr);
        delete ctx;
        return code;
    }
    *out = ctx;
    return kOk;
}

// Writes the two totals only when the upscaler's query succeeds, and leaves structSize as the
// caller set it.
int ffxVkPortableUpscaleContextGetMemoryUsage(FfxVkPortableUpscaleContext* context,
                                              FfxVkPortableMemoryUsage* out) {
    if (!context || !out) {
        return kNullArgument;
    }
    if (out->structSize < sizeof(FfxVkPortableMemoryUsage)) {
        return kStructSize;
    }
    if (!GuardIntact(context) || !context->created) {
        return kInvalidRequest;
    }
    std::lock_guard lock{context->lock};
    FfxEffectMemoryUsage usage{};
    const FfxErrorCode code = ffxFsr3UpscalerContextGetGpuMemoryUsage(&context->upscaler, &usage);
    if (code == FFX_OK) {
        out->totalUsageInBytes = usage.totalUsageInBytes;
        out->aliasableUsageInBytes = usage.aliasableUsageInBytes;
    }
    return FromFfxResult(code);
}

// Records into the caller's command buffer and does not submit it. Validation happens before
// Describe, so a rejected request leaves the cached images unchanged.
int ffxVkPortableUpscaleContextRecordDispatch(FfxVkPortableUpscaleContext* context,
                                              const FfxVkPortableUpscaleDispatchInfo* info) {
    if (!context || !info) {
        return kNullArgument;
    }
    if (info->structSize < sizeof(FfxVkPortableUpscaleDispatchInfo)) {
        return kStructSize;
    }
    if (!GuardIntact(context) || !context->created ||
        ffxVkPortableValidateUpscaleDispatchInfo(&context->create_info, info) != 0) {
        return kInvalidRequest;
    }
    // Taken before Describe and held through the dispatch, because the description passed on is
    // the context's shared one.
    std::lock_guard lock{context->lock};
    const FfxErrorCode code =
        ffxFsr3UpscalerContextDispatch(&context->upscaler, &Describe(*context, *info));
    // Returning here leaves history_valid alone, so a failed first dispatch does not make the
    // owned images count as written.
    if (code != FFX_OK) {
        return FromFfxResult(code);
    }
    context->history_valid = 1;
    return kOk;
}

// Accepts null as nothing to do. Once the guard check has passed, the context is gone whatever the
// result, so an upscaler error returned here must not lead to a second call. The GPU must have
// finished with its images by then.
int ffxVkPortableUpscaleContextDestroy(FfxVkPortableUpscaleContext* context) {
    if (!context) {
        return kOk;
    }
    if (!GuardIntact(context)) {
        return kInvalidRequest;
    }
    FfxErrorCode result = FFX_OK;
    {
        // The inner scope ends the lock before the delete below, which would otherwise destroy a
        // mutex that is still held.
        std::lock_guard lock{context->lock};
        context->guard = 0;
        TearDown(*context, &result);
    }
    delete context;
    return FromFfxResult(result);
}

} // extern "C"

namespace Vulkan::Fsr3Portable {

// A null context reads as having no valid history. Neither the guard nor the lock is used here.
bool HistoryValidForTesting(const FfxVkPortableUpscaleContext* context) {
    return context && context->history_valid != 0;
}

} // namespace Vulkan::Fsr3Portable
