// The temporal upscaler's TAA on the machine's Vulkan device (lavapipe
// here), 1920x1080: RecordTaa (with the default sharpening) and the merge
// into the scene colour, in GPU time, against one compute pass that only
// fetches the texels TAA reads (3x3 colour and depth, motion, 2x2 history)
// and writes their sum (the limit). Aim: within 2x. Rounds alternate;
// medians are compared.

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/bench_timing.h"
#include "bench/gpu_timestamps.h"
#include "common/slot_vector.h"
#include "port/port_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/renderer_vulkan/scaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/scaling/vk_temporal_upscaler.h"
#include "video_core/texture_cache/image.h"

#include "taa_fetch_spv.h"

namespace {

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

constexpr u32 Width = 1920, Height = 1080;
constexpr int Rounds = 9;

// Describes a full-size 2D image. Nonzero properties mark the depth image and also select its
// guest address, so the two ranges stay apart: colour takes 0x100000 to 0x10D2000, well below
// 0x10000000. The size allows 8 bytes per texel, which is what the 16-bit RGBA colour format
// needs.
VideoCore::ImageInfo Info(vk::Format format, u32 properties) {
    VideoCore::ImageInfo info{};
    info.pixel_format = format;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = Width;
    info.height = Height;
    info.properties = properties;
    info.guest_address = properties != 0 ? 0x10000000 : 0x100000;
    info.guest_size = Width * Height * 8;
    return info;
}

// The fetch-only pass over the same views.
class FetchPass {
public:
    // Builds the pipeline once, outside the clock. Bindings 0 to 3 are the sampled inputs and
    // binding 4 is the storage image for the result; Record relies on this numbering.
    explicit FetchPass(vk::Device device) {
        using Type = vk::DescriptorType;
        const vk::ShaderStageFlags compute = vk::ShaderStageFlagBits::eCompute;
        const std::array<vk::DescriptorSetLayoutBinding, 5> bindings{
            vk::DescriptorSetLayoutBinding{0, Type::eCombinedImageSampler, 1, compute},
            vk::DescriptorSetLayoutBinding{1, Type::eCombinedImageSampler, 1, compute},
            vk::DescriptorSetLayoutBinding{2, Type::eCombinedImageSampler, 1, compute},
            vk::DescriptorSetLayoutBinding{3, Type::eCombinedImageSampler, 1, compute},
            vk::DescriptorSetLayoutBinding{4, Type::eStorageImage, 1, compute}};
        // Push descriptors are written straight into the command buffer, so no descriptor pool or
        // set has to be kept alive while the GPU runs.
        set_layout = device.createDescriptorSetLayoutUnique(
            {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
        layout = device.createPipelineLayoutUnique({{}, *set_layout, {}});
        vk::SamplerCreateInfo sampler_info{};
        sampler = device.createSamplerUnique(sampler_info);
        const vk::ShaderModule module = Vulkan::CompileSPV(kTaaFetchSpv, device);
        pipeline =
            device
                .createComputePipelineUnique(
                    {}, {{}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, *layout})
                .value;
        // Vulkan allows a shader module to be destroyed as soon as the pipelines made from it
        // exist.
        device.destroyShaderModule(module);
    }
    // Records the dispatch without any barrier, so the caller must have made earlier writes
    // visible. All five images must already be in the general layout.
    void Record(vk::CommandBuffer cmd, std::array<vk::ImageView, 4> inputs, vk::ImageView result) {
        const vk::ImageLayout general = vk::ImageLayout::eGeneral;
        std::array<vk::DescriptorImageInfo, 5> images{};
        std::array<vk::WriteDescriptorSet, 5> writes{};
        for (u32 i = 0; i < 5; ++i) {
            images[i] = i < 4 ? vk::DescriptorImageInfo{*sampler, inputs[i], general}
                              : vk::DescriptorImageInfo{{}, result, general};
            const vk::DescriptorType type = i < 4 ? vk::DescriptorType::eCombinedImageSampler
                                                  : vk::DescriptorType::eStorageImage;
            // Each write holds a pointer into images, so that array must stay unmoved until the
            // push below has been recorded.
            writes[i] = vk::WriteDescriptorSet{{}, i, 0, 1, type, &images[i]};
        }
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
        // Rounds up to whole groups of 8 by 8 texels: (1920 + 7) / 8 = 240 and (1080 + 7) / 8 =
        // 135.
        cmd.dispatch((Width + 7) / 8, (Height + 7) / 8, 1);
    }

private:
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniqueSampler sampler;
    vk::UniquePipeline pipeline;
};

} // namespace

int main() {
    const Vulkan::Instance instance(-1, false);
    Vulkan::Scheduler scheduler(instance, false);
    Vulkan::Runtime runtime(instance, scheduler);
    Common::SlotVector<VideoCore::ImageView> views{4};
    VideoCore::Image color(instance, runtime, views, Info(vk::Format::eR16G16B16A16Sfloat, 0));
    VideoCore::Image depth(instance, runtime, views,
                           Info(vk::Format::eD32Sfloat, VideoCore::ImageInfo::IsDepthProperty));
    // No scene target resolves to an image here, since the lookup returns null for every slot.
    Vulkan::SceneTargets targets(instance, scheduler, runtime,
                                 [](Common::SlotId, u64) -> VideoCore::Image* { return nullptr; });
    Vulkan::CameraMotion camera(instance, scheduler);
    const Vulkan::CameraMotion::Rows identity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
    // The inverse of the identity is itself, so one value serves all three. With current and
    // previous matrices equal, view and projection alike, the camera stands still.
    camera.view = camera.inverse_view = camera.prev_view = identity;
    camera.proj = camera.prev_proj = {1.0f, 1.0f, 1.0f, -0.1f};
    PortSettings::Get()->upscaler = 4;
    Vulkan::TemporalUpscaler upscaler(
        instance, scheduler,
        [&](Common::SlotId slot) -> VideoCore::Image* {
            // Only slots 0 and 1 resolve, to the colour and depth images declared above; any other
            // slot gives null. The lambda captures them by reference, and they outlive the
            // upscaler because they are declared before it.
            return slot == 0 ? &color : slot == 1 ? &depth : nullptr;
        },
        runtime, camera, targets);
    // Both size pairs are the same, so the measurement is taken at equal input and output
    // resolution.
    if (!upscaler.EnsureResources(Width, Height, Width, Height, true)) {
        std::printf("taa_bench: no TAA context\n");
        return 1;
    }
    // Colour needs write access as well as sampling because the merge puts its result back into
    // it; depth is only sampled.
    runtime.Transit(&color, vk::ImageLayout::eGeneral, Stage::eComputeShader,
                    Access::eShaderSampledRead | Access::eShaderStorageWrite);
    runtime.Transit(&depth, vk::ImageLayout::eGeneral, Stage::eComputeShader,
                    Access::eShaderSampledRead);
    runtime.FlushBarriers();
    // The views are fetched once and reused by the warm-up frame and every round, which keeps
    // their lookup out of the loop.
    const vk::ImageView color_view = upscaler.CachedView(color, vk::Format::eR16G16B16A16Sfloat,
                                                         vk::ImageAspectFlagBits::eColor);
    const vk::ImageView depth_view =
        upscaler.CachedView(depth, vk::Format::eD32Sfloat, vk::ImageAspectFlagBits::eDepth);
    FetchPass fetch(instance.GetDevice());
    Bench::Timestamps timestamps(instance);

    // The first frame leaves motion written and both histories general.
    vk::CommandBuffer cmd = scheduler.CommandBuffer();
    // Coming from the undefined layout discards the old contents, which is fine because
    // RecordMotion writes the image before anything reads it.
    Vulkan::Upscale::ImageBarrier(cmd, upscaler.MotionImage().image, Stage::eAllCommands, {},
                                  Stage::eComputeShader, Access::eShaderWrite,
                                  vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
    Vulkan::Upscale::ImageBarrier(cmd, upscaler.OutputImage().image, Stage::eAllCommands, {},
                                  Stage::eAllCommands, Access::eShaderRead | Access::eShaderWrite,
                                  vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
    // Recorded only here. The rounds read the same motion image again, so producing it is not part
    // of the measured time.
    camera.RecordMotion(cmd, depth_view, *upscaler.MotionImage().view, Width, Height);
    upscaler.RecordTaa(cmd, color_view, depth_view);
    // The work must be finished before the loop starts, and the loop asks the scheduler for its
    // command buffer again rather than keeping this one.
    scheduler.Finish();
    // Cleared only after the first frame has completed, so the timed frames run with a history in
    // place.
    upscaler.reset_history = false;

    // A full memory barrier: whatever ran before completes, and its writes are visible to whatever
    // follows, at any stage. It changes no image layouts.
    const auto all = [](vk::CommandBuffer c) {
        const vk::MemoryBarrier2 barrier{
            Stage::eAllCommands, Access::eMemoryRead | Access::eMemoryWrite, Stage::eAllCommands,
            Access::eMemoryRead | Access::eMemoryWrite};
        c.pipelineBarrier2(vk::DependencyInfo{{}, barrier, {}, {}});
    };
    std::vector<double> taa_ms, fetch_ms;
    for (int round = 0; round < Rounds; ++round) {
        cmd = scheduler.CommandBuffer();
        // Placed before the first timestamp, so waiting for earlier work is not charged to this
        // pass.
        all(cmd);
        timestamps.Begin(cmd);
        upscaler.RecordTaa(cmd, color_view, depth_view);
        // The merge depends on what TAA has just written. This wait lies between the timestamps
        // and counts towards the TAA time.
        all(cmd);
        upscaler.RecordMerge(cmd, color_view, 0, Width, Height);
        timestamps.End(cmd);
        scheduler.Finish();
        // Read only after Finish, because the timestamps have no values until the GPU has executed
        // the commands.
        taa_ms.push_back(timestamps.Milliseconds());

        cmd = scheduler.CommandBuffer();
        all(cmd);
        timestamps.Begin(cmd);
        // The order of the inputs must match bindings 0 to 3: colour, depth, motion, history. The
        // sum goes to the output image, so the scene colour is left untouched by this pass.
        fetch.Record(
            cmd,
            {color_view, depth_view, *upscaler.MotionImage().view, *upscaler.HistoryImage(0).view},
            *upscaler.OutputImage().view);
        timestamps.End(cmd);
        scheduler.Finish();
        fetch_ms.push_back(timestamps.Milliseconds());
    }
    // Nine samples a side, so each median is a measured round and one slow round cannot shift the
    // ratio much.
    const double taa = Bench::Median(taa_ms), limit = Bench::Median(fetch_ms);
    // The sharpening setting is printed because RecordTaa includes that step, so times taken with
    // and without it are not comparable.
    std::printf("device: %s; %ux%u, sharpening %s; medians of %d interleaved rounds\n",
                instance.GetProperties().deviceName.data(), Width, Height,
                PortSettings::Get()->sharpen.load() ? "on" : "off", Rounds);
    std::printf("GPU: RecordTaa + merge %.3f ms, fetch-only pass %.3f ms\n", taa, limit);
    std::printf("GPU time RecordTaa + merge / fetch-only pass: %.2fx (aim: at most 2x)\n",
                taa / limit);
    return 0;
}
