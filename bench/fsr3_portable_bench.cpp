// The portable FSR 3.1 layer on the machine's Vulkan device, 960x540 to
// 1920x1080.
// 1. GPU time (timestamps around the work): one ffxVkPortableUpscaleContext-
//    RecordDispatch against a single bilinear-upscale compute pass over the
//    same colour and output images (the limit). Aim: at most 4x.
// 2. CPU time of one RecordDispatch call against recording the upscaler's own
//    passes with their views and descriptors prepared in advance (the limit).
//    Aim: at most 1.5x.
// Rounds of the two ways alternate; medians are compared.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/gpu_timestamps.h"
#include "tests/video_core/renderer_vulkan/upscalers/fsr3_scene.h"
#include "video_core/renderer_vulkan/upscalers/fsr3_upscaler/ffx_fsr3_upscaler_vk.h"
#include "video_core/renderer_vulkan/upscalers/fsr3_upscaler/fsr3_upscaler_internal.h"
#include "video_core/renderer_vulkan/upscalers/vk_fsr3_portable.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

#include "fsr3_bilinear_spv.h"

namespace {

using namespace Fsr3Testing;
using Clock = std::chrono::steady_clock;

constexpr u32 kRw = 960, kRh = 540, kOw = 1920, kOh = 1080;
constexpr int kGpuRounds = 7;
constexpr int kCpuRounds = 2001;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

constexpr vk::ImageUsageFlags kInput =
    vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst;
constexpr vk::ImageUsageFlags kShared = vk::ImageUsageFlagBits::eSampled |
                                        vk::ImageUsageFlagBits::eStorage |
                                        vk::ImageUsageFlagBits::eTransferDst;

struct Images {
    explicit Images(const Vulkan::Instance& gpu)
        : color{gpu, vk::Format::eR16G16B16A16Sfloat, kRw, kRh, kInput, 8},
          motion{gpu, vk::Format::eR16G16Sfloat, kRw, kRh, kInput, 4},
          depth{gpu, vk::Format::eD32Sfloat, kRw, kRh, kInput, 4},
          output{gpu,
                 vk::Format::eR16G16B16A16Sfloat,
                 kOw,
                 kOh,
                 vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eSampled,
                 8} {}

    // Clears the inputs into the compute-read layout and the output into general.
    void Initialise(vk::CommandBuffer cmd) {
        const auto read = vk::ImageLayout::eShaderReadOnlyOptimal;
        const auto dst = vk::ImageLayout::eTransferDstOptimal;
        for (GpuImage* image : {&color, &motion}) {
            Barrier(cmd, *image, vk::ImageLayout::eUndefined, dst);
            cmd.clearColorImage(
                *image->image, dst, vk::ClearColorValue{0.5f, 0.25f, 0.75f, 1.0f},
                vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
            Barrier(cmd, *image, dst, read);
        }
        Barrier(cmd, depth, vk::ImageLayout::eUndefined, dst);
        cmd.clearDepthStencilImage(
            *depth.image, dst, vk::ClearDepthStencilValue{0.5f, 0},
            vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1});
        Barrier(cmd, depth, dst, read);
        Barrier(cmd, output, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
    }

    FfxVkPortableUpscaleDispatchInfo Dispatch(vk::CommandBuffer cmd) const {
        FfxVkPortableUpscaleDispatchInfo d = BaseDispatch(kRw, kRh, kOw, kOh);
        d.commandBuffer = cmd;
        d.color = color.Record(2);
        d.motionVectors = motion.Record(2);
        d.depth = depth.Record(2);
        d.output = output.Record(3);
        d.jitterOffset[0] = 0.25f;
        d.jitterOffset[1] = -0.25f;
        d.enableSharpening = 1;
        d.sharpness = 0.3f;
        return d;
    }

    GpuImage color, motion, depth, output;
};

// The limit of the GPU aim: a bilinear pass from colour to output.
class BilinearPass {
public:
    BilinearPass(const Vulkan::Instance& gpu, const Images& images) {
        const vk::Device device = gpu.GetDevice();
        sampler = device.createSamplerUnique({{}, vk::Filter::eLinear, vk::Filter::eLinear});
        color_view = device.createImageViewUnique({{},
                                                   *images.color.image,
                                                   vk::ImageViewType::e2D,
                                                   images.color.format,
                                                   {},
                                                   {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
        output_view = device.createImageViewUnique({{},
                                                    *images.output.image,
                                                    vk::ImageViewType::e2D,
                                                    images.output.format,
                                                    {},
                                                    {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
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
        const vk::DescriptorImageInfo color_info{*sampler, *color_view,
                                                 vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::DescriptorImageInfo output_info{{}, *output_view, vk::ImageLayout::eGeneral};
        device.updateDescriptorSets(
            {vk::WriteDescriptorSet{set, 0, 0, vk::DescriptorType::eCombinedImageSampler,
                                    color_info},
             vk::WriteDescriptorSet{set, 1, 0, vk::DescriptorType::eStorageImage, output_info}},
            {});
    }
    void Record(vk::CommandBuffer cmd) const {
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        cmd.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *layout, 0, set, {});
        cmd.dispatch((kOw + 7) / 8, (kOh + 7) / 8, 1);
    }

private:
    vk::UniqueSampler sampler;
    vk::UniqueImageView color_view, output_view;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
    vk::UniqueDescriptorPool pool;
    vk::DescriptorSet set;
};

// The upscaler driven directly through its eleven functions, with its own
// shared images, for the CPU limit.
class DirectUpscaler {
public:
    DirectUpscaler(const Vulkan::Instance& gpu, const Images& images)
        : dilated_depth{gpu, vk::Format::eR32Sfloat, kRw, kRh, kShared, 4},
          dilated_motion{gpu, vk::Format::eR16G16Sfloat, kRw, kRh, kShared, 4},
          prev_depth{gpu, vk::Format::eR32Uint, kRw, kRh, kShared, 4},
          context{std::make_unique<FfxFsr3UpscalerContext>()} {
        device_context.vkDevice = gpu.GetDevice();
        device_context.vkPhysicalDevice = gpu.GetPhysicalDevice();
        device_context.vkDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
        const std::size_t size = ffxGetScratchMemorySizeVK(gpu.GetPhysicalDevice(), 1);
        scratch.resize(size + 32);
        void* aligned = reinterpret_cast<void*>(
            (reinterpret_cast<std::uintptr_t>(scratch.data()) + 31) & ~std::uintptr_t{31});
        FfxInterface iface{};
        ok = ffxGetInterfaceVK(&iface, ffxGetDeviceVK(&device_context), aligned, size, 1) == FFX_OK;
        FfxFsr3UpscalerContextDescription desc{};
        desc.maxRenderSize = {kRw, kRh};
        desc.maxUpscaleSize = {kOw, kOh};
        desc.backendInterface = iface;
        ok = ok && ffxFsr3UpscalerContextCreate(context.get(), &desc) == FFX_OK;
        (void)images;
    }
    ~DirectUpscaler() { ffxFsr3UpscalerContextDestroy(context.get()); }

    FfxFsr3UpscalerDispatchDescription Describe(const FfxVkPortableUpscaleDispatchInfo& d) {
        FfxFsr3UpscalerDispatchDescription desc{};
        desc.commandList = d.commandBuffer;
        desc.color = Wrap(d.color);
        desc.depth = Wrap(d.depth);
        desc.motionVectors = Wrap(d.motionVectors);
        desc.output = Wrap(d.output);
        desc.dilatedDepth = Wrap(dilated_depth.Record(3));
        desc.dilatedMotionVectors = Wrap(dilated_motion.Record(3));
        desc.reconstructedPrevNearestDepth = Wrap(prev_depth.Record(3));
        desc.jitterOffset = {d.jitterOffset[0], d.jitterOffset[1]};
        desc.motionVectorScale = {1.0f, 1.0f};
        desc.renderSize = {kRw, kRh};
        desc.upscaleSize = {kOw, kOh};
        desc.enableSharpening = true;
        desc.sharpness = 0.3f;
        desc.frameTimeDelta = 16.0f;
        desc.preExposure = 1.0f;
        return desc;
    }

    bool ok = false;
    GpuImage dilated_depth, dilated_motion, prev_depth;
    VkDeviceContext device_context{};
    std::vector<std::byte> scratch;
    std::unique_ptr<FfxFsr3UpscalerContext> context;

private:
    static FfxResource Wrap(const FfxVkPortableImage& image) {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.format = image.format;
        info.extent = {image.width, image.height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.usage = image.usage;
        static constexpr FfxUInt32 kStates[] = {0x1, 0x14, 0x4, 0x2};
        return ffxGetResourceVK(image.image, ffxGetImageResourceDescriptionVK(image.image, info, 0),
                                L"bench", kStates[image.state]);
    }
};

using Bench::Timestamps;

} // namespace

int main() {
    Vulkan::Instance gpu(-1, false);
    Images images{gpu};
    Submitter submitter{gpu};
    submitter.Run([&](vk::CommandBuffer cmd) { images.Initialise(cmd); });
    const FfxVkPortableDeviceInfo device = DeviceInfo(gpu);
    const FfxVkPortableUpscaleCreateInfo create = CreateInfo(kRw, kRh, kOw, kOh);
    FfxVkPortableUpscaleContext* context = nullptr;
    if (ffxVkPortableUpscaleContextCreate(&device, &create, &context) != 0) {
        std::printf("fsr3_portable_bench: the layer's context could not be created\n");
        return 1;
    }
    BilinearPass bilinear{gpu, images};
    DirectUpscaler direct{gpu, images};
    if (!direct.ok) {
        std::printf("fsr3_portable_bench: the upscaler's own context could not be created\n");
        return 1;
    }
    Timestamps timestamps{gpu};

    std::vector<double> upscale_ms, bilinear_ms;
    int failures = 0;
    for (int round = 0; round < kGpuRounds; ++round) {
        submitter.Run([&](vk::CommandBuffer cmd) {
            timestamps.Begin(cmd);
            const auto d = images.Dispatch(cmd);
            failures += ffxVkPortableUpscaleContextRecordDispatch(context, &d) != 0;
            timestamps.End(cmd);
        });
        upscale_ms.push_back(timestamps.Milliseconds());
        submitter.Run([&](vk::CommandBuffer cmd) {
            timestamps.Begin(cmd);
            bilinear.Record(cmd);
            timestamps.End(cmd);
        });
        bilinear_ms.push_back(timestamps.Milliseconds());
    }

    // CPU: one call per command buffer, never submitted.
    const vk::CommandBuffer cmd = submitter.Buffer();
    auto prepared = direct.Describe(images.Dispatch(cmd));
    failures += Fsr3Upscaler::PrepareForTesting(direct.context.get(), &prepared) != FFX_OK;
    std::vector<double> layer_us, prepared_us;
    for (int round = 0; round < kCpuRounds; ++round) {
        for (int way = 0; way < 2; ++way) {
            cmd.reset();
            cmd.begin(vk::CommandBufferBeginInfo{});
            const auto d = images.Dispatch(cmd);
            const auto start = Clock::now();
            if (way == 0) {
                failures += ffxVkPortableUpscaleContextRecordDispatch(context, &d) != 0;
            } else {
                failures += Fsr3Upscaler::RecordPreparedForTesting(direct.context.get(),
                                                                   &prepared) != FFX_OK;
            }
            const double us =
                std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            (way == 0 ? layer_us : prepared_us).push_back(us);
            cmd.end();
        }
    }
    cmd.reset();
    ffxVkPortableUpscaleContextDestroy(context);
    if (failures != 0) {
        std::printf("fsr3_portable_bench: %d recordings failed\n", failures);
        return 1;
    }

    const double up = Median(upscale_ms), lin = Median(bilinear_ms);
    const double layer = Median(layer_us), limit = Median(prepared_us);
    std::printf("device: %s; %ux%u to %ux%u, sharpening on; medians of %d (GPU) and %d (CPU) "
                "interleaved rounds\n",
                gpu.GetProperties().deviceName.data(), kRw, kRh, kOw, kOh, kGpuRounds, kCpuRounds);
    std::printf("GPU: RecordDispatch %.3f ms, bilinear pass %.3f ms\n", up, lin);
    std::printf("CPU: RecordDispatch %.2f us, prepared recording %.2f us\n", layer, limit);
    std::printf("GPU time RecordDispatch / bilinear pass: %.2fx (aim: at most 4x)\n", up / lin);
    std::printf("CPU time RecordDispatch / prepared recording: %.2fx (aim: at most 1.5x)\n",
                layer / limit);
    return 0;
}
