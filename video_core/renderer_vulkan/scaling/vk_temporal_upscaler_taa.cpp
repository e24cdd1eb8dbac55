// The upscaler's own back end: TAA at native resolution with its
// sharpening, and the extra sharpening of the other back ends' output for
// the part of the setting they cannot take.

#include "video_core/renderer_vulkan/scaling/vk_temporal_upscaler.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "port/port_settings.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/scaling/vk_camera_motion.h"

namespace Vulkan {

namespace {

using TaaStage = vk::PipelineStageFlagBits2;
using TaaAccess = vk::AccessFlagBits2;

// TAA recordings with diagnostics on; the first few print a line.
std::atomic<u32> taa_diagnostic_count{0};
constexpr u32 TaaDiagnosticLines = 16;

// Rounds up to whole groups of eight pixels, so a partial tile at the right or bottom edge still
// gets a group: 1080 gives 1087 / 8 = 135, and 1081 gives 136.
u32 TaaGroups(u32 extent) {
    return (extent + 7) / 8;
}

} // namespace

// Resolves the current frame against the previous history image, stores the result in the other
// history image and swaps the two for the next call. The barriers come first, then the TAA
// dispatch, then the optional sharpening, which reads the history image just written.
void TemporalUpscaler::RecordTaa(vk::CommandBuffer cmd, vk::ImageView color, vk::ImageView depth) {
    const PortSettings::Values& settings = *PortSettings::Get();
    const u32 diag = Upscale::TaaDiagnosticsInForce();
    const Upscale::Stages all = TaaStage::eAllCommands;
    const Upscale::Stages compute = TaaStage::eComputeShader;
    const Upscale::Accesses read_write =
        TaaAccess::eShaderSampledRead | TaaAccess::eShaderStorageWrite;
    // Makes earlier writes from any stage visible to the compute pass. It covers the inputs bound
    // below that change no layout here, which are expected to be in the general layout already.
    const vk::MemoryBarrier2 memory{all, TaaAccess::eShaderStorageWrite | TaaAccess::eMemoryWrite,
                                    compute, read_write};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, memory, {}, {}});
    // On a reset the old contents are worthless, and an undefined old layout is also valid for
    // images that were never used. Without a reset the old layout must be general, or the
    // accumulated history could be discarded.
    const vk::ImageLayout from =
        reset_history ? vk::ImageLayout::eUndefined : vk::ImageLayout::eGeneral;
    for (const OwnImage& h : history) {
        Upscale::ImageBarrier(cmd, h.image, all,
                              TaaAccess::eShaderStorageWrite | TaaAccess::eMemoryRead |
                                  TaaAccess::eMemoryWrite,
                              compute, read_write, from, vk::ImageLayout::eGeneral);
    }
    // The index names the history image written in this call; the other one holds the previous
    // result. With index 0 the shader samples history[1] and writes history[0].
    const u32 i = history_index;
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    const std::array<vk::DescriptorImageInfo, 7> images{
        vk::DescriptorImageInfo{*sampler, color, general},
        vk::DescriptorImageInfo{*sampler, depth, general},
        vk::DescriptorImageInfo{*sampler, *motion.view, general},
        vk::DescriptorImageInfo{*sampler, *history[1 - i].view, general},
        vk::DescriptorImageInfo{{}, *output.view, general},
        vk::DescriptorImageInfo{{}, *history[i].view, general},
        vk::DescriptorImageInfo{{}, *opaque.view, general}};
    std::array<vk::WriteDescriptorSet, 7> writes{};
    // The array position is the binding number: 0 to 3 are sampled inputs and 4 to 6 are storage
    // images. Reordering the list above without changing this split and the shader's bindings
    // would bind the wrong kind of descriptor.
    for (u32 b = 0; b < writes.size(); ++b) {
        const vk::DescriptorType type =
            b < 4 ? vk::DescriptorType::eCombinedImageSampler : vk::DescriptorType::eStorageImage;
        writes[b] = vk::WriteDescriptorSet{{}, b, 0, 1, type, &images[b]};
    }
    const std::array<CameraMotion::Row, 3> depth_parameters = camera.TaaDepthParameters();
    Upscale::TaaConstants constants{};
    constants.jitter = jitter;
    constants.reset_history = reset_history ? 1 : 0;
    constants.mode = Upscale::TaaModeWord(diag, Upscale::DisabledBits());
    constants.proj = depth_parameters[0];
    constants.prev_proj = depth_parameters[1];
    constants.previous_z = depth_parameters[2];
    const float strength = Upscale::TaaSharpenStrength(settings.sharpness);
    // Any diagnostic in force turns the sharpening off, so its picture reaches the output
    // unaltered.
    const bool sharpened = settings.sharpen.load() && strength > 0.0f && diag == 0;
    // A nonzero mode word takes pipeline 0 ahead of the sharpening choice. With mode 0, pipeline 2
    // is used when the sharpening pass follows and pipeline 1 when it does not.
    const u32 kind = constants.mode != 0 ? 0 : sharpened ? 2 : 1;
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *taa_pipelines[kind]);
    // The counter moves only while diagnostics are on, because the first test short-circuits. The
    // values 0 to 15 returned by the increment print, later ones stay silent.
    if (diag != 0 && taa_diagnostic_count.fetch_add(1) < TaaDiagnosticLines) {
        std::printf("TAA diagnostic: reset=%u jitter=%.6f,%.6f mode=%u\n", constants.reset_history,
                    double(jitter[0]), double(jitter[1]), constants.mode);
    }
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *taa_layout, 0, writes);
    cmd.pushConstants(*taa_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(constants),
                      &constants);
    const u32 width = context_output.width;
    const u32 height = context_output.height;
    cmd.dispatch(TaaGroups(width), TaaGroups(height), 1);
    // The sharpening reads what the TAA dispatch just wrote, so a compute-to-compute barrier must
    // separate the two. Its source is the history image and its result goes to the output alone,
    // so sharpened pixels do not feed into the next frame's accumulation.
    if (sharpened) {
        const vk::MemoryBarrier2 written{compute, TaaAccess::eShaderStorageWrite, compute,
                                         TaaAccess::eShaderStorageRead |
                                             TaaAccess::eShaderStorageWrite};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, written, {}, {}});
        RecordSharpen(cmd, *history[i].view, *output.view, false, strength, width, height);
    }
    // Swapped after both passes are recorded, since the sharpening above still needs the image
    // written in this call.
    history_index = 1 - history_index;
}

// Sharpens the target in place by copying it to a scratch image and writing the filtered result
// back. The target must arrive in the general layout. When ldr is false it must be the image
// behind the output view, because that view is what gets written.
void TemporalUpscaler::ExtraSharpen(vk::CommandBuffer cmd, vk::Image target, bool ldr, u32 width,
                                    u32 height) {
    const PortSettings::Values& settings = *PortSettings::Get();
    const float strength = Upscale::ExtraSharpenStrength(settings.sharpness);
    // Written as a negated comparison so that a strength that is not a number also returns here,
    // along with zero and negative values.
    if (!settings.sharpen.load() || !(strength > 0.0f)) {
        return;
    }
    const ProfiledSection profiled{scheduler, 0xf5b00002, "upscaler extra sharpening"};
    // Assigning a new scratch image drops the old one, so the scheduler is waited on first:
    // earlier submitted work may still use it. The scratch is rebuilt on a size change and
    // otherwise reused.
    if (sharpen_size != SceneResolution::Size{width, height}) {
        scheduler.WaitSubmitted();
        sharpen_scratch =
            MakeImage(vk::Format::eR32G32B32A32Sfloat, width, height,
                      vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eStorage);
        sharpen_size = {width, height};
    }
    // The view is made on the first ldr call and reused while it is set, so it has to belong to
    // the same image as the target passed in.
    if (ldr && !ldr_view) {
        ldr_view = instance.GetDevice().createImageViewUnique(
            {{},
             target,
             vk::ImageViewType::e2D,
             vk::Format::eR8G8B8A8Unorm,
             {},
             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
    }
    const vk::ImageView target_view = ldr ? *ldr_view : *output.view;
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    const Upscale::Accesses memory = TaaAccess::eMemoryRead | TaaAccess::eMemoryWrite;
    const vk::Image scratch = sharpen_scratch.image.Handle();
    // The blit goes through the transfer layouts (the validation layer
    // warns about blits in the general one); both images end general.
    const vk::ImageLayout source = vk::ImageLayout::eTransferSrcOptimal;
    const vk::ImageLayout destination = vk::ImageLayout::eTransferDstOptimal;
    Upscale::ImageBarrier(cmd, target, TaaStage::eAllCommands, memory, TaaStage::eBlit,
                          TaaAccess::eTransferRead, general, source);
    // The scratch starts from an undefined layout because the blit overwrites its whole area, so
    // nothing in it needs keeping.
    Upscale::ImageBarrier(cmd, scratch, TaaStage::eAllCommands, memory, TaaStage::eBlit,
                          TaaAccess::eTransferWrite, vk::ImageLayout::eUndefined, destination);
    const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    const std::array<vk::Offset3D, 2> area{vk::Offset3D{0, 0, 0},
                                           vk::Offset3D{s32(width), s32(height), 1}};
    const vk::ImageBlit blit{layers, area, layers, area};
    // A blit converts between formats, which a plain image copy cannot do between 8-bit and 32-bit
    // float channels. Both areas are the same size, so nearest filtering moves texels one to one.
    cmd.blitImage(target, source, scratch, destination, blit, vk::Filter::eNearest);
    Upscale::ImageBarrier(cmd, scratch, TaaStage::eBlit, TaaAccess::eTransferWrite,
                          TaaStage::eComputeShader, TaaAccess::eShaderStorageRead, destination,
                          general);
    Upscale::ImageBarrier(cmd, target, TaaStage::eBlit, TaaAccess::eTransferRead,
                          TaaStage::eComputeShader, TaaAccess::eShaderStorageWrite, source,
                          general);
    RecordSharpen(cmd, *sharpen_scratch.view, target_view, ldr, strength, width, height);
    Upscale::ImageBarrier(cmd, target, TaaStage::eComputeShader, TaaAccess::eShaderStorageWrite,
                          TaaStage::eAllCommands, memory, general, general);
}

// Expects both images in the general layout and the writes to the resolved image already made
// visible to compute; it records no barrier itself. Binding 0 is the source and binding 1 the
// target, and they must be different images for neighbouring groups not to read sharpened texels.
void TemporalUpscaler::RecordSharpen(vk::CommandBuffer cmd, vk::ImageView resolved,
                                     vk::ImageView target, bool ldr, float strength, u32 width,
                                     u32 height) {
    const std::array<vk::DescriptorImageInfo, 2> images{
        vk::DescriptorImageInfo{{}, resolved, vk::ImageLayout::eGeneral},
        vk::DescriptorImageInfo{{}, target, vk::ImageLayout::eGeneral}};
    const std::array<vk::WriteDescriptorSet, 2> writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eStorageImage, &images[0]},
        vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &images[1]}};
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute,
                     ldr ? *sharpen_ldr_pipeline : *sharpen_pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *sharpen_layout, 0, writes);
    cmd.pushConstants(*sharpen_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(strength),
                      &strength);
    cmd.dispatch(TaaGroups(width), TaaGroups(height), 1);
}

} // namespace Vulkan
