#pragma once
// The pipeline object of one compute shader permutation: its layouts in the
// back end's binding numbering and the pipeline, created through the
// pipeline-binary cache.

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"

namespace Vulkan {

struct ComputePipelineKey {
    u64 value = 0;
    bool operator==(const ComputePipelineKey&) const = default;
};

using LayoutBindings = boost::container::small_vector<vk::DescriptorSetLayoutBinding, 32>;

// Set 0 of a stage: buffers, then images (one binding per mip level where the
// level is chosen at run time), then samplers, numbered on from binding.
// Returns the number of descriptors appended.
u32 AppendStageBindings(const Shader::Info& info, vk::ShaderStageFlags stage, u32& binding,
                        LayoutBindings& bindings);

// The folder of stored pipeline binaries; empty when the device keeps none,
// since only the binary path reads it and building the path costs a lookup
// and several allocations per pipeline.
std::filesystem::path PipelineBinaryFolder(const Instance& instance);

// A required subgroup size of 64 where the device can promise it for stage.
bool WantsSubgroupSize64(const Instance& instance, vk::ShaderStageFlagBits stage);

class ComputePipeline final : public Pipeline {
public:
    // A compute record carries no state beside its key.
    struct SerializationSupport {};

    ComputePipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                    const Shader::Profile& profile, vk::PipelineCache pipeline_cache,
                    ComputePipelineKey key, const Shader::Info& info, vk::ShaderModule module,
                    SerializationSupport& sdata, bool restoring);
    ~ComputePipeline() override;

    ComputePipelineKey Key() const { return key; }
    bool UsesPushDescriptors() const { return uses_push_descriptors; }

    // Set once; later calls are ignored so a reader's pointer stays valid.
    void SetFallbackImages(std::vector<Shader::ImageSpecialization> images);
    // Empty until set.
    const std::vector<Shader::ImageSpecialization>* FallbackImages() const {
        return fallback_published.load(std::memory_order_acquire);
    }

private:
    ComputePipelineKey key;
    std::unique_ptr<std::vector<Shader::ImageSpecialization>> fallback_images;
    std::atomic<const std::vector<Shader::ImageSpecialization>*> fallback_published;
    std::atomic_flag fallback_set;
    static const std::vector<Shader::ImageSpecialization> no_fallback_images;
};

} // namespace Vulkan
