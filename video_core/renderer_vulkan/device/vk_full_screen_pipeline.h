#pragma once
// The graphics pipeline of a full-screen pass: one triangle of the vertex
// program fs_tri.vert (no vertex input, three vertices drawn), no culling,
// viewport and scissor set when recording, every channel of at most one
// colour attachment written without blending, depth written wherever the
// triangle lands, and stencil replaced by the reference where the pass
// renders into a stencil aspect. The blit passes, the scene proxies' depth
// resample and the post-processing pass build theirs here.

#include <span>

#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

struct FullScreenPipelineInfo {
    vk::ShaderModule vertex;
    vk::ShaderModule fragment;
    vk::PipelineLayout layout;
    // eUndefined: the pass has no attachment of that kind.
    vk::Format color_format = vk::Format::eUndefined;
    vk::Format depth_format = vk::Format::eUndefined;
    vk::Format stencil_format = vk::Format::eUndefined;
    vk::SampleCountFlagBits samples = vk::SampleCountFlagBits::e1;
    // Set when recording, beside the viewport and scissor.
    std::span<const vk::DynamicState> more_dynamic_states{};
};

vk::ResultValue<vk::UniquePipeline> CreateFullScreenPipeline(vk::Device device,
                                                             const FullScreenPipelineInfo& info);

} // namespace Vulkan
