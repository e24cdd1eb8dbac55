// Scaled output: at the first UI draw of a frame the game's tonemapped frame
// is upscaled (or blitted) into a host UI image of output size; the rest of
// the UI is drawn there, the display pass into a host display buffer of that
// size, and the presenter shows that buffer instead of the guest's.

#include "video_core/renderer_vulkan/scaling/vk_temporal_upscaler.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "port/port_settings.h"
#include "video_core/amdgpu/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/scaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscalers/vk_frame_generation.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

namespace Upscale {

// Any one of three signs is enough: the trigger hash, a hash in the known UiVertexShaders list,
// or, with a fixed render size only, a draw that covers the whole viewport. Without a fixed render
// size a full viewport draw proves nothing here, so only the hashes count.
bool UiCandidate(u64 vs_hash, u64 trigger, bool full_viewport, bool fixed_render) {
    return vs_hash == trigger ||
           std::ranges::find(UiVertexShaders, vs_hash) != UiVertexShaders.end() ||
           (full_viewport && fixed_render);
}

// Stencil is added for the combined D32S8 format only. Barriers, clears and the attachment view
// take their aspects from here, so the three agree on what the image holds.
vk::ImageAspectFlags DepthAspects(vk::Format format) {
    return format == vk::Format::eD32SfloatS8Uint
               ? vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil
               : vk::ImageAspectFlagBits::eDepth;
}

// Without a fixed render size the image must be exactly NativeSize. With one, each side may exceed
// the scene by up to 7 pixels, which admits padded targets: for a scene height of 1080, 1080 to
// 1087 pass, while 1079 and 1088 are refused.
bool UiFrameSize(SceneResolution::Size image, SceneResolution::Size scene, bool fixed_render) {
    if (!fixed_render) {
        return image == NativeSize;
    }
    const auto within = [](u32 value, u32 low) { return value >= low && value < low + 8; };
    return within(image.width, scene.width) && within(image.height, scene.height);
}

} // namespace Upscale

namespace {

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;

// Mirror views ask for these two usages only. The UI image also carries storage usage, which a
// view would inherit by default and which an sRGB format commonly does not support.
constexpr vk::ImageUsageFlags MirrorUsage =
    vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment;
constexpr u64 RunUiOnlyLabel = 0xf5a10000;
constexpr u64 FgInputLabel = 0xf6a00000;

// Only 8-bit RGBA targets, sRGB or not, may start a composition. OnDraw leaves draws into any
// other colour format on the guest image.
bool UiFormat(vk::Format format) {
    return format == vk::Format::eR8G8B8A8Srgb || format == vk::Format::eR8G8B8A8Unorm;
}

// Covers mip 0 and layer 0 only, which is all a host depth image has. The two queue family indices
// are equal, so no ownership transfer takes place. A move from eUndefined discards the contents.
void DepthBarrier(vk::CommandBuffer cmd, vk::Image image, vk::ImageAspectFlags aspects,
                  Upscale::Stages src_stage, Upscale::Accesses src_access,
                  Upscale::Stages dst_stage, Upscale::Accesses dst_access, Layout from, Layout to) {
    const vk::ImageMemoryBarrier2 barrier{
        src_stage, src_access, dst_stage, dst_access, from, to, 0, 0, image, {aspects, 0, 1, 0, 1}};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
}

// One mip level and one layer in the given format; the remaining fields keep their defaults.
// ScaledInputs and RunUiOnly use it to read scene proxies.
VideoCore::ImageViewInfo ScaledViewInfo(vk::Format format) {
    VideoCore::ImageViewInfo view{};
    view.format = format;
    view.range.extent.levels = 1;
    view.range.extent.layers = 1;
    return view;
}

SceneResolution::Size SizeOf(const VideoCore::Image& image) {
    return {image.info.width, image.info.height};
}

// A blit of a whole image onto another, colour mip 0 layer 0.
vk::ImageBlit WholeBlit(vk::ImageAspectFlags aspect, SceneResolution::Size from,
                        SceneResolution::Size to) {
    const vk::ImageSubresourceLayers layers{aspect, 0, 0, 1};
    return {layers,
            {vk::Offset3D{0, 0, 0}, vk::Offset3D{s32(from.width), s32(from.height), 1}},
            layers,
            {vk::Offset3D{0, 0, 0}, vk::Offset3D{s32(to.width), s32(to.height), 1}}};
}

// Does nothing unless a profiler exists and watches this same scheduler. The name is stored on
// first use only, and the open rendering is ended so that the timestamp falls between passes.
void NoteScaledLabel(Scheduler& scheduler, const char* text, u64 label) {
    GpuProfiler* profiler = GpuProfiler::instance_ptr;
    if (profiler == nullptr || profiler->scheduler != &scheduler) {
        return;
    }
    if (!profiler->label_names.contains(label)) {
        profiler->label_names.emplace(label, text);
    }
    scheduler.EndRendering();
    profiler->WriteTimestamp(label);
}

// Timed on its own under "FG input", then the label before it goes on.
void CaptureTimed(const Scheduler& scheduler, FrameGeneration& frame_generation,
                  vk::CommandBuffer cmd, const FrameGeneration::CaptureInfo& capture) {
    GpuProfiler* profiler = GpuProfiler::instance_ptr;
    if (profiler == nullptr || profiler->scheduler != &scheduler) {
        frame_generation.Capture(cmd, capture);
        return;
    }
    // Read before Mark starts the capture's own label, so that the time after the capture is
    // charged to the earlier label again. Zero means there was no label to go back to.
    const u64 outer = profiler->current_label;
    profiler->Mark(FgInputLabel, [] { return std::string{"FG input"}; });
    frame_generation.Capture(cmd, capture);
    if (outer != 0) {
        profiler->WriteTimestamp(outer);
    }
}

} // namespace

// ---- UI detection ----

void TemporalUpscaler::OnDraw(u64 vs_hash, Common::SlotId color, Common::SlotId depth,
                              bool full_viewport) {
    if (!Scaled()) {
        // At native output the first UI draw closes the upscale point.
        pass_done |= vs_hash == ui_trigger_vs;
        return;
    }
    // Once a composition runs, a draw can only change which depth buffer the UI uses. Two kinds
    // matter: a draw into the UI colour with a depth attached, and a depth-only draw. A depth slot
    // that is already ui_depth is skipped, since preparing it again would clear what the UI has
    // written there.
    if (composing) {
        const bool examined = color == ui_color
                                  ? depth != Common::NullSlotId
                                  : color == Common::NullSlotId && ui_color != Common::NullSlotId &&
                                        depth != Common::NullSlotId;
        const VideoCore::Image* image = examined && depth != ui_depth ? lookup(depth) : nullptr;
        if (image != nullptr) {
            // The current size and colour format are passed back in, so at most the depth image is
            // recreated and the UI drawn so far survives. This must come before PrepareUiDepth,
            // which compares the game's format with ui_depth_format.
            EnsureUiResources(ui_size.width, ui_size.height, ui_format, image->info.pixel_format);
            PrepareUiDepth(depth);
            ui_depth = depth;
            SyncRedirectState();
        }
        return;
    }
    // A depth-only draw has no frame to compose over, so it can't start a composition, whatever
    // its shader.
    if (color == Common::NullSlotId ||
        !Upscale::UiCandidate(vs_hash, ui_trigger_vs, full_viewport, fixed_render)) {
        return;
    }
    // The target must still be present, have a UI format and the size of the frame. Display
    // buffers are refused because they are the destination of the later display pass, which
    // RedirectDisplay handles.
    const VideoCore::Image* image = lookup(color);
    if (image == nullptr || !UiFormat(image->info.pixel_format) ||
        !Upscale::UiFrameSize(SizeOf(*image), scene_size, fixed_render) ||
        FrameCapture::IsDisplayBuffer(image->info.guest_address)) {
        return;
    }
    // The upscale needs the camera of this frame and of the one before, the scene depth, and a
    // draw into the very image that holds the tonemapped frame. If any is missing, the frame is
    // only blitted.
    if (Active() && camera.valid && camera.prev_valid &&
        camera.gbuffer_depth != Common::NullSlotId && ldr_target == color) {
        RunScaled();
    }
    // RunScaled reports success through composing alone. Each of its early returns leaves the flag
    // false, so the frame falls back to the plain blit and the UI still gets a background.
    if (!composing) {
        RunUiOnly(color, depth);
    }
}

// ---- The upscale at the first UI draw ----

void TemporalUpscaler::RunScaled() {
    const bool taa = PortSettings::Get()->upscaler == Upscale::Taa;
    const char* label = taa ? "upscaler RunScaled (TAA)" : "upscaler RunScaled (FSR)";
    NoteScaledLabel(scheduler, label, Upscale::ProfilerLabel(label));
    VideoCore::Image* color_image = lookup(ldr_target);
    VideoCore::Image* depth_image = lookup(camera.gbuffer_depth);
    if (color_image == nullptr || depth_image == nullptr) {
        return;
    }
    touch(*color_image);
    touch(*depth_image);
    const SceneResolution::Size color_size = SizeOf(*color_image);
    const SceneResolution::Size render = ScaledRenderSize(color_size);
    const SceneResolution::Size out = output_size;
    // Colour and depth have to match pixel for pixel, and the output may not be smaller than the
    // render size on either side. For example, a 2560x1440 render with a 1920x1080 output returns
    // here and is blitted instead.
    if (color_size != SizeOf(*depth_image) || out.width < render.width ||
        out.height < render.height) {
        return;
    }
    if (!EnsureResources(render.width, render.height, out.width, out.height, false)) {
        failed = true;
        return;
    }
    const vk::Format color_format = color_image->info.pixel_format;
    const vk::Format depth_format = depth_image->info.pixel_format;
    // Runs before the command buffer is fetched below, because replacing an image finishes the
    // scheduler. The size passed is the output size, so ui_size equals out for the rest of this
    // method.
    EnsureUiResources(out.width, out.height, color_format, depth_format);
    PrepareUiDepth(camera.gbuffer_depth);
    Input color;
    Input depth;
    const SceneResolution::Size input =
        ScaledInputs(*color_image, *depth_image, render, color_size, color, depth);
    scheduler.EndRendering();
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    RecordScaledMotion(cmd, depth, render);
    const auto now = std::chrono::steady_clock::now();
    // The time since the last frame that got this far. RunUiOnly doesn't move last_time, so the
    // first upscale after blitted frames measures across that gap.
    const float frame_ms = Upscale::FrameMs(now - last_time);
    last_time = now;
    // These back ends write to the separate output image, which is then blitted into the UI image.
    // FSR 3 writes straight into the UI image and needs no such copy.
    const bool own_output = taa || UseFsr4() || UseDlss();
    const bool reset = reset_history; // the passes clear it
    if (own_output ? !ScaledOwnOutput(cmd, taa, color, depth, render, out, input, frame_ms)
                   : !ScaledFsr3(cmd, color, depth, render, out, input, frame_ms)) {
        // No composition: the draw composes without upscaling.
        pass_done = true;
        return;
    }
    if (own_output) {
        DumpScaled(cmd, taa, color, depth, render, out, input);
    }
    // Has to follow a successful upscale and precede the game's UI draw, which goes on once OnDraw
    // returns. It gets the saved reset value because reset_history is already false by now.
    CaptureScaled(cmd, color_format, depth, render, out, frame_ms, reset);
    pass_done = true;
    composing = true;
    ui_color = ldr_target;
    ui_depth = camera.gbuffer_depth;
    // Comes last because it copies composing, ui_color and ui_depth into the redirect fields;
    // called any earlier, it would publish the previous frame's slots.
    SyncRedirectState();
}

// The scene's render size; with a fixed render size, the camera's (or the
// scene's) within the colour image.
SceneResolution::Size TemporalUpscaler::ScaledRenderSize(SceneResolution::Size color_size) const {
    if (!fixed_render) {
        return scene_size;
    }
    // Both camera dimensions must be set, or the scene size stands in for both. The minimum keeps
    // the region inside the image: a 1920x1088 colour image with a 1920x1080 camera gives
    // 1920x1080.
    const bool camera_size = camera.render_size[0] != 0 && camera.render_size[1] != 0;
    return {std::min(color_size.width, camera_size ? camera.render_size[0] : scene_size.width),
            std::min(color_size.height, camera_size ? camera.render_size[1] : scene_size.height)};
}

// The inputs: the images themselves with a fixed render size, else their
// reduced proxies. Returns the size the inputs are read at.
SceneResolution::Size TemporalUpscaler::ScaledInputs(VideoCore::Image& color_image,
                                                     VideoCore::Image& depth_image,
                                                     SceneResolution::Size render,
                                                     SceneResolution::Size color_size, Input& color,
                                                     Input& depth) {
    const vk::Format color_format = color_image.info.pixel_format;
    const vk::Format depth_format = depth_image.info.pixel_format;
    // Either both inputs are proxies or neither is. Mixing them would pair a reduced colour image
    // with a full size depth image, though one input size is returned for the two.
    const bool proxies = !fixed_render && scene_targets.EligibleScene(color_image) &&
                         scene_targets.EligibleScene(depth_image);
    color = {color_image.Handle(), {}, color_format, color_image.vk_usage};
    depth = {depth_image.Handle(), {}, depth_format, depth_image.vk_usage};
    if (proxies) {
        const SceneTargets::Target c =
            scene_targets.Read(ldr_target, ScaledViewInfo(color_format), Stage::eComputeShader,
                               Access::eShaderSampledRead);
        const SceneTargets::Target d =
            scene_targets.Read(camera.gbuffer_depth, ScaledViewInfo(depth_format),
                               Stage::eComputeShader, Access::eShaderSampledRead);
        color = {c.image, c.view, color_format, vk::ImageUsageFlags{c.usage}};
        depth = {d.image, d.view, depth_format, vk::ImageUsageFlags{d.usage}};
        // Proxies are already reduced, so the whole image is the render region.
        return render;
    }
    depth.view = CachedView(depth_image, depth_format, vk::ImageAspectFlagBits::eDepth);
    color.view = CachedView(color_image, color_format, vk::ImageAspectFlagBits::eColor);
    // Layout transitions can't be recorded inside an open rendering scope. The two Transit calls
    // are then flushed together, before the compute passes read the images.
    scheduler.EndRendering();
    runtime.Transit(&color_image, Layout::eGeneral, Stage::eComputeShader,
                    Access::eShaderSampledRead);
    runtime.Transit(&depth_image, Layout::eGeneral, Stage::eComputeShader,
                    Access::eShaderSampledRead);
    runtime.FlushBarriers();
    // The whole image size, which may be larger than the render region; the back ends are given
    // both.
    return color_size;
}

// The UI image made writable, and the camera motion of the render region.
void TemporalUpscaler::RecordScaledMotion(vk::CommandBuffer cmd, const Input& depth,
                                          SceneResolution::Size render) {
    // Starting from eUndefined drops the last frame's UI, which is fine as the upscaled frame
    // replaces the whole image.
    Upscale::ImageBarrier(cmd, ui_image.Handle(), Stage::eAllCommands, {}, Stage::eAllCommands,
                          Access::eShaderRead | Access::eShaderWrite, Layout::eUndefined,
                          Layout::eGeneral);
    Upscale::ImageBarrier(cmd, motion.image, Stage::eAllCommands, {}, Stage::eComputeShader,
                          Access::eShaderWrite, Layout::eUndefined, Layout::eGeneral);
    camera.RecordMotion(cmd, depth.view, *motion.view, render.width, render.height);
    // The layout stays the same; the barrier makes the motion vectors written by the compute pass
    // visible to later reads, by the upscaler and then by frame generation.
    Upscale::ImageBarrier(cmd, motion.image, Stage::eComputeShader, Access::eShaderWrite,
                          Stage::eAllCommands, Access::eShaderRead, Layout::eGeneral,
                          Layout::eGeneral);
}

// The upscaled frame handed to frame generation, before the UI is drawn
// over it.
void TemporalUpscaler::CaptureScaled(vk::CommandBuffer cmd, vk::Format color_format,
                                     const Input& depth, SceneResolution::Size render,
                                     SceneResolution::Size out, float frame_ms, bool reset) {
    FrameGeneration::CaptureInfo capture{};
    // By now this image holds the upscaled and sharpened frame without UI. Depth and motion still
    // have the render size, which is why both sizes are passed along.
    capture.image = ui_image.Handle();
    capture.format = color_format;
    capture.output_width = out.width;
    capture.output_height = out.height;
    capture.depth_view = depth.view;
    capture.motion_image = motion.image.Handle();
    capture.motion_view = *motion.view;
    // Object motion is optional: if ObjectMotionImage reports none for this render size, an empty
    // view is handed over.
    capture.object_motion_view = camera.ObjectMotionImage(render.width, render.height)
                                     ? camera.ObjectMotionView()
                                     : vk::ImageView{};
    capture.render_width = render.width;
    capture.render_height = render.height;
    // The sign the FSR 3.1 back end is given.
    const float sign = Upscale::JitterSign(
        Upscale::Backend::Fsr3, (Upscale::DisabledBits() & Upscale::InvertJitterBit) != 0, false);
    capture.jitter = {jitter[0] * sign, jitter[1] * sign};
    capture.frame_time_ms = frame_ms;
    capture.camera_near = camera.Near();
    capture.vertical_fov = camera.VerticalFov();
    capture.projection_z = camera.TaaDepthParameters()[0][2];
    capture.reset = reset;
    CaptureTimed(scheduler, *frame_generation, cmd, capture);
}

// Runs TAA, FSR 4 or DLSS into the output image, then blits the result into the UI image. It
// returns false if the back end recorded nothing; the history reset then stays pending and the
// caller falls back to RunUiOnly.
bool TemporalUpscaler::ScaledOwnOutput(vk::CommandBuffer cmd, bool taa, const Input& color,
                                       const Input& depth, SceneResolution::Size render,
                                       SceneResolution::Size out, SceneResolution::Size input,
                                       float frame_ms) {
    Upscale::ImageBarrier(cmd, output.image, Stage::eAllCommands, {}, Stage::eAllCommands,
                          Access::eShaderRead | Access::eShaderWrite, Layout::eUndefined,
                          Layout::eGeneral);
    // RecordTaa gives no result to test, so the comma expression counts it as recorded. The other
    // two get the size of the input images as well as the render region, because without proxies
    // the images can be larger than the region.
    const bool recorded =
        taa ? (RecordTaa(cmd, color.view, depth.view), true)
        : UseFsr4()
            ? RecordFsr4(cmd, {color.image, color.view, input.width, input.height},
                         {depth.image, depth.view, input.width, input.height}, render.width,
                         render.height, out.width, out.height, frame_ms)
            : RecordDlss(cmd, {color.image, color.view, color.format, 1, input.width, input.height},
                         {depth.image, depth.view, depth.format, 2, input.width, input.height},
                         render.width, render.height, out.width, out.height, frame_ms, false);
    if (!recorded) {
        return false;
    }
    // TAA output skips this extra sharpening step.
    if (!taa) {
        ExtraSharpen(cmd, output.image, false, out.width, out.height);
    }
    // Equal sizes: the blit only converts RGBA16F to the UI format. It goes
    // through the transfer layouts, which the validation layer expects.
    Upscale::ImageBarrier(cmd, output.image, Stage::eAllCommands,
                          Access::eShaderRead | Access::eShaderWrite, Stage::eBlit,
                          Access::eTransferRead, Layout::eGeneral, Layout::eTransferSrcOptimal);
    // RunScaled made ui_size equal to out, so each pixel maps to exactly one pixel and nearest
    // filtering loses nothing.
    BlitIntoUi(cmd, output.image, Layout::eTransferSrcOptimal, out, vk::Filter::eNearest);
    Upscale::ImageBarrier(cmd, output.image, Stage::eBlit, Access::eTransferRead,
                          Stage::eAllCommands, Access::eShaderRead | Access::eShaderWrite,
                          Layout::eTransferSrcOptimal, Layout::eGeneral);
    // Cleared only after a recorded pass, so that a failed attempt leaves the reset for the next
    // one.
    reset_history = false;
    upscaled = true;
    last_upscale = {PassName(taa), render.width, render.height, out.width, out.height};
    return true;
}

// Dispatches FSR 3 with the UI image itself as its target. State is updated and sharpening applied
// only if the dispatch was recorded; the result tells RunScaled whether a composition can start.
bool TemporalUpscaler::ScaledFsr3(vk::CommandBuffer cmd, const Input& color, const Input& depth,
                                  SceneResolution::Size render, SceneResolution::Size out,
                                  SceneResolution::Size input, float frame_ms) {
    WaitForRingSlot();
    // The target is named as UNORM even if the UI image was created as sRGB, since compute shaders
    // write it as a storage image and sRGB formats commonly don't allow that. The image's mutable
    // format flag makes such a view legal.
    const Fsr3Output target{ui_image.Handle(),
                            vk::Format::eR8G8B8A8Unorm,
                            vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                                vk::ImageUsageFlagBits::eColorAttachment,
                            0,
                            true,
                            input};
    const bool reactive_present = reactive_built && ReactiveOn();
    const bool recorded =
        DispatchFsr3(cmd, color, depth, render, out, frame_ms, reactive_present, target);
    if (recorded) {
        reset_history = false;
        upscaled = true;
        last_upscale = {PassName(false), render.width, render.height, out.width, out.height};
        ExtraSharpen(cmd, ui_image.Handle(), true, out.width, out.height);
    }
    // Issued whether or not the dispatch was recorded. After a success it prepares the image for
    // the UI draws; after a failure BlitIntoUi starts again from eUndefined, so nothing depends on
    // the contents.
    Upscale::ImageBarrier(cmd, ui_image.Handle(), Stage::eAllCommands,
                          Access::eShaderRead | Access::eShaderWrite, Stage::eColorAttachmentOutput,
                          Access::eColorAttachmentRead | Access::eColorAttachmentWrite,
                          Layout::eGeneral, Layout::eGeneral);
    return recorded;
}

// ---- Composition without upscaling ----

void TemporalUpscaler::RunUiOnly(Common::SlotId color, Common::SlotId depth) {
    NoteScaledLabel(scheduler, "upscaler RunUiOnly", RunUiOnlyLabel);
    VideoCore::Image* color_image = lookup(color);
    if (color_image == nullptr) {
        return;
    }
    // A UI draw may have no depth buffer. The host depth image is still created, in D32S8, and
    // PrepareUiDepth then only clears it.
    const VideoCore::Image* depth_image = depth != Common::NullSlotId ? lookup(depth) : nullptr;
    EnsureUiResources(output_size.width, output_size.height, color_image->info.pixel_format,
                      depth_image != nullptr ? depth_image->info.pixel_format
                                             : vk::Format::eD32SfloatS8Uint);
    PrepareUiDepth(depth);
    // True if the game's own image is to be read: with a fixed render size, without a scene depth,
    // with a scene at native size, or if the image isn't eligible for a proxy. Otherwise the frame
    // is taken from the reduced proxy, at scene_size.
    const bool own = fixed_render || camera.gbuffer_depth == Common::NullSlotId ||
                     scene_targets.size == Upscale::NativeSize ||
                     !scene_targets.EligibleScene(*color_image);
    vk::Image source = color_image->Handle();
    Layout layout = Layout::eTransferSrcOptimal;
    SceneResolution::Size size = SizeOf(*color_image);
    if (own) {
        runtime.Transit(color_image, Layout::eTransferSrcOptimal, Stage::eAllTransfer,
                        Access::eTransferRead);
        runtime.FlushBarriers();
    } else {
        const SceneTargets::Target proxy =
            scene_targets.Read(color, ScaledViewInfo(color_image->info.pixel_format),
                               Stage::eAllTransfer, Access::eTransferRead);
        source = proxy.image;
        layout = proxy.layout;
        size = scene_size;
    }
    scheduler.EndRendering();
    // Linear filtering, because the sizes usually differ here: a 1280x720 proxy is stretched to a
    // 2560x1440 output, for example.
    BlitIntoUi(scheduler.CommandBuffer(), source, layout, size, vk::Filter::eLinear);
    // This frame never reached the upscaler, so its history no longer joins up with the next frame
    // and must be started afresh.
    reset_history = true;
    composing = true;
    pass_done = true;
    ui_color = color;
    ui_depth = depth;
    SyncRedirectState();
}

// Stretches the top left region of the given size over the whole UI image and leaves it in the
// general layout, ready as a colour attachment. The old contents are discarded, which is fine as
// the blit covers every pixel.
void TemporalUpscaler::BlitIntoUi(vk::CommandBuffer cmd, vk::Image source, Layout layout,
                                  SceneResolution::Size size, vk::Filter filter) {
    const vk::Image ui = ui_image.Handle();
    Upscale::ImageBarrier(cmd, ui, Stage::eAllCommands, Access::eMemoryRead | Access::eMemoryWrite,
                          Stage::eAllTransfer, Access::eTransferWrite, Layout::eUndefined,
                          Layout::eTransferDstOptimal);
    // A source in the general layout (a proxy) is blitted from the transfer
    // layout, which the validation layer expects, and handed back general.
    const bool general = layout == Layout::eGeneral;
    if (general) {
        Upscale::ImageBarrier(cmd, source, Stage::eAllTransfer, Access::eTransferRead,
                              Stage::eAllTransfer, Access::eTransferRead, Layout::eGeneral,
                              Layout::eTransferSrcOptimal);
    }
    cmd.blitImage(source, general ? Layout::eTransferSrcOptimal : layout, ui,
                  Layout::eTransferDstOptimal,
                  WholeBlit(vk::ImageAspectFlagBits::eColor, size, ui_size), filter);
    if (general) {
        Upscale::ImageBarrier(cmd, source, Stage::eAllTransfer, Access::eTransferRead,
                              Stage::eAllTransfer, Access::eTransferRead,
                              Layout::eTransferSrcOptimal, Layout::eGeneral);
    }
    Upscale::ImageBarrier(cmd, ui, Stage::eAllTransfer, Access::eTransferWrite,
                          Stage::eColorAttachmentOutput,
                          Access::eColorAttachmentRead | Access::eColorAttachmentWrite,
                          Layout::eTransferDstOptimal, Layout::eGeneral);
}

// ---- UI resources ----

VideoCore::UniqueImage TemporalUpscaler::MakeHostImage(vk::Format format, u32 width, u32 height,
                                                       vk::ImageCreateFlags flags,
                                                       vk::ImageUsageFlags usage) {
    // One mip, one layer, one sample, optimal tiling. The contents are undefined, so the first
    // barrier on the image has to start from eUndefined. The caller owns the result.
    VideoCore::UniqueImage image{instance.GetDevice(), instance.GetAllocator()};
    image.Create(vk::ImageCreateInfo{flags,
                                     vk::ImageType::e2D,
                                     format,
                                     {width, height, 1},
                                     1,
                                     1,
                                     vk::SampleCountFlagBits::e1,
                                     vk::ImageTiling::eOptimal,
                                     usage,
                                     vk::SharingMode::eExclusive,
                                     {},
                                     Layout::eUndefined});
    return image;
}

void TemporalUpscaler::EnsureUiResources(u32 width, u32 height, vk::Format color_format,
                                         vk::Format depth_format) {
    const SceneResolution::Size size{width, height};
    // Both tests must be made before ui_size is updated below, or the second image would miss a
    // resize. A new size replaces both images; a new format replaces only the image it concerns,
    // so a change of depth format keeps the UI colour.
    const bool new_color = !ui_image.Handle() || ui_size != size || ui_format != color_format;
    const bool new_depth =
        !ui_depth_image.Handle() || ui_size != size || ui_depth_format != depth_format;
    if (!new_color && !new_depth) {
        return;
    }
    // The old images may still be read by recorded work.
    scheduler.Finish();
    ui_size = size;
    using Usage = vk::ImageUsageFlagBits;
    if (new_color) {
        // The mirror views belong to the old image and are not keyed by it. They have to go before
        // the image is replaced, or Mirror would hand out views of a destroyed image.
        ui_mirrors.clear();
        ldr_view.reset();
        // The mutable format flag allows views in other formats, such as the UNORM target of FSR
        // 3. Extended usage allows storage usage to be asked for even if the image's own format
        // doesn't support it.
        ui_image = MakeHostImage(color_format, width, height,
                                 vk::ImageCreateFlagBits::eMutableFormat |
                                     vk::ImageCreateFlagBits::eExtendedUsage,
                                 Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled |
                                     Usage::eStorage | Usage::eColorAttachment);
        ui_format = color_format;
    }
    if (new_depth) {
        ui_depth_view.reset();
        // No sampled usage: this image is only cleared, blitted into and used as an attachment.
        ui_depth_image = MakeHostImage(depth_format, width, height, {},
                                       Usage::eTransferDst | Usage::eDepthStencilAttachment);
        ui_depth_view = instance.GetDevice().createImageViewUnique(
            {{},
             ui_depth_image.Handle(),
             vk::ImageViewType::e2D,
             depth_format,
             {},
             {Upscale::DepthAspects(depth_format), 0, 1, 0, 1}});
        ui_depth_format = depth_format;
    }
    std::printf("UI: native composition %ux%u (scene %ux%u), independent of FSR history\n",
                ui_size.width, ui_size.height, scene_size.width, scene_size.height);
}

void TemporalUpscaler::PrepareUiDepth(Common::SlotId depth) {
    // The barriers, clear and blit below are not allowed inside a rendering scope. The method
    // first clears the host depth, then scales the game's depth over it where that is possible.
    scheduler.EndRendering();
    VideoCore::Image* game = depth != Common::NullSlotId ? lookup(depth) : nullptr;
    // Vulkan requires the same format on both sides of a depth blit, so a mismatch leaves the
    // cleared values in place, as does a missing image or depth_blit being off.
    const bool copy = game != nullptr && depth_blit && game->info.pixel_format == ui_depth_format;
    if (copy) {
        runtime.Transit(game, Layout::eTransferSrcOptimal, Stage::eAllTransfer,
                        Access::eTransferRead);
        runtime.FlushBarriers();
    }
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    const vk::Image image = ui_depth_image.Handle();
    const vk::ImageAspectFlags aspects = Upscale::DepthAspects(ui_depth_format);
    DepthBarrier(cmd, image, aspects, Stage::eAllCommands,
                 Access::eMemoryRead | Access::eMemoryWrite, Stage::eAllTransfer,
                 Access::eTransferWrite, Layout::eUndefined, Layout::eTransferDstOptimal);
    // Depth 1.0 and stencil 0 are what the UI tests against if nothing is copied. Stencil stays 0
    // even with a copy, because the blit covers the depth aspect only.
    cmd.clearDepthStencilImage(image, Layout::eTransferDstOptimal,
                               vk::ClearDepthStencilValue{1.0f, 0},
                               vk::ImageSubresourceRange{aspects, 0, 1, 0, 1});
    if (copy) {
        // The clear and the blit write the same memory, so the blit has to wait for the clear or
        // the two could land in either order.
        DepthBarrier(cmd, image, aspects, Stage::eAllTransfer, Access::eTransferWrite,
                     Stage::eAllTransfer, Access::eTransferWrite, Layout::eTransferDstOptimal,
                     Layout::eTransferDstOptimal);
        // Vulkan allows only nearest filtering for depth blits, even when the sizes differ.
        cmd.blitImage(game->Handle(), Layout::eTransferSrcOptimal, image,
                      Layout::eTransferDstOptimal,
                      WholeBlit(vk::ImageAspectFlagBits::eDepth, SizeOf(*game), ui_size),
                      vk::Filter::eNearest);
    }
    DepthBarrier(cmd, image, aspects, Stage::eAllTransfer, Access::eTransferWrite,
                 Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
                 Access::eDepthStencilAttachmentRead | Access::eDepthStencilAttachmentWrite,
                 Layout::eTransferDstOptimal, Layout::eGeneral);
}

// ---- Redirection ----

void TemporalUpscaler::SyncRedirectState() {
    // While a host display buffer is shown, the passes are asked about too:
    // one drawn without a composed frame must be marked stale, or the
    // presenter would keep showing an old host buffer.
    redirect_active = enabled && (composing || present_pending || display_live);
    // These are copies of the private state, so any change to composing, present_pending,
    // display_live or the UI slots needs another call to take effect.
    redirect_color = composing;
    redirect_depth = composing && ui_depth != Common::NullSlotId;
    raster_scaling_off = present_pending;
    redirect_color_id = ui_color;
    redirect_depth_id = ui_depth;
}

// Decides where a colour attachment really goes. The UI target of a running composition goes to
// the UI image, and a display buffer is left to RedirectDisplay. Any other target returns false
// and stays with the guest, and also ends a pending display pass.
bool TemporalUpscaler::RedirectColor(Common::SlotId slot, const VideoCore::ImageViewInfo& info,
                                     Target& target) {
    if (composing && slot == ui_color) {
        // The guest's component mapping is not used here, as Vulkan requires identity swizzles on
        // attachment views.
        target = {Mirror(ui_image.Handle(), ui_mirrors, info.format, {}), Layout::eGeneral,
                  ui_size.width, ui_size.height, 1};
        return true;
    }
    const VideoCore::Image* image = lookup(slot);
    if (image != nullptr && FrameCapture::IsDisplayBuffer(image->info.guest_address)) {
        return RedirectDisplay(image->info.guest_address, *image, info, target);
    }
    // The display pass of the composed frame is over.
    if (present_pending) {
        present_pending = false;
        SyncRedirectState();
    }
    return false;
}

// Sends the display pass of a composed frame into a host buffer kept per guest address. Without a
// pending frame the game draws its own buffer, so the host copy for that address is marked stale.
// The lock is shared with DisplayOverride, which reads the same map.
bool TemporalUpscaler::RedirectDisplay(u64 address, const VideoCore::Image& guest,
                                       const VideoCore::ImageViewInfo& info, Target& target) {
    std::scoped_lock lock{display_mutex};
    DisplayImage& display = display_images[address];
    if (!present_pending) {
        display.valid = false;
        // Other addresses may still hold a valid host buffer. With two valid entries, the first
        // stale one leaves display_live true; only the second clears it and lets redirection stop.
        display_live = std::ranges::any_of(display_images,
                                           [](const auto& entry) { return entry.second.valid; });
        SyncRedirectState();
        return false;
    }
    const vk::Format format = guest.info.pixel_format;
    if (!display.image.Handle() || display.format != format || display.width != ui_size.width ||
        display.height != ui_size.height) {
        // Safe to destroy: the presenter drains the draw pipe before it asks
        // for this image and records its use on this scheduler in that call.
        scheduler.Finish();
        // The views go before the image they were made for, as with the UI image.
        display.mirrors.clear();
        std::printf("Display: host buffer %ux%u (live)\n", ui_size.width, ui_size.height);
        display.format = format;
        display.width = ui_size.width;
        display.height = ui_size.height;
        display.image = MakeHostImage(
            format, ui_size.width, ui_size.height, vk::ImageCreateFlagBits::eMutableFormat,
            vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled |
                vk::ImageUsageFlagBits::eColorAttachment);
    }
    scheduler.EndRendering();
    // The display pass redraws all of it: the old content is discarded.
    scheduler.Record([image = display.image.Handle()](vk::CommandBuffer cmd) {
        Upscale::ImageBarrier(cmd, image, Stage::eAllCommands, {}, Stage::eColorAttachmentOutput,
                              Access::eColorAttachmentWrite, Layout::eUndefined, Layout::eGeneral);
    });
    // The format of the view, not of the image: the two can differ, for example sRGB against
    // UNORM, and DisplayOverride must report how the pixels were written.
    display.drawn = info.format;
    display.valid = true;
    // No sync is needed here: present_pending already counts towards redirect_active, and the call
    // that follows its clearing picks this value up.
    display_live = true;
    target = {Mirror(display.image.Handle(), display.mirrors, info.format, {}), Layout::eGeneral,
              ui_size.width, ui_size.height, 0};
    return true;
}

// The null test is needed because a composition may run without a depth buffer. ui_depth is then
// null too, and a pass without depth would otherwise match it.
bool TemporalUpscaler::RedirectDepth(Common::SlotId slot, Target& target) {
    if (!composing || slot != ui_depth || slot == Common::NullSlotId) {
        return false;
    }
    target = {*ui_depth_view, Layout::eGeneral, ui_size.width, ui_size.height, 1};
    return true;
}

// Gives the display pass the composed UI image whenever it samples the guest's UI target. Outside
// a pending display pass, or for another slot, it returns false and the guest image is sampled.
bool TemporalUpscaler::RedirectSampled(Common::SlotId slot, const VideoCore::ImageViewInfo& info,
                                       vk::ImageView& view, vk::ImageLayout& layout) {
    if (!present_pending || slot != ui_color || slot == Common::NullSlotId || !ui_image.Handle()) {
        return false;
    }
    // The barrier makes the finished UI draws visible to shader reads. The flag keeps later
    // bindings from ending the rendering and recording it again.
    if (!ui_sampled) {
        ui_sampled = true;
        scheduler.EndRendering();
        scheduler.Record([image = ui_image.Handle()](vk::CommandBuffer cmd) {
            Upscale::ImageBarrier(cmd, image, Stage::eColorAttachmentOutput,
                                  Access::eColorAttachmentWrite, Stage::eAllCommands,
                                  Access::eShaderRead, Layout::eGeneral, Layout::eGeneral);
        });
    }
    // Unlike the attachment case, the guest's swizzle is kept, so a sampled view may become a
    // separate entry in the same list.
    view = Mirror(ui_image.Handle(), ui_mirrors, info.format,
                  LiverpoolToVK::ComponentMapping(info.mapping));
    layout = Layout::eGeneral;
    return true;
}

// Finds or creates a view by format and swizzle. The image is not part of the key, so each list
// must serve a single image and be cleared when that image is replaced. The list owns the view;
// the caller gets a plain handle.
vk::ImageView TemporalUpscaler::Mirror(vk::Image image, std::vector<MirrorView>& list,
                                       vk::Format format, vk::ComponentMapping components) {
    for (const MirrorView& mirror : list) {
        if (mirror.format == format && mirror.components == components) {
            return *mirror.view;
        }
    }
    const vk::ImageViewUsageCreateInfo usage{MirrorUsage};
    const vk::ImageViewCreateInfo info{
        {},     image,      vk::ImageViewType::e2D,
        format, components, {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        &usage};
    vk::ImageView view;
    Check(instance.GetDevice().createImageView(&info, nullptr, &view));
    list.push_back({format, components, vk::UniqueImageView{view, instance.GetDevice()}});
    return view;
}

// Looks up the host buffer that stands in for a guest display address. It uses find so that a
// query never adds an entry, and returns false for an unknown or stale buffer, leaving display
// untouched. The handle given out stays owned by the map.
bool TemporalUpscaler::DisplayOverride(u64 address, Display& display) {
    std::scoped_lock lock{display_mutex};
    const auto found = display_images.find(address);
    if (found == display_images.end() || !found->second.valid) {
        return false;
    }
    const DisplayImage& image = found->second;
    display = {image.image.Handle(), image.drawn, image.width, image.height};
    DumpPresent(image);
    return true;
}

} // namespace Vulkan
