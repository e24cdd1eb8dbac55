/*
 * Checks that the host's Vulkan driver can run work and hand the result back. It takes the first
 * device and the first graphics queue family, has the GPU fill a small buffer with one repeated
 * word, waits, maps the memory and compares it. The steps depend on their order: the fill and its
 * barrier are recorded, then submitted, then waited for, and just then mapped. SMOKE_CHECK leaves
 * through Host::Stop, while the early returns and the normal end destroy what exists by then.
 */
#include "runtime/loader/vulkan_smoke.h"

#include <cstdio>
#include <cstdlib>
#include <vector>
#include <vulkan/vulkan.h>

#include "host/stop.h"

namespace {

// A failing Vulkan call ends the process with its own text.
#define SMOKE_CHECK(call)                                                                          \
    do {                                                                                           \
        const VkResult smoke_result = (call);                                                      \
        if (smoke_result != VK_SUCCESS) {                                                          \
            Host::Stop({Host::ExitCode::Failure}, "Vulkan: %s returned %d\n", #call,               \
                       static_cast<int>(smoke_result));                                            \
        }                                                                                          \
    } while (0)

// vkCmdFillBuffer repeats a 32-bit word, so the readback can compare word by word.
constexpr uint32_t kPattern = 0xB100DB0E;
// vkCmdFillBuffer needs a multiple of 4 here; 4096 bytes give 1024 words to compare.
constexpr VkDeviceSize kSize = 4096;

} // namespace

int vulkan_smoke() {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Tarvex native probe";
    app.applicationVersion = 0;
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    SMOKE_CHECK(vkCreateInstance(&ici, NULL, &instance));

    // The first call asks for the count, the second fills a list of that length.
    uint32_t count = 0;
    SMOKE_CHECK(vkEnumeratePhysicalDevices(instance, &count, NULL));
    if (count == 0) {
        std::fprintf(stderr, "Vulkan: no physical devices\n");
        vkDestroyInstance(instance, nullptr);
        return 1;
    }
    std::vector<VkPhysicalDevice> list(count);
    VkPhysicalDevice* devices = list.data();
    // SMOKE_CHECK accepts VK_SUCCESS alone, so VK_INCOMPLETE, returned when more devices exist
    // than were counted, also ends the process.
    SMOKE_CHECK(vkEnumeratePhysicalDevices(instance, &count, devices));
    VkPhysicalDevice physical = devices[0];
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(physical, &properties);

    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
    // UINT32_MAX means not found, since 0 is a valid family index.
    uint32_t family = UINT32_MAX;
    for (uint32_t i = 0; i < family_count; ++i) {
        // Under Vulkan 1.0 vkCmdFillBuffer needs a queue with graphics or compute support, so a
        // transfer-only family would not do.
        if (families[i].queueCount >= 1 && (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)) {
            family = i;
            break;
        }
    }
    if (family == UINT32_MAX) {
        std::fprintf(stderr, "Vulkan: no graphics queue\n");
        vkDestroyInstance(instance, nullptr);
        return 1;
    }

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = family;
    qci.queueCount = 1;
    // The structure keeps a pointer, so priority must live until vkCreateDevice returns.
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    VkDevice device = VK_NULL_HANDLE;
    SMOKE_CHECK(vkCreateDevice(physical, &dci, NULL, &device));
    VkQueue queue = VK_NULL_HANDLE;
    vkGetDeviceQueue(device, family, 0, &queue);

    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = kSize;
    // A fill counts as a transfer write; without this usage bit the buffer is not a valid target.
    bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    SMOKE_CHECK(vkCreateBuffer(device, &bci, NULL, &buffer));
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    // Coherent memory lets the host read the result without vkInvalidateMappedMemoryRanges.
    const VkMemoryPropertyFlags wanted =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    uint32_t type = UINT32_MAX;
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        // Bit i of memoryTypeBits allows type i: a mask of 0b1010 leaves types 1 and 3, and the
        // first of them with both wanted properties wins.
        if ((requirements.memoryTypeBits & (1u << i)) &&
            (memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
            type = i;
            break;
        }
    }
    if (type == UINT32_MAX) {
        Host::Stop({Host::ExitCode::Failure}, "Vulkan: no coherent host memory\n");
    }
    VkMemoryAllocateInfo mai{};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver may ask for more than kSize, so its figure is used.
    mai.allocationSize = requirements.size;
    mai.memoryTypeIndex = type;
    VkDeviceMemory allocation = VK_NULL_HANDLE;
    SMOKE_CHECK(vkAllocateMemory(device, &mai, NULL, &allocation));
    SMOKE_CHECK(vkBindBufferMemory(device, buffer, allocation, 0));

    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Command buffers from this pool may go just to queues of the same family.
    pci.queueFamilyIndex = family;
    VkCommandPool pool = VK_NULL_HANDLE;
    SMOKE_CHECK(vkCreateCommandPool(device, &pci, NULL, &pool));
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer command = VK_NULL_HANDLE;
    SMOKE_CHECK(vkAllocateCommandBuffers(device, &cai, &command));

    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    SMOKE_CHECK(vkBeginCommandBuffer(command, &begin));
    vkCmdFillBuffer(command, buffer, 0, kSize, kPattern);
    // Waiting for the queue does not by itself make the transfer write visible to the host; this
    // barrier does.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(command, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
    SMOKE_CHECK(vkEndCommandBuffer(command));

    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command;
    SMOKE_CHECK(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE));
    // No fence was passed to the submit, so this wait is what proves the fill has finished before
    // the memory is read and the objects are destroyed.
    SMOKE_CHECK(vkQueueWaitIdle(queue));

    uint32_t* pixels = nullptr;
    SMOKE_CHECK(vkMapMemory(device, allocation, 0, 4096, 0, (void**)&pixels));
    bool pass = true;
    for (uint32_t i = 0; i < kSize / 4; ++i) {
        // One differing word makes pass false for good.
        pass &= pixels[i] == kPattern;
    }
    vkUnmapMemory(device, allocation);

    std::printf("Vulkan: %s; command submission + 4096-byte readback %s\n", properties.deviceName,
                pass ? "PASS" : "FAIL");

    // Destroying the pool also frees its command buffer. The buffer goes before the memory bound
    // to it, and the device follows its children.
    vkDestroyCommandPool(device, pool, nullptr);
    vkDestroyBuffer(device, buffer, nullptr);
    vkFreeMemory(device, allocation, nullptr);
    vkDestroyDevice(device, nullptr);
    vkDestroyInstance(instance, nullptr);
    return pass ? 0 : 1;
}
