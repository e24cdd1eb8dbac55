// Pipeline creation through CreateCachedComputePipeline and
// CreateCachedGraphicsPipeline against bare vkCreate*Pipelines of identical
// create infos, on the first device (lavapipe here: without the pipeline
// binary extension, so the cached path is the plain one plus its
// bookkeeping). Rounds alternate which path goes first; medians of the
// per-pipeline times are compared round by round.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench/bench_timing.h"
#include "tests/video_core/renderer_vulkan/pipeline/pipeline_test_shaders.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace {

using Clock = std::chrono::steady_clock;
// At 101 rounds each path creates 101 * 32 = 3232 measured pipelines of each kind. The cached path
// goes first in the 51 even rounds and second in the 50 odd ones.
constexpr int kRounds = 101;
// The loop index below this count also serves as the cache key. The graphics key stores it in one
// byte, so a value above 256 would wrap and repeat keys within a round.
constexpr int kPerRound = 32;
// This is only printed beside the measured ratio. Missing it does not change the exit status.
constexpr double kAim = 1.03;

using Bench::Median;

// The create infos here point at sibling members, so an instance must stay where it was built. A
// copy would still point into the first object, and both destructors would destroy the same
// handles.
struct Objects {
    vk::Device device;
    vk::PipelineLayout layout;
    vk::ShaderModule compute, vertex, fragment;
    vk::ComputePipelineCreateInfo compute_info{};
    std::array<vk::PipelineShaderStageCreateInfo, 2> stages{};
    vk::PipelineVertexInputStateCreateInfo vertex_input{};
    vk::PipelineInputAssemblyStateCreateInfo assembly{};
    vk::PipelineViewportStateCreateInfo viewport{};
    vk::PipelineRasterizationStateCreateInfo raster{};
    vk::PipelineMultisampleStateCreateInfo multisample{};
    vk::PipelineColorBlendAttachmentState blend_attachment{};
    vk::PipelineColorBlendStateCreateInfo blend{};
    // With both states dynamic, the viewport info needs only its counts and no viewport or scissor
    // arrays.
    std::array<vk::DynamicState, 2> dynamic_states{vk::DynamicState::eViewport,
                                                   vk::DynamicState::eScissor};
    vk::PipelineDynamicStateCreateInfo dynamic{};
    // This is a member rather than a constructor local because the rendering info keeps its
    // address for as long as pipelines are created.
    vk::Format color_format = vk::Format::eR8G8B8A8Unorm;
    vk::PipelineRenderingCreateInfo rendering{};
    vk::GraphicsPipelineCreateInfo graphics_info{};

    explicit Objects(vk::Device device_) : device{device_} {
        // The layout has no descriptor sets and no push constants, so test shaders used here must
        // not need any.
        layout = device.createPipelineLayout({});
        compute = Vulkan::CompileSPV(PipelineTestShaders::kCompute, device);
        vertex = Vulkan::CompileSPV(PipelineTestShaders::kVertex, device);
        fragment = Vulkan::CompileSPV(PipelineTestShaders::kFragment, device);
        compute_info.stage = {{}, vk::ShaderStageFlagBits::eCompute, compute, "main"};
        compute_info.layout = layout;
        stages[0] = {{}, vk::ShaderStageFlagBits::eVertex, vertex, "main"};
        stages[1] = {{}, vk::ShaderStageFlagBits::eFragment, fragment, "main"};
        assembly.topology = vk::PrimitiveTopology::eTriangleList;
        viewport.viewportCount = 1;
        viewport.scissorCount = 1;
        // The zero default would be invalid: line width is static here, and without the wide lines
        // feature Vulkan demands exactly 1.0.
        raster.lineWidth = 1.0f;
        raster.cullMode = vk::CullModeFlagBits::eNone;
        multisample.rasterizationSamples = vk::SampleCountFlagBits::e1;
        // A default attachment state has an empty write mask, which would discard the fragment
        // shader's colour output.
        blend_attachment.colorWriteMask =
            vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
            vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
        blend.attachmentCount = 1;
        blend.pAttachments = &blend_attachment;
        dynamic.dynamicStateCount = static_cast<u32>(dynamic_states.size());
        dynamic.pDynamicStates = dynamic_states.data();
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachmentFormats = &color_format;
        // The attachment format comes in through dynamic rendering, so the render pass handle
        // stays null.
        graphics_info.pNext = &rendering;
        graphics_info.stageCount = static_cast<u32>(stages.size());
        graphics_info.pStages = stages.data();
        graphics_info.pVertexInputState = &vertex_input;
        graphics_info.pInputAssemblyState = &assembly;
        graphics_info.pViewportState = &viewport;
        graphics_info.pRasterizationState = &raster;
        graphics_info.pMultisampleState = &multisample;
        graphics_info.pColorBlendState = &blend;
        graphics_info.pDynamicState = &dynamic;
        graphics_info.layout = layout;
    }
    // The device must still exist at this point. In main the instance is declared before this
    // object and is therefore destroyed after it.
    ~Objects() {
        device.destroyShaderModule(fragment);
        device.destroyShaderModule(vertex);
        device.destroyShaderModule(compute);
        device.destroyPipelineLayout(layout);
    }
};

// Seconds per pipeline over kPerRound creations.
template <typename Create>
double TimePerPipeline(Create&& create) {
    // The clock covers everything the callable does, including destruction of what it created. For
    // example, 64 ms for a batch of 32 is reported as 0.002 s per pipeline.
    const auto start = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
        create(i);
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / kPerRound;
}

// Entry i of both vectors must come from the same round, because Report divides them index by
// index. Each round therefore appends exactly one value to each.
struct Pair {
    std::vector<double> cached, bare;
};

// The ratio is the median of each round's own ratio, so that drifts of the
// machine's load between rounds cancel.
void Report(const char* kind, const Pair& times) {
    // The result can differ from the quotient of the two medians printed first. Cached times 1, 4,
    // 3 against bare times 1, 2, 4 give ratios 1, 2, 0.75 with median 1, while the medians
    // themselves are 3 and 2, a quotient of 1.5.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < times.cached.size(); ++i) {
        ratios.push_back(times.cached[i] / times.bare[i]);
    }
    std::printf("%s: cached %.3f ms, bare %.3f ms per pipeline (medians)\n", kind,
                Median(times.cached) * 1e3, Median(times.bare) * 1e3);
    std::printf("%s: cached / bare = %.3fx (aim: at most %.2fx)\n", kind, Median(ratios), kAim);
}

} // namespace

int main() {
    const Vulkan::Instance instance(-1, false);
    const vk::Device device = instance.GetDevice();
    const Objects objects{device};
    const auto& global_key = instance.GetPipelineBinaryKey();
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "tarvex-pipeline-creation-bench";
    // This is shared by all graphics calls through the lambda's reference capture. Only its first
    // byte changes; the rest stays zero.
    std::array<u8, Vulkan::GraphicsKeyBytes> graphics_key{};
    // As the pipeline cache does: the driver table is looked up once.
    const Vulkan::PipelineDriver driver = Vulkan::PipelineDriver::ForDevice(device);

    // The index is the key, so a round uses keys 0 to 31 and every later round uses the same ones
    // again. The result object dies inside the call, so its destructor is timed as well.
    const auto cached_compute = [&](int i) {
        Vulkan::CachedPipeline p = Vulkan::CreateCachedComputePipeline(
            driver, device, VK_NULL_HANDLE, objects.compute_info, static_cast<u64>(i), global_key,
            folder);
        if (p.result != vk::Result::eSuccess) {
            std::fprintf(stderr, "cached compute creation failed\n");
            std::exit(1);
        }
    };
    // No pipeline cache handle is passed, matching the null handle given to the cached path. The
    // index is ignored because the create info is the same for every call.
    const auto bare_compute = [&](int) {
        vk::Pipeline pipeline;
        if (device.createComputePipelines({}, 1, &objects.compute_info, nullptr, &pipeline) !=
            vk::Result::eSuccess) {
            std::fprintf(stderr, "bare compute creation failed\n");
            std::exit(1);
        }
        device.destroyPipeline(pipeline);
    };
    const auto cached_graphics = [&](int i) {
        // The key has to change before the call, otherwise all 32 creations of a batch would share
        // one key.
        graphics_key[0] = static_cast<u8>(i);
        Vulkan::CachedPipeline p = Vulkan::CreateCachedGraphicsPipeline(
            driver, device, VK_NULL_HANDLE, objects.graphics_info, graphics_key, global_key,
            folder);
        if (p.result != vk::Result::eSuccess) {
            std::fprintf(stderr, "cached graphics creation failed\n");
            std::exit(1);
        }
    };
    const auto bare_graphics = [&](int) {
        vk::Pipeline pipeline;
        if (device.createGraphicsPipelines({}, 1, &objects.graphics_info, nullptr, &pipeline) !=
            vk::Result::eSuccess) {
            std::fprintf(stderr, "bare graphics creation failed\n");
            std::exit(1);
        }
        // Destruction stays inside the timed call so that pipelines do not pile up over a batch.
        device.destroyPipeline(pipeline);
    };

    // Warm-up: the first creations load the driver's compiler.
    TimePerPipeline(bare_compute);
    // Both warm-up results are dropped, so they enter neither the medians nor the ratios.
    TimePerPipeline(bare_graphics);
    Pair compute, graphics;
    for (int round = 0; round < kRounds; ++round) {
        // Swapping the order by parity spreads any advantage of running second over both paths.
        // Compute and graphics are swapped alike, and the index pairing holds in both branches.
        if (round % 2 == 0) {
            compute.cached.push_back(TimePerPipeline(cached_compute));
            compute.bare.push_back(TimePerPipeline(bare_compute));
            graphics.cached.push_back(TimePerPipeline(cached_graphics));
            graphics.bare.push_back(TimePerPipeline(bare_graphics));
        } else {
            compute.bare.push_back(TimePerPipeline(bare_compute));
            compute.cached.push_back(TimePerPipeline(cached_compute));
            graphics.bare.push_back(TimePerPipeline(bare_graphics));
            graphics.cached.push_back(TimePerPipeline(cached_graphics));
        }
    }
    // An empty global key means that the binary path is off, and the line says so because the
    // ratios then measure only bookkeeping.
    std::printf("device: %s; binary path %s; %d pipelines per round, medians of %d interleaved "
                "rounds\n",
                instance.GetProperties().deviceName.data(),
                global_key.keySize != 0 ? "on" : "off (plain creation)", kPerRound, kRounds);
    Report("compute", compute);
    Report("graphics", graphics);
    return 0;
}
