#pragma once
// The part every pipeline shares: its three Vulkan objects, the stages it
// was built from, and the binding of one draw's or dispatch's resources
// into the scheduler's command stream.

#include <array>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;
class DescriptorHeap;

class Pipeline {
public:
    virtual ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Records the push constants, then the writes (set 0) as push
    // descriptors or through a set from the heap. In deferred recording
    // everything the update reads is copied into the record chunk, so the
    // caller may reuse writes and their info arrays at once.
    void BindResources(std::vector<vk::WriteDescriptorSet>& writes,
                       const Shader::PushData& push_data) const;
    // The stages' shader names, fragment first, joined by commas.
    std::string GetDebugString() const;
    // Counts the new pipeline's executables by wave size when the device
    // offers executable properties; does nothing otherwise.
    void RecordWaveSizes() const;

    vk::Pipeline Handle() const { return *pipeline; }
    vk::PipelineLayout Layout() const { return *pipeline_layout; }

    // The stage records the pipeline reads; a background build points them
    // at the programs' own records when it is published.
    const Shader::Info* Stage(std::size_t sw) const { return stages[sw]; }
    void SetStages(const std::array<const Shader::Info*, 6>& infos) { stages = infos; }

    // Set once the hot list has this pipeline object.
    mutable bool noted_hot = false;

protected:
    Pipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
             const Shader::Profile& profile, bool is_compute, u32 push_data_size);

    const Instance& instance;
    Scheduler& scheduler;
    DescriptorHeap& desc_heap;
    const Shader::Profile& profile;
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueDescriptorSetLayout desc_set_layout;
    std::array<const Shader::Info*, 6> stages{};
    bool uses_push_descriptors = false;
    bool is_compute = false;
    u32 push_data_size = 0;

private:
    void PushDescriptorsDeferred(const std::vector<vk::WriteDescriptorSet>& writes,
                                 vk::PipelineBindPoint bind_point) const;
};

} // namespace Vulkan
