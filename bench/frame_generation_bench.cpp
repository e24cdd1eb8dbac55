// Frame generation on the machine's Vulkan device (lavapipe here, which
// passes its device check), 1280x720: the GPU time of one generated
// frame, that is everything FrameGeneration records per frame (the capture's
// scene copy, depth and motion, prepare and interpolation, then the HUD
// pass), against a full-screen copy compute pass of the same size (the
// limit), timed as the mean of 8 recorded back to back: a run as long as the
// generated frame's, so that on a loaded machine both wait alike for the
// threads of a software device, where one short pass often slips between
// the other programs' turns. Each step's time comes from the GPU profiler's marks, taken by a
// profiler of the benchmark's own. Aim: within 8x. Rounds alternate; medians
// are compared.

#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "bench/gpu_timestamps.h"
#include "port/port_settings.h"
#include "tests/support/vulkan/image_barrier.h"
#include "video_core/renderer_vulkan/device/vk_allocator.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/renderer_vulkan/upscalers/vk_frame_generation.h"
#include "video_core/texture_cache/image.h"

#include "fg_copy_spv.h"

namespace {

using Layout = vk::ImageLayout;
using Usage = vk::ImageUsageFlagBits;

// One size serves for rendering, output and the copy pass, so nothing is scaled and the two times
// cover the same number of pixels.
constexpr u32 Width = 1280, Height = 720;
constexpr int Rounds = 15;
constexpr double Aim = 8.0;
constexpr int CopyRun = 8;
// Marks the time that belongs to no step. Steps leaves out the intervals under this label, so it
// must differ from the labels of the steps themselves.
constexpr u64 FrameLabel = 0xBE4C'0000'0000'0001;

// Timestamps at the profiler's marks: the time from each mark to the next.
class StepClock final : public Vulkan::GpuProfiler {
public:
    // The query pool is made from device, which is declared before it and so is already set.
    // timestampPeriod is the number of nanoseconds in one tick.
    StepClock(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_)
        : GpuProfiler{&scheduler_}, device{instance.GetDevice()},
          period_ns{instance.GetLimits().timestampPeriod} {
        pool = device.createQueryPoolUnique({{}, vk::QueryType::eTimestamp, Capacity});
    }
    // Starts a new frame: empties the queries and the labels together, because a label's index is
    // also its query's index. The reset is recorded ahead of the first timestamp, as a query must
    // be reset before it is written again.
    void Begin() {
        const vk::CommandBuffer cmd = scheduler->CommandBuffer();
        cmd.resetQueryPool(*pool, 0, Capacity);
        labels.clear();
        current_label = FrameLabel;
        WriteTimestamp(FrameLabel);
    }
    // Each mark closes the interval before it and opens one under its own label. Waiting for all
    // commands places the timestamp after the work recorded so far. The next query is the number
    // of labels so far, which must stay below Capacity.
    void WriteTimestamp(u64 label) override {
        scheduler->EndRendering();
        scheduler->CommandBuffer().writeTimestamp2(vk::PipelineStageFlagBits2::eAllCommands, *pool,
                                                   u32(labels.size()));
        labels.push_back(label);
        current_label = label;
    }
    // Milliseconds per label of the frame's steps, read after the GPU is done.
    std::vector<std::pair<u64, double>> Steps() {
        // The wait flag blocks until every query has its result, so the commands must have been
        // submitted first; main calls Finish before this.
        std::vector<u64> t(labels.size());
        (void)device.getQueryPoolResults(
            *pool, 0, u32(t.size()), t.size() * sizeof(u64), t.data(), sizeof(u64),
            vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWait);
        std::vector<std::pair<u64, double>> steps;
        // Two neighbouring marks make one interval, named by the earlier one, so the last mark
        // only ends the step before it. Marks at ticks 0, 100, 400 and 450 labelled frame, A, B,
        // frame give A 300 ticks and B 50; the first 100 are left out.
        for (std::size_t i = 0; i + 1 < t.size(); ++i) {
            if (labels[i] != FrameLabel) {
                // Ticks times nanoseconds per tick, then to milliseconds: 2,000,000 ticks of 1 ns
                // are 2 ms.
                steps.emplace_back(labels[i], double(t[i + 1] - t[i]) * period_ns * 1e-6);
            }
        }
        return steps;
    }

private:
    static constexpr u32 Capacity = 32;
    vk::Device device;
    double period_ns;
    vk::UniqueQueryPool pool;
    std::vector<u64> labels;
};

// A single-level 2D image of the benchmark's size with a view of all of it. The view is declared
// after the image, so it is destroyed first.
struct Image {
    Image(const Vulkan::Instance& instance, vk::Format format, vk::ImageUsageFlags usage)
        : image{instance.GetDevice(), instance.GetAllocator()} {
        vk::ImageCreateInfo ci{};
        ci.imageType = vk::ImageType::e2D;
        ci.format = format;
        ci.extent = vk::Extent3D{Width, Height, 1};
        ci.mipLevels = 1;
        ci.arrayLayers = 1;
        ci.samples = vk::SampleCountFlagBits::e1;
        ci.tiling = vk::ImageTiling::eOptimal;
        ci.usage = usage;
        image.Create(ci);
        view = instance.GetDevice().createImageViewUnique(
            {{},
             image.Handle(),
             vk::ImageViewType::e2D,
             format,
             {},
             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
    }
    VideoCore::UniqueImage image;
    vk::UniqueImageView view;
};

// Fills an image through a staging buffer and leaves it in GENERAL.
void Upload(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, const Image& target,
            std::span<const std::byte> bytes) {
    Vulkan::MemoryAllocator& allocator = instance.GetAllocator();
    vk::Buffer buffer;
    Vulkan::Allocation* allocation = nullptr;
    Vulkan::AllocationCreateInfo create{};
    create.usage = Vulkan::MemoryUsage::Upload;
    (void)allocator.CreateBuffer({{}, bytes.size(), vk::BufferUsageFlagBits::eTransferSrc}, create,
                                 buffer, allocation);
    // The bytes have to fill the whole image, tightly packed: the zero row length and height in
    // the copy region mean no padding between rows.
    std::memcpy(allocation->mapped, bytes.data(), bytes.size());
    (void)allocator.Flush(*allocation);
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    // Coming from the undefined layout discards the old contents, which is harmless because the
    // copy covers every pixel.
    TestSupport::Transition(cmd, target.image, Layout::eUndefined, Layout::eTransferDstOptimal);
    const vk::BufferImageCopy region{
        0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {Width, Height, 1}};
    cmd.copyBufferToImage(buffer, target.image, Layout::eTransferDstOptimal, region);
    TestSupport::Transition(cmd, target.image, Layout::eTransferDstOptimal, Layout::eGeneral);
    // The GPU has to be done with the staging buffer before it is destroyed. It also lets the
    // caller drop its pixels on return.
    scheduler.Finish();
    allocator.DestroyBuffer(buffer, allocation);
}

// A textured background with a 128x128 square at `left`; its motion points
// back to where it was 16 pixels earlier.
struct Frame {
    std::vector<std::array<u8, 4>> color;
    std::vector<float> depth;
    std::vector<std::array<u16, 2>> motion; // half floats
};
// Only the square depends on left; the background is the same in every frame, which fits its zero
// motion.
Frame Draw(u32 left) {
    // The half float -16: sign bit set, exponent field 19 less the bias of 15 gives 2 to the 4th,
    // and the mantissa is zero.
    constexpr u16 MinusSixteen = 0xCC00;
    Frame f;
    f.color.resize(Width * Height);
    f.depth.resize(Width * Height);
    f.motion.resize(Width * Height);
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            // Both ranges leave out their end: with left 400 the square covers x 400-527 and y
            // 300-427. left may be at most 1152 for the square to fit whole.
            const bool square = x >= left && x < left + 128 && y >= 300 && y < 428;
            const u32 i = y * Width + x;
            // The square's values wrap at 256, so x 400 gives 2800 and is stored as 240. The
            // background's remainders keep it below 180, 160 and 97, so its blue stays far from
            // the square's 255. Its green changes in blocks of 4x4 pixels.
            f.color[i] = square ? std::array<u8, 4>{u8(x * 7), u8(y * 5), 255, 255}
                                : std::array<u8, 4>{u8((x * 3 + y * 2) % 180),
                                                    u8((x / 4 * 17 + y / 4 * 29) % 160),
                                                    u8((x * 5 + y * 3) % 97), 255};
            f.depth[i] = square ? 0.2f : 0.8f;
            f.motion[i] = {square ? MinusSixteen : u16{0}, 0};
        }
    }
    return f;
}

// The limit: a full-screen copy compute pass.
class CopyPass {
public:
    // The descriptors are pushed into the command buffer while recording, so the pass needs no
    // descriptor pool or sets.
    explicit CopyPass(vk::Device device) {
        const vk::ShaderStageFlags compute = vk::ShaderStageFlagBits::eCompute;
        const std::array<vk::DescriptorSetLayoutBinding, 2> bindings{
            vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1, compute},
            vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageImage, 1, compute}};
        set_layout = device.createDescriptorSetLayoutUnique(
            {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
        layout = device.createPipelineLayoutUnique({{}, *set_layout, {}});
        const vk::ShaderModule module = Vulkan::CompileSPV(kFgCopySpv, device);
        pipeline =
            device
                .createComputePipelineUnique(
                    {}, {{}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, *layout})
                .value;
        // The module is needed only while the pipeline is created.
        device.destroyShaderModule(module);
    }
    // Both images must already be in GENERAL, the layout named in the descriptors. No barrier is
    // recorded here; RecordRun puts them between passes.
    void Record(vk::CommandBuffer cmd, vk::ImageView source, vk::ImageView target) {
        const std::array<vk::DescriptorImageInfo, 2> images{
            vk::DescriptorImageInfo{{}, source, Layout::eGeneral},
            vk::DescriptorImageInfo{{}, target, Layout::eGeneral}};
        const std::array<vk::WriteDescriptorSet, 2> writes{
            vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &images[0]},
            vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &images[1]}};
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
        // Rounded up so that a partial group at an edge would still be covered; 1280x720 gives
        // 160x90 groups.
        cmd.dispatch((Width + 7) / 8, (Height + 7) / 8, 1);
    }
    // count passes one after another, each waiting for the one before.
    void RecordRun(vk::CommandBuffer cmd, vk::ImageView source, vk::ImageView target, int count) {
        // All passes write the same target, so each one's writes must be finished before the next
        // begins. Without this the passes could overlap on the GPU and their mean would come out
        // too short.
        const vk::MemoryBarrier2 after_pass{
            vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
            vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite};
        for (int i = 0; i < count; ++i) {
            // Only between passes: a run of 8 has 7 barriers.
            if (i > 0) {
                cmd.pipelineBarrier2(vk::DependencyInfo{{}, after_pass});
            }
            Record(cmd, source, target);
        }
    }

private:
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
};

} // namespace

int main() {
    const Vulkan::Instance instance(-1, false);
    Vulkan::Scheduler scheduler(instance, false);
    PortSettings::Get()->start_frame_generation = 1;
    const vk::ImageUsageFlags usage =
        Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled | Usage::eStorage;
    std::array<Image, 2> frames{Image{instance, vk::Format::eR8G8B8A8Unorm, usage},
                                Image{instance, vk::Format::eR8G8B8A8Unorm, usage}};
    std::array<Image, 2> depths{Image{instance, vk::Format::eR32Sfloat, usage},
                                Image{instance, vk::Format::eR32Sfloat, usage}};
    std::array<Image, 2> motions{Image{instance, vk::Format::eR16G16Sfloat, usage},
                                 Image{instance, vk::Format::eR16G16Sfloat, usage}};
    for (u32 i = 0; i < 2; ++i) {
        // The square stands at 400 in the first frame and at 416 in the second, which is the 16
        // pixels its motion states.
        const Frame f = Draw(400 + 16 * i);
        Upload(instance, scheduler, frames[i], std::as_bytes(std::span{f.color}));
        Upload(instance, scheduler, depths[i], std::as_bytes(std::span{f.depth}));
        Upload(instance, scheduler, motions[i], std::as_bytes(std::span{f.motion}));
    }
    Image copy_target{instance, vk::Format::eR8G8B8A8Unorm, usage};
    // Upload leaves the other images in GENERAL, but this one is never uploaded to, so it is moved
    // there by hand for the copy pass to write.
    TestSupport::Transition(scheduler.CommandBuffer(), copy_target.image, Layout::eUndefined,
                            Layout::eGeneral);

    // The clock passed in counts nanoseconds, made from the seconds of Bench::Now.
    Vulkan::FrameGeneration fg(instance, scheduler,
                               Vulkan::FrameGeneration::CapabilitiesOf(instance),
                               [] { return s64(Bench::Now() * 1e9); });
    // Records one captured frame and the generated one after it. It does not wait for the GPU; the
    // caller follows it with Finish.
    const auto capture = [&](u32 i) {
        Vulkan::FrameGeneration::CaptureInfo info{};
        info.image = frames[i].image;
        info.format = vk::Format::eR8G8B8A8Unorm;
        info.output_width = info.render_width = Width;
        info.output_height = info.render_height = Height;
        info.depth_view = *depths[i].view;
        info.motion_image = motions[i].image;
        info.motion_view = *motions[i].view;
        info.jitter = {0.0f, 0.0f};
        info.frame_time_ms = 16.6f;
        info.camera_near = 0.1f;
        info.vertical_fov = 1.0f;
        info.projection_z = 1.0f;
        fg.Capture(scheduler.CommandBuffer(), info);
        // The display image is the frame itself: no HUD.
        fg.Generate(scheduler.CommandBuffer(), true, frames[i].image, vk::Format::eR8G8B8A8Unorm);
    };
    // The context is made and the history filled before timing.
    capture(0);
    capture(1);
    scheduler.Finish();
    // Checked before the rounds, so that a failed setup ends the program and is not timed.
    if (fg.Failed()) {
        std::printf("frame_generation_bench: frame generation failed\n");
        return 1;
    }

    StepClock clock(instance, scheduler);
    // From here the profiler's marks go to clock. This comes after the warm-up, whose marks are
    // not wanted.
    Vulkan::GpuProfiler::instance_ptr = &clock;
    CopyPass copy(instance.GetDevice());
    Bench::Timestamps timestamps(instance);
    std::vector<double> fg_ms, copy_ms;
    std::vector<std::vector<double>> step_ms;
    std::vector<u64> step_labels;
    for (int round = 0; round < Rounds; ++round) {
        clock.Begin();
        // The warm-up ended with frame 1, so starting at frame 0 makes each capture differ from
        // the one before.
        capture(u32(round % 2));
        scheduler.Finish();
        const auto steps = clock.Steps();
        double total = 0;
        // Times are gathered by position, so the i-th step has to be the same one in every round.
        // The labels kept are those of the last round.
        step_ms.resize(steps.size());
        step_labels.resize(steps.size());
        for (std::size_t i = 0; i < steps.size(); ++i) {
            step_labels[i] = steps[i].first;
            step_ms[i].push_back(steps[i].second);
            total += steps[i].second;
        }
        fg_ms.push_back(total);

        // The copy run is recorded after Finish has completed the generated frame, so the two do
        // not share the GPU. It has timestamps of its own, and the next Begin clears the clock's.
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        timestamps.Begin(cmd);
        copy.RecordRun(cmd, *frames[round % 2].view, *copy_target.view, CopyRun);
        timestamps.End(cmd);
        scheduler.Finish();
        // Back to the time of one pass: a run of 4 ms counts as 0.5 ms.
        copy_ms.push_back(timestamps.Milliseconds() / CopyRun);
    }
    // Cleared before clock goes out of scope, so that the global pointer does not outlive it. The
    // object itself is still used below for the names of the steps.
    Vulkan::GpuProfiler::instance_ptr = nullptr;

    const double generated = Bench::Median(fg_ms), limit = Bench::Median(copy_ms);
    std::printf("device: %s; %ux%u render and output; medians of %d interleaved rounds\n",
                instance.GetProperties().deviceName.data(), Width, Height, Rounds);
    // Each step's share in copy passes, which compares across machine loads.
    for (std::size_t i = 0; i < step_ms.size(); ++i) {
        // Each step has its own median, so the steps printed need not add up exactly to the median
        // of the whole frame.
        const double ms = Bench::Median(step_ms[i]);
        std::printf("  %-22s %.3f ms (%.2f copies)\n", clock.label_names[step_labels[i]].c_str(),
                    ms, ms / limit);
    }
    std::printf("GPU: one generated frame %.3f ms, full-screen copy pass %.3f ms (the mean of "
                "%d back to back)\n",
                generated, limit, CopyRun);
    // A generated frame of 4 ms against a copy of 0.5 ms gives 8.00x, which still counts as met.
    // The result is only printed; the exit status is 0 either way.
    const double ratio = generated / limit;
    std::printf("GPU time generated frame / copy pass: %.2fx (aim: at most %.0fx, %s)\n", ratio,
                Aim, ratio <= Aim ? "met" : "not met");
    return 0;
}
