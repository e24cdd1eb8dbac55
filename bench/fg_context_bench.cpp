// The frame-generation context at 1280x720 on the machine's Vulkan device:
// GPU time (timestamps) of one generated frame, the context's prepare and
// dispatch, against a full-screen 1280x720 copy compute pass (the unit),
// timed as the mean of 5 recorded back to back: a run as long as the
// context's, so that on a loaded machine both wait alike for the threads of
// a software device, where one short pass often slips between the other
// programs' turns.
// Aim: prepare + dispatch at most 5 copies. The scene: textured squares
// moving over a textured background, with game motion and depth, two
// frames alternating so that every round interpolates a real pair. Rounds
// of the two alternate; medians are compared.

#include <array>
#include <cstdio>
#include <vector>

#include "bench/gpu_timestamps.h"
#include "tests/video_core/renderer_vulkan/upscalers/fsr3_scene.h"
#include "tests/video_core/renderer_vulkan/upscalers/ffx/fg_context_records.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_fg_context.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

#include "fg_copy_spv.h"

namespace {

using namespace Fsr3Testing;

// Both sizes are multiples of 8, so the copy pass's 160 by 90 groups of 8 by 8 texels fit the
// image exactly.
constexpr u32 kW = 1280, kH = 720;
// Counts measured rounds only, as the warm-up frames come on top. Being odd, it gives Median a
// true middle, the fifth of nine sorted values.
constexpr int kRounds = 9;
constexpr double kAim = 5.0;
constexpr int kCopyRun = 5;

// Sorts its own copy, which leaves the caller's samples in round order. The vector must not be
// empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The coordinates are cast to unsigned before multiplying, so overflow wraps with a defined
// result. The shifts carry high bits down into the low ones, which Texel uses as colour. Different
// seeds give unrelated patterns.
u32 Hash(int i, int j, u32 seed) {
    u32 h = static_cast<u32>(i) * 73856093u ^ static_cast<u32>(j) * 19349663u ^ seed * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return h ^ (h >> 15);
}

// Blocky noise on a 4-pixel lattice.
u32 Texel(int x, int y, u32 seed) {
    // The division gives each 4 by 4 block one hash and so one colour: x = 4 to 7 all become 1.
    const u32 h = Hash(x / 4, y / 4, seed);
    // The low 24 bits become red, green and blue, and the top byte is forced to 0xff, which makes
    // the texel opaque.
    return (h & 0x00ffffffu) | 0xff000000u;
}

// Squares of 96 pixels every 192, moved by `shift` pixels to the right.
bool InSquare(int x, int y, int shift) {
    // The remainder of a negative number is negative or zero in C++ and would pass the test
    // against 96. With shift 8, x = 0 to 7 gives u = -8 to -1, and the check on u keeps that strip
    // background. The first square then covers x = 8 to 103.
    const int u = x - shift;
    return u >= 0 && (u % 192) < 96 && (y % 192) < 96;
}

// One input frame of the scene. The constructor computes its texels on the CPU, Upload records
// their transfer to the GPU, and Record describes an image to the context. Upload's commands have
// to run before the images are read.
struct Frame {
    Frame(const Vulkan::Instance& gpu, int shift)
        : color{gpu,
                vk::Format::eR8G8B8A8Unorm,
                kW,
                kH,
                vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferSrc |
                    vk::ImageUsageFlagBits::eTransferDst,
                4},
          depth{gpu,
                vk::Format::eR32Sfloat,
                kW,
                kH,
                vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst,
                4},
          motion{gpu,
                 vk::Format::eR16G16Sfloat,
                 kW,
                 kH,
                 vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst,
                 4} {
        const auto colors = color.Texels<u32>();
        const auto depths = depth.Texels<float>();
        const auto motions = motion.Texels<u32>();
        // Half 8.0 is 0x4800 and -8.0 0xc800: the squares move 8 pixels a frame.
        const u32 back = shift > 0 ? 0xc800u : 0x4800u;
        for (int y = 0; y < static_cast<int>(kH); ++y) {
            for (int x = 0; x < static_cast<int>(kW); ++x) {
                const bool square = InSquare(x, y, shift);
                const std::size_t i = static_cast<std::size_t>(y) * kW + x;
                // Subtracting the shift moves the pattern along with its square: x = 8 at shift 8
                // reads the same texel as x = 0 at shift 0. Without it the motion vectors would
                // not match the picture.
                colors[i] = square ? Texel(x - shift, y, 2) : Texel(x, y, 1);
                // Depth and motion use the same test as colour, so the edges of all three fall on
                // the same pixels.
                depths[i] = square ? 0.25f : 0.75f;
                motions[i] = square ? back : 0u;
            }
        }
    }
    void Upload(vk::CommandBuffer cmd) {
        for (GpuImage* image : {&color, &depth, &motion}) {
            // The qualified name is needed because a plain Upload would find this member function.
            // Starting from the undefined layout is fine since the old contents are replaced, and
            // the final layout is the one Record reports.
            Fsr3Testing::Upload(cmd, *image, vk::ImageLayout::eUndefined,
                                vk::ImageLayout::eShaderReadOnlyOptimal);
        }
    }
    // Hands over plain handles without ownership, so the image must outlive their use. The layout
    // is fixed to shader-read-only, and a caller with an image in another layout has to overwrite
    // that field.
    static Ffx::FfxVkFsr3_3_1_6FrameGenerationImage Record(const GpuImage& image) {
        return {*image.image,
                static_cast<VkFormat>(image.format),
                image.width,
                image.height,
                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                static_cast<VkImageUsageFlags>(image.usage),
                0};
    }
    GpuImage color, depth, motion;
};

// The unit: a copy of the colour into the output, one texel per invocation.
class CopyPass {
public:
    // Keeps views of both images but not the images, which must outlive this object. The set is
    // written once here, so Record only has to bind it.
    CopyPass(const Vulkan::Instance& gpu, const GpuImage& from, const GpuImage& to) {
        const vk::Device device = gpu.GetDevice();
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        from_view = device.createImageViewUnique(
            {{}, *from.image, vk::ImageViewType::e2D, from.format, {}, range});
        to_view = device.createImageViewUnique(
            {{}, *to.image, vk::ImageViewType::e2D, to.format, {}, range});
        // The binding numbers and types must agree with the shader, with the layout entries here
        // and with the descriptor writes below.
        const std::array bindings{
            vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1,
                                           vk::ShaderStageFlagBits::eCompute},
            vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageImage, 1,
                                           vk::ShaderStageFlagBits::eCompute}};
        set_layout = device.createDescriptorSetLayoutUnique({{}, bindings});
        layout = device.createPipelineLayoutUnique({{}, *set_layout});
        // Needed only while the pipeline is being created, so it may be released when the
        // constructor ends.
        const auto module = device.createShaderModuleUnique({{}, sizeof(kFgCopySpv), kFgCopySpv});
        pipeline =
            device
                .createComputePipelineUnique(
                    {}, {{}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "main"}, *layout})
                .value;
        const std::array sizes{vk::DescriptorPoolSize{vk::DescriptorType::eSampledImage, 1},
                               vk::DescriptorPoolSize{vk::DescriptorType::eStorageImage, 1}};
        pool = device.createDescriptorPoolUnique({{}, 1, sizes});
        // A plain handle, not a unique one: the pool is created without the flag for freeing
        // single sets, so the set lives and dies with the pool.
        set = device.allocateDescriptorSets({*pool, *set_layout})[0];
        const vk::DescriptorImageInfo from_info{
            {}, *from_view, vk::ImageLayout::eShaderReadOnlyOptimal};
        // The output must be in the general layout whenever the pass runs. The start-up barrier in
        // main puts it there.
        const vk::DescriptorImageInfo to_info{{}, *to_view, vk::ImageLayout::eGeneral};
        device.updateDescriptorSets(
            {vk::WriteDescriptorSet{set, 0, 0, vk::DescriptorType::eSampledImage, from_info},
             vk::WriteDescriptorSet{set, 1, 0, vk::DescriptorType::eStorageImage, to_info}},
            {});
    }
    // count passes one after another, each waiting for the one before.
    void Record(vk::CommandBuffer cmd, int count) const {
        // Every pass writes the same output image, so each one's writes must be finished and
        // visible before the next begins.
        const vk::MemoryBarrier after_pass{vk::AccessFlagBits::eShaderWrite,
                                           vk::AccessFlagBits::eShaderWrite};
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        cmd.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *layout, 0, set, {});
        for (int i = 0; i < count; ++i) {
            // The first pass has nothing to wait for, so five passes take four barriers.
            if (i > 0) {
                cmd.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                    vk::PipelineStageFlagBits::eComputeShader, {}, after_pass, {},
                                    {});
            }
            // Rounds up so that a partial group at the edge would still be covered. Here (1280 +
            // 7) / 8 is 160 and (720 + 7) / 8 is 90.
            cmd.dispatch((kW + 7) / 8, (kH + 7) / 8, 1);
        }
    }

private:
    // Members are destroyed in reverse order, so the pool and the pipeline go before the layouts
    // and views they were set up with.
    vk::UniqueImageView from_view, to_view;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
    vk::UniqueDescriptorPool pool;
    vk::DescriptorSet set;
};

} // namespace

int main() {
    Vulkan::Instance gpu(-1, false);
    Submitter submitter{gpu};
    std::array<Frame, 2> frames{Frame{gpu, 0}, Frame{gpu, 8}};
    GpuImage output{gpu,
                    vk::Format::eR8G8B8A8Unorm,
                    kW,
                    kH,
                    vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                        vk::ImageUsageFlagBits::eTransferSrc,
                    4};
    submitter.Run([&](vk::CommandBuffer cmd) {
        for (Frame& f : frames) {
            f.Upload(cmd);
        }
        // Only the layout matters here, since the output has no contents worth keeping before the
        // first generated frame.
        Barrier(cmd, output, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
    });
    const Ffx::FfxVkFsr3_3_1_6FrameGenerationCreateInfo info{
        gpu.GetPhysicalDevice(), gpu.GetDevice(), kW, kH, kW, kH, VK_FORMAT_R8G8B8A8_UNORM, 0};
    Ffx::FfxVkFsr3_3_1_6FrameGenerationContext* context = nullptr;
    if (Ffx::ffxVkFsr3_3_1_6FrameGenerationContextCreate(&info, &context) != Ffx::FG_OK) {
        std::printf("fg_context_bench: the context could not be created\n");
        return 1;
    }
    // Reads the first frame in every round and writes the same output as the context, so the
    // unit's work does not vary between rounds.
    const CopyPass copy{gpu, frames[0].color, output};
    Bench::Timestamps prepare_time{gpu}, dispatch_time{gpu}, copy_time{gpu};

    std::vector<double> prepare_ms, dispatch_ms, frame_ms, copy_ms;
    int failures = 0;
    // Two warm-up frames make the first pair.
    for (std::uint64_t id = 1; id <= 2 + kRounds; ++id) {
        // Odd ids show the squares at shift 8 and even ids at shift 0. The motion vectors are only
        // right while the two frames strictly alternate.
        const Frame& f = frames[id % 2];
        submitter.Run([&](vk::CommandBuffer cmd) {
            auto prepare =
                Ffx::Testing::PrepareRecord(cmd, Frame::Record(f.color), Frame::Record(f.depth),
                                            Frame::Record(f.motion), kW, kH, id);
            // The motion texture already holds whole pixels, 8 or -8, so it needs no scaling.
            prepare.motionVectorScale[0] = prepare.motionVectorScale[1] = 1.0f;
            prepare_time.Begin(cmd);
            failures +=
                Ffx::ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &prepare) != 0;
            prepare_time.End(cmd);
            auto out = Frame::Record(output);
            // Record reports shader-read-only, but this image stays in the general layout, so the
            // description has to be corrected before the dispatch uses it.
            out.layout = VK_IMAGE_LAYOUT_GENERAL;
            // Shares its id with the prepare recorded just before it. The two belong to one frame
            // and must keep this order in the command buffer.
            const auto dispatch =
                Ffx::Testing::DispatchRecord(cmd, Frame::Record(f.color), out, kW, kH, id);
            dispatch_time.Begin(cmd);
            failures +=
                Ffx::ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(context, &dispatch) != 0;
            dispatch_time.End(cmd);
        });
        Ffx::ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(context, id);
        submitter.Run([&](vk::CommandBuffer cmd) {
            copy_time.Begin(cmd);
            copy.Record(cmd, kCopyRun);
            copy_time.End(cmd);
        });
        // The timers are read in the round that filled them, because the next round records into
        // the same three objects.
        if (id > 2) {
            prepare_ms.push_back(prepare_time.Milliseconds());
            dispatch_ms.push_back(dispatch_time.Milliseconds());
            // Summed within each round before the median is taken, so the total need not equal the
            // two printed parts added together. With prepare 1, 2, 3 and dispatch 3, 1, 1, the
            // medians are 2 and 1, but the sums 4, 3, 4 have median 4.
            frame_ms.push_back(prepare_ms.back() + dispatch_ms.back());
            // A run of 10 ms counts as 2 ms, the mean of its five passes with the barriers between
            // them included.
            copy_ms.push_back(copy_time.Milliseconds() / kCopyRun);
        }
    }
    // Comes before the failure check so that the context is released on both ways out.
    Ffx::ffxVkFsr3_3_1_6FrameGenerationContextDestroy(context);
    if (failures != 0) {
        std::printf("fg_context_bench: %d calls of the context failed\n", failures);
        return 1;
    }
    const double unit = Median(copy_ms);
    const double frame = Median(frame_ms);
    std::printf("fg_context_bench: 1280x720, median of %d rounds\n", kRounds);
    std::printf("  prepare  %.3f ms (%.2f copies)\n", Median(prepare_ms),
                Median(prepare_ms) / unit);
    std::printf("  dispatch %.3f ms (%.2f copies)\n", Median(dispatch_ms),
                Median(dispatch_ms) / unit);
    std::printf("  copy pass %.3f ms (the mean of %d back to back)\n", unit, kCopyRun);
    // The ratio is taken against the limit, not against one copy, so 1.00 is the boundary. With a
    // copy of 0.4 ms the limit is 2.0 ms, and a frame of 1.5 ms gives 0.75.
    std::printf("prepare + dispatch %.3f ms, limit %.3f ms (%.0f copies): ratio %.2f\n", frame,
                kAim * unit, kAim, frame / (kAim * unit));
    // Going over the limit still returns 0. Only a context that cannot be created or failed
    // context calls give 1.
    return 0;
}
