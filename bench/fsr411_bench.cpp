// The FSR 4.1.1 replay on the machine's Vulkan device, 960x540 to 1920x1080,
// over the 29 synthetic passes of its tests written into an asset tree (the
// real passes are not part of the system). CPU time of one replay Record (29
// passes: pipeline, name-bound push descriptors, grids, barriers, and the
// three constant blocks) against recording the same 29 dispatches with their
// descriptor writes prepared in advance (the limit). Aim: within 1.5x.
// Rounds of the two ways alternate; medians are compared.

#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench_timing.h"
#include "fsr411_synthetic.h"
#include "tests/video_core/renderer_vulkan/upscalers/fsr3_scene.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/upscalers/fsr411/fsr411_reflect.h"
#include "video_core/renderer_vulkan/upscalers/fsr411/fsr411_tables.h"
#include "video_core/renderer_vulkan/upscalers/fsr411/fsr411_upscaler.h"

namespace {

using namespace Fsr3Testing;
using Clock = std::chrono::steady_clock;

constexpr u32 kRw = 960, kRh = 540, kOw = 1920, kOh = 1080;
constexpr int kRounds = 1001;

// The limit: the 29 passes' pipelines with every push-descriptor write made once.
struct Prepared {
    Prepared(const Vulkan::Instance& gpu, vk::ImageView sampled, vk::ImageView storage)
        : uniform{gpu, 4096}, storage_buffer{gpu, 1 << 20} {
        const vk::Device device = gpu.GetDevice();
        push = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
            device.getProcAddr("vkCmdPushDescriptorSetKHR"));
        sampler = device.createSamplerUnique({});
        sampled_info = vk::DescriptorImageInfo{{}, sampled, vk::ImageLayout::eGeneral};
        storage_info = vk::DescriptorImageInfo{{}, storage, vk::ImageLayout::eGeneral};
        sb_info = vk::DescriptorBufferInfo{*storage_buffer.buffer, 0, VK_WHOLE_SIZE};
        ub_info = vk::DescriptorBufferInfo{*uniform.buffer, 0, 256};
        const auto passes = Fsr411Testing::SyntheticPasses();
        passes_writes.resize(passes.size());
        for (std::size_t p = 0; p < passes.size(); ++p) {
            Fsr411::Reflection refl;
            std::string error;
            Fsr411::Reflect(passes[p], refl, error);
            local_x.push_back(refl.local_size[0]);
            std::vector<vk::DescriptorSetLayoutBinding> bindings;
            const vk::Sampler immutable = *sampler;
            for (const Fsr411::Binding& b : refl.bindings) {
                const auto type = static_cast<vk::DescriptorType>(b.type);
                bindings.push_back({b.binding, type, 1, vk::ShaderStageFlagBits::eCompute,
                                    type == vk::DescriptorType::eSampler ? &immutable : nullptr});
                if (type == vk::DescriptorType::eSampler) {
                    continue;
                }
                vk::WriteDescriptorSet w{{}, b.binding, 0, 1, type};
                if (type == vk::DescriptorType::eSampledImage) {
                    w.pImageInfo = &sampled_info;
                } else if (type == vk::DescriptorType::eStorageImage) {
                    w.pImageInfo = &storage_info;
                } else if (type == vk::DescriptorType::eStorageBuffer) {
                    w.pBufferInfo = &sb_info;
                } else {
                    w.pBufferInfo = &ub_info;
                }
                passes_writes[p].push_back(w);
            }
            set_layouts.push_back(device.createDescriptorSetLayoutUnique(
                {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings}));
            layouts.push_back(device.createPipelineLayoutUnique({{}, *set_layouts.back()}));
            const auto module =
                device.createShaderModuleUnique({{}, passes[p].size_bytes(), passes[p].data()});
            pipelines.push_back(
                device
                    .createComputePipelineUnique(
                        {}, {{},
                             {{}, vk::ShaderStageFlagBits::eCompute, *module, "main"},
                             *layouts.back()})
                    .value);
        }
    }
    void Record(vk::CommandBuffer cmd) const {
        const vk::MemoryBarrier barrier{vk::AccessFlagBits::eShaderWrite,
                                        vk::AccessFlagBits::eShaderRead |
                                            vk::AccessFlagBits::eShaderWrite};
        for (std::size_t p = 0; p < pipelines.size(); ++p) {
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipelines[p]);
            push(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, *layouts[p], 0, u32(passes_writes[p].size()),
                 reinterpret_cast<const VkWriteDescriptorSet*>(passes_writes[p].data()));
            const auto grid = Fsr411::DispatchGrid(p, kOw, kOh, kRw, kRh, local_x[p]);
            cmd.dispatch(grid.x, grid.y, 1);
            cmd.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                vk::PipelineStageFlagBits::eComputeShader, {}, barrier, {}, {});
        }
    }
    HostBuffer uniform;
    HostBuffer storage_buffer;
    PFN_vkCmdPushDescriptorSetKHR push = nullptr;
    vk::UniqueSampler sampler;
    vk::DescriptorImageInfo sampled_info, storage_info;
    vk::DescriptorBufferInfo sb_info, ub_info;
    std::vector<std::vector<vk::WriteDescriptorSet>> passes_writes;
    std::vector<u32> local_x;
    std::vector<vk::UniqueDescriptorSetLayout> set_layouts;
    std::vector<vk::UniquePipelineLayout> layouts;
    std::vector<vk::UniquePipeline> pipelines;
};

} // namespace

int main() {
    Vulkan::Instance gpu(-1, false);
    const vk::Device device = gpu.GetDevice();
    Fsr411Testing::Tree tree;
    tree.WriteVariant("t1080_m0");
    Fsr411::Upscaler engine(gpu.GetPhysicalDevice(), device, tree.Folder());

    const auto input = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst;
    const auto storage = vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferDst;
    GpuImage colour{gpu, vk::Format::eR16G16B16A16Sfloat, kRw, kRh, input, 8};
    GpuImage depth{gpu, vk::Format::eR32Sfloat, kRw, kRh, input, 4};
    GpuImage motion{gpu, vk::Format::eR32Uint, kRw, kRh, storage, 4};
    GpuImage output{gpu, vk::Format::eR16G16B16A16Sfloat, kOw, kOh, storage, 8};
    const auto colour_view = colour.ColorView(device), depth_view = depth.ColorView(device),
               motion_view = motion.ColorView(device), output_view = output.ColorView(device);
    Submitter submitter{gpu};
    Fsr411::Frame frame;
    frame.color = {*colour.image, *colour_view, kRw, kRh};
    frame.depth = {*depth.image, *depth_view, kRw, kRh};
    frame.motion = {*motion.image, *motion_view, kRw, kRh};
    frame.output = {*output.image, *output_view, kOw, kOh};
    frame.render_width = kRw;
    frame.render_height = kRh;
    frame.sharpness = 0.5f;
    frame.sharpen = true;
    frame.auto_exposure = true;
    // One frame run for real: creation and the initializer upload go first.
    int failures = 0;
    submitter.Run([&](vk::CommandBuffer cmd) {
        for (const GpuImage* image : {&colour, &depth, &motion, &output}) {
            Barrier(cmd, *image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        }
        frame.command_buffer = cmd;
        failures += !engine.Record(frame);
    });
    const Prepared prepared{gpu, *colour_view, *output_view};

    // CPU: one recording per command buffer, never submitted. At most seven
    // earlier frames are unfinished: none is submitted here.
    const vk::CommandBuffer cmd = submitter.Buffer();
    std::vector<double> record_us, prepared_us;
    for (int round = 0; round < kRounds; ++round) {
        for (int way = 0; way < 2; ++way) {
            cmd.reset();
            cmd.begin(vk::CommandBufferBeginInfo{});
            frame.command_buffer = cmd;
            const auto start = Clock::now();
            if (way == 0) {
                failures += !engine.Record(frame);
            } else {
                prepared.Record(cmd);
            }
            const double us =
                std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            (way == 0 ? record_us : prepared_us).push_back(us);
            cmd.end();
        }
    }
    cmd.reset();
    device.waitIdle();
    if (failures != 0) {
        std::printf("fsr411_bench: %d recordings failed (%s)\n", failures, engine.Error().c_str());
        return 1;
    }
    const double mine = Bench::Median(record_us), limit = Bench::Median(prepared_us);
    std::printf("device: %s; %ux%u to %ux%u, auto exposure and sharpening on (29 passes); medians "
                "of %d interleaved rounds\n",
                gpu.GetProperties().deviceName.data(), kRw, kRh, kOw, kOh, kRounds);
    std::printf("CPU: replay Record %.2f us, prepared recording %.2f us\n", mine, limit);
    std::printf("CPU time replay Record / prepared recording: %.2fx (aim: within 1.5x)\n",
                mine / limit);
    return 0;
}
