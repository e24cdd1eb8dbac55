/*
 * Opens a Vulkan instance and a device with a compute queue, then builds layouts and pipelines on
 * it. The constructor creates the instance and calls PickDevice, which sets physical, family and
 * name, and then CreateDevice, which reads the first two, so that order is fixed. Layouts made
 * later are released through the cleanups list, which the destructor runs backwards before it
 * destroys the device and the instance. A failed creation call surfaces as a VkError thrown by
 * Check.
 */
#include "tools/shaderprobe/compute_device.h"

#include <fmt/format.h>

#include "shader_recompiler/info.h"

namespace ShaderProbe {

void Check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) {
        throw VkError(fmt::format("{} failed ({})", what, int(result)));
    }
}

ComputeDevice::ComputeDevice(const char* application, bool lavapipe_only) {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = application;
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance_info.pApplicationInfo = &app;
    Check(vkCreateInstance(&instance_info, nullptr, &instance), "vkCreateInstance");
    // A destructor does not run when its constructor throws, so the instance has to be destroyed
    // here before the exception goes on. The device needs no such step, because its creation is
    // the last call that can fail.
    try {
        PickDevice(lavapipe_only);
        CreateDevice();
    } catch (...) {
        vkDestroyInstance(instance, nullptr);
        throw;
    }
}

ComputeDevice::~ComputeDevice() {
    // Work still on the queue may use the objects the cleanups destroy, so the wait comes first. A
    // pipeline from CreatePipeline needs its own Defer entry or an earlier destroy, since Vulkan
    // wants a device's child objects gone before the device.
    vkDeviceWaitIdle(device);
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) {
        (*it)();
    }
    vkDestroyDevice(device, nullptr);
    vkDestroyInstance(instance, nullptr);
}

void ComputeDevice::Defer(std::function<void()> cleanup) {
    cleanups.push_back(std::move(cleanup));
}

void ComputeDevice::PickDevice(bool lavapipe_only) {
    u32 count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance, &count, devices.data());
    // The first device that fits wins, in the order the loader lists them; there is no ranking.
    for (VkPhysicalDevice candidate : devices) {
        VkPhysicalDeviceDriverProperties driver{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
        VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                               &driver};
        vkGetPhysicalDeviceProperties2(candidate, &properties);
        // The version test comes first, so the driver ID only matters for Vulkan 1.3 devices,
        // where the chained driver structure is core.
        if (properties.properties.apiVersion < VK_API_VERSION_1_3 ||
            (lavapipe_only && driver.driverID != VK_DRIVER_ID_MESA_LLVMPIPE)) {
            continue;
        }
        u32 families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &families, nullptr);
        std::vector<VkQueueFamilyProperties> props(families);
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &families, props.data());
        for (u32 i = 0; i < families; ++i) {
            if (props[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
                physical = candidate;
                family = i;
                name = properties.properties.deviceName;
                return;
            }
        }
    }
    throw VkError(lavapipe_only ? "no lavapipe device with a compute queue"
                                : "no Vulkan 1.3 device with a compute queue");
}

void ComputeDevice::CreateDevice() {
    // The feature structures are linked through pNext, so one query fills them all, and the same
    // chain handed to vkCreateDevice enables whatever the query reported. pEnabledFeatures stays
    // null, as Vulkan demands when VkPhysicalDeviceFeatures2 is in the chain.
    VkPhysicalDeviceVulkan13Features features13{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features features12{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &features13};
    VkPhysicalDeviceVulkan11Features features11{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &features12};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &features11};
    vkGetPhysicalDeviceFeatures2(physical, &features);
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &features};
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    Check(vkCreateDevice(physical, &device_info, nullptr, &device), "vkCreateDevice");
    vkGetDeviceQueue(device, family, 0, &queue);
}

VkPipelineLayout ComputeDevice::StorageBufferLayout(u32 buffer_count,
                                                    VkDescriptorSetLayout* set_layout) {
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (u32 i = 0; i < buffer_count; ++i) {
        bindings.push_back(
            {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
    }
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = buffer_count;
    set_info.pBindings = bindings.data();
    Check(vkCreateDescriptorSetLayout(device, &set_info, nullptr, set_layout),
          "vkCreateDescriptorSetLayout");
    // Registered at once, so the set layout is still released if the pipeline layout below fails.
    // The handle is captured by value because set_layout points to the caller's storage.
    Defer([this, set = *set_layout] { vkDestroyDescriptorSetLayout(device, set, nullptr); });
    const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(Shader::PushData)};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    Check(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout), "vkCreatePipelineLayout");
    Defer([this, layout] { vkDestroyPipelineLayout(device, layout, nullptr); });
    return layout;
}

VkPipeline ComputeDevice::CreatePipeline(std::span<const u32> spirv, VkPipelineLayout layout) {
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize is in bytes while the span counts dwords: 300 dwords give 1200.
    module_info.codeSize = spirv.size() * 4;
    module_info.pCode = spirv.data();
    VkShaderModule module = VK_NULL_HANDLE;
    Check(vkCreateShaderModule(device, &module_info, nullptr, &module), "vkCreateShaderModule");
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = "main";
    info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult result =
        vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    // The module goes before the result is checked, so a failed pipeline does not leak it.
    vkDestroyShaderModule(device, module, nullptr);
    Check(result, "vkCreateComputePipelines");
    return pipeline;
}

} // namespace ShaderProbe
