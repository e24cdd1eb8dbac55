// The camera-motion debug overlay: the motion, depth or reprojection painted
// straight into the finished frame image, so whatever is shown afterwards
// carries it.

#include <bit>
#include <cstdio>
#include <string>

#include "scaling/camera_motion_debug_comp.h"
#include "port/port_copy.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/renderer_vulkan/scaling/vk_camera_motion.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

namespace {

constexpr u32 OverlayGroupSize = 8;
constexpr u64 OverlayTextEvery = 200;

// Counted across the whole run: one text block every 200 overlays, one
// skip line at most.
u64 overlay_calls = 0;
bool overlay_skip_reported = false;

bool OverlayDepthFormat(vk::Format format) {
    return format == vk::Format::eD32SfloatS8Uint || format == vk::Format::eD32Sfloat;
}

// Sizes and formats the pass can take. The history buffers hold one value
// per display pixel; a larger display would be written past their end.
bool OverlayFits(const VideoCore::Image& depth, VideoCore::Image& display) {
    // The product is taken in 64 bits, and the limit is on area, not on each side: 4096x2000 needs
    // 32,768,000 bytes and fits the 33,177,600 of a history buffer, 4096x2160 needs 35,389,440 and
    // does not.
    const u64 pixels = u64{display.info.width} * display.info.height;
    // Depth and display must match in size because one dispatch, sized by the display, covers
    // both.
    return OverlayDepthFormat(depth.info.pixel_format) &&
           display.info.pixel_format == vk::Format::eR8G8B8A8Unorm &&
           (VideoCore::FlagsOf(display).load() & VideoCore::ImageFlagBits::GpuModified) != 0 &&
           depth.info.width == display.info.width && depth.info.height == display.info.height &&
           pixels * 4 <= CameraMotion::HistoryBytes;
}

void ReportOverlaySkip(const VideoCore::Image& depth, const VideoCore::Image& display) {
    if (overlay_skip_reported) {
        return;
    }
    overlay_skip_reported = true;
    std::printf("Camera motion: overlay skipped (depth %s, frame %s %ux%u)\n",
                vk::to_string(depth.info.pixel_format).c_str(),
                vk::to_string(display.info.pixel_format).c_str(), display.info.width,
                display.info.height);
}

// The view comes from the camera object, but the projections and the reprojection come from k, the
// constants the dispatch is given. The fourth number of each group is the translation.
void PrintOverlayText(const CameraMotion& camera, const CameraMotion::Constants& k,
                      const VideoCore::Image& depth, const VideoCore::Image& display) {
    const auto& v = camera.view;
    const auto& r = k.reproject;
    std::printf("Camera motion: proj %g %g %g %g prev %g %g %g %g\n"
                "  view  %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f %8.4f "
                "%9.3f\n"
                "  reproj %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f %8.4f "
                "%9.4f\n"
                "  depth %s %ux%u, frame %ux%u\n",
                k.proj[0], k.proj[1], k.proj[2], k.proj[3], k.prev_proj[0], k.prev_proj[1],
                k.prev_proj[2], k.prev_proj[3], v[0][0], v[0][1], v[0][2], v[0][3], v[1][0],
                v[1][1], v[1][2], v[1][3], v[2][0], v[2][1], v[2][2], v[2][3], r[0][0], r[0][1],
                r[0][2], r[0][3], r[1][0], r[1][1], r[1][2], r[1][3], r[2][0], r[2][1], r[2][2],
                r[2][3], vk::to_string(depth.info.pixel_format).c_str(), depth.info.width,
                depth.info.height, display.info.width, display.info.height);
}

// Returns a bare handle that the caller has to destroy. The view covers the first mip and layer,
// and the aspect is a parameter because a sampled view of a depth-stencil format must name one
// aspect, here depth.
vk::ImageView OverlayView(vk::Device device, const VideoCore::Image& image, vk::Format format,
                          vk::ImageAspectFlags aspect) {
    const vk::ImageViewCreateInfo info{{}, image.Handle(),      vk::ImageViewType::e2D, format,
                                       {}, {aspect, 0, 1, 0, 1}};
    vk::ImageView view;
    Check<"camera-motion overlay view">(device.createImageView(&info, nullptr, &view));
    return view;
}

} // namespace

u32 OverlayMode(u64 disabled_optimizations) {
    // Bits 21 and 23 set leave binary 1010 after the shift and mask; one trailing zero plus one
    // gives mode 2. Zero is handled apart because countr_zero of a 64-bit zero is 64, which would
    // give mode 65.
    const u64 bits =
        (disabled_optimizations >> OverlayModeFirstBit) & ((u64{1} << OverlayModeBits) - 1);
    return bits == 0 ? 0 : u32(std::countr_zero(bits)) + 1;
}

void CameraMotion::CreateOverlay() {
    const vk::Device device = instance.GetDevice();
    const vk::ShaderStageFlags compute = vk::ShaderStageFlagBits::eCompute;
    // Bindings 2 and 3 are the history buffers, in the order RecordOverlay writes them: the one
    // read, then the one written. The push constants are the same struct as the motion pass's, so
    // MakeConstants serves both.
    const std::array<vk::DescriptorSetLayoutBinding, 4> bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1, compute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageImage, 1, compute},
        vk::DescriptorSetLayoutBinding{2, vk::DescriptorType::eStorageBuffer, 1, compute},
        vk::DescriptorSetLayoutBinding{3, vk::DescriptorType::eStorageBuffer, 1, compute}};
    overlay_set_layout = device.createDescriptorSetLayoutUnique(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
    const vk::PushConstantRange range{compute, 0, sizeof(Constants)};
    overlay_pipeline_layout = device.createPipelineLayoutUnique({{}, *overlay_set_layout, range});
    const vk::ShaderModule module = CompileSPV(CAMERA_MOTION_DEBUG_COMP, device);
    const vk::ComputePipelineCreateInfo info{
        {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, *overlay_pipeline_layout};
    overlay_pipeline =
        Check<"camera-motion overlay pipeline">(device.createComputePipelineUnique({}, info));
    device.destroyShaderModule(module);
    // Two buffers let an overlay read the last one's pixels while it writes its own. They are made
    // at the largest size OverlayFits accepts, so a change of display size needs no new ones.
    for (std::unique_ptr<VideoCore::Buffer>& buffer : history) {
        buffer = std::make_unique<VideoCore::Buffer>(instance, 0, HistoryBytes,
                                                     VideoCore::MemoryType::DeviceLocal);
    }
    // The first overlay reads a buffer no overlay has written: zeros, not
    // whatever the memory held.
    scheduler.Record([a = history[0]->Handle(), b = history[1]->Handle()](vk::CommandBuffer cmd) {
        cmd.fillBuffer(a, 0, VK_WHOLE_SIZE, 0);
        cmd.fillBuffer(b, 0, VK_WHOLE_SIZE, 0);
        // A buffer fill is a transfer write in the clear stage; without this barrier the first
        // dispatch could read the buffers before the zeros are visible to it.
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eClear, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eComputeShader,
            vk::AccessFlagBits2::eShaderStorageRead | vk::AccessFlagBits2::eShaderStorageWrite};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    });
    std::printf("GPU: camera motion debug overlay on\n");
}

// Reached from OnDisplayPass when both cameras are valid and both slots are set. The lookups and
// the fit test come before any view is made, so the early returns leave nothing to free.
void CameraMotion::Overlay(Common::SlotId display_slot) {
    VideoCore::Image* depth = lookup(gbuffer_depth);
    VideoCore::Image* display = lookup(display_slot);
    if (depth == nullptr || display == nullptr) {
        return;
    }
    touch(*depth);
    touch(*display);
    if (!OverlayFits(*depth, *display)) {
        ReportOverlaySkip(*depth, *display);
        return;
    }
    const vk::Device device = instance.GetDevice();
    const vk::ImageView depth_view =
        OverlayView(device, *depth, depth->info.pixel_format, vk::ImageAspectFlagBits::eDepth);
    const vk::ImageView display_view =
        OverlayView(device, *display, vk::Format::eR8G8B8A8Unorm, vk::ImageAspectFlagBits::eColor);
    // Vulkan allows no dispatch or layout change of these images inside a rendering scope, so an
    // open one is ended first. Both transitions and the flush must then precede the dispatch.
    scheduler.EndRendering();
    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    runtime->Transit(depth, vk::ImageLayout::eGeneral, Stage::eComputeShader,
                     Access::eShaderSampledRead);
    // Declared for reading as well as writing, since the overlay is painted over the finished
    // frame in place.
    runtime->Transit(display, vk::ImageLayout::eGeneral, Stage::eComputeShader,
                     Access::eShaderStorageRead | Access::eShaderStorageWrite);
    runtime->FlushBarriers();
    const u32 width = display->info.width;
    const u32 height = display->info.height;
    const Constants constants =
        MakeConstants(width, height, OverlayMode(PortCopy::DisabledOptimizations()));
    // Counted up before the test, so the first text comes with the 200th overlay. Skipped overlays
    // have returned above and do not count.
    if (++overlay_calls % OverlayTextEvery == 0) {
        PrintOverlayText(*this, constants, *depth, *display);
    }
    RecordOverlay(constants, depth_view, display_view, width, height);
    // The recorded commands still refer to both views after this method returns, so their
    // destruction is deferred. The handles are captured by value because the locals are gone by
    // then.
    scheduler.DeferOperation([device, depth_view, display_view] {
        device.destroyImageView(depth_view);
        device.destroyImageView(display_view);
    });
}

void CameraMotion::RecordOverlay(const Constants& constants, vk::ImageView depth,
                                 vk::ImageView display, u32 width, u32 height) {
    // The previous overlay's frame is read, this one's written for the next.
    const vk::Buffer read = history[history_written_next ^ 1]->Handle();
    const vk::Buffer written = history[history_written_next]->Handle();
    // Flipped once both handles are picked: the first overlay reads buffer 1 and writes 0, the
    // second reads 0, which the first filled, and writes 1. It must flip once per recorded
    // dispatch, or the next overlay would not read the latest frame.
    history_written_next ^= 1;
    const std::array<vk::DescriptorImageInfo, 2> images{
        vk::DescriptorImageInfo{{}, depth, vk::ImageLayout::eGeneral},
        vk::DescriptorImageInfo{{}, display, vk::ImageLayout::eGeneral}};
    const std::array<vk::DescriptorBufferInfo, 2> buffers{
        vk::DescriptorBufferInfo{read, 0, VK_WHOLE_SIZE},
        vk::DescriptorBufferInfo{written, 0, VK_WHOLE_SIZE}};
    const std::array<vk::WriteDescriptorSet, 4> writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &images[0]},
        vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &images[1]},
        vk::WriteDescriptorSet{
            {}, 2, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffers[0]},
        vk::WriteDescriptorSet{
            {}, 3, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffers[1]}};
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *overlay_pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *overlay_pipeline_layout, 0, writes);
    cmd.pushConstants(*overlay_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0,
                      sizeof(constants), &constants);
    // Makes the previous overlay's history write visible to this dispatch's read, and keeps this
    // one's write behind the earlier read of the same buffer. It has to stand before the dispatch
    // to order the two.
    const vk::MemoryBarrier2 barrier{
        vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
        vk::PipelineStageFlagBits2::eComputeShader,
        vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    // Rounds up to whole groups: 1366 columns give 1373 / 8 = 171 groups, enough for 1368 columns
    // at 8 each, so the last two lie beyond the image.
    cmd.dispatch((width + OverlayGroupSize - 1) / OverlayGroupSize,
                 (height + OverlayGroupSize - 1) / OverlayGroupSize, 1);
}

} // namespace Vulkan
