/*
 * Records the push constants and descriptors of one draw or dispatch for any kind of pipeline.
 * BindResources picks one of three routes: an immediate descriptor push in direct mode, a deferred
 * push through PushDescriptorsDeferred, or a set from the descriptor heap that is updated at once
 * and bound later. The routes differ in when the write array is read, which decides whether it has
 * to be copied.
 */
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_resource_pool.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_programs.h"

namespace Vulkan {
namespace {

// Vertex, both tessellation stages, geometry and fragment, which are the bits of Vulkan's "all
// graphics" mask.
constexpr vk::ShaderStageFlags GraphicsStages{0x1F};

template <typename T>
const T* CopyArray(Scheduler& scheduler, const T* data, u32 count) {
    // Null or empty arrays pass through, so the info pointers a write does not use stay as they
    // are.
    if (data == nullptr || count == 0) {
        return data;
    }
    return scheduler.RecordData(std::span<const T>{data, count}).data();
}

} // namespace

Pipeline::Pipeline(const Instance& instance_, Scheduler& scheduler_, DescriptorHeap& desc_heap_,
                   const Shader::Profile& profile_, bool is_compute_, u32 push_data_size_)
    : instance{instance_}, scheduler{scheduler_}, desc_heap{desc_heap_}, profile{profile_},
      is_compute{is_compute_}, push_data_size{push_data_size_} {
}

Pipeline::~Pipeline() = default;

void Pipeline::BindResources(std::vector<vk::WriteDescriptorSet>& writes,
                             const Shader::PushData& push_data) const {
    const vk::PipelineBindPoint bind_point =
        is_compute ? vk::PipelineBindPoint::eCompute : vk::PipelineBindPoint::eGraphics;
    const vk::PipelineLayout layout = *pipeline_layout;
    const vk::ShaderStageFlags stage_flags =
        is_compute ? vk::ShaderStageFlags{vk::ShaderStageFlagBits::eCompute} : GraphicsStages;
    // push_data is captured by value, since the closure may run after the caller's object has
    // changed. This comes before the empty check because a pipeline without descriptors still
    // needs its constants.
    scheduler.Record(
        [layout, stage_flags, size = push_data_size, push_data](vk::CommandBuffer cmdbuf) {
            cmdbuf.pushConstants(layout, stage_flags, 0, size, &push_data);
        });
    if (writes.empty()) {
        return;
    }
    if (uses_push_descriptors) {
        // The command buffer can be used right now, so the writes are read during this call and
        // need no copy.
        if (scheduler.InDirectMode()) {
            scheduler.CommandBuffer().pushDescriptorSetKHR(bind_point, layout, 0, writes);
            return;
        }
        PushDescriptorsDeferred(writes, bind_point);
        return;
    }
    // The update reads the writes and their info arrays immediately; what is deferred is the bind,
    // which needs just the set handle.
    const vk::DescriptorSet set = desc_heap.Commit(*desc_set_layout);
    for (vk::WriteDescriptorSet& write : writes) {
        write.dstSet = set;
    }
    instance.GetDevice().updateDescriptorSets(writes, {});
    scheduler.Record([bind_point, layout, set](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindDescriptorSets(bind_point, layout, 0, set, {});
    });
}

void Pipeline::PushDescriptorsDeferred(const std::vector<vk::WriteDescriptorSet>& writes,
                                       vk::PipelineBindPoint bind_point) const {
    // An upper estimate made before the first copy. The 56 bytes per descriptor hold one buffer
    // info, one image info and one texel view on a 64-bit build, so a single write of 4
    // descriptors asks for 64 + 96 + 224 = 384 bytes.
    u64 bytes = 64;
    for (const vk::WriteDescriptorSet& write : writes) {
        bytes += 64 + 32 + 56 * u64(write.descriptorCount);
    }
    scheduler.ReserveRecordData(bytes);
    const std::span<const vk::WriteDescriptorSet> copied =
        scheduler.RecordData(std::span<const vk::WriteDescriptorSet>{writes});
    // The copies live in the chunk, which is ours until the closure ran.
    auto* const chunk_writes = const_cast<vk::WriteDescriptorSet*>(copied.data());
    // An unchanged pointer means nothing was copied, and patching would then write into the
    // caller's own array. Otherwise the copied writes still point at the caller's info arrays and
    // are redirected to copies of those.
    if (chunk_writes != writes.data()) {
        for (std::size_t i = 0; i < copied.size(); ++i) {
            vk::WriteDescriptorSet& write = chunk_writes[i];
            write.pBufferInfo = CopyArray(scheduler, write.pBufferInfo, write.descriptorCount);
            write.pImageInfo = CopyArray(scheduler, write.pImageInfo, write.descriptorCount);
            write.pTexelBufferView =
                CopyArray(scheduler, write.pTexelBufferView, write.descriptorCount);
        }
    }
    scheduler.Record([bind_point, layout = *pipeline_layout, data = copied.data(),
                      count = u32(copied.size())](vk::CommandBuffer cmdbuf) {
        cmdbuf.pushDescriptorSetKHR(bind_point, layout, 0, count, data);
    });
}

std::string Pipeline::GetDebugString() const {
    std::string result;
    for (const Shader::Info* info : stages) {
        if (info == nullptr) {
            continue;
        }
        if (!result.empty()) {
            result += ',';
        }
        result += ShaderPrograms::GetShaderName(info->hw_stage, info->pgm_hash);
    }
    return result;
}

} // namespace Vulkan
