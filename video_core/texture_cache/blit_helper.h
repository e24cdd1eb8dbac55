#pragma once
// Full-screen passes where a transfer command cannot copy: between colour
// images of different sample counts, from a multisampled depth image into a
// colour image whose channels hold its samples, and from such a packed
// colour image back into a multisampled depth image. Records no barriers:
// the caller puts the source in SHADER_READ_ONLY_OPTIMAL and the destination
// in its attachment layout.

#include <array>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BlitHelper {
public:
    struct MsPipelineKey {
        u32 samples = 1;
        vk::Format attachment_format = vk::Format::eUndefined;
        bool src_msaa = false;
        bool depth_src = false;
        bool operator==(const MsPipelineKey&) const = default;
    };

    BlitHelper(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler);
    ~BlitHelper();
    BlitHelper(const BlitHelper&) = delete;
    BlitHelper& operator=(const BlitHelper&) = delete;

    void ReinterpretColorAsMsDepth(u32 width, u32 height, u32 samples, bool src_msaa,
                                   vk::Format src_format, vk::Format dst_format, vk::Image source,
                                   vk::Image destination);
    void CopyBetweenMsImages(u32 width, u32 height, u32 samples, vk::Format format, bool src_msaa,
                             vk::Image source, vk::Image destination, bool depth_src);

    // For tests: pipelines built so far.
    std::size_t ColorToDepthPipelines() const { return color_to_depth_pipelines.size(); }
    std::size_t CopyPipelines() const { return copy_pipelines.size(); }

    // Index of the fragment module (into the ten) a copy key uses.
    static u32 CopyShaderIndex(const MsPipelineKey& key);

private:
    using Pipelines = std::vector<std::pair<MsPipelineKey, vk::UniquePipeline>>;

    void CreateShaders();
    void CreatePipelineLayouts();
    void CreateColorToMSDepthPipeline(const MsPipelineKey& key);
    void CreateMsCopyPipeline(const MsPipelineKey& key);
    vk::ShaderModule CopyShader(const MsPipelineKey& key) const;
    vk::Pipeline Find(Pipelines& pipelines, const MsPipelineKey& key, bool color_to_depth);
    vk::UniquePipeline BuildPipeline(const MsPipelineKey& key, vk::ShaderModule fragment,
                                     bool depth_target);
    vk::ImageView MakeView(vk::Image image, vk::Format format, vk::ImageAspectFlags aspect,
                           vk::ImageUsageFlags usage) const;
    void Draw(vk::ImageView source, vk::Pipeline pipeline, u32 width, u32 height);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    vk::UniqueDescriptorSetLayout single_texture_descriptor_set_layout;
    vk::UniquePipelineLayout single_texture_pipeline_layout;
    // FS_TRI_VERT, colour to depth (1x, MSAA source), float copy (MSAA, 1x),
    // depth to colour, uint copy (1x, MSAA), sint copy (1x, MSAA).
    std::array<vk::ShaderModule, 10> modules{};
    Pipelines color_to_depth_pipelines;
    Pipelines copy_pipelines;
};

} // namespace VideoCore
