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

#include "tools/shaderprobe/compute_device.h"
#include "tools/shaderprobe/probe.h"

namespace ShaderProbe {
namespace {

// A storage buffer with its memory, mapped from creation until the device frees it. The struct
// holds plain handles and frees nothing itself: the destroy calls are registered with the Device,
// so mapped dangles once that Device is gone.
struct HostBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    u32 size = 0;
    void* mapped = nullptr;
};

// The run's device; every object it makes is freed with it, newest first.
class Device : public ComputeDevice {
public:
    Device() : ComputeDevice("tarvex-shaderprobe") {}

    HostBuffer CreateBuffer(u32 size);
    u32 SubgroupSize() const {
        VkPhysicalDeviceSubgroupProperties subgroup{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
        // Linking subgroup in as pNext makes the one query below fill it too; without the link
        // subgroupSize would stay 0.
        VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                               &subgroup};
        vkGetPhysicalDeviceProperties2(physical, &properties);
        return subgroup.subgroupSize;
    }
    void Dispatch(const std::vector<u32>& spirv, u32 buffer_count, const HostBuffer* buffers,
                  const std::array<u32, 3>& groups);

private:
    VkDescriptorSet CreateSet(VkDescriptorSetLayout layout, u32 count, const HostBuffer* buffers);
    void Submit(VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                const std::array<u32, 3>& groups);
};

// Makes a zeroed, mapped storage buffer. size must not be 0, which Vulkan does not allow. Each
// object is registered for release right after it is made, so a later step that throws leaks
// nothing.
HostBuffer Device::CreateBuffer(u32 size) {
    HostBuffer b;
    b.size = size;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    Check(vkCreateBuffer(device, &info, nullptr, &b.buffer), "vkCreateBuffer");
    Defer([this, buffer = b.buffer] { vkDestroyBuffer(device, buffer, nullptr); });
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(device, b.buffer, &needs);
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    // Host-visible memory can be mapped; coherent memory needs no explicit flush after filling it
    // and no invalidate before reading results. Dropping the coherent flag would mean adding both
    // calls.
    const VkMemoryPropertyFlags wanted =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // The driver may ask for more than size bytes, so the allocation follows its figure. b.size
    // keeps the requested size, which is what WriteBack writes out.
    alloc.allocationSize = needs.size;
    // One past the last valid index stands for "none found". With memoryTypeBits 0b1010 types 1
    // and 3 are eligible; if type 1 is not coherent and type 3 has both flags, the loop stops at
    // 3.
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
    Defer([this, mem = b.memory] { vkFreeMemory(device, mem, nullptr); });
    Check(vkBindBufferMemory(device, b.buffer, b.memory, 0), "vkBindBufferMemory");
    Check(vkMapMemory(device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped), "vkMapMemory");
    std::memset(b.mapped, 0, size);
    return b;
}

// Builds a set in which buffers[i] sits at binding i. A count of 0 gives a null handle, since a
// pool size without descriptors is not valid; Submit then skips the bind.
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
    // Destroying the pool also frees the set, which therefore has no release of its own.
    Defer([this, pool] { vkDestroyDescriptorPool(device, pool, nullptr); });
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    Check(vkAllocateDescriptorSets(device, &alloc, &set), "vkAllocateDescriptorSets");
    // Sized before the loop because the writes keep pointers into infos; growing it later would
    // leave them dangling.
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

// Records one command buffer, submits it and blocks until the queue is idle. On return the results
// can be read through the mapped pointers, and the GPU has finished with the objects the Device
// destroys later.
void Device::Submit(VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                    const std::array<u32, 3>& groups) {
    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.queueFamilyIndex = family;
    VkCommandPool pool = VK_NULL_HANDLE;
    Check(vkCreateCommandPool(device, &pool_info, nullptr, &pool), "vkCreateCommandPool");
    Defer([this, pool] { vkDestroyCommandPool(device, pool, nullptr); });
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
    // Waiting for the queue does not by itself make shader writes visible to the CPU. This barrier
    // does, and it is needed for coherent memory too.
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

// The layout comes first because both the pipeline and the descriptor set are made against it. The
// set is created while Submit's arguments are evaluated, so it is written before recording starts.
void Device::Dispatch(const std::vector<u32>& spirv, u32 buffer_count, const HostBuffer* buffers,
                      const std::array<u32, 3>& groups) {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    const VkPipelineLayout layout = StorageBufferLayout(buffer_count, &set_layout);
    const VkPipeline pipeline = CreatePipeline(spirv, layout);
    Defer([this, pipeline] { vkDestroyPipeline(device, pipeline, nullptr); });
    Submit(pipeline, layout, CreateSet(set_layout, buffer_count, buffers), groups);
}

// The starting contents of buffer i: a file, zeros of a size, or for the
// flattened user-data buffer the words the recompiler computed.
std::string Contents(const Options& options, const Translation& t, u32 i) {
    const Shader::BufferResource& resource = t.info.buffers[i];
    // These words come from the translation, so an in_file or size given for this index has no
    // effect. Three words give 12 bytes; none gives 4 zero bytes, as the buffer cannot be empty.
    if (resource.buffer_kind == Shader::BufferKind::Flatbuf) {
        const auto& words = t.info.flat_buffer;
        std::string bytes(std::max<std::size_t>(words.size() * 4, 4), '\0');
        std::memcpy(bytes.data(), words.data(), words.size() * 4);
        return bytes;
    }
    if (resource.buffer_kind != Shader::BufferKind::Guest) {
        throw VkError(fmt::format("buffer {} is of a kind the probe cannot provide", i));
    }
    // The first entry with this index decides the contents; WriteBack, in contrast, serves every
    // matching entry.
    for (const BufferArg& arg : options.buffers) {
        if (arg.index != i) {
            continue;
        }
        // Without an input file the buffer starts as zeros: size 256 gives 256 bytes, the default
        // 0 gives 4.
        if (arg.in_file.empty()) {
            return std::string(arg.size ? arg.size : 4, '\0');
        }
        std::ifstream in(arg.in_file, std::ios::binary);
        if (!in) {
            throw VkError("cannot read " + arg.in_file);
        }
        std::string bytes(std::istreambuf_iterator<char>(in), {});
        // Pads short files: an empty or 3-byte file becomes 4 bytes, a 10-byte file keeps its
        // length.
        bytes.resize(std::max<std::size_t>(bytes.size(), 4), '\0');
        return bytes;
    }
    // A guest buffer needs an entry even if the program merely writes to it, because its size
    // comes from there.
    throw VkError(fmt::format("no --buffer {}=... for guest buffer {}", i, i));
}

// Writes the whole buffer to each matching entry that names an out_file, replacing existing files.
// It has to run after Dispatch and while the Device still holds the mapping.
void WriteBack(const Options& options, const HostBuffer& buffer, u32 i, std::string& log) {
    for (const BufferArg& arg : options.buffers) {
        if (arg.index != i || arg.out_file.empty()) {
            continue;
        }
        std::ofstream out(arg.out_file, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(buffer.mapped), buffer.size);
        // Flushing here brings a failed write to light; left to the destructor, the error would be
        // lost.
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

// Checks the request, fills one buffer per program resource, dispatches, then writes back. A
// VkError becomes the returned text, other exceptions pass through, and log keeps the lines added
// before a failure.
std::string RunCompute(const Options& options, const Translation& t, std::string& log) {
    if (!t.info.images.empty() || !t.info.samplers.empty()) {
        return "the probe runs programs with buffers only";
    }
    // Rejects a bad index before a device is opened: with 3 buffers, 2 is the highest accepted.
    // The later lookups go by program index and would silently ignore such an entry.
    for (const BufferArg& arg : options.buffers) {
        if (arg.index >= t.info.buffers.size()) {
            return fmt::format("the program has no buffer {}", arg.index);
        }
    }
    try {
        Device device;
        log += fmt::format("device: {}\n", device.name);
        // Position i matches t.info.buffers, and the descriptor bindings and WriteBack rely on
        // that. Skipping or reordering an entry would shift the bindings.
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
