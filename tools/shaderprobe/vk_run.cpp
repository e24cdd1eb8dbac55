// The compute run of the probe: one device, one host-visible storage buffer
// per buffer of the program, one dispatch, results copied back.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>
#include <vulkan/vulkan.h>

#include "tools/shaderprobe/probe.h"

namespace ShaderProbe {
namespace {

struct VkError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void Check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) {
        throw VkError(fmt::format("{} failed ({})", what, int(result)));
    }
}

struct HostBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    u32 size = 0;
    void* mapped = nullptr;
};

// Owns every Vulkan object of the run and frees them in reverse order.
class Device {
public:
    Device() {
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.pApplicationName = "tarvex-shaderprobe";
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        instance_info.pApplicationInfo = &app;
        Check(vkCreateInstance(&instance_info, nullptr, &instance), "vkCreateInstance");
        PickDevice();
        CreateDevice();
    }
    ~Device() {
        if (device) {
            vkDeviceWaitIdle(device);
            for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) {
                (*it)();
            }
            vkDestroyDevice(device, nullptr);
        }
        vkDestroyInstance(instance, nullptr);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    HostBuffer CreateBuffer(u32 size);
    u32 SubgroupSize() const {
        VkPhysicalDeviceSubgroupProperties subgroup{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
        VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                               &subgroup};
        vkGetPhysicalDeviceProperties2(physical, &properties);
        return subgroup.subgroupSize;
    }
    void Dispatch(const std::vector<u32>& spirv, u32 buffer_count, const HostBuffer* buffers,
                  const std::array<u32, 3>& groups);

    std::string name;

private:
    void PickDevice();
    void CreateDevice();
    VkPipeline CreatePipeline(const std::vector<u32>& spirv, VkPipelineLayout layout);
    VkDescriptorSet CreateSet(VkDescriptorSetLayout layout, u32 count, const HostBuffer* buffers);
    void Submit(VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                const std::array<u32, 3>& groups);

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    u32 family = 0;
    std::vector<std::function<void()>> cleanups;
};

void Device::PickDevice() {
    u32 count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance, &count, devices.data());
    for (VkPhysicalDevice candidate : devices) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(candidate, &properties);
        u32 families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &families, nullptr);
        std::vector<VkQueueFamilyProperties> props(families);
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &families, props.data());
        for (u32 i = 0; i < families; ++i) {
            if (properties.apiVersion >= VK_API_VERSION_1_3 &&
                (props[i].queueFlags & VK_QUEUE_COMPUTE_BIT)) {
                physical = candidate;
                family = i;
                name = properties.deviceName;
                return;
            }
        }
    }
    throw VkError("no Vulkan 1.3 device with a compute queue");
}

void Device::CreateDevice() {
    // Every core feature the device offers: the module asks for what it uses.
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

HostBuffer Device::CreateBuffer(u32 size) {
    HostBuffer b;
    b.size = size;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    Check(vkCreateBuffer(device, &info, nullptr, &b.buffer), "vkCreateBuffer");
    cleanups.push_back([this, buffer = b.buffer] { vkDestroyBuffer(device, buffer, nullptr); });
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(device, b.buffer, &needs);
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    const VkMemoryPropertyFlags wanted =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = memory.memoryTypeCount;
    for (u32 i = 0; i < memory.memoryTypeCount; ++i) {
        if ((needs.memoryTypeBits & (1u << i)) &&
            (memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
            alloc.memoryTypeIndex = i;
            break;
        }
    }
    if (alloc.memoryTypeIndex == memory.memoryTypeCount) {
        throw VkError("no host-visible coherent memory for a storage buffer");
    }
    Check(vkAllocateMemory(device, &alloc, nullptr, &b.memory), "vkAllocateMemory");
    cleanups.push_back([this, mem = b.memory] { vkFreeMemory(device, mem, nullptr); });
    Check(vkBindBufferMemory(device, b.buffer, b.memory, 0), "vkBindBufferMemory");
    Check(vkMapMemory(device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped), "vkMapMemory");
    std::memset(b.mapped, 0, size);
    return b;
}

VkPipeline Device::CreatePipeline(const std::vector<u32>& spirv, VkPipelineLayout layout) {
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    module_info.codeSize = spirv.size() * 4;
    module_info.pCode = spirv.data();
    VkShaderModule module = VK_NULL_HANDLE;
    Check(vkCreateShaderModule(device, &module_info, nullptr, &module), "vkCreateShaderModule");
    cleanups.push_back([this, module] { vkDestroyShaderModule(device, module, nullptr); });
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = "main";
    info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    Check(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
          "vkCreateComputePipelines");
    cleanups.push_back([this, pipeline] { vkDestroyPipeline(device, pipeline, nullptr); });
    return pipeline;
}

VkDescriptorSet Device::CreateSet(VkDescriptorSetLayout layout, u32 count,
                                  const HostBuffer* buffers) {
    if (count == 0) {
        return VK_NULL_HANDLE;
    }
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, count};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    Check(vkCreateDescriptorPool(device, &pool_info, nullptr, &pool), "vkCreateDescriptorPool");
    cleanups.push_back([this, pool] { vkDestroyDescriptorPool(device, pool, nullptr); });
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    Check(vkAllocateDescriptorSets(device, &alloc, &set), "vkAllocateDescriptorSets");
    std::vector<VkDescriptorBufferInfo> infos(count);
    std::vector<VkWriteDescriptorSet> writes(count, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET});
    for (u32 i = 0; i < count; ++i) {
        infos[i] = {buffers[i].buffer, 0, VK_WHOLE_SIZE};
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device, count, writes.data(), 0, nullptr);
    return set;
}

void Device::Submit(VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                    const std::array<u32, 3>& groups) {
    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.queueFamilyIndex = family;
    VkCommandPool pool = VK_NULL_HANDLE;
    Check(vkCreateCommandPool(device, &pool_info, nullptr, &pool), "vkCreateCommandPool");
    cleanups.push_back([this, pool] { vkDestroyCommandPool(device, pool, nullptr); });
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    Check(vkAllocateCommandBuffers(device, &alloc, &cmd), "vkAllocateCommandBuffers");
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    Check(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer");
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    if (set != VK_NULL_HANDLE) {
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0,
                                nullptr);
    }
    // Zero push data: every buffer is bound at its V#'s base address.
    const Shader::PushData push{};
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), &push);
    vkCmdDispatch(cmd, groups[0], groups[1], groups[2]);
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                         1, &barrier, 0, nullptr, 0, nullptr);
    Check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    Check(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE), "vkQueueSubmit");
    Check(vkQueueWaitIdle(queue), "vkQueueWaitIdle");
}

void Device::Dispatch(const std::vector<u32>& spirv, u32 buffer_count, const HostBuffer* buffers,
                      const std::array<u32, 3>& groups) {
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (u32 i = 0; i < buffer_count; ++i) {
        bindings.push_back(
            {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
    }
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = buffer_count;
    set_info.pBindings = bindings.data();
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    Check(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout),
          "vkCreateDescriptorSetLayout");
    cleanups.push_back(
        [this, set_layout] { vkDestroyDescriptorSetLayout(device, set_layout, nullptr); });
    const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(Shader::PushData)};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    Check(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout), "vkCreatePipelineLayout");
    cleanups.push_back([this, layout] { vkDestroyPipelineLayout(device, layout, nullptr); });
    const VkPipeline pipeline = CreatePipeline(spirv, layout);
    Submit(pipeline, layout, CreateSet(set_layout, buffer_count, buffers), groups);
}

// The starting contents of buffer i: a file, zeros of a size, or for the
// flattened user-data buffer the words the recompiler computed.
std::string Contents(const Options& options, const Translation& t, u32 i) {
    const Shader::BufferResource& resource = t.info.buffers[i];
    if (resource.buffer_kind == Shader::BufferKind::Flatbuf) {
        const auto& words = t.info.flat_buffer;
        std::string bytes(std::max<std::size_t>(words.size() * 4, 4), '\0');
        std::memcpy(bytes.data(), words.data(), words.size() * 4);
        return bytes;
    }
    if (resource.buffer_kind != Shader::BufferKind::Guest) {
        throw VkError(fmt::format("buffer {} is of a kind the probe cannot provide", i));
    }
    for (const BufferArg& arg : options.buffers) {
        if (arg.index != i) {
            continue;
        }
        if (arg.in_file.empty()) {
            return std::string(arg.size ? arg.size : 4, '\0');
        }
        std::ifstream in(arg.in_file, std::ios::binary);
        if (!in) {
            throw VkError("cannot read " + arg.in_file);
        }
        std::string bytes(std::istreambuf_iterator<char>(in), {});
        bytes.resize(std::max<std::size_t>(bytes.size(), 4), '\0');
        return bytes;
    }
    throw VkError(fmt::format("no --buffer {}=... for guest buffer {}", i, i));
}

void WriteBack(const Options& options, const HostBuffer& buffer, u32 i, std::string& log) {
    for (const BufferArg& arg : options.buffers) {
        if (arg.index != i || arg.out_file.empty()) {
            continue;
        }
        std::ofstream out(arg.out_file, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(buffer.mapped), buffer.size);
        if (!out.flush()) {
            throw VkError("cannot write " + arg.out_file);
        }
        log += fmt::format("buffer {}: {} bytes written to {}\n", i, buffer.size, arg.out_file);
    }
}

} // namespace

std::optional<u32> DeviceSubgroupSize(std::string& error) {
    try {
        return Device{}.SubgroupSize();
    } catch (const VkError& failure) {
        error = failure.what();
        return std::nullopt;
    }
}

std::string RunCompute(const Options& options, const Translation& t, std::string& log) {
    if (!t.info.images.empty() || !t.info.samplers.empty()) {
        return "the probe runs programs with buffers only";
    }
    for (const BufferArg& arg : options.buffers) {
        if (arg.index >= t.info.buffers.size()) {
            return fmt::format("the program has no buffer {}", arg.index);
        }
    }
    try {
        Device device;
        log += fmt::format("device: {}\n", device.name);
        std::vector<HostBuffer> buffers;
        for (u32 i = 0; i < t.info.buffers.size(); ++i) {
            const std::string bytes = Contents(options, t, i);
            buffers.push_back(device.CreateBuffer(u32(bytes.size())));
            std::memcpy(buffers.back().mapped, bytes.data(), bytes.size());
        }
        device.Dispatch(t.spirv, u32(buffers.size()), buffers.data(), options.dispatch);
        log += fmt::format("dispatched {}x{}x{} workgroups of {}x{}x{}\n", options.dispatch[0],
                           options.dispatch[1], options.dispatch[2], options.workgroup[0],
                           options.workgroup[1], options.workgroup[2]);
        for (u32 i = 0; i < buffers.size(); ++i) {
            WriteBack(options, buffers[i], i, log);
        }
    } catch (const VkError& error) {
        return error.what();
    }
    return {};
}

} // namespace ShaderProbe
