// The GraphicsPipeline and ComputePipeline constructors against bare
// vkCreateGraphicsPipelines / vkCreateComputePipelines of equivalent create
// infos whose layouts are made outside the timing, on the first device
// (lavapipe here). Rounds alternate which side goes first; the ratio is the
// median of each round's own ratio.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "tests/video_core/renderer_vulkan/pipeline_test_shaders.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 31;
constexpr int kPerRound = 8;
constexpr double kAim = 1.1;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Create>
double TimePerPipeline(Create&& create) {
    const auto start = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
        create();
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / kPerRound;
}

struct Pair {
    std::vector<double> ours, bare, ratios;
};

template <typename Ours, typename Bare>
Pair Interleave(Ours&& ours, Bare&& bare) {
    Pair pair;
    for (int round = 0; round < kRounds; ++round) {
        double a, b;
        if (round % 2 == 0) {
            a = TimePerPipeline(ours);
            b = TimePerPipeline(bare);
        } else {
            b = TimePerPipeline(bare);
            a = TimePerPipeline(ours);
        }
        pair.ours.push_back(a);
        pair.bare.push_back(b);
        pair.ratios.push_back(a / b);
    }
    return pair;
}

void Report(const char* kind, const Pair& p) {
    std::printf("%s: constructor %.3f ms, bare %.3f ms per pipeline (medians)\n", kind,
                Median(p.ours) * 1e3, Median(p.bare) * 1e3);
}
void Ratio(const char* kind, const Pair& p) {
    std::printf("%s: constructor / bare = %.3fx (aim: at most %.2fx)\n", kind, Median(p.ratios),
                kAim);
}

void Check(vk::Result result, const char* what) {
    if (result != vk::Result::eSuccess) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

} // namespace

int main() {
    Common::Singleton<Common::ElfInfo>::Instance()->Fill("", "pipeline object bench", 0, 0);
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / "tarvex-pipeline-object-bench";
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root);
    const Vulkan::Instance instance(-1, false);
    const vk::Device device = instance.GetDevice();
    Vulkan::Scheduler scheduler(instance, true);
    const Shader::Profile profile = Vulkan::BuildProfile(instance, 16, nullptr);
    Vulkan::DescriptorHeap heap{
        instance, &scheduler.GetMasterSemaphore(),
        std::array{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 64}}, 64};
    const vk::ShaderModule store = Vulkan::CompileSPV(PipelineTestShaders::kStoreWords, device);
    const vk::ShaderModule vertex = Vulkan::CompileSPV(PipelineTestShaders::kVertex, device);
    const vk::ShaderModule fragment = Vulkan::CompileSPV(PipelineTestShaders::kFragment, device);

    // Compute: one storage buffer, 80 bytes of push constants.
    Shader::Info cs{};
    cs.hw_stage = Shader::HwStage::cs;
    cs.sw_stage = Shader::SwStage::Compute;
    cs.buffers.count = 1;
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                 vk::ShaderStageFlagBits::eCompute};
    const vk::DescriptorSetLayout cs_set = device.createDescriptorSetLayout(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, binding});
    const vk::PushConstantRange cs_range{vk::ShaderStageFlagBits::eCompute, 0, 80};
    const vk::PipelineLayout cs_layout = device.createPipelineLayout({{}, cs_set, cs_range});
    vk::ComputePipelineCreateInfo cs_info{};
    cs_info.stage = {{}, vk::ShaderStageFlagBits::eCompute, store, "main"};
    cs_info.layout = cs_layout;
    u64 compute_key = 0;
    const Pair compute = Interleave(
        [&] {
            Vulkan::ComputePipeline::SerializationSupport sdata;
            const Vulkan::ComputePipeline p{instance,        scheduler, heap,  profile, {},
                                            {++compute_key}, cs,        store, sdata,   false};
            if (!p.Handle()) {
                std::exit(1);
            }
        },
        [&] {
            vk::Pipeline p;
            Check(device.createComputePipelines({}, 1, &cs_info, nullptr, &p), "compute");
            device.destroyPipeline(p);
        });

    // Graphics: a triangle list into one RGBA8 target.
    Shader::Info vs{}, fs{};
    vs.sw_stage = Shader::SwStage::Vertex;
    vs.hw_stage = Shader::HwStage::vs;
    fs.sw_stage = Shader::SwStage::Fragment;
    fs.hw_stage = Shader::HwStage::fs;
    std::array<const Shader::Info*, 6> infos{&fs, nullptr, nullptr, &vs, nullptr, nullptr};
    std::array<Shader::RuntimeInfo, 6> runtime{};
    runtime[3].hw_stage = Shader::HwStage::vs;
    std::array<vk::ShaderModule, 6> modules{fragment, {}, {}, vertex, {}, {}};
    Vulkan::GraphicsPipelineKey key{};
    key.raster_state = 4;
    key.color_target_count = 1;
    key.color_targets[0].word = 10;
    key.target_write_masks[0] = 0xF;
    key.shader_target_mask = 0xF;
    key.rop3 = 0xCC;
    key.max_samples = 1;

    const vk::DescriptorSetLayout gfx_set = device.createDescriptorSetLayout(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR});
    const vk::PushConstantRange gfx_range{vk::ShaderStageFlags{0x1F}, 0, 80};
    const vk::PipelineLayout gfx_layout = device.createPipelineLayout({{}, gfx_set, gfx_range});
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, vertex, "main"},
        vk::PipelineShaderStageCreateInfo{
            {}, vk::ShaderStageFlagBits::eFragment, fragment, "main"}};
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    vk::PipelineInputAssemblyStateCreateInfo assembly{};
    assembly.topology = vk::PrimitiveTopology::eTriangleList;
    const vk::PipelineTessellationStateCreateInfo tessellation{};
    const vk::PipelineViewportStateCreateInfo viewport{};
    vk::PipelineRasterizationStateCreateInfo raster{};
    raster.lineWidth = 1.0f;
    vk::PipelineMultisampleStateCreateInfo multisample{};
    multisample.rasterizationSamples = vk::SampleCountFlagBits::e1;
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{};
    vk::PipelineColorBlendAttachmentState attachment{};
    attachment.colorWriteMask = vk::ColorComponentFlags{0xF};
    vk::PipelineColorBlendStateCreateInfo blend{};
    blend.attachmentCount = 1;
    blend.pAttachments = &attachment;
    std::vector<vk::DynamicState> dynamic_states{
        vk::DynamicState::eViewportWithCount,  vk::DynamicState::eScissorWithCount,
        vk::DynamicState::eBlendConstants,     vk::DynamicState::eDepthTestEnable,
        vk::DynamicState::eDepthWriteEnable,   vk::DynamicState::eDepthCompareOp,
        vk::DynamicState::eDepthBiasEnable,    vk::DynamicState::eDepthBias,
        vk::DynamicState::eStencilTestEnable,  vk::DynamicState::eStencilReference,
        vk::DynamicState::eStencilCompareMask, vk::DynamicState::eStencilWriteMask,
        vk::DynamicState::eStencilOp,          vk::DynamicState::eCullMode,
        vk::DynamicState::eFrontFace,          vk::DynamicState::eRasterizerDiscardEnable,
        vk::DynamicState::eLineWidth,          vk::DynamicState::ePrimitiveRestartEnable};
    if (instance.GetFeatures().depthBounds) {
        dynamic_states.push_back(vk::DynamicState::eDepthBoundsTestEnable);
        dynamic_states.push_back(vk::DynamicState::eDepthBounds);
    }
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
    const vk::Format color_format = vk::Format::eR8G8B8A8Unorm;
    vk::PipelineRenderingCreateInfo rendering{};
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &color_format;
    vk::GraphicsPipelineCreateInfo gfx_info{};
    gfx_info.pNext = &rendering;
    gfx_info.stageCount = u32(stages.size());
    gfx_info.pStages = stages.data();
    gfx_info.pVertexInputState = &vertex_input;
    gfx_info.pInputAssemblyState = &assembly;
    gfx_info.pTessellationState = &tessellation;
    gfx_info.pViewportState = &viewport;
    gfx_info.pRasterizationState = &raster;
    gfx_info.pMultisampleState = &multisample;
    gfx_info.pDepthStencilState = &depth_stencil;
    gfx_info.pColorBlendState = &blend;
    gfx_info.pDynamicState = &dynamic;
    gfx_info.layout = gfx_layout;
    const Pair graphics = Interleave(
        [&] {
            Vulkan::GraphicsPipeline::SerializationSupport sdata;
            ++key.stage_keys[0];
            const Vulkan::GraphicsPipeline p{instance, scheduler, heap,    profile, key,   {},
                                             infos,    runtime,   nullptr, modules, sdata, false};
            if (!p.Handle()) {
                std::exit(1);
            }
        },
        [&] {
            vk::Pipeline p;
            Check(device.createGraphicsPipelines({}, 1, &gfx_info, nullptr, &p), "graphics");
            device.destroyPipeline(p);
        });

    device.destroyPipelineLayout(gfx_layout);
    device.destroyDescriptorSetLayout(gfx_set);
    device.destroyPipelineLayout(cs_layout);
    device.destroyDescriptorSetLayout(cs_set);
    device.destroyShaderModule(fragment);
    device.destroyShaderModule(vertex);
    device.destroyShaderModule(store);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    Report("compute", compute);
    Report("graphics", graphics);
    Ratio("compute", compute);
    Ratio("graphics", graphics);
    return 0;
}
