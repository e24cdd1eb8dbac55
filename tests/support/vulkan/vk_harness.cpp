/*
 * Gives GPU tests a Vulkan device on lavapipe, with helpers for compute dispatches, offscreen
 * draws and texel transfers. Create builds instance, messenger, device and command pool in that
 * order, and Destroy takes them down in reverse. GPU work is recorded into a buffer from
 * BeginCommands and ends in SubmitAndWait, so it is finished when the helper returns. Whatever is
 * entered in buffers, images and samplers belongs to the harness until Destroy, and those images
 * rest in the GENERAL layout between calls. Validation messages reach the running test through
 * Callback.
 */
#include "tests/support/vulkan/vk_harness.h"

#include "tests/support/vulkan/validation_policy.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace TestSupport {

namespace {

// Turns any result other than VK_SUCCESS into an exception, positive status codes included.
void Check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) {
        throw std::runtime_error(std::string(what) + " failed with VkResult " +
                                 std::to_string(result));
    }
}

// Bytes per texel, used to size staging buffers and to check uploads. The list also limits the
// formats that CreateImage and DrawOffscreen accept, since an unlisted one throws; a new format
// must be added here first.
std::uint32_t TexelSize(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_D32_SFLOAT:
        return 4;
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R32G32B32A32_SFLOAT:
        return 16;
    default:
        throw std::invalid_argument("harness: unsupported image format");
    }
}

// Records a layout change or, with equal layouts, a plain dependency, over mip 0 and every layer.
// The source pair names the writes to wait for, the destination pair the accesses that must see
// them. A depth image needs its aspect passed in, because the default is colour.
void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                  VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                  VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access,
                  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT) {
    VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    barrier.srcStageMask = src_stage;
    barrier.srcAccessMask = src_access;
    barrier.dstStageMask = dst_stage;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {aspect, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS};
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cmd, &dependency);
}

// Orders memory accesses without naming a resource, so one call covers every buffer and image the
// source stage wrote. The callers use it to let the host read mapped memory after the GPU wrote
// it.
void MemoryBarrier(VkCommandBuffer cmd, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                   VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
    VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = src_stage;
    barrier.srcAccessMask = src_access;
    barrier.dstStageMask = dst_stage;
    barrier.dstAccessMask = dst_access;
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cmd, &dependency);
}

} // namespace

// Receives the messenger's calls. Vulkan holds a raw pointer to this object from vkCreateInstance
// on, so it sits on the heap under callback and has to outlive both the messenger and the
// instance. Destroy runs in the destructor's body, before the members are released, which keeps
// that order.
struct VulkanHarness::Callback {
    // Atomic because the layer calls Report on whichever thread made the Vulkan call.
    std::atomic<std::uint32_t> errors{0};

    static VKAPI_ATTR VkBool32 VKAPI_CALL Report(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                 VkDebugUtilsMessageTypeFlagsEXT types,
                                                 const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                 void* user) {
        auto* self = static_cast<Callback*>(user);
        // Only a message that failed the test raises this harness's counter, so exempted notes
        // leave ValidationErrors unchanged.
        if (ReportValidationMessage(severity, types, data ? data->pMessageIdName : nullptr,
                                    data ? data->pMessage : nullptr)) {
            self->errors.fetch_add(1);
        }
        // VK_FALSE lets the Vulkan call that caused the message go on; VK_TRUE would make it fail.
        return VK_FALSE;
    }
};

// Gives up at the first missing piece, returning null with the reason in why_not, which may itself
// be null. The half-built harness is then released through h, so Destroy has to cope with a setup
// that stopped at any step. The command pool differs: its failure throws through Check.
std::unique_ptr<VulkanHarness> VulkanHarness::Create(std::string* why_not) {
    auto fail = [why_not](const char* reason) -> std::unique_ptr<VulkanHarness> {
        if (why_not) {
            *why_not = reason;
        }
        return nullptr;
    };
    if (!HasValidationLayer()) {
        return fail("the Khronos validation layer VK_LAYER_KHRONOS_validation is not available "
                    "(package vulkan-validationlayers)");
    }
    std::unique_ptr<VulkanHarness> h(new VulkanHarness());
    h->callback = std::make_unique<Callback>();

    VkDebugUtilsMessengerCreateInfoEXT messenger_info{
        VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    // Info and verbose messages are not subscribed, so Report sees warnings and errors only.
    messenger_info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger_info.pfnUserCallback = &Callback::Report;
    messenger_info.pUserData = h->callback.get();

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "tarvex-tests";
    app.apiVersion = VK_API_VERSION_1_3;
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    // Chaining the messenger's description here covers vkCreateInstance and vkDestroyInstance
    // themselves, during which the messenger object created below does not exist.
    instance_info.pNext = &messenger_info;
    instance_info.pApplicationInfo = &app;
    instance_info.enabledLayerCount = 1;
    instance_info.ppEnabledLayerNames = &VALIDATION_LAYER;
    instance_info.enabledExtensionCount = 1;
    instance_info.ppEnabledExtensionNames = extensions;
    if (vkCreateInstance(&instance_info, nullptr, &h->instance) != VK_SUCCESS) {
        return fail("vkCreateInstance with the validation layer failed");
    }
    // An extension function has to be looked up for the instance; null means it is not available.
    auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(h->instance, "vkCreateDebugUtilsMessengerEXT"));
    if (!create_messenger ||
        create_messenger(h->instance, &messenger_info, nullptr, &h->messenger) != VK_SUCCESS) {
        return fail("the debug messenger could not be created");
    }

    // Only the CPU implementation: tests must never land on another device.
    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(h->instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(h->instance, &count, devices.data());
    for (VkPhysicalDevice candidate : devices) {
        VkPhysicalDeviceDriverProperties driver{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
        VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                               &driver};
        vkGetPhysicalDeviceProperties2(candidate, &properties);
        // The first llvmpipe device with Vulkan 1.3 wins. A GPU listed before it is passed over,
        // and with no match Create fails below.
        if (driver.driverID == VK_DRIVER_ID_MESA_LLVMPIPE &&
            properties.properties.apiVersion >= VK_API_VERSION_1_3) {
            h->physical_device = candidate;
            break;
        }
    }
    if (h->physical_device == VK_NULL_HANDLE) {
        return fail("no lavapipe device with Vulkan 1.3 (package mesa-vulkan-drivers)");
    }

    std::uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(h->physical_device, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(h->physical_device, &family_count, families.data());
    bool found = false;
    for (std::uint32_t i = 0; i < family_count; ++i) {
        // One family must offer both, because draws and dispatches share a single queue and
        // command pool. A compute-only family gives a nonzero mask here, but not one equal to
        // wanted.
        const VkQueueFlags wanted = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
        if ((families[i].queueFlags & wanted) == wanted) {
            h->queue_family = i;
            found = true;
            break;
        }
    }
    if (!found) {
        return fail("no graphics and compute queue");
    }

    // Every core feature the device has, so that later shader tests can use
    // whatever capability lavapipe offers.
    VkPhysicalDeviceVulkan13Features features13{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features features12{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &features13};
    VkPhysicalDeviceVulkan11Features features11{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &features12};
    // The chain runs from features through 1.1 and 1.2 to 1.3. The query fills every struct in it,
    // and the same chain goes to vkCreateDevice, where each field that came back true switches
    // that feature on.
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &features11};
    vkGetPhysicalDeviceFeatures2(h->physical_device, &features);
    // The helpers depend on these two: DrawOffscreen renders without a render pass object, and the
    // barriers use vkCmdPipelineBarrier2.
    if (!features13.dynamicRendering || !features13.synchronization2) {
        return fail("lavapipe lacks the Vulkan 1.3 features dynamicRendering or synchronization2");
    }

    // Depth-clip control when lavapipe offers it: draws of clip depth from
    // -w to w, as the guest's, without the shader's remapping.
    std::uint32_t extension_count = 0;
    vkEnumerateDeviceExtensionProperties(h->physical_device, nullptr, &extension_count, nullptr);
    std::vector<VkExtensionProperties> available(extension_count);
    vkEnumerateDeviceExtensionProperties(h->physical_device, nullptr, &extension_count,
                                         available.data());
    std::vector<const char*> device_extensions;
    VkPhysicalDeviceDepthClipControlFeaturesEXT clip_control{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT};
    for (const VkExtensionProperties& extension : available) {
        if (std::string_view(extension.extensionName) == VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME) {
            device_extensions.push_back(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME);
            // The feature query has already run, so this field is set by hand. The struct goes to
            // the head of the chain, before features11, and is declared outside the loop because
            // vkCreateDevice reads it later.
            clip_control.depthClipControl = VK_TRUE;
            clip_control.pNext = features.pNext;
            features.pNext = &clip_control;
            // Remembered for DrawOffscreen, which refuses negative_one_to_one without it.
            h->depth_clip_control = true;
        }
    }

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = h->queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &features};
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.enabledExtensionCount = static_cast<std::uint32_t>(device_extensions.size());
    device_info.ppEnabledExtensionNames = device_extensions.data();
    if (vkCreateDevice(h->physical_device, &device_info, nullptr, &h->device) != VK_SUCCESS) {
        return fail("vkCreateDevice failed");
    }
    vkGetDeviceQueue(h->device, h->queue_family, 0, &h->queue);

    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Buffers from this pool are short-lived: SubmitAndWait frees each one after its single run.
    pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pool_info.queueFamilyIndex = h->queue_family;
    Check(vkCreateCommandPool(h->device, &pool_info, nullptr, &h->command_pool),
          "vkCreateCommandPool");
    return h;
}

VulkanHarness::~VulkanHarness() {
    Destroy();
}

// Releases in dependency order: the objects made from the device, then the device, the messenger
// and the instance. Each of these last three handles is tested and cleared, so a harness that
// Create abandoned is taken down as far as it got, and a second call does nothing.
void VulkanHarness::Destroy() {
    if (device != VK_NULL_HANDLE) {
        vkDeviceWaitIdle(device);
        for (VkSampler sampler : samplers) {
            vkDestroySampler(device, sampler, nullptr);
        }
        // A view goes before its image, and memory is freed last. Freeing memory also ends its
        // mapping, so the mapped buffers need no unmap. These calls ignore null handles, which
        // matters for an entry whose creation threw halfway.
        for (VkTestImage& image : images) {
            vkDestroyImageView(device, image.view, nullptr);
            vkDestroyImage(device, image.image, nullptr);
            vkFreeMemory(device, image.memory, nullptr);
        }
        for (VkTestBuffer& buffer : buffers) {
            vkDestroyBuffer(device, buffer.buffer, nullptr);
            vkFreeMemory(device, buffer.memory, nullptr);
        }
        vkDestroyCommandPool(device, command_pool, nullptr);
        vkDestroyDevice(device, nullptr);
        device = VK_NULL_HANDLE;
    }
    // The messenger belongs to the instance and has to go first; its destroy function is looked up
    // while the instance still exists.
    if (messenger != VK_NULL_HANDLE) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy) {
            destroy(instance, messenger, nullptr);
        }
        messenger = VK_NULL_HANDLE;
    }
    if (instance != VK_NULL_HANDLE) {
        vkDestroyInstance(instance, nullptr);
        instance = VK_NULL_HANDLE;
    }
}

// Counts this harness's messages, whereas ValidationMessages counts those of the whole process.
std::uint32_t VulkanHarness::ValidationErrors() const {
    return callback ? callback->errors.load() : 0;
}

// Returns the lowest memory type that the resource allows and that has at least the wanted flags.
// Bit i of type_bits stands for type i: with 6 (binary 110) type 0 is skipped and types 1 and 2
// are tested. Flags of 0 match any allowed type, which is how images ask for memory the host need
// not see.
std::uint32_t VulkanHarness::FindMemoryType(std::uint32_t type_bits,
                                            VkMemoryPropertyFlags flags) const {
    VkPhysicalDeviceMemoryProperties properties;
    vkGetPhysicalDeviceMemoryProperties(physical_device, &properties);
    for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        if ((type_bits & (1u << i)) && (properties.memoryTypes[i].propertyFlags & flags) == flags) {
            return i;
        }
    }
    throw std::runtime_error("harness: no suitable memory type");
}

// Hands out a command buffer already in the recording state. Pass it to SubmitAndWait, which ends,
// runs and frees it; it is recorded for a single submission.
VkCommandBuffer VulkanHarness::BeginCommands() {
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    Check(vkAllocateCommandBuffers(device, &alloc, &cmd), "vkAllocateCommandBuffers");
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    Check(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer");
    return cmd;
}

// Runs cmd to completion before returning. The queue is idle afterwards, so callers may read
// staging memory and destroy pipelines and images at once, without a fence. cmd is invalid after
// the call.
void VulkanHarness::SubmitAndWait(VkCommandBuffer cmd) {
    Check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    Check(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE), "vkQueueSubmit");
    Check(vkQueueWaitIdle(queue), "vkQueueWaitIdle");
    vkFreeCommandBuffers(device, command_pool, 1, &cmd);
}

// The caller owns the module; Dispatch and DrawOffscreen destroy theirs after the run. Vulkan
// wants the code size in bytes, so 10 words are passed as 40.
VkShaderModule VulkanHarness::CreateShaderModule(std::span<const std::uint32_t> spirv) {
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = spirv.size_bytes();
    info.pCode = spirv.data();
    VkShaderModule module = VK_NULL_HANDLE;
    Check(vkCreateShaderModule(device, &info, nullptr, &module), "vkCreateShaderModule");
    return module;
}

// Makes a zeroed buffer that stays mapped for its whole life. It can be shader storage, uniform
// data and either end of a copy, so tests and staging share one kind. The size must be above 0, as
// Vulkan requires. The returned reference points into buffers, and Destroy frees the buffer.
VkTestBuffer& VulkanHarness::CreateBuffer(VkDeviceSize size) {
    // Registered before the Vulkan calls, so that whatever exists when one of them throws is still
    // found by Destroy.
    VkTestBuffer& b = buffers.emplace_back();
    b.size = size;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                 VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    Check(vkCreateBuffer(device, &info, nullptr, &b.buffer), "vkCreateBuffer");
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device, b.buffer, &requirements);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = requirements.size;
    // Coherent memory needs no flush after host writes and no invalidate before host reads; code
    // that uses mapped relies on that.
    alloc.memoryTypeIndex =
        FindMemoryType(requirements.memoryTypeBits,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    Check(vkAllocateMemory(device, &alloc, nullptr, &b.memory), "vkAllocateMemory");
    Check(vkBindBufferMemory(device, b.buffer, b.memory, 0), "vkBindBufferMemory");
    Check(vkMapMemory(device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped), "vkMapMemory");
    // Fresh device memory has undefined contents. Only size bytes are cleared, though the mapping
    // may be longer.
    std::memset(b.mapped, 0, static_cast<std::size_t>(size));
    return b;
}

VkTestImage& VulkanHarness::CreateStorageImage(std::uint32_t width, std::uint32_t height,
                                               VkFormat format) {
    return CreateImage(width, height, format);
}

// Creates an image with one mip, clears it to zero and leaves it in GENERAL, the layout that
// WriteImage, Dispatch and ReadImage take as given. The format alone decides between depth and
// colour: D32_SFLOAT gets the depth aspect, has no storage usage and is cleared with the depth
// command.
VkTestImage& VulkanHarness::CreateImage(std::uint32_t width, std::uint32_t height, VkFormat format,
                                        std::uint32_t layers, std::uint32_t samples) {
    const bool depth = format == VK_FORMAT_D32_SFLOAT;
    VkTestImage& img = images.emplace_back();
    img.format = format;
    img.width = width;
    img.height = height;
    img.layers = layers;
    img.samples = samples;
    img.texel_size = TexelSize(format);
    img.aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = layers;
    // Vulkan's sample count bits equal the counts, so 4 becomes VK_SAMPLE_COUNT_4_BIT; a count
    // must be a power of two.
    info.samples = static_cast<VkSampleCountFlagBits>(samples);
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                 VK_IMAGE_USAGE_TRANSFER_DST_BIT | (depth ? 0 : VK_IMAGE_USAGE_STORAGE_BIT);
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    Check(vkCreateImage(device, &info, nullptr, &img.image), "vkCreateImage");
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(device, img.image, &requirements);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = requirements.size;
    alloc.memoryTypeIndex = FindMemoryType(requirements.memoryTypeBits, 0);
    Check(vkAllocateMemory(device, &alloc, nullptr, &img.memory), "vkAllocateMemory");
    Check(vkBindImageMemory(device, img.image, img.memory, 0), "vkBindImageMemory");
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = img.image;
    // The view type has to fit the shader's declaration: a single layer is seen as a plain 2D
    // image, two or more as a 2D array.
    view.viewType = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {img.aspect, 0, 1, 0, layers};
    Check(vkCreateImageView(device, &view, nullptr, &img.view), "vkCreateImageView");

    VkCommandBuffer cmd = BeginCommands();
    // From UNDEFINED the old contents may be dropped, which is fine as the clear follows. No
    // earlier work touches the new image, hence stage NONE and access 0.
    ImageBarrier(cmd, img.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                 VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                 VK_ACCESS_2_TRANSFER_WRITE_BIT, img.aspect);
    const VkImageSubresourceRange range{img.aspect, 0, 1, 0, layers};
    if (depth) {
        const VkClearDepthStencilValue zero{};
        vkCmdClearDepthStencilImage(cmd, img.image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
    } else {
        const VkClearColorValue zero{};
        vkCmdClearColorImage(cmd, img.image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
    }
    // The layout stays GENERAL; this barrier makes the clear visible to the reads and writes of
    // later commands.
    ImageBarrier(cmd, img.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                 VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                 VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT, img.aspect);
    SubmitAndWait(cmd);
    return img;
}

// Uploads all layers at once through a staging buffer. texels must be tightly packed, layer after
// layer: a 4x2 image with 2 layers and 4-byte texels takes 4*2*2*4 = 64 bytes, and any other size
// throws. Multisampled images are refused because a buffer copy can't write them.
void VulkanHarness::WriteImage(const VkTestImage& image, std::span<const std::byte> texels) {
    if (image.samples != 1 || texels.size() != std::size_t{image.width} * image.height *
                                                   image.layers * image.texel_size) {
        throw std::invalid_argument("harness: image upload of the wrong size or to MSAA");
    }
    // The staging buffer stays in buffers until Destroy, like one made by a test.
    VkTestBuffer& staging = CreateBuffer(texels.size());
    std::memcpy(staging.mapped, texels.data(), texels.size());
    VkCommandBuffer cmd = BeginCommands();
    // The copy writes in the transfer layout; the image goes back to GENERAL.
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                 VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, image.aspect);
    // The buffer's row length and image height stay 0, which means that rows and layers follow
    // each other without gaps.
    VkBufferImageCopy region{};
    region.imageSubresource = {image.aspect, 0, 0, image.layers};
    region.imageExtent = {image.width, image.height, 1};
    vkCmdCopyBufferToImage(cmd, staging.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           1, &region);
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                 VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT, image.aspect);
    SubmitAndWait(cmd);
}

// Nearest filtering and edge clamping make a plain lookup return one stored texel, unblended. With
// compare given it becomes a depth-comparison sampler; without it compareOp is set but ignored.
// The harness destroys the sampler, not the caller.
VkSampler VulkanHarness::CreateSampler(std::optional<VkCompareOp> compare) {
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = VK_FILTER_NEAREST;
    info.minFilter = VK_FILTER_NEAREST;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.compareEnable = compare.has_value();
    info.compareOp = compare.value_or(VK_COMPARE_OP_NEVER);
    // Left at 0, maxLod would hold every lookup to the base level of the view.
    info.maxLod = VK_LOD_CLAMP_NONE;
    VkSampler sampler = VK_NULL_HANDLE;
    Check(vkCreateSampler(device, &info, nullptr, &sampler), "vkCreateSampler");
    samplers.push_back(sampler);
    return sampler;
}

// Runs one compute shader to completion, with a pipeline and descriptors built for this call and
// destroyed after it. The entry point must be "main", the resources must sit in descriptor set 0,
// and each binding is a single descriptor. Results are read afterwards from a buffer's mapped
// memory or through ReadImage.
void VulkanHarness::Dispatch(std::span<const std::uint32_t> spirv,
                             std::span<const VkTestBinding> bindings,
                             std::span<const std::byte> push_constants, std::uint32_t groups_x,
                             std::uint32_t groups_y, std::uint32_t groups_z) {
    std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
    std::vector<VkDescriptorPoolSize> pool_sizes;
    for (const VkTestBinding& b : bindings) {
        layout_bindings.push_back({b.binding, b.type, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
        // One pool entry per binding, even when types repeat: Vulkan adds up the entries of a
        // type, so two storage buffers give room for two.
        pool_sizes.push_back({b.type, 1});
    }
    VkDescriptorSetLayoutCreateInfo set_layout_info{
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_layout_info.bindingCount = static_cast<std::uint32_t>(layout_bindings.size());
    set_layout_info.pBindings = layout_bindings.data();
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    Check(vkCreateDescriptorSetLayout(device, &set_layout_info, nullptr, &set_layout),
          "vkCreateDescriptorSetLayout");

    const VkPushConstantRange push_range{VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                         static_cast<std::uint32_t>(push_constants.size())};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    // A range of size 0 is invalid, so without push constants the count is 0 and the pointer is
    // ignored. A nonempty block must be a multiple of 4 bytes long.
    layout_info.pushConstantRangeCount = push_constants.empty() ? 0 : 1;
    layout_info.pPushConstantRanges = &push_range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    Check(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout), "vkCreatePipelineLayout");

    VkShaderModule module = CreateShaderModule(spirv);
    VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = module;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    Check(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline),
          "vkCreateComputePipelines");

    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // Without bindings no pool or set is made: set stays null and the bind below is skipped, while
    // the empty set layout still serves the pipeline layout.
    if (!bindings.empty()) {
        VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pool_info.maxSets = 1;
        pool_info.poolSizeCount = static_cast<std::uint32_t>(pool_sizes.size());
        pool_info.pPoolSizes = pool_sizes.data();
        Check(vkCreateDescriptorPool(device, &pool_info, nullptr, &pool), "vkCreateDescriptorPool");
        VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        alloc.descriptorPool = pool;
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &set_layout;
        Check(vkAllocateDescriptorSets(device, &alloc, &set), "vkAllocateDescriptorSets");
        // The writes keep pointers to these infos until vkUpdateDescriptorSets. Adding to the end
        // of a deque leaves earlier elements where they are; a vector could move them and leave
        // the pointers dangling.
        std::deque<VkDescriptorBufferInfo> buffer_infos;
        std::deque<VkDescriptorImageInfo> image_infos;
        std::vector<VkWriteDescriptorSet> writes;
        for (const VkTestBinding& b : bindings) {
            VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            write.dstSet = set;
            write.dstBinding = b.binding;
            write.descriptorCount = 1;
            write.descriptorType = b.type;
            // The first resource present decides: sampler, then image, then buffer. An image and
            // its sampler therefore take two bindings, and the binding's type has to agree with
            // the resource, as it is passed on as given.
            if (b.sampler != VK_NULL_HANDLE) {
                write.pImageInfo = &image_infos.emplace_back(
                    VkDescriptorImageInfo{b.sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED});
            } else if (b.image) {
                // GENERAL must match the image's actual layout at the dispatch; CreateImage sets
                // it and the transfer helpers restore it.
                write.pImageInfo = &image_infos.emplace_back(
                    VkDescriptorImageInfo{VK_NULL_HANDLE, b.image->view, VK_IMAGE_LAYOUT_GENERAL});
            } else if (b.buffer) {
                write.pBufferInfo = &buffer_infos.emplace_back(
                    VkDescriptorBufferInfo{b.buffer->buffer, 0, VK_WHOLE_SIZE});
            } else {
                throw std::invalid_argument("harness: binding without a resource");
            }
            writes.push_back(write);
        }
        vkUpdateDescriptorSets(device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0,
                               nullptr);
    }

    VkCommandBuffer cmd = BeginCommands();
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    if (set != VK_NULL_HANDLE) {
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0,
                                nullptr);
    }
    if (!push_constants.empty()) {
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                           static_cast<std::uint32_t>(push_constants.size()),
                           push_constants.data());
    }
    vkCmdDispatch(cmd, groups_x, groups_y, groups_z);
    // Makes the shader's writes visible to host reads through mapped and to later copies such as
    // ReadImage's; waiting for the queue alone does not make them visible to the host.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_HOST_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                  VK_ACCESS_2_HOST_READ_BIT | VK_ACCESS_2_TRANSFER_READ_BIT);
    SubmitAndWait(cmd);

    // SubmitAndWait has returned, so nothing here is in use. Destroying the pool frees its set,
    // and a null pool is ignored.
    vkDestroyDescriptorPool(device, pool, nullptr);
    vkDestroyPipeline(device, pipeline, nullptr);
    vkDestroyShaderModule(device, module, nullptr);
    vkDestroyPipelineLayout(device, layout, nullptr);
    vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
}

// Copies the first layer of a colour image to host memory and returns it tightly packed, row by
// row. For a 4x2 image of 4-byte texels the result has 32 bytes, and texel x=1, y=1 begins at
// (1*4+1)*4 = 20. The image must be in GENERAL and is left there.
std::vector<std::uint8_t> VulkanHarness::ReadImage(const VkTestImage& image) {
    const VkDeviceSize size = VkDeviceSize{image.width} * image.height * image.texel_size;
    VkTestBuffer& staging = CreateBuffer(size);
    VkCommandBuffer cmd = BeginCommands();
    // The copy reads in the transfer layout; the image goes back to GENERAL.
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {image.width, image.height, 1};
    vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging.buffer,
                           1, &region);
    // The copy only read the image, so there is no write to make visible; this orders the layout
    // change after the copy.
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_NONE,
                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                 VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    // This one is for the staging buffer, whose copied bytes the host reads after the wait.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    SubmitAndWait(cmd);
    const auto* bytes = static_cast<const std::uint8_t*>(staging.mapped);
    return {bytes, bytes + size};
}

// Makes a depth attachment that can also be copied from. It is not entered in images, so the
// caller destroys view, image and memory, as DrawOffscreen does. Its layout is still UNDEFINED, so
// the first use needs a layout change and a clear.
VulkanHarness::DepthTarget VulkanHarness::CreateDepthTarget(std::uint32_t width,
                                                            std::uint32_t height) {
    DepthTarget target;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_D32_SFLOAT;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    Check(vkCreateImage(device, &info, nullptr, &target.image), "vkCreateImage");
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(device, target.image, &requirements);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = requirements.size;
    alloc.memoryTypeIndex = FindMemoryType(requirements.memoryTypeBits, 0);
    Check(vkAllocateMemory(device, &alloc, nullptr, &target.memory), "vkAllocateMemory");
    Check(vkBindImageMemory(device, target.image, target.memory, 0), "vkBindImageMemory");
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = target.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = VK_FORMAT_D32_SFLOAT;
    view.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    Check(vkCreateImageView(device, &view, nullptr, &target.view), "vkCreateImageView");
    return target;
}

// Draws vertex_count vertices into a new colour image and returns its texels, tightly packed. It
// builds the image and pipeline, records the draw and the copies in one command buffer, and reads
// the staging memory after the wait. When depth_texels is set, a depth buffer is added and tested
// against, and its final values are stored through that pointer.
std::vector<std::uint8_t> VulkanHarness::DrawOffscreen(const VkTestDraw& draw) {
    const std::uint32_t texel_size = TexelSize(draw.format);
    VkImageCreateInfo image_info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = draw.format;
    image_info.extent = {draw.width, draw.height, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image = VK_NULL_HANDLE;
    Check(vkCreateImage(device, &image_info, nullptr, &image), "vkCreateImage");
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(device, image, &requirements);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = requirements.size;
    alloc.memoryTypeIndex = FindMemoryType(requirements.memoryTypeBits, 0);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    Check(vkAllocateMemory(device, &alloc, nullptr, &memory), "vkAllocateMemory");
    Check(vkBindImageMemory(device, image, memory, 0), "vkBindImageMemory");
    VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = draw.format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    Check(vkCreateImageView(device, &view_info, nullptr, &view), "vkCreateImageView");
    DepthTarget depth_target;
    if (draw.depth_texels) {
        depth_target = CreateDepthTarget(draw.width, draw.height);
    }

    // The control shader alone decides about tessellation, so it and the evaluation shader have to
    // be given together.
    const bool tessellated = !draw.tess_control_spirv.empty();
    // The same mask serves the range and vkCmdPushConstants, which must name all stages of the
    // range. Optional stages join only when their shader is given.
    VkShaderStageFlags push_stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    if (tessellated) {
        push_stages |=
            VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT | VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
    }
    if (!draw.geometry_spirv.empty()) {
        push_stages |= VK_SHADER_STAGE_GEOMETRY_BIT;
    }
    const VkPushConstantRange push_range{push_stages, 0,
                                         static_cast<std::uint32_t>(draw.push_constants.size())};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.pushConstantRangeCount = draw.push_constants.empty() ? 0 : 1;
    layout_info.pPushConstantRanges = &push_range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    Check(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout), "vkCreatePipelineLayout");

    std::vector<VkShaderModule> modules;
    std::vector<VkPipelineShaderStageCreateInfo> stages;
    // Appends a stage, or nothing for an empty span, which is how optional stages are left out.
    // The reference info must not be kept: the next emplace_back may move the elements.
    const auto add_stage = [&](VkShaderStageFlagBits stage, std::span<const std::uint32_t> spirv) {
        if (spirv.empty()) {
            return;
        }
        modules.push_back(CreateShaderModule(spirv));
        VkPipelineShaderStageCreateInfo& info = stages.emplace_back(
            VkPipelineShaderStageCreateInfo{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO});
        info.stage = stage;
        info.module = modules.back();
        info.pName = "main";
    };
    add_stage(VK_SHADER_STAGE_VERTEX_BIT, draw.vertex_spirv);
    add_stage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, draw.tess_control_spirv);
    add_stage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, draw.tess_eval_spirv);
    add_stage(VK_SHADER_STAGE_GEOMETRY_BIT, draw.geometry_spirv);
    add_stage(VK_SHADER_STAGE_FRAGMENT_BIT, draw.fragment_spirv);
    // No vertex buffers are described, so the vertex shader has to build its output from other
    // inputs, such as the vertex index or push constants.
    VkPipelineVertexInputStateCreateInfo vertex_input{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    // Tessellation accepts only patch lists. Otherwise every three vertices make a triangle, so a
    // vertex_count of 6 draws two.
    assembly.topology =
        tessellated ? VK_PRIMITIVE_TOPOLOGY_PATCH_LIST : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineTessellationStateCreateInfo tessellation{
        VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
    tessellation.patchControlPoints = draw.patch_control_points;
    VkPipelineDepthStencilStateCreateInfo depth_state{
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // With LESS and a clear value of 1.0 the nearest fragment stays: depths 0.7 and then 0.5 at
    // one texel leave 0.5, and a fragment at exactly 1.0 is rejected.
    depth_state.depthTestEnable = VK_TRUE;
    depth_state.depthWriteEnable = VK_TRUE;
    depth_state.depthCompareOp = VK_COMPARE_OP_LESS;
    const VkViewport viewport{
        0.0f, 0.0f, static_cast<float>(draw.width), static_cast<float>(draw.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {draw.width, draw.height}};
    VkPipelineViewportStateCreateInfo viewport_state{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport_state.viewportCount = 1;
    viewport_state.pViewports = &viewport;
    viewport_state.scissorCount = 1;
    viewport_state.pScissors = &scissor;
    VkPipelineViewportDepthClipControlCreateInfoEXT clip_control{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT};
    // Clip depth from -w to w is mapped onto 0 to 1: at w = 1, z of -1 gives 0, 0 gives 0.5 and 1
    // gives 1. By default Vulkan takes 0 to w.
    clip_control.negativeOneToOne = VK_TRUE;
    if (draw.negative_one_to_one) {
        // The struct may be chained only if the device was made with the extension, which Create
        // records in depth_clip_control.
        if (!depth_clip_control) {
            throw std::runtime_error("the harness has no depth-clip control");
        }
        viewport_state.pNext = &clip_control;
    }
    VkPipelineRasterizationStateCreateInfo raster{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Both faces are drawn, so the winding of a test's triangles does not matter.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend_attachment{};
    // Blending stays off, so the shader's output is stored unblended; a mask left at 0 would write
    // no channel.
    blend_attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                      VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blend{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = 1;
    blend.pAttachments = &blend_attachment;
    // Takes the place of a render pass: the formats here must equal those of the attachments given
    // to vkCmdBeginRendering. Without depth the depth format stays undefined, matching the missing
    // attachment.
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &draw.format;
    if (draw.depth_texels) {
        rendering.depthAttachmentFormat = VK_FORMAT_D32_SFLOAT;
    }
    VkGraphicsPipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
                                               &rendering};
    pipeline_info.stageCount = static_cast<std::uint32_t>(stages.size());
    pipeline_info.pStages = stages.data();
    pipeline_info.pTessellationState = tessellated ? &tessellation : nullptr;
    pipeline_info.pDepthStencilState = draw.depth_texels ? &depth_state : nullptr;
    pipeline_info.pVertexInputState = &vertex_input;
    pipeline_info.pInputAssemblyState = &assembly;
    pipeline_info.pViewportState = &viewport_state;
    pipeline_info.pRasterizationState = &raster;
    pipeline_info.pMultisampleState = &multisample;
    pipeline_info.pColorBlendState = &blend;
    pipeline_info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    Check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline),
          "vkCreateGraphicsPipelines");

    const VkDeviceSize size = VkDeviceSize{draw.width} * draw.height * texel_size;
    VkTestBuffer& staging = CreateBuffer(size);
    VkCommandBuffer cmd = BeginCommands();
    ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                 VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    color.imageView = view;
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // The four floats go into the clear union bit for bit. An integer format reads the same bits
    // as integers, so there 0.0 clears to 0 and 1.0 to 0x3f800000.
    std::memcpy(color.clearValue.color.float32, draw.clear_color.data(), sizeof(float) * 4);
    VkRenderingInfo rendering_info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering_info.renderArea = scissor;
    rendering_info.layerCount = 1;
    rendering_info.colorAttachmentCount = 1;
    rendering_info.pColorAttachments = &color;
    VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    if (draw.depth_texels) {
        // Depth tests can run before or after the fragment shader, so the barrier names both
        // stages.
        ImageBarrier(cmd, depth_target.image, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_NONE, 0,
                     VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                         VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                         VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                     VK_IMAGE_ASPECT_DEPTH_BIT);
        depth.imageView = depth_target.view;
        depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
        depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // 1.0 is the far end of the viewport's depth range, so texels that no fragment reached
        // read back as 1.0.
        depth.clearValue.depthStencil = {1.0f, 0};
        rendering_info.pDepthAttachment = &depth;
    }
    vkCmdBeginRendering(cmd, &rendering_info);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    if (!draw.push_constants.empty()) {
        vkCmdPushConstants(cmd, layout, push_stages, 0,
                           static_cast<std::uint32_t>(draw.push_constants.size()),
                           draw.push_constants.data());
    }
    vkCmdDraw(cmd, draw.vertex_count, 1, 0, 0);
    vkCmdEndRendering(cmd);
    // Copies are not allowed inside rendering, so this comes after vkCmdEndRendering. It waits for
    // the colour writes and moves the image to the copy layout; no way back is needed, as the
    // image is destroyed below.
    ImageBarrier(
        cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
        VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
        VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {draw.width, draw.height, 1};
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging.buffer, 1,
                           &region);
    VkTestBuffer* depth_staging = nullptr;
    if (draw.depth_texels) {
        // staging is still used after this second CreateBuffer, so buffers has to be a container
        // that keeps references valid when it grows.
        depth_staging = &CreateBuffer(VkDeviceSize{draw.width} * draw.height * sizeof(float));
        ImageBarrier(cmd, depth_target.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                     VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
        // Only the aspect differs from the colour copy, as a copy from a depth image must name the
        // depth aspect.
        VkBufferImageCopy depth_region = region;
        depth_region.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        vkCmdCopyImageToBuffer(cmd, depth_target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               depth_staging->buffer, 1, &depth_region);
    }
    // One barrier covers both copies, colour and depth.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    SubmitAndWait(cmd);

    vkDestroyPipeline(device, pipeline, nullptr);
    for (VkShaderModule module : modules) {
        vkDestroyShaderModule(device, module, nullptr);
    }
    if (draw.depth_texels) {
        // D32_SFLOAT copies out as one 32-bit float per texel, so the buffer is read as floats,
        // row by row. assign replaces whatever the caller's vector held.
        const auto depth_values = depth_staging->As<float>();
        draw.depth_texels->assign(depth_values.begin(), depth_values.end());
        vkDestroyImageView(device, depth_target.view, nullptr);
        vkDestroyImage(device, depth_target.image, nullptr);
        vkFreeMemory(device, depth_target.memory, nullptr);
    }
    vkDestroyPipelineLayout(device, layout, nullptr);
    vkDestroyImageView(device, view, nullptr);
    vkDestroyImage(device, image, nullptr);
    vkFreeMemory(device, memory, nullptr);
    const auto* bytes = static_cast<const std::uint8_t*>(staging.mapped);
    return {bytes, bytes + size};
}

} // namespace TestSupport
