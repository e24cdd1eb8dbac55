#pragma once
// The last host pass on the way to the screen: one full-screen triangle
// draws the picture into a frame with the output curve (gamma), sRGB
// decoding of the input when asked, or unchanged colour for HDR10 output.
// Records only into the command buffer it is given; not shared between
// threads.

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {
struct Frame;
}

namespace Vulkan::HostPasses {

class PostProcessingPass {
public:
    // The fragment stage's push constants, as the shader declares them.
    struct Settings {
        f32 gamma = 1.0f;
        u32 hdr = 0;
        u32 srgb_input = 0;
    };
    static_assert(sizeof(Settings) == 12);

    // format: the frames' colour format, the pipeline's one attachment.
    void Create(vk::Device device, vk::Format format);

    // input is in shader-read-only layout and the frame's image in colour-
    // attachment layout; afterwards the frame's image is in general layout.
    // The input is sampled across the whole frame, whatever input_size says.
    void Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D input_size,
                const Frame& frame, Settings settings);

private:
    // Declared so that the sampler goes first and the pipeline last.
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueDescriptorSetLayout desc_set_layout;
    vk::UniqueSampler sampler;
};

} // namespace Vulkan::HostPasses
