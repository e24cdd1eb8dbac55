/*
 * Moves image contents by drawing one triangle that samples the source and writes the destination
 * as an attachment, for colour into multisampled depth and for colour or depth into colour. Both
 * public transfers follow the same path: make two views, begin rendering, find or build the
 * pipeline for the key, draw, end rendering and mark the dynamic state dirty. Pipelines are built
 * on first use and kept until the helper is destroyed. The code here records no layout transition
 * itself, so the images must already be in the layouts it names.
 */
#include "video_core/texture_cache/blit_helper.h"

#include <string_view>

#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "host_shaders/color_to_ms_depth_fallback_frag.h"
#include "host_shaders/color_to_ms_depth_frag.h"
#include "host_shaders/color_to_ms_depth_msaa_fallback_frag.h"
#include "host_shaders/color_to_ms_depth_msaa_frag.h"
#include "host_shaders/fs_tri_vert.h"
#include "host_shaders/ms_depth_to_color_frag.h"
#include "host_shaders/ms_image_blit_frag.h"
#include "host_shaders/ms_image_blit_msaa_frag.h"
#include "host_shaders/ms_image_blit_msaa_sint_frag.h"
#include "host_shaders/ms_image_blit_msaa_uint_frag.h"
#include "host_shaders/ms_image_blit_sint_frag.h"
#include "host_shaders/ms_image_blit_uint_frag.h"
#include "video_core/renderer_vulkan/device/vk_full_screen_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_lighting_test.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace VideoCore {

namespace {

// Positions in the module array.
enum Module : u32 {
    // These values must follow the order of the sources array in CreateShaders, which fills the
    // modules by position: Blit = 4 picks MS_IMAGE_BLIT_FRAG, the fifth entry.
    FsTriVert = 0,
    ColorToMsDepth = 1,
    ColorToMsDepthMsaa = 2,
    BlitMsaa = 3,
    Blit = 4,
    MsDepthToColor = 5,
    BlitUint = 6,
    BlitMsaaUint = 7,
    BlitSint = 8,
    BlitMsaaSint = 9,
};

// Vulkan's sample count flags have the count itself as their value, so 4 casts straight to e4.
// Counts outside the listed ones, 32 and 64 included, are refused.
vk::SampleCountFlagBits ToSampleCount(u32 samples) {
    switch (samples) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
        return static_cast<vk::SampleCountFlagBits>(samples);
    default:
        UNREACHABLE_MSG("Unknown samples count = {}", samples);
    }
}

// Taking the array by reference keeps its length; the span counts 32-bit words, not bytes.
template <std::size_t N>
std::span<const u32> Words(const u32 (&words)[N]) {
    return {words, N};
}

} // namespace

BlitHelper::BlitHelper(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {
    CreateShaders();
    CreatePipelineLayouts();
}

// Needs the device still alive, so the instance must outlive the helper. Vulkan lets shader
// modules go before the pipelines made from them, which makes this order valid.
BlitHelper::~BlitHelper() {
    const vk::Device device = instance.GetDevice();
    for (const vk::ShaderModule module : modules) {
        if (module) {
            device.destroyShaderModule(module);
        }
    }
    while (!copy_pipelines.empty()) {
        copy_pipelines.pop_back();
    }
    while (!color_to_depth_pipelines.empty()) {
        color_to_depth_pipelines.pop_back();
    }
}

void BlitHelper::CreateShaders() {
    const vk::Device device = instance.GetDevice();
    // Read once at construction, so a later change of the setting does not reach the modules. It
    // affects only the two colour-to-depth shaders.
    const bool fallback = (Vulkan::LightingTest::Current() & Vulkan::LightingTest::MsDepth) != 0;
    const std::array<std::span<const u32>, 10> sources{
        Words(FS_TRI_VERT),
        fallback ? Words(COLOR_TO_MS_DEPTH_FALLBACK_FRAG) : Words(COLOR_TO_MS_DEPTH_FRAG),
        fallback ? Words(COLOR_TO_MS_DEPTH_MSAA_FALLBACK_FRAG) : Words(COLOR_TO_MS_DEPTH_MSAA_FRAG),
        Words(MS_IMAGE_BLIT_MSAA_FRAG),
        Words(MS_IMAGE_BLIT_FRAG),
        Words(MS_DEPTH_TO_COLOR_FRAG),
        Words(MS_IMAGE_BLIT_UINT_FRAG),
        Words(MS_IMAGE_BLIT_MSAA_UINT_FRAG),
        Words(MS_IMAGE_BLIT_SINT_FRAG),
        Words(MS_IMAGE_BLIT_MSAA_SINT_FRAG),
    };
    for (std::size_t i = 0; i < sources.size(); ++i) {
        modules[i] = Vulkan::CompileSPV(sources[i], device);
    }
}

// One layout serves every pipeline here: a single sampled image at binding 0 of the fragment
// stage, without a sampler. Being a push descriptor layout, it needs no descriptor pool; Draw
// writes the image straight into the command buffer.
void BlitHelper::CreatePipelineLayouts() {
    const vk::Device device = instance.GetDevice();
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eSampledImage, 1,
                                                 vk::ShaderStageFlagBits::eFragment};
    const vk::DescriptorSetLayoutCreateInfo set_ci{
        vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, binding};
    vk::DescriptorSetLayout set_layout;
    vk::Result result = device.createDescriptorSetLayout(&set_ci, nullptr, &set_layout);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create descriptor set layout: {}",
               vk::to_string(result));
    // The unique handle takes ownership, while the raw handle stays usable for the pipeline layout
    // below.
    single_texture_descriptor_set_layout = vk::UniqueDescriptorSetLayout{set_layout, device};
    const vk::PipelineLayoutCreateInfo layout_ci{{}, set_layout};
    vk::PipelineLayout layout;
    result = device.createPipelineLayout(&layout_ci, nullptr, &layout);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline layout: {}",
               vk::to_string(result));
    single_texture_pipeline_layout = vk::UniquePipelineLayout{layout, device};
    Vulkan::SetObjectName(device, layout, "Single texture pipeline layout");
}

// Picks the fragment shader whose output type suits the attachment, since an integer format needs
// an integer output. A depth source is decided first, whatever src_msaa says. Otherwise the first
// component's numeric type decides: eR32Uint with a multisampled source gives BlitMsaaUint, while
// UNORM, SRGB and SFLOAT formats share the float shaders.
u32 BlitHelper::CopyShaderIndex(const MsPipelineKey& key) {
    if (key.depth_src) {
        return MsDepthToColor;
    }
    // The count check avoids asking for component 0 of a format that has none; such a format falls
    // through to the float shaders.
    const std::string_view kind = vk::componentCount(key.attachment_format) > 0
                                      ? vk::componentNumericFormat(key.attachment_format, 0)
                                      : "";
    if (kind == "UINT") {
        return key.src_msaa ? BlitMsaaUint : BlitUint;
    }
    if (kind == "SINT") {
        return key.src_msaa ? BlitMsaaSint : BlitSint;
    }
    return key.src_msaa ? BlitMsaa : Blit;
}

vk::ShaderModule BlitHelper::CopyShader(const MsPipelineKey& key) const {
    return modules[CopyShaderIndex(key)];
}

// Shared by both pipeline kinds: depth_target decides whether the key's format becomes the depth
// or the colour format, and which log text and object name are used. The key's sample count is the
// destination's; the source only matters through the choice of fragment shader.
vk::UniquePipeline BlitHelper::BuildPipeline(const MsPipelineKey& key, vk::ShaderModule fragment,
                                             bool depth_target) {
    Vulkan::FullScreenPipelineInfo info{modules[FsTriVert], fragment,
                                        *single_texture_pipeline_layout};
    (depth_target ? info.depth_format : info.color_format) = key.attachment_format;
    info.samples = ToSampleCount(key.samples);
    const vk::Device device = instance.GetDevice();
    auto [result, pipeline] = Vulkan::CreateFullScreenPipeline(device, info);
    if (result != vk::Result::eSuccess) {
        if (depth_target) {
            LOG_CRITICAL("Render.Vulkan",
                         "Failed to create Color to MS Depth pipeline (samples={}, format={}): {}",
                         key.samples, vk::to_string(key.attachment_format), vk::to_string(result));
        } else {
            LOG_CRITICAL(
                "Render.Vulkan",
                "Failed to create MS copy pipeline (samples={}, format={}, src_msaa={}): {}",
                key.samples, vk::to_string(key.attachment_format), key.src_msaa,
                vk::to_string(result));
        }
        ASSERT_MSG(false, "Failed to create graphics pipeline: {}", vk::to_string(result));
    }
    if (depth_target) {
        Vulkan::SetObjectName(device, *pipeline, "Color to MS Depth {}", key.samples);
    } else {
        Vulkan::SetObjectName(device, *pipeline, "Non MS Image to MS Image {}", key.samples);
    }
    // The move is required: a structured binding is not moved implicitly on return, and a unique
    // handle cannot be copied.
    return std::move(pipeline);
}

void BlitHelper::CreateColorToMSDepthPipeline(const MsPipelineKey& key) {
    const vk::ShaderModule fragment =
        key.src_msaa ? modules[ColorToMsDepthMsaa] : modules[ColorToMsDepth];
    color_to_depth_pipelines.emplace_back(key, BuildPipeline(key, fragment, true));
}

void BlitHelper::CreateMsCopyPipeline(const MsPipelineKey& key) {
    copy_pipelines.emplace_back(key, BuildPipeline(key, CopyShader(key), false));
}

// Searches linearly and, on a miss, builds the pipeline and returns the entry just appended. The
// Create functions append to a fixed member list, so the list passed in must be the one
// color_to_depth selects, or back() would read the wrong list. The returned handle stays valid as
// the list grows, because entries are removed only in the destructor.
vk::Pipeline BlitHelper::Find(Pipelines& pipelines, const MsPipelineKey& key, bool color_to_depth) {
    for (const auto& [stored, pipeline] : pipelines) {
        if (stored == key) {
            return *pipeline;
        }
    }
    if (color_to_depth) {
        CreateColorToMSDepthPipeline(key);
    } else {
        CreateMsCopyPipeline(key);
    }
    return *pipelines.back().second;
}

// Makes a 2D view of mip 0 and layer 0 only; the caller has to destroy it. The chained usage
// narrows the view to the one use it is made for, so its format need not support the image's other
// usages.
vk::ImageView BlitHelper::MakeView(vk::Image image, vk::Format format, vk::ImageAspectFlags aspect,
                                   vk::ImageUsageFlags usage) const {
    const vk::ImageViewUsageCreateInfo usage_ci{usage};
    vk::ImageViewCreateInfo ci{};
    ci.pNext = &usage_ci;
    ci.image = image;
    ci.viewType = vk::ImageViewType::e2D;
    ci.format = format;
    ci.subresourceRange = {aspect, 0, 1, 0, 1};
    vk::ImageView view;
    const vk::Result result = instance.GetDevice().createImageView(&ci, nullptr, &view);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}",
               vk::to_string(result));
    return view;
}

// Must run between BeginRendering and EndRendering, with the source in the shader-read-only
// layout. It binds its own pipeline and sets viewport and scissor behind the scheduler's state
// tracking, which is why both callers mark everything dirty afterwards.
void BlitHelper::Draw(vk::ImageView source, vk::Pipeline pipeline, u32 width, u32 height) {
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::DescriptorImageInfo image_info{{}, source, vk::ImageLayout::eShaderReadOnlyOptimal};
    vk::WriteDescriptorSet write{};
    write.dstBinding = 0;
    write.dstArrayElement = 0;
    write.descriptorCount = 1;
    write.descriptorType = vk::DescriptorType::eSampledImage;
    write.pImageInfo = &image_info;
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, *single_texture_pipeline_layout,
                                0, write);
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
    const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height),
                                0.0f, 1.0f};
    cmdbuf.setViewportWithCount(viewport);
    const vk::Rect2D scissor{{0, 0}, {width, height}};
    cmdbuf.setScissorWithCount(scissor);
    // Three vertices and no vertex buffer: the vertex shader has to produce the triangle by
    // itself.
    cmdbuf.draw(3, 1, 0, 0);
}

// Samples the colour source and writes the values as depth, through a pipeline keyed by the
// destination's sample count and format and by whether the source is multisampled. The source
// format only shapes its view and is not part of the key.
void BlitHelper::ReinterpretColorAsMsDepth(u32 width, u32 height, u32 samples, bool src_msaa,
                                           vk::Format src_format, vk::Format dst_format,
                                           vk::Image source, vk::Image destination) {
    const vk::ImageView src_view = MakeView(source, src_format, vk::ImageAspectFlagBits::eColor,
                                            vk::ImageUsageFlagBits::eSampled);
    const vk::ImageView dst_view =
        MakeView(destination, dst_format, vk::ImageAspectFlagBits::eDepth,
                 vk::ImageUsageFlagBits::eDepthStencilAttachment);
    // The commands recorded below still use these views when the GPU runs them, so destruction is
    // left to the scheduler.
    scheduler.DeferOperation([device = instance.GetDevice(), src_view, dst_view] {
        device.destroyImageView(src_view);
        device.destroyImageView(dst_view);
    });
    Vulkan::RenderState state{};
    state.depth_view = dst_view;
    state.depth_layout = vk::ImageLayout::eDepthAttachmentOptimal;
    state.has_depth = true;
    // The old depth is not kept: a sample the draw leaves unwritten ends up as 0.0.
    state.clear_depth = true;
    state.depth_clear_value = 0.0f;
    // The size has to fit in 16 bits, as 65536 would turn into 0; the draw uses the narrowed
    // values too.
    state.area_width = static_cast<u16>(width);
    state.area_height = static_cast<u16>(height);
    state.layer_count = 1;
    scheduler.BeginRendering(state);
    const MsPipelineKey key{samples, dst_format, src_msaa, false};
    Draw(src_view, Find(color_to_depth_pipelines, key, true), state.area_width, state.area_height);
    scheduler.EndRendering();
    // Without this, later draws could take the viewport and scissor they set earlier as still in
    // force.
    scheduler.GetDynamicState().MarkAllDirty();
}

// Writes a colour destination from a colour source of the same format or, with depth_src, from a
// depth source. The samples count describes the destination, and src_msaa says whether the source
// is multisampled.
void BlitHelper::CopyBetweenMsImages(u32 width, u32 height, u32 samples, vk::Format format,
                                     bool src_msaa, vk::Image source, vk::Image destination,
                                     bool depth_src) {
    // A depth source is viewed as eD32Sfloat whatever format says, since format then describes
    // only the destination.
    const vk::ImageView src_view =
        depth_src ? MakeView(source, vk::Format::eD32Sfloat, vk::ImageAspectFlagBits::eDepth,
                             vk::ImageUsageFlagBits::eSampled)
                  : MakeView(source, format, vk::ImageAspectFlagBits::eColor,
                             vk::ImageUsageFlagBits::eSampled);
    const vk::ImageView dst_view = MakeView(destination, format, vk::ImageAspectFlagBits::eColor,
                                            vk::ImageUsageFlagBits::eColorAttachment);
    scheduler.DeferOperation([device = instance.GetDevice(), src_view, dst_view] {
        device.destroyImageView(src_view);
        device.destroyImageView(dst_view);
    });
    Vulkan::RenderState state{};
    state.color_attachments[0].color_view = dst_view;
    state.color_attachments[0].color_layout = vk::ImageLayout::eColorAttachmentOptimal;
    // The attachment is cleared rather than loaded, so nothing of the destination's earlier
    // contents survives inside the render area.
    state.color_attachments[0].clear_on_load = 1;
    state.num_color = 1;
    state.area_width = static_cast<u16>(width);
    state.area_height = static_cast<u16>(height);
    state.layer_count = 1;
    scheduler.BeginRendering(state);
    // depth_src is part of the key because it changes the fragment shader while the attachment
    // format may stay the same.
    const MsPipelineKey key{samples, format, src_msaa, depth_src};
    Draw(src_view, Find(copy_pipelines, key, false), state.area_width, state.area_height);
    scheduler.EndRendering();
    scheduler.GetDynamicState().MarkAllDirty();
}

} // namespace VideoCore
