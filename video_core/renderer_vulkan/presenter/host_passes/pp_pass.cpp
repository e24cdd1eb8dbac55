/*
 * Draws a picture over a whole frame image with a full-screen fragment shader. Create builds the
 * layouts, pipeline and sampler once and must run before Render, which records the state, one draw
 * and a closing barrier into the caller's command buffer. The input is expected in
 * shader-read-only layout and the frame image in colour-attachment layout; afterwards the frame
 * image is in general layout, ready for a fragment shader to read.
 */
#include "video_core/renderer_vulkan/presenter/host_passes/pp_pass.h"

#include <array>
#include <span>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "host_passes/post_process_frag.h"
#include "host_shaders/fs_tri_vert.h"
#include "video_core/renderer_vulkan/device/vk_frame.h"
#include "video_core/renderer_vulkan/device/vk_full_screen_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan::HostPasses {

namespace {

// The raw handle moves into a unique one, so the module lives exactly as long as the caller keeps
// the result.
vk::UniqueShaderModule MakeModule(vk::Device device, std::span<const u32> words, const char* name) {
    const vk::ShaderModule module = CompileSPV(words, device);
    ASSERT(module);
    SetObjectName(device, module, name);
    return vk::UniqueShaderModule{module, device};
}

// The format is fixed into the pipeline, and dynamic rendering requires it to match the format of
// the frame view that Render draws into. A frame in another format needs a new pipeline.
vk::UniquePipeline MakePipeline(vk::Device device, vk::PipelineLayout layout, vk::Format format) {
    // Destroyed once the pipeline exists.
    const vk::UniqueShaderModule vertex =
        MakeModule(device, std::span<const u32>{FS_TRI_VERT}, "fs_tri.vert");
    const vk::UniqueShaderModule fragment =
        MakeModule(device, std::span<const u32>{POST_PROCESS_FRAG}, "post_process.frag");

    FullScreenPipelineInfo info{*vertex, *fragment, layout};
    info.color_format = format;
    vk::UniquePipeline pipeline =
        Check<"create post process pipeline">(CreateFullScreenPipeline(device, info));
    SetObjectName(device, *pipeline, "post process pipeline");
    return pipeline;
}

vk::UniqueSampler MakeSampler(vk::Device device) {
    vk::SamplerCreateInfo ci{};
    ci.magFilter = vk::Filter::eLinear;
    ci.minFilter = vk::Filter::eLinear;
    ci.mipmapMode = vk::SamplerMipmapMode::eNearest;
    ci.addressModeU = vk::SamplerAddressMode::eClampToEdge;
    ci.addressModeV = vk::SamplerAddressMode::eClampToEdge;
    ci.addressModeW = vk::SamplerAddressMode::eRepeat;
    ci.maxAnisotropy = 1.0f;
    // Equal limits of zero pin sampling to the base level, so the mipmap mode has no effect.
    ci.minLod = 0.0f;
    ci.maxLod = 0.0f;
    vk::Sampler raw{};
    Check<"create pp sampler">(device.createSampler(&ci, nullptr, &raw));
    return vk::UniqueSampler{raw, device};
}

bool MarkersAvailable() {
    return EmulatorSettingsImpl::IsVkHostMarkersEnabled() &&
           VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginDebugUtilsLabelEXT != nullptr;
}

} // namespace

// The pipeline layout needs the set layout, and the pipeline needs the pipeline layout, which sets
// the order here. The sampler can come last because the set layout does not embed it; Render
// supplies it with each push.
void PostProcessingPass::Create(vk::Device device, vk::Format format) {
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eCombinedImageSampler, 1,
                                                 vk::ShaderStageFlagBits::eFragment};
    const vk::DescriptorSetLayoutCreateInfo set_ci{
        vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, 1, &binding};
    vk::DescriptorSetLayout raw_set_layout{};
    Check<"create pp descriptor set layout">(
        device.createDescriptorSetLayout(&set_ci, nullptr, &raw_set_layout));
    desc_set_layout = vk::UniqueDescriptorSetLayout{raw_set_layout, device};

    // Settings is pushed as raw bytes, so its size and member order must match the fragment
    // shader's block.
    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eFragment, 0, sizeof(Settings)};
    const vk::PipelineLayoutCreateInfo layout_ci{{}, 1, &raw_set_layout, 1, &push_range};
    vk::PipelineLayout raw_layout{};
    Check<"create pp pipeline layout">(
        device.createPipelineLayout(&layout_ci, nullptr, &raw_layout));
    pipeline_layout = vk::UniquePipelineLayout{raw_layout, device};

    pipeline = MakePipeline(device, raw_layout, format);
    sampler = MakeSampler(device);
}

void PostProcessingPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input,
                                vk::Extent2D /*input_size*/, const Frame& frame,
                                Settings settings) {
    // Returns before any command is recorded, so the frame keeps its old contents and layout and
    // no debug label is left open.
    if (!input || !frame.image_view) {
        LOG_WARNING("Render.Vulkan",
                    "PostProcessingPass::Render skipped: null input or frame image_view");
        return;
    }
    // Kept for the whole call so that each begun label is also ended.
    const bool markers = MarkersAvailable();
    if (markers) {
        cmdbuf.beginDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{"Host/Post processing"});
    }

    const vk::Extent2D extent{frame.width, frame.height};
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, *pipeline);
    // Viewport and scissor are dynamic state taken from the frame, so frames of different sizes
    // share one pipeline.
    cmdbuf.setViewportWithCount(vk::Viewport{0.0f, 0.0f, static_cast<f32>(frame.width),
                                             static_cast<f32>(frame.height), 0.0f, 1.0f});
    cmdbuf.setScissorWithCount(vk::Rect2D{{0, 0}, extent});
    const vk::DescriptorImageInfo image_info{*sampler, input,
                                             vk::ImageLayout::eShaderReadOnlyOptimal};
    const vk::WriteDescriptorSet write{
        {}, 0, 0, 1, vk::DescriptorType::eCombinedImageSampler, &image_info};
    // The image and sampler are written into the command buffer itself, so the input may differ on
    // each call without a descriptor set to update.
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, *pipeline_layout, 0, write);
    cmdbuf.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eFragment, 0, sizeof(Settings),
                         &settings);

    vk::RenderingAttachmentInfo color{};
    color.imageView = frame.image_view;
    color.imageLayout = vk::ImageLayout::eColorAttachmentOptimal;
    // The old contents are dropped, and any pixel the draw leaves unwritten ends up as transparent
    // black.
    color.loadOp = vk::AttachmentLoadOp::eClear;
    color.storeOp = vk::AttachmentStoreOp::eStore;
    color.clearValue.color = vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 0.0f}};
    vk::RenderingInfo rendering{};
    rendering.renderArea = vk::Rect2D{{0, 0}, extent};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &color;
    cmdbuf.beginRendering(rendering);
    // Three vertices form one triangle. No vertex buffer is bound, so the vertex shader has to
    // produce the positions by itself.
    cmdbuf.draw(3, 1, 0, 0);
    cmdbuf.endRendering();

    // Recorded after endRendering because a layout change is not allowed inside dynamic rendering.
    // It makes the colour writes visible to fragment shader reads only; a reader in another stage
    // needs its own barrier.
    vk::ImageMemoryBarrier2 barrier{};
    barrier.srcStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput;
    barrier.srcAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite;
    barrier.dstStageMask = vk::PipelineStageFlagBits2::eFragmentShader;
    barrier.dstAccessMask = vk::AccessFlagBits2::eShaderRead;
    barrier.oldLayout = vk::ImageLayout::eColorAttachmentOptimal;
    barrier.newLayout = vk::ImageLayout::eGeneral;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = frame.image;
    barrier.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 0, nullptr, 0, nullptr, 1, &barrier});

    if (markers) {
        cmdbuf.endDebugUtilsLabelEXT();
    }
}

} // namespace Vulkan::HostPasses
