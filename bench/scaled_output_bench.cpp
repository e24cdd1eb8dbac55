// The temporal upscaler's scaled output with upscaling off, 1920x1080 to
// 2560x1440, on the machine's Vulkan device (lavapipe here): one frame's
// work (frame start, the display pass's redirection into a host buffer,
// the UI draw's linear blit of the frame into the UI image, the UI depth's
// clear and blit, the UI target's redirections) against the same colour
// blit, depth clear and depth blit recorded directly (the limit). Each
// round records, submits and waits; rounds of the two alternate and the
// medians of frame time (recording to completion) and GPU time are
// compared. Aim: within 1.2x.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench_timing.h"
#include "bench/gpu_timestamps.h"
#include "common/slot_vector.h"
#include "port/port_settings.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/scaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/scaling/vk_temporal_upscaler.h"
#include "video_core/texture_cache/image.h"

namespace {

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;
using Clock = std::chrono::steady_clock;

// Both sizes are 16:9, so the frame grows by the same factor each way: 2560 / 1920 = 1440 / 1080 =
// 4/3.
constexpr u32 Width = 1920, Height = 1080, OutW = 2560, OutH = 1440;
// Goes into settings.output_res below. The check of ui_size.width against OutW, after the settling
// frames, stops the run if this setting does not give an output 2560 wide.
constexpr int OutputRes2560 = 2;
// Names the display buffer twice: as the guest address of video_out and in the AddDisplayBuffer
// call. The two must stay equal for the image to count as the display buffer.
constexpr u64 VideoOut = 0x40000000;
constexpr int Rounds = 15;

// One size serves the colour and depth images: 1920 * 1080 * 8 = 16588800 bytes, twice what RGBA8
// takes. The guest addresses passed in lie at least 0x10000000 bytes apart, so the ranges do not
// overlap.
VideoCore::ImageInfo Info(vk::Format format, u32 properties, u64 address) {
    VideoCore::ImageInfo info{};
    info.pixel_format = format;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = Width;
    info.height = Height;
    info.properties = properties;
    info.guest_address = address;
    info.guest_size = Width * Height * 8;
    return info;
}

// A full barrier: earlier commands finish and their writes become visible before later ones start.
// It covers mip 0 and layer 0 only. The equal queue family indices mean no ownership transfer, and
// eUndefined as the old layout lets the driver drop the image's contents.
void Barrier(vk::CommandBuffer cmd, vk::Image image, vk::ImageAspectFlags aspects, Layout from,
             Layout to) {
    const vk::ImageMemoryBarrier2 barrier{Stage::eAllCommands,
                                          Access::eMemoryRead | Access::eMemoryWrite,
                                          Stage::eAllCommands,
                                          Access::eMemoryRead | Access::eMemoryWrite,
                                          from,
                                          to,
                                          0,
                                          0,
                                          image,
                                          {aspects, 0, 1, 0, 1}};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
}

// The region covers the full source and the full destination, so the blit itself does the 4/3
// scaling. The second offset of each pair is exclusive, and its depth must be 1 for a 2D image.
vk::ImageBlit Whole(vk::ImageAspectFlags aspect) {
    const vk::ImageSubresourceLayers layers{aspect, 0, 0, 1};
    return {layers,
            {vk::Offset3D{0, 0, 0}, vk::Offset3D{s32(Width), s32(Height), 1}},
            layers,
            {vk::Offset3D{0, 0, 0}, vk::Offset3D{s32(OutW), s32(OutH), 1}}};
}

// The limit: the same transfers, recorded directly.
void RecordDirect(vk::CommandBuffer cmd, vk::Image frame, vk::Image depth, vk::Image ui,
                  vk::Image ui_depth) {
    const vk::ImageAspectFlags color = vk::ImageAspectFlagBits::eColor;
    const vk::ImageAspectFlags depth_stencil =
        vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil;
    // Coming from eUndefined loses the last round's depth, which is fine because the clear that
    // follows writes both aspects of the image. The barrier has to name depth and stencil
    // together, as the format holds both.
    Barrier(cmd, ui_depth, depth_stencil, Layout::eUndefined, Layout::eTransferDstOptimal);
    cmd.clearDepthStencilImage(ui_depth, Layout::eTransferDstOptimal, {1.0f, 0},
                               vk::ImageSubresourceRange{depth_stencil, 0, 1, 0, 1});
    // The layout stays the same; this barrier is here for order. The clear and the blit both write
    // ui_depth, and without it the clear could land after the blit.
    Barrier(cmd, ui_depth, depth_stencil, Layout::eTransferDstOptimal, Layout::eTransferDstOptimal);
    // No barrier here moves frame or depth: both must already be in eTransferSrcOptimal when this
    // is called. Vulkan allows only nearest filtering for depth blits. Only the depth aspect is
    // copied, so stencil keeps the cleared 0.
    cmd.blitImage(depth, Layout::eTransferSrcOptimal, ui_depth, Layout::eTransferDstOptimal,
                  Whole(vk::ImageAspectFlagBits::eDepth), vk::Filter::eNearest);
    Barrier(cmd, ui_depth, depth_stencil, Layout::eTransferDstOptimal, Layout::eGeneral);
    // The old contents can be dropped here too, since the blit overwrites the full UI image.
    Barrier(cmd, ui, color, Layout::eUndefined, Layout::eTransferDstOptimal);
    cmd.blitImage(frame, Layout::eTransferSrcOptimal, ui, Layout::eTransferDstOptimal, Whole(color),
                  vk::Filter::eLinear);
    Barrier(cmd, ui, color, Layout::eTransferDstOptimal, Layout::eGeneral);
}

} // namespace

int main() {
    const Vulkan::Instance instance(-1, false);
    Vulkan::Scheduler scheduler(instance, false);
    Vulkan::Runtime runtime(instance, scheduler);
    Common::SlotVector<VideoCore::ImageView> views{4};
    constexpr u32 Depth = VideoCore::ImageInfo::IsDepthProperty | VideoCore::ImageInfo::HasStencil;
    VideoCore::Image frame(instance, runtime, views,
                           Info(vk::Format::eR8G8B8A8Unorm, 0, 0x10000000));
    VideoCore::Image depth(instance, runtime, views,
                           Info(vk::Format::eD32SfloatS8Uint, Depth, 0x20000000));
    VideoCore::Image video_out(instance, runtime, views,
                               Info(vk::Format::eR8G8B8A8Unorm, 0, VideoOut));
    Vulkan::FrameCapture::AddDisplayBuffer(VideoOut);
    // The lookup finds no image for any slot, so the scene targets have nothing to make a proxy of
    // and the bench measures the output scaling alone.
    Vulkan::SceneTargets targets(instance, scheduler, runtime,
                                 [](Common::SlotId, u64) -> VideoCore::Image* { return nullptr; });
    Vulkan::CameraMotion camera(instance, scheduler);
    camera.gbuffer_depth = Common::NullSlotId;
    PortSettings::Values& settings = *PortSettings::Get();
    // With upscaling off and a larger output still set, the frame has to be brought from 1920x1080
    // to 2560x1440 by plain blits, which is the work RecordDirect repeats.
    settings.upscaler = 0;
    settings.output_res = OutputRes2560;
    // The slot numbers are the bench's own: 0 is the frame, 1 the depth, 2 the display buffer, and
    // upscaler_frame passes the same ones. The lambda holds references, so the three images have
    // to outlive the upscaler; declared before it, they are destroyed after it.
    Vulkan::TemporalUpscaler upscaler(
        instance, scheduler,
        [&](Common::SlotId slot) -> VideoCore::Image* {
            return slot == 0 ? &frame : slot == 1 ? &depth : slot == 2 ? &video_out : nullptr;
        },
        runtime, camera, targets);
    // RecordDirect blits this depth format too, so without device support neither side of the
    // comparison could run.
    if (!upscaler.depth_blit) {
        std::printf("scaled_output_bench: the device cannot blit D32_SFLOAT_S8_UINT\n");
        return 1;
    }
    VideoCore::ImageViewInfo view{};
    view.format = vk::Format::eR8G8B8A8Unorm;
    view.range.extent.levels = 1;
    view.range.extent.layers = 1;
    Bench::Timestamps timestamps(instance);

    // One frame as the rasterizer drives it: the display pass of the frame
    // composed before, then the UI draws of this one.
    const auto upscaler_frame = [&] {
        upscaler.OnFrameStart();
        Vulkan::TemporalUpscaler::Target target{};
        upscaler.RedirectColor(2, view, target);
        // Passing the upscaler's own trigger hash makes this draw match as the UI's first one,
        // whatever value the hash is set to. It has to come before the redirections of slots 0 and
        // 1, which stand for the UI's targets.
        upscaler.OnDraw(upscaler.ui_trigger_vs, 0, 1, false);
        upscaler.RedirectColor(0, view, target);
        upscaler.RedirectDepth(1, target);
    };
    // Settles the images and the host buffer.
    upscaler_frame();
    // The display pass at the head of the first call has no earlier composed frame to show; the
    // second call is the first to run the whole path.
    upscaler_frame();
    scheduler.Finish();
    // RecordDirect writes into these same images. A null handle would make its commands invalid,
    // and another size would make the two sides do different amounts of work.
    if (upscaler.UiImage() == vk::Image{} || upscaler.ui_size.width != OutW) {
        std::printf("scaled_output_bench: no UI image of output size\n");
        return 1;
    }

    std::vector<double> upscaler_ms, direct_ms, upscaler_gpu, direct_gpu;
    for (int round = 0; round < Rounds; ++round) {
        Clock::time_point start = Clock::now();
        timestamps.Begin(scheduler.CommandBuffer());
        upscaler_frame();
        // Closes a rendering the frame may have left open, so that its end falls inside the timed
        // span.
        scheduler.EndRendering();
        timestamps.End(scheduler.CommandBuffer());
        // Waits for the GPU, so the clock read next includes execution and the timestamps are
        // ready. Both halves share one Timestamps object, so its result is taken before the next
        // Begin.
        scheduler.Finish();
        upscaler_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        upscaler_gpu.push_back(timestamps.Milliseconds());

        start = Clock::now();
        // Fetched anew after the Finish above, because the command buffer submitted there takes no
        // more commands.
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        timestamps.Begin(cmd);
        RecordDirect(cmd, frame.Handle(), depth.Handle(), upscaler.UiImage(),
                     upscaler.UiDepthImage());
        timestamps.End(cmd);
        scheduler.Finish();
        direct_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        direct_gpu.push_back(timestamps.Milliseconds());
    }
    const double frame_time = Bench::Median(upscaler_ms), limit = Bench::Median(direct_ms);
    std::printf("device: %s; %ux%u to %ux%u, upscaling off; medians of %d interleaved rounds\n",
                instance.GetProperties().deviceName.data(), Width, Height, OutW, OutH, Rounds);
    std::printf("GPU: upscaler frame %.3f ms, direct transfers %.3f ms (%.2fx)\n",
                Bench::Median(upscaler_gpu), Bench::Median(direct_gpu),
                Bench::Median(upscaler_gpu) / Bench::Median(direct_gpu));
    std::printf("frame: upscaler %.3f ms, direct transfers %.3f ms\n", frame_time, limit);
    // The aim is only printed: 1.5 ms against 1.2 ms shows 1.25x, and the program still returns 0.
    std::printf("frame time upscaler / direct transfers: %.2fx (aim: at most 1.2x)\n",
                frame_time / limit);
    return 0;
}
