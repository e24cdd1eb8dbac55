/*
 * Builds one graphics pipeline for dynamic rendering from a FullScreenPipelineInfo: two shader
 * stages, fixed state without vertex input or culling, and the attachment formats handed over in
 * the pNext chain in place of a render pass. An eUndefined format switches off the state of that
 * attachment kind, so one function serves colour, depth and stencil passes alike. The create info
 * only points at local structures, so all of them have to stay alive until createGraphicsPipelines
 * returns.
 */
#include "video_core/renderer_vulkan/device/vk_full_screen_pipeline.h"

#include <array>
#include <vector>

namespace Vulkan {

vk::ResultValue<vk::UniquePipeline> CreateFullScreenPipeline(vk::Device device,
                                                             const FullScreenPipelineInfo& info) {
    const std::array<vk::PipelineShaderStageCreateInfo, 2> stages{{
        {{}, vk::ShaderStageFlagBits::eVertex, info.vertex, "main"},
        {{}, vk::ShaderStageFlagBits::eFragment, info.fragment, "main"},
    }};
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        {}, vk::PrimitiveTopology::eTriangleList, VK_FALSE};
    // Both counts stay 0, as the WithCount dynamic states require; the command buffer sets counts
    // and rectangles before it draws.
    const vk::PipelineViewportStateCreateInfo viewport{};
    vk::PipelineRasterizationStateCreateInfo raster{};
    raster.polygonMode = vk::PolygonMode::eFill;
    raster.cullMode = vk::CullModeFlagBits::eNone;
    raster.frontFace = vk::FrontFace::eCounterClockwise;
    raster.lineWidth = 1.0f;
    vk::PipelineMultisampleStateCreateInfo multisample{};
    multisample.rasterizationSamples = info.samples;
    const bool depth = info.depth_format != vk::Format::eUndefined;
    const bool stencil = info.stencil_format != vk::Format::eUndefined;
    // The compare always passes and the operations all replace, so a covered sample takes the
    // reference through the full 0xFF masks. The reference is 0 unless the caller adds
    // eStencilReference to more_dynamic_states.
    const vk::StencilOpState replace{vk::StencilOp::eReplace,
                                     vk::StencilOp::eReplace,
                                     vk::StencilOp::eReplace,
                                     vk::CompareOp::eAlways,
                                     0xFF,
                                     0xFF,
                                     0};
    vk::PipelineDepthStencilStateCreateInfo depth_stencil{};
    // Vulkan writes depth only while the depth test is enabled, so the test is on too, with a
    // compare that lets everything through.
    depth_stencil.depthTestEnable = depth;
    depth_stencil.depthWriteEnable = depth;
    depth_stencil.depthCompareOp = vk::CompareOp::eAlways;
    depth_stencil.stencilTestEnable = stencil;
    depth_stencil.front = replace;
    depth_stencil.back = replace;
    const bool color = info.color_format != vk::Format::eUndefined;
    vk::PipelineColorBlendAttachmentState attachment{};
    attachment.colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                                vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
    vk::PipelineColorBlendStateCreateInfo blend{};
    // The blend attachment count must equal the colour attachment count in the rendering info
    // below.
    blend.attachmentCount = color ? 1 : 0;
    blend.pAttachments = color ? &attachment : nullptr;
    std::vector<vk::DynamicState> dynamic_states{vk::DynamicState::eViewportWithCount,
                                                 vk::DynamicState::eScissorWithCount};
    dynamic_states.insert(dynamic_states.end(), info.more_dynamic_states.begin(),
                          info.more_dynamic_states.end());
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
    vk::PipelineRenderingCreateInfo rendering{};
    rendering.colorAttachmentCount = color ? 1 : 0;
    rendering.pColorAttachmentFormats = color ? &info.color_format : nullptr;
    rendering.depthAttachmentFormat = info.depth_format;
    rendering.stencilAttachmentFormat = info.stencil_format;
    vk::GraphicsPipelineCreateInfo ci{};
    ci.pNext = &rendering;
    ci.stageCount = static_cast<u32>(stages.size());
    ci.pStages = stages.data();
    ci.pVertexInputState = &vertex_input;
    ci.pInputAssemblyState = &input_assembly;
    ci.pViewportState = &viewport;
    ci.pRasterizationState = &raster;
    ci.pMultisampleState = &multisample;
    ci.pDepthStencilState = &depth_stencil;
    ci.pColorBlendState = &blend;
    ci.pDynamicState = &dynamic;
    ci.layout = info.layout;
    vk::Pipeline pipeline;
    // A failure comes back as the result with an empty handle, so the caller tests the result
    // before it uses the pipeline.
    const vk::Result result = device.createGraphicsPipelines({}, 1, &ci, nullptr, &pipeline);
    return {result, result == vk::Result::eSuccess ? vk::UniquePipeline{pipeline, device}
                                                   : vk::UniquePipeline{}};
}

} // namespace Vulkan
