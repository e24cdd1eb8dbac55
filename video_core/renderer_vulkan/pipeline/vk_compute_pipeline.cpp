/*
 * Builds the Vulkan objects of one compute shader in the order in which they refer to each other:
 * a descriptor set layout from the shader's resource lists, a pipeline layout holding that set and
 * one push constant range, then the pipeline itself through the binary cache. A layout that cannot
 * be made asserts, while a pipeline that cannot be made only leaves its handle empty. Apart from
 * that, a list of fallback images can be published once, and readers fetch it through an atomic
 * pointer without a lock.
 */
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/cache_storage/cache_folder.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace Vulkan {

// fallback_published points here until a list is set, so FallbackImages yields a pointer to an
// empty vector and never null.
const std::vector<Shader::ImageSpecialization> ComputePipeline::no_fallback_images{};

// The caller's binding is advanced in place, so a second call with the same variable numbers its
// resources on from the first. The returned count covers this call alone.
u32 AppendStageBindings(const Shader::Info& info, vk::ShaderStageFlags stage, u32& binding,
                        LayoutBindings& bindings) {
    u32 descriptors = 0;
    const auto add = [&](vk::DescriptorType type, u32 count) {
        bindings.push_back({binding, type, count, stage, nullptr});
        // An array takes one layout entry but uses up count binding numbers: an image of 4
        // descriptors at binding 3 is entered once with a count of 4, and the next resource gets
        // binding 7.
        binding += count;
        descriptors += count;
    };
    for (std::size_t i = 0; i < info.buffers.size(); ++i) {
        add(vk::DescriptorType::eStorageBuffer, 1);
    }
    for (const Shader::ImageResource& image : info.images) {
        add(image.is_written ? vk::DescriptorType::eStorageImage
                             : vk::DescriptorType::eSampledImage,
            image.NumBindings(info));
    }
    for (std::size_t i = 0; i < info.samplers.size(); ++i) {
        add(vk::DescriptorType::eSampler, 1);
    }
    return descriptors;
}

std::filesystem::path PipelineBinaryFolder(const Instance& instance) {
    if (instance.GetPipelineBinaryKey().keySize == 0) {
        return {};
    }
    return Storage::GameCacheFolder(Storage::CacheFolder::PipelineBinaries);
}

bool WantsSubgroupSize64(const Instance& instance, vk::ShaderStageFlagBits stage) {
    // Vulkan accepts a required size only for the stages the device lists and only between its
    // minimum and maximum. A range of 32 to 64 passes, while 8 to 32 fails on the maximum.
    const auto& props = instance.GetVk13Properties();
    return instance.GetVk13Features().subgroupSizeControl &&
           (props.requiredSubgroupSizeStages & stage) && props.maxSubgroupSize >= 64 &&
           props.minSubgroupSize <= 64;
}

ComputePipeline::ComputePipeline(const Instance& instance_, Scheduler& scheduler_,
                                 DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                 vk::PipelineCache pipeline_cache, ComputePipelineKey key_,
                                 const Shader::Info& info, vk::ShaderModule module,
                                 SerializationSupport&, bool)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, true, 80}, key{key_},
      fallback_published{&no_fallback_images} {
    // Only the address is stored, so info has to live as long as anything reads stages.
    stages[std::size_t(Shader::SwStage::Compute)] = &info;
    const std::string debug = GetDebugString();
    const vk::Device device = instance.GetDevice();

    LayoutBindings bindings;
    u32 binding = 0;
    const u32 descriptors =
        AppendStageBindings(info, vk::ShaderStageFlagBits::eCompute, binding, bindings);
    // Compares descriptors and not layout entries, because the device limit counts each element of
    // an array: an image with 5 levels weighs 5.
    uses_push_descriptors = descriptors < instance.GetMaxPushDescriptors();
    vk::DescriptorSetLayoutCreateInfo set_info{};
    set_info.bindingCount = u32(bindings.size());
    set_info.pBindings = bindings.data();
    // The set layout has to carry this flag if its descriptors are to be pushed into the command
    // buffer, so the flag and uses_push_descriptors must agree.
    if (uses_push_descriptors) {
        set_info.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
    }
    vk::DescriptorSetLayout set_layout{};
    const vk::Result set_result = device.createDescriptorSetLayout(&set_info, nullptr, &set_layout);
    ASSERT_MSG(set_result == vk::Result::eSuccess,
               "Failed to create compute descriptor set layout: {}", vk::to_string(set_result));
    desc_set_layout = vk::UniqueDescriptorSetLayout{set_layout, device};

    const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0, push_data_size};
    const vk::DescriptorSetLayout set_layouts[] = {*desc_set_layout};
    vk::PipelineLayoutCreateInfo layout_info{};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = set_layouts;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    vk::PipelineLayout layout{};
    const vk::Result layout_result = device.createPipelineLayout(&layout_info, nullptr, &layout);
    ASSERT_MSG(layout_result == vk::Result::eSuccess,
               "Failed to create compute pipeline layout: {}", vk::to_string(layout_result));
    pipeline_layout = vk::UniquePipelineLayout{layout, device};
    SetObjectName(device, *pipeline_layout, fmt::format("Compute PipelineLayout {}", debug));

    // Declared outside the condition below because create_info keeps only a pointer to it, which
    // must stay valid until the pipeline is created.
    vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup{64};
    vk::ComputePipelineCreateInfo create_info{};
    create_info.stage.stage = vk::ShaderStageFlagBits::eCompute;
    create_info.stage.module = module;
    create_info.stage.pName = "main";
    if (WantsSubgroupSize64(instance, vk::ShaderStageFlagBits::eCompute)) {
        create_info.stage.pNext = &subgroup;
    }
    create_info.layout = *pipeline_layout;

    CachedPipeline created = CreateCachedComputePipeline(device, pipeline_cache, create_info,
                                                         key.value, instance.GetPipelineBinaryKey(),
                                                         PipelineBinaryFolder(instance));
    // In restore-only mode a pipeline that would need compiling is an expected miss, so the
    // constructor leaves without a log line and with pipeline empty.
    if (created.result == vk::Result::eErrorPipelineCompileRequiredEXT && g_pipeline_restore_only) {
        return;
    }
    if (created.result != vk::Result::eSuccess || !created.pipeline) {
        LOG_ERROR("Render.Vulkan",
                  "Failed to create compute pipeline {:#x} ({}): {}; its dispatches are skipped",
                  key.value, debug, vk::to_string(created.result));
        return;
    }
    pipeline = vk::UniquePipeline{created.pipeline.Release(), device};
    SetObjectName(device, *pipeline, fmt::format("Compute Pipeline {}", debug));
    RecordWaveSizes();
}

ComputePipeline::~ComputePipeline() = default;

// The flag lets exactly one caller through, even when several arrive at once; the others return
// and their lists are dropped.
void ComputePipeline::SetFallbackImages(std::vector<Shader::ImageSpecialization> images) {
    if (fallback_set.test_and_set(std::memory_order_acq_rel)) {
        return;
    }
    fallback_images = std::make_unique<std::vector<Shader::ImageSpecialization>>(std::move(images));
    // The release store comes after the vector is complete and pairs with the acquire load in
    // FallbackImages, so a reader sees either the empty list or the whole new one.
    fallback_published.store(fallback_images.get(), std::memory_order_release);
}

} // namespace Vulkan
