// The FSR 4 provider on the machine's Vulkan device, 960x540 to 1920x1080,
// over the sixteen synthetic passes (the network is not part of the system;
// the feature seam stands in for compute derivatives, which lavapipe lacks).
// CPU time of recording one ffxFsr4V07Dispatch (16 jobs: auto exposure,
// pre-pass, twelve network passes, post-pass, sharpening; descriptor sets,
// constants) against recording the same 16 dispatches with descriptor sets
// prepared in advance (the limit). Aim: at most 2x, and no heap allocation
// per frame (operator new counted around the dispatch).
// Rounds of the two ways alternate; medians are compared.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#define FSR4_TESTING_PROVIDER
#include "bench/bench_timing.h"
#include "bench/allocation_counter.h"
#include "fsr4_synthetic.h"
#include "tests/video_core/renderer_vulkan/upscalers/fsr3_scene.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_fsr4_v07.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace {

using namespace Fsr3Testing;
using namespace Fsr4Testing;
using Clock = std::chrono::steady_clock;

// Twice the render size on each axis. The same four numbers size the context, the images and the
// dispatch grids of both ways, so a change here keeps the two comparable.
constexpr u32 kRw = 960, kRh = 540, kOw = 1920, kOh = 1080;
constexpr int kRounds = 1001;

// The limit: the same sixteen pipelines, their descriptor sets written once.
struct Prepared {
    // For each of the sixteen kinds this reflects the shader, builds layouts and pipeline from the
    // result and writes one descriptor set, so that Record has nothing left to do but bind and
    // dispatch. The views and the storage buffer are borrowed: they must stay alive while
    // recordings use the sets.
    Prepared(const Vulkan::Instance& gpu, vk::ImageView sampled, vk::ImageView storage,
             vk::Buffer storage_buffer)
        : uniform{gpu, 4096} {
        const vk::Device device = gpu.GetDevice();
        sampler = device.createSamplerUnique({});
        const vk::DescriptorPoolSize sizes[] = {{vk::DescriptorType::eStorageBuffer, 128},
                                                {vk::DescriptorType::eUniformBuffer, 64},
                                                {vk::DescriptorType::eSampledImage, 128},
                                                {vk::DescriptorType::eStorageImage, 128}};
        // One pool serves the sixteen sets, so the counts above are totals: 128 storage buffers
        // are eight per pass on average. The pool has no flag for freeing single sets; they go
        // when it goes.
        pool = device.createDescriptorPoolUnique({{}, 16, sizes});
        const auto modules = SyntheticModules();
        for (u32 kind = 0; kind < 16; ++kind) {
            Ffx::FfxFsr4VkReflection refl{};
            Ffx::ffxFsr4VkReflect(kind, modules[kind].data(), modules[kind].size_bytes(), &refl);
            // The layout creation below reads this pointer during the call, so a local of the loop
            // body lives long enough. The sampler it names has to live on, as the layout keeps
            // using it.
            const VkSampler immutable = *sampler;
            for (u32 i = 0; i < refl.binding_count; ++i) {
                if (refl.bindings[i].binding == 35) {
                    refl.bindings[i].pImmutableSamplers = &immutable;
                }
            }
            const vk::DescriptorSetLayoutCreateInfo set_info{
                {},
                refl.binding_count,
                reinterpret_cast<const vk::DescriptorSetLayoutBinding*>(refl.bindings)};
            set_layouts.push_back(device.createDescriptorSetLayoutUnique(set_info));
            layouts.push_back(device.createPipelineLayoutUnique({{}, *set_layouts.back()}));
            const auto module = device.createShaderModuleUnique(
                {{}, modules[kind].size_bytes(), modules[kind].data()});
            pipelines.push_back(
                device
                    .createComputePipelineUnique(
                        {}, {{},
                             {{}, vk::ShaderStageFlagBits::eCompute, *module, "main"},
                             *layouts.back()})
                    .value);
            sets.push_back(device.allocateDescriptorSets({*pool, *set_layouts.back()})[0]);
            std::vector<vk::WriteDescriptorSet> writes;
            const vk::DescriptorImageInfo sampled_info{{}, sampled, vk::ImageLayout::eGeneral};
            const vk::DescriptorImageInfo storage_info{{}, storage, vk::ImageLayout::eGeneral};
            const vk::DescriptorBufferInfo sb_info{storage_buffer, 0, VK_WHOLE_SIZE};
            const vk::DescriptorBufferInfo ub_info{*uniform.buffer, 0, 1024};
            for (u32 i = 0; i < refl.binding_count; ++i) {
                const auto type = static_cast<vk::DescriptorType>(refl.bindings[i].descriptorType);
                vk::WriteDescriptorSet w{sets.back(), refl.bindings[i].binding, 0, 1, type};
                if (type == vk::DescriptorType::eSampler) {
                    continue;
                } else if (type == vk::DescriptorType::eSampledImage) {
                    w.pImageInfo = &sampled_info;
                } else if (type == vk::DescriptorType::eStorageImage) {
                    w.pImageInfo = &storage_info;
                } else if (type == vk::DescriptorType::eStorageBuffer) {
                    w.pBufferInfo = &sb_info;
                } else {
                    // Whatever is left is taken to be a uniform buffer. A shader that brings
                    // another descriptor type needs a branch of its own here, or it would be
                    // written with the wrong info.
                    w.pBufferInfo = &ub_info;
                }
                writes.push_back(w);
            }
            // The writes hold pointers to the info structs above, so the update has to happen
            // inside the same iteration.
            device.updateDescriptorSets(writes, {});
        }
    }
    // Four commands per pass, 64 in all: pipeline, set, dispatch, barrier. It changes no member,
    // so one object can be recorded again in each round. grids holds the group counts in x and y,
    // in the order in which the pipelines were built.
    void Record(vk::CommandBuffer cmd, const u32 (*grids)[2]) const {
        // Makes the writes of one pass visible to the next, which Vulkan does not do by itself
        // between dispatches. As a global memory barrier it names no image or buffer, so one
        // struct fits the whole loop.
        const vk::MemoryBarrier barrier{vk::AccessFlagBits::eShaderWrite,
                                        vk::AccessFlagBits::eShaderRead |
                                            vk::AccessFlagBits::eShaderWrite};
        for (u32 kind = 0; kind < 16; ++kind) {
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipelines[kind]);
            cmd.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *layouts[kind], 0, sets[kind],
                                   {});
            cmd.dispatch(grids[kind][0], grids[kind][1], 1);
            cmd.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                vk::PipelineStageFlagBits::eComputeShader, {}, barrier, {}, {});
        }
    }
    HostBuffer uniform;
    // Stands above set_layouts so that it is destroyed after them: members go in reverse order,
    // and the layouts refer to the sampler.
    vk::UniqueSampler sampler;
    vk::UniqueDescriptorPool pool;
    // This vector and the three after it run in parallel: the same index in each belongs to the
    // same pass.
    std::vector<vk::UniqueDescriptorSetLayout> set_layouts;
    std::vector<vk::UniquePipelineLayout> layouts;
    std::vector<vk::UniquePipeline> pipelines;
    std::vector<vk::DescriptorSet> sets;
};

} // namespace

// Creates provider and model, runs one frame on the GPU, then times recordings that never get
// there. A failed creation or frame call gives exit status 1; missing the aim does not, as the
// ratio is just printed.
int main() {
    Vulkan::Instance gpu(-1, false);
    const vk::Device device = gpu.GetDevice();
    Ffx::ffxFsr4VkSetFeatureProbeForTesting(AllFeatures);
    Weights weights;
    std::vector<std::uint8_t> scratch;
    const auto desc = Description(device, gpu.GetPhysicalDevice(), weights, scratch);
    Ffx::FfxInterface provider{};
    if (ffxFsr4VkCreateContext(&desc, &provider) != VK_SUCCESS) {
        std::printf("fsr4_provider_bench: the provider could not be created\n");
        return 1;
    }
    ffxFsr4V07SetBackendInterface(&provider);
    Ffx::FfxApiCreateContextDescUpscale create{};
    create.header.type = Ffx::FFX_API_CREATE_CONTEXT_DESC_TYPE_UPSCALE;
    create.maxRenderSize = {kRw, kRh};
    create.maxUpscaleSize = {kOw, kOh};
    void* model = nullptr;
    if (ffxFsr4V07CreateContext(&model, &create.header) != 0) {
        std::printf("fsr4_provider_bench: the model could not be created\n");
        return 1;
    }

    const auto input = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst;
    GpuImage colour{gpu, vk::Format::eR32Sfloat, kRw, kRh, input, 4};
    GpuImage depth{gpu, vk::Format::eR32Sfloat, kRw, kRh, input, 4};
    GpuImage motion{gpu, vk::Format::eR16G16Sfloat, kRw, kRh, input, 4};
    GpuImage output{gpu,
                    vk::Format::eR16G16B16A16Sfloat,
                    kOw,
                    kOh,
                    vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eSampled,
                    8};
    const auto colour_view = colour.ColorView(device), depth_view = depth.ColorView(device),
               motion_view = motion.ColorView(device), output_view = output.ColorView(device);
    Submitter submitter{gpu};
    // The images start in an undefined layout. General is the one that both the states registered
    // below and the prepared sets name, so the three places have to change together.
    submitter.Run([&](vk::CommandBuffer cmd) {
        for (const GpuImage* image : {&colour, &depth, &motion, &output}) {
            Barrier(cmd, *image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        }
    });
    for (const auto& [image, view] :
         {std::pair{&colour, *colour_view}, std::pair{&depth, *depth_view},
          std::pair{&motion, *motion_view}, std::pair{&output, *output_view}}) {
        const Ffx::FfxFsr4VkImageState state{48,
                                             *image->image,
                                             view,
                                             VK_IMAGE_LAYOUT_GENERAL,
                                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                             VK_ACCESS_MEMORY_READ_BIT,
                                             VK_IMAGE_LAYOUT_GENERAL,
                                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                             VK_ACCESS_MEMORY_READ_BIT};
        ffxFsr4VkSetExternalImageState(&provider, &state);
    }
    const auto resource = [](vk::ImageView view, const GpuImage& image, u32 format, u32 state) {
        Ffx::FfxApiResource r{};
        r.resource = static_cast<VkImageView>(view);
        r.description = {
            Ffx::FFX_RESOURCE_TYPE_TEXTURE2D, format, image.width, image.height, 1, 1, 0, 0};
        r.state = state;
        return r;
    };
    const auto dispatch_desc = [&](vk::CommandBuffer cmd) {
        Ffx::FfxApiDispatchDescUpscale d{};
        d.header.type = Ffx::FFX_API_DISPATCH_DESC_TYPE_UPSCALE;
        d.commandList = static_cast<VkCommandBuffer>(cmd);
        d.color = resource(*colour_view, colour, Ffx::FFX_SURFACE_FORMAT_R32_FLOAT, 4);
        d.depth = resource(*depth_view, depth, Ffx::FFX_SURFACE_FORMAT_R32_FLOAT, 4);
        d.motionVectors = resource(*motion_view, motion, Ffx::FFX_SURFACE_FORMAT_R16G16_FLOAT, 4);
        d.output = resource(*output_view, output, Ffx::FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, 2);
        d.renderSize = {kRw, kRh};
        // Prepared::Record goes through sixteen passes whatever is set here, so with either flag
        // off the two ways would no longer do the same number of jobs.
        d.enableSharpening = true;
        d.enableAutoExposure = true;
        d.sharpness = 0.5f;
        return d;
    };
    // One frame run for real: the creation clears and the weights upload go first.
    std::uint64_t frame = 1;
    // Each check adds 0 or 1, so a failure in mid-run does not stop the rounds but discards the
    // timings at the end.
    int failures = 0;
    submitter.Run([&](vk::CommandBuffer cmd) {
        failures += ffxFsr4VkBeginFrame(&provider, frame) != VK_SUCCESS;
        const auto d = dispatch_desc(cmd);
        failures += ffxFsr4V07Dispatch(&model, &d.header) != 0;
    });
    failures += ffxFsr4VkRetireFrame(&provider, frame) != VK_SUCCESS;

    // A real storage buffer for the prepared sets, taken from the provider. The sets point at it,
    // so they must not be recorded once the provider is destroyed.
    const auto scratch_buffer =
        static_cast<VkBuffer>(provider.fpGetResource(&provider, {0}).resource);
    const Prepared prepared{gpu, *colour_view, *output_view, scratch_buffer};
    Ffx::FfxFsr4Dot4Schedule dot4{};
    Ffx::FfxFsr4SpdSchedule spd{};
    ffxFsr4BuildDot4Schedule(kOw, kOh, &dot4);
    ffxFsr4BuildSpdSchedule(kRw, kRh, &spd);
    u32 grids[16][2];
    // The first fifteen grids follow from the output size, the last one from the render size.
    // Their order has to be that of the kinds in Prepared, because Record pairs grid and pipeline
    // by index.
    for (u32 k = 0; k < 15; ++k) {
        grids[k][0] = dot4.grid_x[k];
        grids[k][1] = dot4.grid_y[k];
    }
    grids[15][0] = spd.grid_x;
    grids[15][1] = spd.grid_y;

    // CPU: one recording per command buffer, never submitted; the frame is
    // retired right after (nothing reached the GPU).
    const vk::CommandBuffer cmd = submitter.Buffer();
    std::vector<double> dispatch_us, prepared_us;
    std::uint64_t allocations = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int way = 0; way < 2; ++way) {
            // Resetting, beginning and ending the buffer stay outside the timed part, so both
            // samples hold recording work alone.
            cmd.reset();
            cmd.begin(vk::CommandBufferBeginInfo{});
            // Counts on in both ways, though the provider sees it in way 0 alone. After the real
            // frame 1 it gets 2, 4, 6 and so on up to 2002: rising numbers, with gaps.
            ++frame;
            failures += way == 0 && ffxFsr4VkBeginFrame(&provider, frame) != VK_SUCCESS;
            const auto d = dispatch_desc(cmd);
            // Read before the clock starts and compared after it has stopped, so the counter costs
            // no measured time. The push_back below comes later still, so growth of the sample
            // vectors is not counted as an allocation of the dispatch.
            const std::uint64_t before = BenchSupport::HeapAllocations();
            const auto start = Clock::now();
            if (way == 0) {
                failures += ffxFsr4V07Dispatch(&model, &d.header) != 0;
            } else {
                prepared.Record(cmd, grids);
            }
            const double us =
                std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            if (way == 0) {
                allocations += BenchSupport::HeapAllocations() - before;
            }
            (way == 0 ? dispatch_us : prepared_us).push_back(us);
            cmd.end();
            failures += way == 0 && ffxFsr4VkRetireFrame(&provider, frame) != VK_SUCCESS;
        }
    }
    // The last recording still refers to pipelines and sets; it is dropped before those objects
    // go.
    cmd.reset();
    device.waitIdle();
    ffxFsr4V07DestroyContext(&model);
    ffxFsr4VkDestroyContext(&provider);
    if (failures != 0) {
        std::printf("fsr4_provider_bench: %d recordings failed\n", failures);
        return 1;
    }
    const double mine = Bench::Median(dispatch_us), limit = Bench::Median(prepared_us);
    std::printf("device: %s; %ux%u to %ux%u, auto exposure and sharpening on (16 jobs); medians "
                "of %d interleaved rounds\n",
                gpu.GetProperties().deviceName.data(), kRw, kRh, kOw, kOh, kRounds);
    std::printf("CPU: ffxFsr4V07Dispatch %.2f us, prepared recording %.2f us\n", mine, limit);
    // A mean over the rounds, not a median: 1001 allocations print as 1.00, a single one as 0.00.
    std::printf("heap allocations per dispatch: %.2f (aim: 0)\n", double(allocations) / kRounds);
    std::printf("CPU time ffxFsr4V07Dispatch / prepared recording: %.2fx (aim: at most 2x)\n",
                mine / limit);
    return 0;
}
