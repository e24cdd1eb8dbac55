// The reactive mask: the scene colour is copied at the game's first blended
// draw (the opaque scene) and compared with the composited scene after its
// full-screen composite; where they differ FSR 3.1 trusts its history less.

#include "video_core/renderer_vulkan/scaling/vk_temporal_upscaler.h"

#include <algorithm>

#include "port/port_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/scaling/vk_camera_motion.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

namespace {

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;

// The only format a snapshot is taken from. It equals that of the opaque image, so the copy needs
// no conversion.
constexpr vk::Format SceneFormat = vk::Format::eR16G16B16A16Sfloat;
constexpr u32 ReactiveGroup = 8;

// Describes the first level and layer of the scene colour, for reading its proxy in both the
// snapshot and the composite step.
VideoCore::ImageViewInfo ReactiveViewInfo() {
    VideoCore::ImageViewInfo view{};
    view.format = SceneFormat;
    view.range.extent.levels = 1;
    view.range.extent.layers = 1;
    return view;
}

} // namespace

SceneResolution::Size TemporalUpscaler::ReactiveRegion(const VideoCore::Image& image,
                                                       bool& proxy) const {
    const SceneResolution::Size own{image.info.width, image.info.height};
    proxy = !fixed_render && scene_targets.size != Upscale::NativeSize &&
            scene_targets.EligibleScene(image);
    if (fixed_render) {
        // The camera's size is used only if both sides are known, otherwise scene_size. Either is
        // limited to the image, so the copy cannot reach past its edge: 1280x720 in a 1920x1080
        // image gives 1280x720.
        const bool known = camera.render_size[0] != 0 && camera.render_size[1] != 0;
        return {std::min(own.width, known ? camera.render_size[0] : scene_size.width),
                std::min(own.height, known ? camera.render_size[1] : scene_size.height)};
    }
    if (output_size == Upscale::NativeSize && !proxy) {
        return own;
    }
    return proxy ? scene_targets.size : scene_size;
}

// Keeps the scene as it is before anything transparent is drawn over it. snapshot_taken means that
// the attempt was made, snapshot_valid that the copy was really recorded.
void TemporalUpscaler::OnBlendedSceneDraw() {
    if (snapshot_taken || scene_color == Common::NullSlotId || !Active() || !ReactiveOn()) {
        return;
    }
    // Set before the image is checked: after this draw the scene already contains blended pixels,
    // so a later attempt would no longer catch the opaque scene.
    snapshot_taken = true;
    VideoCore::Image* image = lookup(scene_color);
    if (image == nullptr || image->info.pixel_format != SceneFormat ||
        !(image->vk_usage & vk::ImageUsageFlagBits::eTransferSrc)) {
        return;
    }
    bool proxy = false;
    const SceneResolution::Size region = ReactiveRegion(*image, proxy);
    // The sizes the upscale will use, so that it does not remake the context.
    const bool native = !fixed_render && output_size == Upscale::NativeSize;
    const SceneResolution::Size out =
        native ? SceneResolution::Size{image->info.width, image->info.height} : output_size;
    // This may remake the images and clear snapshot_valid, so it has to come before the copy and
    // before opaque is captured.
    if (!EnsureResources(region.width, region.height, out.width, out.height, native)) {
        failed = true;
        return;
    }
    // Image copies are not allowed inside a render pass.
    scheduler.EndRendering();
    vk::Image source = image->Handle();
    Layout layout = Layout::eTransferSrcOptimal;
    if (proxy) {
        const SceneTargets::Target target = scene_targets.Read(
            scene_color, ReactiveViewInfo(), Stage::eAllTransfer, Access::eTransferRead);
        // A proxy comes with the layout it is in, which may be the general one; the recorded
        // function uses this to decide whether to switch it for the copy.
        source = target.image;
        layout = target.layout;
    } else {
        runtime.Transit(image, Layout::eTransferSrcOptimal, Stage::eAllTransfer,
                        Access::eTransferRead);
        runtime.FlushBarriers();
    }
    // Copied in the transfer layouts, which the validation layer expects;
    // each image ends in the layout it came in.
    scheduler.Record(
        [source, layout, opaque = opaque.image.Handle(), region](vk::CommandBuffer cmd) {
            const bool general = layout == Layout::eGeneral;
            if (general) {
                Upscale::ImageBarrier(cmd, source, Stage::eAllTransfer, Access::eTransferRead,
                                      Stage::eAllTransfer, Access::eTransferRead, Layout::eGeneral,
                                      Layout::eTransferSrcOptimal);
            }
            // The old snapshot is discarded through the undefined layout. The barrier still waits
            // for the compute stage, where the previous comparison read it.
            Upscale::ImageBarrier(cmd, opaque, Stage::eComputeShader, {}, Stage::eAllTransfer,
                                  Access::eTransferWrite, Layout::eUndefined,
                                  Layout::eTransferDstOptimal);
            const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
            // Copied from corner to corner without an offset, so a pixel has the same coordinates
            // in the snapshot and in the scene.
            const vk::ImageCopy copy{layers, {}, layers, {}, {region.width, region.height, 1}};
            cmd.copyImage(source, Layout::eTransferSrcOptimal, opaque, Layout::eTransferDstOptimal,
                          copy);
            Upscale::ImageBarrier(cmd, opaque, Stage::eAllTransfer, Access::eTransferWrite,
                                  Stage::eComputeShader, Access::eShaderRead,
                                  Layout::eTransferDstOptimal, Layout::eGeneral);
            if (general) {
                Upscale::ImageBarrier(cmd, source, Stage::eAllTransfer, Access::eTransferRead,
                                      Stage::eAllTransfer, Access::eTransferRead,
                                      Layout::eTransferSrcOptimal, Layout::eGeneral);
            }
        });
    // Set last, so that every early return above leaves the mask without a source.
    snapshot_valid = true;
}

// Builds the mask right after the composite, the best moment for the comparison. If it returns
// without one, reactive_built stays false and Run tries again with the colour it has by then.
void TemporalUpscaler::OnSceneComposite() {
    if (!snapshot_valid || reactive_built || failed || !ReactiveOn()) {
        return;
    }
    VideoCore::Image* image = lookup(scene_color);
    if (image == nullptr) {
        return;
    }
    bool proxy = false;
    const SceneResolution::Size region = ReactiveRegion(*image, proxy);
    // The snapshot and the mask have the size of context_render, so another region would compare
    // pixels that do not belong together. The shader binds the scene as a storage image, hence the
    // usage check.
    if (region != context_render || !(image->vk_usage & vk::ImageUsageFlagBits::eStorage)) {
        return;
    }
    scheduler.EndRendering();
    // The view of a proxy comes from scene_targets and is not destroyed here, unlike the one made
    // below.
    if (proxy) {
        const SceneTargets::Target target = scene_targets.Read(
            scene_color, ReactiveViewInfo(), Stage::eComputeShader, Access::eShaderStorageRead);
        reactive_built = RecordReactive(target.view);
        return;
    }
    const vk::Device device = instance.GetDevice();
    const vk::ImageViewCreateInfo info{{},
                                       image->Handle(),
                                       vk::ImageViewType::e2D,
                                       SceneFormat,
                                       {},
                                       {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    vk::ImageView view;
    Check(device.createImageView(&info, nullptr, &view));
    runtime.Transit(image, Layout::eGeneral, Stage::eComputeShader, Access::eShaderStorageRead);
    runtime.FlushBarriers();
    reactive_built = RecordReactive(view);
    // The view serves this one dispatch, but the GPU reads it later, so its destruction is
    // deferred until after the recorded work.
    scheduler.DeferOperation([device, view] { device.destroyImageView(view); });
}

// Records the comparison of the opaque copy with the given scene view. The scene must be in the
// general layout and rendering must have ended. False means there is no snapshot or the mask is
// switched off; true means the commands were recorded.
bool TemporalUpscaler::RecordReactive(vk::ImageView scene) {
    if (!snapshot_valid || !ReactiveOn()) {
        return false;
    }
    const PortSettings::Values& settings = *PortSettings::Get();
    const std::array<float, 3> constants{settings.reactive_scale.load(),
                                         settings.reactive_max.load(),
                                         settings.reactive_threshold.load()};
    // Everything is captured by value, so the settings and handles are those of this call,
    // whenever the function runs.
    scheduler.Record([scene, constants, render = context_render, opaque = *opaque.view,
                      image = reactive.image.Handle(), view = *reactive.view,
                      pipeline = *reactive_pipeline,
                      layout = *reactive_layout](vk::CommandBuffer cmd) {
        // The dispatch covers the whole mask, so its old contents can be dropped.
        Upscale::ImageBarrier(cmd, image, Stage::eAllCommands, {}, Stage::eComputeShader,
                              Access::eShaderWrite, Layout::eUndefined, Layout::eGeneral);
        const std::array<vk::DescriptorImageInfo, 3> images{
            vk::DescriptorImageInfo{{}, opaque, Layout::eGeneral},
            vk::DescriptorImageInfo{{}, scene, Layout::eGeneral},
            vk::DescriptorImageInfo{{}, view, Layout::eGeneral}};
        std::array<vk::WriteDescriptorSet, 3> writes{};
        for (u32 i = 0; i < writes.size(); ++i) {
            writes[i] = {{}, i, 0, 1, vk::DescriptorType::eStorageImage, &images[i]};
        }
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(constants),
                          constants.data());
        // Rounded up to whole groups: 1280x720 gives 160 by 90, and a width of 1281 would give
        // 161.
        cmd.dispatch((render.width + ReactiveGroup - 1) / ReactiveGroup,
                     (render.height + ReactiveGroup - 1) / ReactiveGroup, 1);
        // Opened to all stages, because both the upscaler and the merge read the mask afterwards.
        Upscale::ImageBarrier(cmd, image, Stage::eComputeShader, Access::eShaderWrite,
                              Stage::eAllCommands, Access::eShaderRead, Layout::eGeneral,
                              Layout::eGeneral);
    });
    return true;
}

} // namespace Vulkan
