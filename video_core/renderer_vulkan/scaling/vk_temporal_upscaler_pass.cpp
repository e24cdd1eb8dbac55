// The native-output upscale: at the game's post-processing dispatch the
// scene colour is rebuilt at output size and merged back into the game's
// image. Also the context, images, pipelines and view cache every mode
// shares, and the FSR 3.1 dispatch through the portable layer.

#include "video_core/renderer_vulkan/scaling/vk_temporal_upscaler.h"

#include <cstdio>

#include "port/port_settings.h"
#include "scaling/taa_comp.h"
#include "scaling/taa_sharpen_comp.h"
#include "scaling/taa_sharpen_ldr_comp.h"
#include "scaling/upscale_merge_comp.h"
#include "scaling/upscale_reactive_comp.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/renderer_vulkan/scaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscalers/fsr3_upscaler/ffx_fsr3_upscaler_vk.h"
#include "video_core/renderer_vulkan/upscalers/vk_fsr3_portable.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

namespace {

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;

// Workgroup side in pixels for the merge dispatch. It has to agree with the local size of the
// merge shader, or RecordMerge would start too few or too many groups.
constexpr u32 UpscalerGroup = 8;
constexpr u32 Fsr3Flags = 0x21; // HDR input, automatic exposure
constexpr float CameraFar = 3000.0f;
// The layer's image states: every input is handed over in the general
// layout the passes left it in (the layer's generic-read state means the
// read-only layout), the output for storage.
constexpr u32 GeneralState = 3;

// WaitForRingSlot holds back a dispatch until the layer's slot for that frame is free again. That
// works only while both sides count the same number of frames in flight, so changing one without
// the other stops the build.
static_assert(TemporalUpscaler::DispatchesInFlight == kFsr3FramesInFlight);

// Rounds up, so that a partly filled group still covers the last pixels of a row or column: 1080
// gives 135 groups, 1081 gives 136, and 0 gives 0.
u32 Groups(u32 extent) {
    return (extent + UpscalerGroup - 1) / UpscalerGroup;
}

// The issues arrive as a bit mask, one bit for each issue, and the names of all set bits go on one
// line. The shifted one is a u64 because i runs up to 63, past the width of an int.
void PrintUpscalerIssues(const char* what, u64 issues) {
    std::printf("Upscaler: %s invalid:", what);
    for (u32 i = 0; i < 64; ++i) {
        if ((issues >> i) & 1) {
            std::printf(" %s", ffxVkPortableValidationIssueName(u64{1} << i));
        }
    }
    std::printf("\n");
}

// One level and one layer, which is the part of a scene proxy that Run reads. The caller supplies
// the format, and the other fields keep their defaults.
VideoCore::ImageViewInfo UpscalerViewInfo(vk::Format format) {
    VideoCore::ImageViewInfo view{};
    view.format = format;
    view.range.extent.levels = 1;
    view.range.extent.layers = 1;
    return view;
}

// The state only tells the layer which layout the image is already in; nothing is transitioned
// here, so the caller must have put the image there first. The aspect has to match the format:
// DispatchFsr3 passes depth for the depth input and colour for the others.
FfxVkPortableImage PortableImage(vk::Image image, vk::Format format, SceneResolution::Size size,
                                 vk::ImageUsageFlags usage, vk::ImageAspectFlags aspect,
                                 u32 state) {
    FfxVkPortableImage record{};
    record.structSize = sizeof(record);
    record.image = image;
    record.format = static_cast<VkFormat>(format);
    record.width = size.width;
    record.height = size.height;
    record.mipLevels = 1;
    record.arrayLayers = 1;
    record.usage = static_cast<VkImageUsageFlags>(usage);
    record.aspectMask = static_cast<VkImageAspectFlags>(aspect);
    record.state = state;
    return record;
}

// Stands for an optional input that is not supplied. The image handle stays null, but structSize
// is still filled in as in a full record.
FfxVkPortableImage EmptyImage() {
    FfxVkPortableImage record{};
    record.structSize = sizeof(record);
    return record;
}

// The position in types is the binding number, so the order of the list must follow the shader's
// bindings. With push descriptors the writes go straight into the command buffer, and no pool or
// descriptor set has to be kept alive for the GPU.
vk::UniqueDescriptorSetLayout PushLayout(vk::Device device,
                                         std::span<const vk::DescriptorType> types) {
    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    for (u32 i = 0; i < types.size(); ++i) {
        bindings.emplace_back(i, types[i], 1, vk::ShaderStageFlagBits::eCompute);
    }
    return device.createDescriptorSetLayoutUnique(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
}

// The range starts at offset 0 and covers the compute stage only. Every pushConstants call on this
// layout must name that stage and stay within push_bytes.
vk::UniquePipelineLayout PushPipelineLayout(vk::Device device, vk::DescriptorSetLayout set,
                                            u32 push_bytes) {
    const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0, push_bytes};
    return device.createPipelineLayoutUnique({{}, set, range});
}

// The module and the specialization data are needed only during the call, so callers may destroy
// or reuse them as soon as it returns.
vk::UniquePipeline UpscalerPipeline(vk::Device device, vk::ShaderModule module,
                                    vk::PipelineLayout layout,
                                    const vk::SpecializationInfo* specialization = nullptr) {
    const vk::ComputePipelineCreateInfo info{
        {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main", specialization}, layout};
    return Check<"temporal upscaler pipeline">(device.createComputePipelineUnique({}, info));
}

// For modules without specialisation. Vulkan lets a module go once its pipelines exist, so it is
// destroyed here and only the pipeline is handed back.
vk::UniquePipeline UpscalerPipeline(vk::Device device, std::span<const u32> code,
                                    vk::PipelineLayout layout) {
    const vk::ShaderModule module = CompileSPV(code, device);
    vk::UniquePipeline pipeline = UpscalerPipeline(device, module, layout);
    device.destroyShaderModule(module);
    return pipeline;
}

// One pipeline of a module for each value of its constant 0 (a u32): 0
// the general program, the others specialised as the module describes.
template <std::size_t N>
std::array<vk::UniquePipeline, N> SpecialisedPipelines(vk::Device device, std::span<const u32> code,
                                                       vk::PipelineLayout layout) {
    const vk::ShaderModule module = CompileSPV(code, device);
    std::array<vk::UniquePipeline, N> pipelines;
    for (u32 kind = 0; kind < N; ++kind) {
        // Constant 0 takes its four bytes from the start of kind. The pointers to the loop's
        // locals hold because the pipeline is created before the iteration ends. For N = 2, index
        // 0 gets the value 0 and index 1 the value 1.
        const vk::SpecializationMapEntry entry{0, 0, sizeof(kind)};
        const vk::SpecializationInfo specialization{1, &entry, sizeof(kind), &kind};
        pipelines[kind] = UpscalerPipeline(device, module, layout, &specialization);
    }
    device.destroyShaderModule(module);
    return pipelines;
}

} // namespace

// The members are released after this body has run, so the GPU must be done with them by then;
// hence the wait as soon as one of the image sets may have been used.
TemporalUpscaler::~TemporalUpscaler() {
    if (context_ready || ui_image.Handle() || !display_images.empty()) {
        scheduler.Finish();
    }
    // Checked apart from context_ready, which EnsureResources clears before it rebuilds. The
    // context is a raw handle, and its memory also has to be returned to the budget.
    if (fsr3_context != nullptr) {
        scheduler.Finish();
        DestroyFsr3Context();
    }
    const vk::Device device = instance.GetDevice();
    // The cache holds plain view handles, which nothing else destroys.
    for (CachedEntry& entry : view_cache) {
        if (entry.view) {
            device.destroyImageView(entry.view);
        }
    }
}

// The upscale hook for each compute dispatch, which acts only on the shader whose hash is
// upscale_before_cs. Once pass_done is set, later dispatches of the same shader are ignored. The
// Scaled mode does not upscale here at all.
void TemporalUpscaler::OnDispatch(u64 cs_hash) {
    if (cs_hash != upscale_before_cs || pass_done || failed || Scaled()) {
        return;
    }
    // Set before the inputs are checked, so a frame that lacks them is given up at once and not
    // tried again at a later matching dispatch.
    pass_done = true;
    // Motion is worked out between two cameras, so both the current and the previous one must be
    // valid, along with the depth they are applied to.
    if (scene_color != Common::NullSlotId && camera.valid && camera.prev_valid &&
        camera.gbuffer_depth != Common::NullSlotId && Active()) {
        Run();
    } else {
        // After a skipped frame the history no longer belongs to the frame just before, so the
        // next upscale is told to start afresh.
        reset_history = true;
    }
}

// Writes a timestamp at the start of the pass, but only for a profiler that is attached to this
// scheduler. The label's text is stored on first use. Rendering is ended first, so the timestamp
// falls outside any render pass.
void TemporalUpscaler::NoteProfiler() const {
    GpuProfiler* profiler = GpuProfiler::instance_ptr;
    if (profiler == nullptr || profiler->scheduler != &scheduler) {
        return;
    }
    const bool taa = PortSettings::Get()->upscaler == Upscale::Taa;
    const char* text = taa ? "upscaler Run (TAA)" : "upscaler Run (FSR)";
    const u64 label = Upscale::ProfilerLabel(text);
    if (!profiler->label_names.contains(label)) {
        profiler->label_names.emplace(label, text);
    }
    scheduler.EndRendering();
    profiler->WriteTimestamp(label);
}

// Collects the images and both sizes for one upscale. An empty result means that this frame cannot
// be upscaled, and Run then leaves the game's image as it is without marking the upscaler as
// failed.
std::optional<TemporalUpscaler::Inputs> TemporalUpscaler::FindInputs() {
    Inputs inputs;
    inputs.color = lookup(scene_color);
    inputs.depth = lookup(camera.gbuffer_depth);
    if (inputs.color == nullptr || inputs.depth == nullptr) {
        return std::nullopt;
    }
    touch(*inputs.color);
    touch(*inputs.depth);
    const VideoCore::ImageInfo& color = inputs.color->info;
    const VideoCore::ImageInfo& depth = inputs.depth->info;
    inputs.output = {color.width, color.height};
    // Colour and depth must both have a proxy, because one render size is used for the pair. If
    // only one of them is eligible, both are read from the game's own images.
    inputs.proxies = !fixed_render && scene_targets.size != Upscale::NativeSize &&
                     scene_targets.EligibleScene(*inputs.color) &&
                     scene_targets.EligibleScene(*inputs.depth);
    // With a 1920x1080 game image and 1280x720 proxies, render is 1280x720 and output 1920x1080.
    // Without proxies both are 1920x1080, and the pass only accumulates and antialiases.
    inputs.render = inputs.proxies ? scene_targets.size : inputs.output;
    // Run creates its views as 16-bit float and describes colour and depth with one size, so other
    // formats or unequal sizes are turned away. Storage usage is required because RecordMerge
    // binds the game's image as a storage image.
    if (color.pixel_format != vk::Format::eR16G16B16A16Sfloat || depth.width != color.width ||
        depth.height != color.height ||
        !(inputs.color->vk_usage & vk::ImageUsageFlagBits::eStorage)) {
        return std::nullopt;
    }
    return inputs;
}

// Waits for the dispatch that last used the slot the next frame_index falls on. In a ring of
// three, frame 7 would wait for slot 1, last filled by frame 4. A tick of 0 marks a slot with no
// dispatch since the ring was cleared.
void TemporalUpscaler::WaitForRingSlot() {
    const u64 tick = dispatch_ticks[frame_index % dispatch_ticks.size()];
    if (tick != 0) {
        scheduler.Wait(tick);
    }
}

// The order matters: the resources come first, then the inputs are made readable, then motion and
// mask are recorded, then the chosen upscaler reads them, and the merge comes last. Missing inputs
// skip just this frame, while a resource failure sets failed, which makes OnDispatch return early.
void TemporalUpscaler::Run() {
    NoteProfiler();
    const std::optional<Inputs> found = FindInputs();
    if (!found) {
        return;
    }
    const Inputs& in = *found;
    if (!EnsureResources(in.render.width, in.render.height, in.output.width, in.output.height,
                         true)) {
        failed = true;
        return;
    }
    const bool taa = PortSettings::Get()->upscaler == Upscale::Taa;
    // TAA never goes through the portable layer, so it has no slot to wait for.
    if (!taa) {
        WaitForRingSlot();
    }
    const vk::Format depth_format = in.depth->info.pixel_format;
    // The view names the depth aspect alone, because a sampled view of a combined depth-stencil
    // format may select only one of the two.
    const vk::ImageView depth_view =
        CachedView(*in.depth, depth_format, vk::ImageAspectFlagBits::eDepth);
    const vk::ImageView color_view =
        CachedView(*in.color, vk::Format::eR16G16B16A16Sfloat, vk::ImageAspectFlagBits::eColor);
    // The transitions and dispatches that follow have to be recorded outside a render pass. Both
    // inputs go to the general layout, which is the state DispatchFsr3 reports for them.
    scheduler.EndRendering();
    runtime.Transit(in.color, Layout::eGeneral, Stage::eComputeShader, Access::eShaderSampledRead);
    runtime.Transit(in.depth, Layout::eGeneral, Stage::eComputeShader, Access::eShaderSampledRead);
    runtime.FlushBarriers();
    Input color{in.color->Handle(), color_view, vk::Format::eR16G16B16A16Sfloat,
                in.color->vk_usage};
    Input depth{in.depth->Handle(), depth_view, depth_format, in.depth->vk_usage};
    // The proxies replace the game's images only as input for the upscaler. color_view still names
    // the full-size image, since that is where RecordMerge puts the result.
    if (in.proxies) {
        const SceneTargets::Target color_proxy =
            scene_targets.Read(scene_color, UpscalerViewInfo(color.format), Stage::eComputeShader,
                               Access::eShaderSampledRead);
        const SceneTargets::Target depth_proxy =
            scene_targets.Read(camera.gbuffer_depth, UpscalerViewInfo(depth_format),
                               Stage::eComputeShader, Access::eShaderSampledRead);
        color = {color_proxy.image, color_proxy.view, color.format,
                 vk::ImageUsageFlags{color_proxy.usage}};
        depth = {depth_proxy.image, depth_proxy.view, depth_format,
                 vk::ImageUsageFlags{depth_proxy.usage}};
    }
    vk::CommandBuffer cmd = scheduler.CommandBuffer();
    // Coming from the undefined layout, both images may lose what they held, so nothing below can
    // count on last frame's motion or output. The output is opened to all stages for reading and
    // writing, which covers whichever mode is chosen further down.
    Upscale::ImageBarrier(cmd, motion.image, Stage::eAllCommands, {}, Stage::eComputeShader,
                          Access::eShaderWrite, Layout::eUndefined, Layout::eGeneral);
    Upscale::ImageBarrier(cmd, output.image, Stage::eAllCommands, {}, Stage::eAllCommands,
                          Access::eShaderRead | Access::eShaderWrite, Layout::eUndefined,
                          Layout::eGeneral);
    // Motion is made at render size from the same depth the upscaler gets. The barrier after it
    // makes the vectors visible to the mode chosen below and to the merge.
    camera.RecordMotion(cmd, depth.view, *motion.view, in.render.width, in.render.height);
    Upscale::ImageBarrier(cmd, motion.image, Stage::eComputeShader, Access::eShaderWrite,
                          Stage::eAllCommands, Access::eShaderRead, Layout::eGeneral,
                          Layout::eGeneral);
    // A frame whose composite was not recognised gets its mask here, from
    // the colour as composited now.
    if (!reactive_built) {
        reactive_built = RecordReactive(color.view);
    }
    const bool reactive_present = reactive_built;
    const auto now = std::chrono::steady_clock::now();
    // Time since last_time was last set. The FSR 3, FSR 4 and DLSS paths take it; TAA does not.
    const float frame_ms = Upscale::FrameMs(now - last_time);
    last_time = now;
    const SceneResolution::Size r = in.render;
    const SceneResolution::Size o = in.output;
    // TAA is tested first, then FSR 4, then DLSS, and FSR 3.1 takes what is left. RecordTaa is
    // wrapped in a comma expression, so it always counts as recorded, while the other three can
    // report a failure.
    const bool recorded =
        taa         ? (RecordTaa(cmd, color.view, depth.view), true)
        : UseFsr4() ? RecordFsr4(cmd, {color.image, color.view, r.width, r.height},
                                 {depth.image, depth.view, r.width, r.height}, r.width, r.height,
                                 o.width, o.height, frame_ms)
        : UseDlss()
            ? RecordDlss(cmd, {color.image, color.view, color.format, 1, r.width, r.height},
                         {depth.image, depth.view, depth.format, 2, r.width, r.height}, r.width,
                         r.height, o.width, o.height, frame_ms, true)
            : DispatchFsr3(cmd, color, depth, in.render, in.output, frame_ms, reactive_present,
                           {output.image.Handle(), vk::Format::eR16G16B16A16Sfloat,
                            vk::ImageUsageFlagBits::eTransferSrc |
                                vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage,
                            Fsr3Flags, false});
    // Leaving here skips the merge, so the game's image keeps its own contents, and a pending
    // history reset stays pending.
    if (!recorded) {
        return;
    }
    // Cleared only once the upscale has been recorded, because the recording reads the flag:
    // DispatchFsr3 passes it on as info.reset.
    reset_history = false;
    upscaled = true;
    last_upscale = {PassName(taa), r.width, r.height, o.width, o.height};
    if (!taa) {
        ExtraSharpen(cmd, output.image, false, in.output.width, in.output.height);
    }
    // The layout stays the same; the barrier only makes the merge wait for the writes of the
    // upscaler and of the extra sharpening.
    Upscale::ImageBarrier(cmd, output.image, Stage::eAllCommands,
                          Access::eShaderRead | Access::eShaderWrite, Stage::eComputeShader,
                          Access::eShaderRead, Layout::eGeneral, Layout::eGeneral);
    // Until now the colour was only sampled. The merge reads and writes it in place, so it needs
    // storage access in both directions.
    runtime.Transit(in.color, Layout::eGeneral, Stage::eComputeShader,
                    Access::eShaderStorageRead | Access::eShaderStorageWrite);
    runtime.FlushBarriers();
    const PortSettings::Values& settings = *PortSettings::Get();
    const u32 mode =
        Upscale::MergeMode(reactive_present, settings.debug_view, Upscale::DisabledBits());
    RecordMerge(scheduler.CommandBuffer(), color_view, mode, in.output.width, in.output.height);
}

// Writes the upscaled output back into the game's image with a compute shader. All five images
// must be in the general layout when this is recorded, and the merge covers width by height pixels
// of the output size.
void TemporalUpscaler::RecordMerge(vk::CommandBuffer cmd, vk::ImageView scene, u32 mode, u32 width,
                                   u32 height) {
    // Without object motion the camera motion fills binding 4 too, so that the binding never holds
    // a null view.
    const vk::ImageView objects = camera.ObjectMotionView();
    const std::array<vk::DescriptorImageInfo, 5> images{
        vk::DescriptorImageInfo{{}, *output.view, Layout::eGeneral},
        vk::DescriptorImageInfo{{}, scene, Layout::eGeneral},
        vk::DescriptorImageInfo{{}, *reactive.view, Layout::eGeneral},
        vk::DescriptorImageInfo{{}, *motion.view, Layout::eGeneral},
        vk::DescriptorImageInfo{{}, objects ? objects : *motion.view, Layout::eGeneral}};
    std::array<vk::WriteDescriptorSet, 5> writes{};
    for (u32 i = 0; i < writes.size(); ++i) {
        // The first three bindings are storage images and the last two sampled ones, in the order
        // of merge_types in CreatePipelines. Each write points into images, so that array has to
        // live until the push below.
        const vk::DescriptorType type =
            i < 3 ? vk::DescriptorType::eStorageImage : vk::DescriptorType::eSampledImage;
        writes[i] = vk::WriteDescriptorSet{{}, i, 0, 1, type, &images[i]};
    }
    // Mode 0 runs pipeline 1, specialised with constant 1. Any other mode runs the general
    // pipeline 0, which gets the mode as its push constant.
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *merge_pipelines[mode == 0 ? 1 : 0]);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *merge_layout, 0, writes);
    cmd.pushConstants(*merge_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(mode), &mode);
    cmd.dispatch(Groups(width), Groups(height), 1);
}

// Fills in one dispatch record, has it validated and records it into cmd. Both the native and the
// scaled path come through here and differ by what target holds. A failure at either step sets
// failed and returns false, without a tick for the slot.
bool TemporalUpscaler::DispatchFsr3(vk::CommandBuffer cmd, const Input& color, const Input& depth,
                                    SceneResolution::Size render, SceneResolution::Size out,
                                    float frame_ms, bool reactive_present,
                                    const Fsr3Output& target) {
    const PortSettings::Values& settings = *PortSettings::Get();
    // A target that names an input size has colour and depth images of other dimensions than the
    // render size. A width of 0 means that they are exactly render sized. Motion and mask are
    // described at render size in both cases.
    const SceneResolution::Size input = target.input.width != 0 ? target.input : render;
    // A debug switch turns the jitter round, to test the sign convention: an offset of 0.25 is
    // then passed as -0.25.
    const float sign = (Upscale::DisabledBits() & Upscale::InvertJitterBit) != 0 ? -1.0f : 1.0f;
    const vk::ImageUsageFlags sampled_storage =
        vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
    FfxVkPortableUpscaleDispatchInfo info{};
    info.structSize = sizeof(info);
    info.commandBuffer = cmd;
    info.color = PortableImage(color.image, color.format, input, color.usage,
                               vk::ImageAspectFlagBits::eColor, GeneralState);
    info.depth = PortableImage(depth.image, depth.format, input, depth.usage,
                               vk::ImageAspectFlagBits::eDepth, GeneralState);
    info.motionVectors =
        PortableImage(motion.image, vk::Format::eR16G16Sfloat, render, sampled_storage,
                      vk::ImageAspectFlagBits::eColor, GeneralState);
    info.exposure = EmptyImage();
    // Without a mask the input is left empty, as the image would hold nothing that belongs to this
    // frame.
    info.reactive = reactive_present ? PortableImage(reactive.image, vk::Format::eR8Unorm, render,
                                                     sampled_storage,
                                                     vk::ImageAspectFlagBits::eColor, GeneralState)
                                     : EmptyImage();
    info.transparencyAndComposition = EmptyImage();
    info.output = PortableImage(target.image, target.format, out, target.usage,
                                vk::ImageAspectFlagBits::eColor, GeneralState);
    info.jitterOffset[0] = sign * jitter[0];
    info.jitterOffset[1] = sign * jitter[1];
    // A scale of 1 hands the vectors over just as RecordMotion wrote them.
    info.motionVectorScale[0] = 1.0f;
    info.motionVectorScale[1] = 1.0f;
    info.renderSize = {render.width, render.height};
    info.outputSize = {out.width, out.height};
    info.frameTimeDelta = frame_ms;
    info.preExposure = 1.0f;
    info.cameraNear = camera.Near();
    info.cameraFar = CameraFar;
    info.cameraFovAngleVertical = camera.VerticalFov();
    info.viewSpaceToMetersFactor = 1.0f;
    // Capped at 1, so a setting of 1.5 reaches the layer as 1.0.
    info.sharpness = std::min(1.0f, settings.sharpness.load());
    info.enableSharpening = settings.sharpen.load() ? 1 : 0;
    info.reset = reset_history ? 1 : 0;
    // The index moves on even if validation fails below. The old value stays in info and picks the
    // slot for the tick, the same slot WaitForRingSlot looked at before this call.
    info.frameIndex = frame_index++;
    // The dispatch is checked against the sizes and flags of the context, so these must equal what
    // CreateFsr3Context was given. Run passes Fsr3Flags, which matches the context it asked for
    // with hdr set.
    const FfxVkPortableUpscaleCreateInfo create{sizeof(FfxVkPortableUpscaleCreateInfo),
                                                target.create_flags,
                                                render.width,
                                                render.height,
                                                out.width,
                                                out.height};
    const u64 issues = ffxVkPortableValidateUpscaleDispatchInfo(&create, &info);
    if (issues != 0) {
        failed = true;
        // The scaled path names its issues every time.
        if (target.scaled || !dispatch_issues_printed) {
            // Only the native path uses this flag, so its issues are printed once.
            dispatch_issues_printed |= !target.scaled;
            PrintUpscalerIssues(target.scaled ? "scaled dispatch" : "dispatch", issues);
        }
        return false;
    }
    if (ffxVkPortableUpscaleContextRecordDispatch(fsr3_context, &info) != 0) {
        std::printf(target.scaled ? "Upscaler: FSR 3 scaled dispatch failed\n"
                                  : "Upscaler: FSR 3 dispatch failed\n");
        failed = true;
        return false;
    }
    // The tick of the commands now being recorded. Once it has passed, the GPU is done with this
    // slot and the layer may use it again.
    dispatch_ticks[info.frameIndex % dispatch_ticks.size()] = scheduler.CurrentTick();
    return true;
}

// ---- The context and its resources ----

bool TemporalUpscaler::EnsureResources(u32 render_w, u32 render_h, u32 output_w, u32 output_h,
                                       bool hdr) {
    const bool external = UseFsr4() || UseDlss();
    const bool taa = PortSettings::Get()->upscaler == Upscale::Taa;
    // TAA has no upscaling step, so unequal sizes are refused before the existing resources are
    // touched.
    if (taa && (render_w != output_w || render_h != output_h)) {
        std::printf("TAA: remove TARVEX_RENDER_RES to use native-resolution TAA\n");
        return false;
    }
    const SceneResolution::Size render{render_w, render_h};
    const SceneResolution::Size out{output_w, output_h};
    if (context_ready && context_render == render && context_output == out && context_hdr == hdr &&
        context_external == external && context_taa == taa) {
        return true;
    }
    // The images are replaced and the context destroyed right below, so no submitted work may
    // still use them. The wait is also why dispatch_ticks can be cleared: no earlier dispatch is
    // left to wait for.
    scheduler.Finish();
    // Cleared before anything is torn down, so that after a failure part way the next call
    // rebuilds instead of accepting a half-made set.
    context_ready = false;
    if (fsr3_context != nullptr) {
        DestroyFsr3Context();
    }
    dispatch_ticks = {};
    context_render = render;
    context_output = out;
    context_hdr = hdr;
    // Only FSR 3.1 needs a context from the portable layer. TAA and the external upscalers get by
    // with the images and pipelines made below.
    if (!taa && !external && !CreateFsr3Context(render_w, render_h, output_w, output_h, hdr)) {
        return false;
    }
    CreateImages(render_w, render_h, output_w, output_h, taa);
    CreatePipelines();
    // The new opaque image holds no snapshot and the new context no history, so neither may be
    // used until it has been filled again.
    snapshot_valid = false;
    reset_history = true;
    context_ready = true;
    context_external = external;
    context_taa = taa;
    const char* input = hdr ? "HDR scene color" : "tonemapped frame";
    if (taa) {
        std::printf("TAA: context %ux%u -> %ux%u (%s), no FSR model\n", render_w, render_h,
                    output_w, output_h, input);
    } else if (external) {
        std::printf("Upscaler: FSR 4 inputs %ux%u -> %ux%u\n", render_w, render_h, output_w,
                    output_h);
    } else {
        FfxVkPortableMemoryUsage usage{};
        usage.structSize = sizeof(usage);
        ffxVkPortableUpscaleContextGetMemoryUsage(fsr3_context, &usage);
        // Megabytes are decimal here: 150,000,000 bytes print as 150.0 MB.
        std::printf("Upscaler: FSR 3 context %ux%u -> %ux%u (%s), %.1f MB\n", render_w, render_h,
                    output_w, output_h, input, double(usage.totalUsageInBytes) / 1'000'000.0);
    }
    return true;
}

// Returns true only with a live context whose memory is booked. Invalid create info, a failed
// creation and a refused budget all return false and leave fsr3_context null.
bool TemporalUpscaler::CreateFsr3Context(u32 render_w, u32 render_h, u32 output_w, u32 output_h,
                                         bool hdr) {
    FfxVkPortableDeviceInfo device{};
    device.structSize = sizeof(device);
    device.instance = instance.GetInstance();
    device.physicalDevice = instance.GetPhysicalDevice();
    device.device = instance.GetDevice();
    device.getDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
    device.queue = instance.GetGraphicsQueue();
    device.queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex();
    // The two optional features are reported as the instance has them, so the layer can choose
    // shaders the device is able to run.
    device.shaderFloat16Int8 = instance.GetVk12Features().shaderFloat16 ? 1 : 0;
    device.subgroupSizeControl = instance.GetVk13Features().subgroupSizeControl ? 1 : 0;
    device.synchronization2 = 1;
    device.upscaleEnable = 1;
    // Without HDR no flags are set, so automatic exposure is off as well.
    const FfxVkPortableUpscaleCreateInfo create{sizeof(FfxVkPortableUpscaleCreateInfo),
                                                hdr ? Fsr3Flags : 0,
                                                render_w,
                                                render_h,
                                                output_w,
                                                output_h};
    if (const u64 issues = ffxVkPortableValidateUpscaleCreateInfo(&create); issues != 0) {
        PrintUpscalerIssues("create info", issues);
        return false;
    }
    if (ffxVkPortableUpscaleContextCreate(&device, &create, &fsr3_context) != 0) {
        std::printf("Upscaler: FSR 3 context creation failed\n");
        // Whatever the failed call left in the handle is dropped, because a non-null handle is
        // taken elsewhere for a context to destroy.
        fsr3_context = nullptr;
        return false;
    }
    // The context's memory is optional: without room in the device budget
    // the frame goes on without the upscaler.
    FfxVkPortableMemoryUsage usage{};
    usage.structSize = sizeof(usage);
    ffxVkPortableUpscaleContextGetMemoryUsage(fsr3_context, &usage);
    if (!instance.GetMemoryBudget().Take("Upscaler", usage.totalUsageInBytes,
                                         MemoryBudget::Source::Own)) {
        // The refused bytes are not in fsr3_held yet, so DestroyFsr3Context does not give back
        // memory that was never taken.
        DestroyFsr3Context();
        return false;
    }
    // Kept so that exactly the amount taken is given back later.
    fsr3_held = usage.totalUsageInBytes;
    return true;
}

// Needs a context that exists and that the GPU has finished with; the destructor and
// EnsureResources both call Finish first. Clearing the handle and the held amount keeps either
// from being released twice.
void TemporalUpscaler::DestroyFsr3Context() {
    ffxVkPortableUpscaleContextDestroy(fsr3_context);
    fsr3_context = nullptr;
    instance.GetMemoryBudget().Give("Upscaler", fsr3_held, MemoryBudget::Source::Own);
    fsr3_held = 0;
}

// Pairs an image with a view of its single level and layer, in the image's own format. Assigning a
// new pair over an old one releases the old image and view at once.
TemporalUpscaler::OwnImage TemporalUpscaler::MakeImage(vk::Format format, u32 width, u32 height,
                                                       vk::ImageUsageFlags usage) {
    OwnImage own{MakeHostImage(format, width, height, {}, usage), {}};
    own.view =
        instance.GetDevice().createImageViewUnique({{},
                                                    own.image.Handle(),
                                                    vk::ImageViewType::e2D,
                                                    format,
                                                    {},
                                                    {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
    return own;
}

// Motion, opaque copy and mask have the render size, output and history the output size. The old
// images go away on assignment, which is why EnsureResources waits for the GPU beforehand.
void TemporalUpscaler::CreateImages(u32 render_w, u32 render_h, u32 output_w, u32 output_h,
                                    bool taa) {
    using Usage = vk::ImageUsageFlagBits;
    // Transfer source for the frame dumps.
    motion = MakeImage(vk::Format::eR16G16Sfloat, render_w, render_h,
                       Usage::eTransferSrc | Usage::eSampled | Usage::eStorage);
    output = MakeImage(vk::Format::eR16G16B16A16Sfloat, output_w, output_h,
                       Usage::eTransferSrc | Usage::eSampled | Usage::eStorage);
    opaque = MakeImage(vk::Format::eR16G16B16A16Sfloat, render_w, render_h,
                       Usage::eTransferSrc | Usage::eTransferDst | Usage::eStorage);
    // Read back too, to look at the mask.
    reactive = MakeImage(vk::Format::eR8Unorm, render_w, render_h,
                         Usage::eTransferSrc | Usage::eSampled | Usage::eStorage);
    // Only TAA keeps its history here; in the other modes empty entries free the memory. At 16
    // bytes a pixel, a 1920x1080 history image takes about 33 MB.
    for (OwnImage& h : history) {
        h = taa ? MakeImage(vk::Format::eR32G32B32A32Sfloat, output_w, output_h,
                            Usage::eTransferSrc | Usage::eSampled | Usage::eStorage)
                : OwnImage{};
    }
    history_index = 0;
    // The mask and the diagnostic target are read before anything writes
    // them: they start in the general layout.
    scheduler.EndRendering();
    // The handles are captured by value, so the recorded function does not depend on the members
    // when it runs.
    scheduler.Record([opaque = opaque.image.Handle(),
                      reactive = reactive.image.Handle()](vk::CommandBuffer cmd) {
        for (const vk::Image image : {opaque, reactive}) {
            Upscale::ImageBarrier(cmd, image, Stage::eAllCommands, {}, Stage::eAllCommands,
                                  Access::eMemoryRead | Access::eMemoryWrite, Layout::eUndefined,
                                  Layout::eGeneral);
        }
    });
}

// Nothing here depends on sizes or mode, so the pipelines are made once and survive later rebuilds
// of the images. The first merge pipeline serves as the mark that the work is done.
void TemporalUpscaler::CreatePipelines() {
    if (merge_pipelines[0]) {
        return;
    }
    using Type = vk::DescriptorType;
    const vk::Device device = instance.GetDevice();
    constexpr std::array merge_types{Type::eStorageImage, Type::eStorageImage, Type::eStorageImage,
                                     Type::eSampledImage, Type::eSampledImage};
    merge_set_layout = PushLayout(device, merge_types);
    merge_layout = PushPipelineLayout(device, *merge_set_layout, sizeof(u32));
    merge_pipelines = SpecialisedPipelines<2>(device, UPSCALE_MERGE_COMP, *merge_layout);
    // The bindings are the opaque copy, the scene and the mask, and the three floats are scale,
    // maximum and threshold, as RecordReactive pushes them.
    constexpr std::array reactive_types{Type::eStorageImage, Type::eStorageImage,
                                        Type::eStorageImage};
    reactive_set_layout = PushLayout(device, reactive_types);
    reactive_layout = PushPipelineLayout(device, *reactive_set_layout, 3 * sizeof(float));
    reactive_pipeline = UpscalerPipeline(device, UPSCALE_REACTIVE_COMP, *reactive_layout);
    // Both sharpening pipelines use the same two storage images and one float, so they share a
    // layout.
    constexpr std::array sharpen_types{Type::eStorageImage, Type::eStorageImage};
    sharpen_set_layout = PushLayout(device, sharpen_types);
    sharpen_layout = PushPipelineLayout(device, *sharpen_set_layout, sizeof(float));
    sharpen_pipeline = UpscalerPipeline(device, TAA_SHARPEN_COMP, *sharpen_layout);
    sharpen_ldr_pipeline = UpscalerPipeline(device, TAA_SHARPEN_LDR_COMP, *sharpen_layout);
    // Four sampled inputs take bindings 0 to 3 and three storage images 4 to 6. The TAA recording
    // has to write them in this order.
    constexpr std::array taa_types{Type::eCombinedImageSampler, Type::eCombinedImageSampler,
                                   Type::eCombinedImageSampler, Type::eCombinedImageSampler,
                                   Type::eStorageImage,         Type::eStorageImage,
                                   Type::eStorageImage};
    taa_set_layout = PushLayout(device, taa_types);
    taa_layout = PushPipelineLayout(device, *taa_set_layout, sizeof(Upscale::TaaConstants));
    vk::SamplerCreateInfo sampler_info{};
    // Nearest filtering returns stored texels unblended, and clamping makes a read past the border
    // return the edge texel. The images have a single level, hence the LOD limits of 0.
    sampler_info.magFilter = vk::Filter::eNearest;
    sampler_info.minFilter = vk::Filter::eNearest;
    sampler_info.mipmapMode = vk::SamplerMipmapMode::eNearest;
    sampler_info.addressModeU = vk::SamplerAddressMode::eClampToEdge;
    sampler_info.addressModeV = vk::SamplerAddressMode::eClampToEdge;
    sampler_info.addressModeW = vk::SamplerAddressMode::eClampToEdge;
    sampler_info.minLod = 0.0f;
    sampler_info.maxLod = 0.0f;
    sampler = device.createSamplerUnique(sampler_info);
    taa_pipelines = SpecialisedPipelines<3>(device, TAA_COMP, *taa_layout);
}

// Returns a view that belongs to the cache, so callers must not destroy it. A hit refreshes the
// stamp; a miss replaces the entry that has gone unused the longest.
vk::ImageView TemporalUpscaler::CachedView(const VideoCore::Image& image, vk::Format format,
                                           vk::ImageAspectFlags aspect) {
    const vk::Image handle = image.Handle();
    for (CachedEntry& entry : view_cache) {
        // The handle alone is not enough, since Vulkan may give a destroyed image's handle to a
        // new one. The uid keeps an old view from being taken for a view of the new image.
        if (entry.view && entry.image == handle && entry.identity == image.uid &&
            entry.format == format && entry.aspect == aspect) {
            entry.stamp = ++view_clock;
            return entry.view;
        }
    }
    // The lowest stamp is the least recent use: with stamps 7, 3 and 9 the second entry is
    // replaced.
    CachedEntry* oldest = &view_cache[0];
    for (CachedEntry& entry : view_cache) {
        if (entry.stamp < oldest->stamp) {
            oldest = &entry;
        }
    }
    const vk::Device device = instance.GetDevice();
    if (oldest->view) {
        // Commands already recorded may still use the evicted view, so its destruction is deferred
        // instead of done on the spot.
        scheduler.DeferOperation([device, view = oldest->view] { device.destroyImageView(view); });
    }
    const vk::ImageViewCreateInfo info{{},     handle, vk::ImageViewType::e2D,
                                       format, {},     {aspect, 0, 1, 0, 1}};
    vk::ImageView view;
    Check(device.createImageView(&info, nullptr, &view));
    *oldest = {handle, image.uid, format, aspect, view, ++view_clock};
    return view;
}

} // namespace Vulkan
