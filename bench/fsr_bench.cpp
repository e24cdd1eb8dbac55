// The FSR 1 pass on the machine's Vulkan device: EASU then RCAS of a
// 1280x720 picture to 1920x1080, against a compute pass that reads the same
// input once per output pixel (bilinear sample) and stores it (the limit).
// GPU time by timestamps; rounds alternate; medians are compared.
// Aim: the pass in the precision the program chooses for this device at most
// 6x the limit. Beside it, EASU alone and both builds of the two programs,
// 16-bit and 32-bit float: their ratio is what the device's 16-bit
// arithmetic costs (llvmpipe emulates it), the 32-bit build over the
// bilinear pass what the filters themselves cost.

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

#include "bench/gpu_timestamps.h"
#include "tests/support/vulkan/image_barrier.h"
#include "video_core/renderer_vulkan/presenter/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

#include "fsr3_bilinear_spv.h"

namespace {

using TestSupport::Transition;

constexpr vk::Extent2D kIn{1280, 720};
constexpr vk::Extent2D kOut{1920, 1080};
constexpr int kRounds = 11;
constexpr vk::ImageSubresourceRange kColor{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// Takes a copy, so the caller's samples keep their order. With 11 samples it returns index 5, the
// sixth smallest. An empty vector must not be passed, since v[0] would be read.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A 2D image with one mip level, and its view. It starts in the undefined layout, so main has to
// move it into the layout its use expects.
struct Image {
    Image(const Vulkan::Instance& gpu, vk::Format format, vk::Extent2D size,
          vk::ImageUsageFlags usage)
        : image{gpu.GetDevice(), gpu.GetAllocator()} {
        vk::ImageCreateInfo ci{};
        ci.imageType = vk::ImageType::e2D;
        ci.format = format;
        ci.extent = vk::Extent3D{size.width, size.height, 1};
        ci.mipLevels = 1;
        ci.arrayLayers = 1;
        ci.samples = vk::SampleCountFlagBits::e1;
        ci.usage = usage;
        image.Create(ci);
        view = gpu.GetDevice().createImageViewUnique(
            {{}, image.Handle(), vk::ImageViewType::e2D, format, {}, kColor});
    }
    // Declared before the view, so the view is destroyed first.
    VideoCore::UniqueImage image;
    vk::UniqueImageView view;
};

class Submitter {
public:
    explicit Submitter(const Vulkan::Instance& gpu) : gpu{gpu}, device{gpu.GetDevice()} {
        // The flag lets Run reset the one buffer by itself, without resetting the pool.
        pool = device.createCommandPoolUnique({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                               gpu.GetGraphicsQueueFamilyIndex()});
        cmd = std::move(
            device.allocateCommandBuffersUnique({*pool, vk::CommandBufferLevel::ePrimary, 1})[0]);
        fence = device.createFenceUnique({});
    }
    // Returns only once the GPU has finished, so what record captures by reference need live no
    // longer than the call, and query results can be read right after it.
    template <typename F>
    void Run(F&& record) {
        // The buffer is no longer pending here, because the previous Run waited for its fence.
        cmd->reset();
        cmd->begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        record(*cmd);
        cmd->end();
        const vk::CommandBuffer raw = *cmd;
        // After the first Run the fence is signalled. Without the reset it could not be used for a
        // submission, and the wait below would return at once.
        device.resetFences(*fence);
        gpu.GetGraphicsQueue().submit(vk::SubmitInfo{0, nullptr, nullptr, 1, &raw}, *fence);
        (void)device.waitForFences(*fence, VK_TRUE, UINT64_MAX);
    }

private:
    const Vulkan::Instance& gpu;
    vk::Device device;
    vk::UniqueCommandPool pool;
    vk::UniqueCommandBuffer cmd;
    vk::UniqueFence fence;
};

// The limit: one bilinear sample of the input per output pixel, stored.
class BilinearPass {
public:
    // The set is written once, for this pair of views, which must outlive the pass. Another input
    // or output needs another BilinearPass.
    BilinearPass(vk::Device device, vk::ImageView input, vk::ImageView output) {
        sampler = device.createSamplerUnique({{}, vk::Filter::eLinear, vk::Filter::eLinear});
        const std::array bindings{
            vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eCombinedImageSampler, 1,
                                           vk::ShaderStageFlagBits::eCompute},
            vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageImage, 1,
                                           vk::ShaderStageFlagBits::eCompute}};
        set_layout = device.createDescriptorSetLayoutUnique({{}, bindings});
        layout = device.createPipelineLayoutUnique({{}, *set_layout});
        const auto module =
            device.createShaderModuleUnique({{}, sizeof(kFsr3BilinearSpv), kFsr3BilinearSpv});
        pipeline =
            device
                .createComputePipelineUnique(
                    {}, {{}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "main"}, *layout})
                .value;
        const std::array sizes{vk::DescriptorPoolSize{vk::DescriptorType::eCombinedImageSampler, 1},
                               vk::DescriptorPoolSize{vk::DescriptorType::eStorageImage, 1}};
        pool = device.createDescriptorPoolUnique({{}, 1, sizes});
        set = device.allocateDescriptorSets({*pool, *set_layout})[0];
        // The layouts named here are promises, not transitions: main has to bring the images into
        // them before the first dispatch.
        const vk::DescriptorImageInfo in_info{*sampler, input,
                                              vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::DescriptorImageInfo out_info{{}, output, vk::ImageLayout::eGeneral};
        device.updateDescriptorSets(
            std::array{
                vk::WriteDescriptorSet{set, 0, 0, 1, vk::DescriptorType::eCombinedImageSampler,
                                       &in_info},
                vk::WriteDescriptorSet{set, 1, 0, 1, vk::DescriptorType::eStorageImage, &out_info}},
            {});
    }
    // Records no barrier of its own. Each recording is submitted alone and waited for, and both
    // images stay in the layouts named by the set.
    void Record(vk::CommandBuffer cmd) const {
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        cmd.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *layout, 0, set, {});
        // Rounds up to whole groups of 8x8 pixels: 1920 gives 240 groups and 1080 gives 135, with
        // no remainder. A height of 1081 would give 136, where plain division would leave the last
        // row out. The divisor has to match the group size in the shader.
        cmd.dispatch((kOut.width + 7) / 8, (kOut.height + 7) / 8, 1);
    }

private:
    vk::UniqueSampler sampler;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
    vk::UniqueDescriptorPool pool;
    vk::DescriptorSet set;
};

using Bench::Timestamps;

} // namespace

// Four recordings are timed in turn on the same input: the pass in 16-bit, the bilinear pass, EASU
// alone and the pass in 32-bit. The exit status is 0 whatever the ratios are.
int main() {
    Vulkan::Instance gpu(-1, false);
    const vk::Device device = gpu.GetDevice();
    Image input{gpu, vk::Format::eR8G8B8A8Unorm, kIn,
                vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst};
    Image limit_out{gpu, vk::Format::eR16G16B16A16Sfloat, kOut,
                    vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eSampled};
    Submitter submitter{gpu};
    // Gives the input defined contents before it is read. The clear needs the transfer layout and
    // the sampling the read-only one, hence two transitions. The output goes to general once and
    // stays there.
    submitter.Run([&](vk::CommandBuffer cmd) {
        const auto dst = vk::ImageLayout::eTransferDstOptimal;
        Transition(cmd, input.image.Handle(), vk::ImageLayout::eUndefined, dst);
        cmd.clearColorImage(input.image.Handle(), dst,
                            vk::ClearColorValue{0.5f, 0.25f, 0.75f, 1.0f}, kColor);
        Transition(cmd, input.image.Handle(), dst, vk::ImageLayout::eShaderReadOnlyOptimal);
        Transition(cmd, limit_out.image.Handle(), vk::ImageLayout::eUndefined,
                   vk::ImageLayout::eGeneral);
    });

    using Vulkan::HostPasses::FsrPass;
    namespace Fsr = Vulkan::HostPasses::Fsr;
    // The choice is made from the driver and two device features. Both builds are created whatever
    // it says; it decides which one runs EASU alone and which total counts against the aim.
    const Fsr::PrecisionChoice choice = Fsr::ChoosePrecision(
        gpu.GetDriverID(), gpu.GetVk12Features().shaderFloat16, gpu.GetFeatures().shaderInt16);
    FsrPass pass16;
    pass16.Create(device, gpu.GetAllocator(), 1, Fsr::Precision::Half);
    FsrPass pass32;
    pass32.Create(device, gpu.GetAllocator(), 1, Fsr::Precision::Full);
    FsrPass& chosen = choice.precision == Fsr::Precision::Half ? pass16 : pass32;
    const FsrPass::Settings settings{.enable = true, .use_rcas = true, .rcas_attenuation = 0.5f};
    // Differs from settings in one field, so comparing the two times in the chosen precision shows
    // what RCAS adds.
    FsrPass::Settings easu_only = settings;
    easu_only.use_rcas = false;
    BilinearPass bilinear{device, *input.view, *limit_out.view};
    Timestamps timestamps{gpu};
    // Each measurement is a submission of its own. The timestamps enclose the recorded commands,
    // and the result is read after Run has waited for the GPU, when the queries are written.
    const auto time = [&](auto&& record) {
        submitter.Run([&](vk::CommandBuffer cmd) {
            timestamps.Begin(cmd);
            record(cmd);
            timestamps.End(cmd);
        });
        return timestamps.Milliseconds();
    };

    std::vector<double> fsr16_ms, easu_ms, fsr32_ms, limit_ms;
    for (int round = 0; round < kRounds; ++round) {
        fsr16_ms.push_back(time([&](vk::CommandBuffer cmd) {
            (void)pass16.Render(cmd, *input.view, kIn, kOut, settings, false);
        }));
        limit_ms.push_back(time([&](vk::CommandBuffer cmd) { bilinear.Record(cmd); }));
        easu_ms.push_back(time([&](vk::CommandBuffer cmd) {
            (void)chosen.Render(cmd, *input.view, kIn, kOut, easu_only, false);
        }));
        fsr32_ms.push_back(time([&](vk::CommandBuffer cmd) {
            (void)pass32.Render(cmd, *input.view, kIn, kOut, settings, false);
        }));
    }
    const double fsr16 = Median(fsr16_ms);
    const double easu = Median(easu_ms);
    const double fsr32 = Median(fsr32_ms);
    const double limit = Median(limit_ms);
    // Picked from the medians already taken; there is no fifth measurement.
    const double program = choice.precision == Fsr::Precision::Half ? fsr16 : fsr32;
    const std::string_view name = Fsr::PrecisionName(choice.precision);
    std::printf("device: %s; %ux%u to %ux%u, EASU then RCAS; medians of %d rounds\n",
                gpu.GetPhysicalDevice().getProperties().deviceName.data(), kIn.width, kIn.height,
                kOut.width, kOut.height, kRounds);
    // A string_view need not end in a zero, so the text is printed with an explicit length, which
    // printf wants as an int.
    std::printf("the program's precision here: %.*s (%.*s)\n", static_cast<int>(name.size()),
                name.data(), static_cast<int>(choice.reason.size()), choice.reason.data());
    std::printf("GPU: FSR 1 pass 16-bit float %.3f ms, 32-bit float %.3f ms (EASU alone in the "
                "program's precision %.3f ms), bilinear pass %.3f ms\n",
                fsr16, fsr32, easu, limit);
    std::printf("16-bit / 32-bit float build: %.2fx (the device's 16-bit arithmetic)\n",
                fsr16 / fsr32);
    std::printf("32-bit float build / bilinear pass: %.2fx (the filters themselves)\n",
                fsr32 / limit);
    // With 6 ms in 16-bit, 3 ms in 32-bit and 1 ms for the bilinear pass, the two lines above
    // print 2.00x and 3.00x, and this one 6.00x if the program chooses 16-bit, 3.00x if it chooses
    // 32-bit.
    std::printf("GPU time FSR 1 pass as the program runs it (%.*s) / bilinear pass: %.2fx "
                "(aim: at most 6x)\n",
                static_cast<int>(name.size()), name.data(), program / limit);
    device.waitIdle();
    return 0;
}
