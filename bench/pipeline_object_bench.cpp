// The GraphicsPipeline and ComputePipeline constructors against bare
// vkCreateGraphicsPipelines / vkCreateComputePipelines of equivalent create
// infos whose layouts are made outside the timing, on the first device
// (lavapipe here). The modules are corpus programs (cs_copy, vs_passthrough,
// ps_interp_export) compiled by GetProgram before any timing. Rounds
// alternate which side goes first; the ratio is the median of each round's
// own ratio.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench/bench_timing.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "tests/shader_recompiler/corpus/corpus.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/device/vk_resource_pool.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_programs.h"

namespace {

using Clock = std::chrono::steady_clock;
// With 8 creations per batch, each side builds 31 * 8 = 248 pipelines of each kind. The
// constructors go first in 16 rounds and the bare calls in 15.
constexpr int kRounds = 31;
constexpr int kPerRound = 8;
constexpr double kAim = 1.1;

using Bench::Median;

// The callable takes no index, so one that needs a fresh key per call must count by itself.
// Objects local to the callable are destroyed inside the timed span.
template <typename Create>
double TimePerPipeline(Create&& create) {
    const auto start = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
        create();
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / kPerRound;
}

// All three vectors are filled together, once per round, and the ratio is taken while both times
// of that round are at hand.
struct Pair {
    std::vector<double> ours, bare, ratios;
};

// Both callables are run as lvalues many times over, so state they capture by reference, such as a
// key counter, carries on from batch to batch. There is no separate warm-up; a slow first round is
// one of 31 samples and hardly moves a median.
template <typename Ours, typename Bare>
Pair Interleave(Ours&& ours, Bare&& bare) {
    Pair pair;
    for (int round = 0; round < kRounds; ++round) {
        // Both branches assign both values, so neither is read unset below.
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

// Times and ratios are printed by separate functions so that main can list both kinds' times first
// and then both ratios.
void Report(const char* kind, const Pair& p) {
    std::printf("%s: constructor %.3f ms, bare %.3f ms per pipeline (medians)\n", kind,
                Median(p.ours) * 1e3, Median(p.bare) * 1e3);
}
void Ratio(const char* kind, const Pair& p) {
    std::printf("%s: constructor / bare = %.3fx (aim: at most %.2fx)\n", kind, Median(p.ratios),
                kAim);
}

// A corpus program compiled by GetProgram, as for a draw or dispatch.
Vulkan::StageProgram Compile(Vulkan::ShaderPrograms& programs, Corpus::Case& c, u64 hash) {
    // The runtime info has to be in the slot of the program's software stage before GetProgram is
    // called with that stage. The selection itself lives only for this call.
    Vulkan::PipelineSelection selection;
    selection.runtime_infos[std::size_t(c.entry.sw_stage)] = c.runtime_info;
    Shader::Backend::Bindings bindings{};
    // The code is passed as a raw address with its element count, so the corpus case must stay
    // alive during the call. The hash is chosen by the caller and differs for each program in
    // main.
    const Vulkan::ShaderParams params{c.user_data, reinterpret_cast<u64>(c.code.data()),
                                      u32(c.code.size()), hash};
    Vulkan::StageProgram program =
        programs.GetProgram(selection, c.entry.hw_stage, c.entry.sw_stage, params, bindings);
    // An empty module ends the run here, before any timing, as there would be nothing to build a
    // pipeline from.
    if (!program.module) {
        std::fprintf(stderr, "%s did not compile\n", c.entry.name.data());
        std::exit(1);
    }
    return program;
}

// Set 0 as the constructors lay it out, with push descriptors below the
// device's limit.
vk::DescriptorSetLayout SetLayout(const Vulkan::Instance& instance,
                                  std::span<const Shader::Info* const> infos) {
    // The order follows the software stage number, which is used as the index below. Main's
    // six-slot arrays follow the same order: fragment in slot 0, vertex in slot 3.
    constexpr std::array<vk::ShaderStageFlagBits, 6> bits{
        vk::ShaderStageFlagBits::eFragment,
        vk::ShaderStageFlagBits::eTessellationControl,
        vk::ShaderStageFlagBits::eTessellationEvaluation,
        vk::ShaderStageFlagBits::eVertex,
        vk::ShaderStageFlagBits::eGeometry,
        vk::ShaderStageFlagBits::eCompute};
    Vulkan::LayoutBindings bindings;
    // A single counter is handed to all stages because they share set 0. The order of the infos
    // thus matters to the numbering: fragment comes before vertex.
    u32 binding = 0;
    for (const Shader::Info* info : infos) {
        // Null entries are stages the pipeline does not use, such as four of the six graphics
        // slots.
        if (info != nullptr) {
            Vulkan::AppendStageBindings(*info, bits[std::size_t(info->sw_stage)], binding,
                                        bindings);
        }
    }
    vk::DescriptorSetLayoutCreateInfo info{{}, bindings};
    // The comparison is strict, so a total equal to the limit gets an ordinary descriptor set
    // layout.
    if (binding < instance.GetMaxPushDescriptors()) {
        info.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
    }
    // The caller owns the returned layout and has to destroy it, as main does after the last timed
    // call.
    return instance.GetDevice().createDescriptorSetLayout(info);
}

// Any code other than eSuccess ends the process. The exit skips the destructors of main's locals
// and the removal of the temporary folder.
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
    // The cache folder is redirected before the instance, the shader programs and the pipelines
    // exist. The same folder is deleted at the end.
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root);
    const Vulkan::Instance instance(-1, false);
    const vk::Device device = instance.GetDevice();
    Vulkan::Scheduler scheduler(instance, true);
    const Shader::Profile profile = Vulkan::BuildProfile(instance, 16, nullptr);
    // The heap is given the address of the scheduler's semaphore, so it must be declared after the
    // scheduler and be destroyed before it.
    Vulkan::DescriptorHeap heap{
        instance, &scheduler.GetMasterSemaphore(),
        std::array{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 64}}, 64};
    Vulkan::ShaderPrograms programs{device, profile};
    Corpus::Case cs_case{*Corpus::Find("cs_copy")};
    Corpus::Case vs_case{*Corpus::Find("vs_passthrough")};
    Corpus::Case fs_case{*Corpus::Find("ps_interp_export")};
    // Compiling here keeps shader translation out of the timing. Both sides then use the same
    // three modules.
    const Vulkan::StageProgram cs_program = Compile(programs, cs_case, 0xC5);
    const Vulkan::StageProgram vs_program = Compile(programs, vs_case, 0x75);
    const Vulkan::StageProgram fs_program = Compile(programs, fs_case, 0xF5);
    const vk::ShaderModule store = cs_program.module;
    const vk::ShaderModule vertex = vs_program.module;
    const vk::ShaderModule fragment = fs_program.module;
    // This refers to the info that the program result points to and is read by every compute
    // construction below.
    const Shader::Info& cs = *cs_program.info;

    // Compute: the program's own bindings, 80 bytes of push constants.
    const std::array<const Shader::Info*, 1> cs_infos{&cs};
    const vk::DescriptorSetLayout cs_set = SetLayout(instance, cs_infos);
    // The bare layout needs the same range as the constructor's, or the two sides would not create
    // equivalent pipelines.
    const vk::PushConstantRange cs_range{vk::ShaderStageFlagBits::eCompute, 0, 80};
    const vk::PipelineLayout cs_layout = device.createPipelineLayout({{}, cs_set, cs_range});
    // Compute and both graphics stages may point to this one record, so it lives until the end of
    // main. The timed calls read it through those pointers.
    vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup{64};
    vk::ComputePipelineCreateInfo cs_info{};
    cs_info.stage = {{}, vk::ShaderStageFlagBits::eCompute, store, "main"};
    // The record is chained only where the helper asks for it, so the bare side follows the same
    // rule on devices that do not want it.
    if (Vulkan::WantsSubgroupSize64(instance, vk::ShaderStageFlagBits::eCompute)) {
        cs_info.stage.pNext = &subgroup;
    }
    cs_info.layout = cs_layout;
    // Incremented before each use, the key runs from 1 to 248 over all rounds, so no two
    // constructions share one.
    u64 compute_key = 0;
    const Pair compute = Interleave(
        [&] {
            // A new support object is made for every pipeline, and its small cost counts towards
            // the constructor's time.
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
            // Destruction is timed here because the constructor's side also destroys its pipeline
            // object at the end of each call.
            device.destroyPipeline(p);
        });

    // Graphics: a triangle list into one RGBA8 target.
    std::array<const Shader::Info*, 6> infos{fs_program.info, nullptr, nullptr,
                                             vs_program.info, nullptr, nullptr};
    std::array<Shader::RuntimeInfo, 6> runtime{};
    runtime[0] = fs_case.runtime_info;
    runtime[3] = vs_case.runtime_info;
    std::array<vk::ShaderModule, 6> modules{fragment, {}, {}, vertex, {}, {}};
    // The key must describe the same state as the bare create info below, or the ratio compares
    // different pipelines. One target, a write mask of 0xF and one sample reappear there as the
    // attachment count, the colour write mask and the sample count.
    Vulkan::GraphicsPipelineKey key{};
    key.raster_state = 4;
    key.color_target_count = 1;
    key.color_targets[0].word = 10;
    key.target_write_masks[0] = 0xF;
    key.shader_target_mask = 0xF;
    key.rop3 = 0xCC;
    key.max_samples = 1;

    const vk::DescriptorSetLayout gfx_set = SetLayout(instance, infos);
    // The mask 0x1F covers the five classic graphics stages, vertex through fragment, although
    // only two are present.
    const vk::PushConstantRange gfx_range{vk::ShaderStageFlags{0x1F}, 0, 80};
    const vk::PipelineLayout gfx_layout = device.createPipelineLayout({{}, gfx_set, gfx_range});
    std::array stages{
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, vertex, "main"},
        vk::PipelineShaderStageCreateInfo{
            {}, vk::ShaderStageFlagBits::eFragment, fragment, "main"}};
    for (vk::PipelineShaderStageCreateInfo& stage : stages) {
        if (Vulkan::WantsSubgroupSize64(instance, stage.stage)) {
            stage.pNext = &subgroup;
        }
    }
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    vk::PipelineInputAssemblyStateCreateInfo assembly{};
    assembly.topology = vk::PrimitiveTopology::eTriangleList;
    // Vulkan ignores this state without tessellation stages.
    const vk::PipelineTessellationStateCreateInfo tessellation{};
    // The device-dependent records the constructor chains for this key.
    const Vulkan::Capabilities& caps = instance.Caps();
    vk::PipelineViewportDepthClipControlCreateInfoEXT clip_control{};
    // This selects a clip space depth range of -w to w instead of Vulkan's default of 0 to w.
    clip_control.negativeOneToOne = true;
    // Both counts stay zero on purpose: Vulkan requires that when the viewport and scissor states
    // with count are dynamic.
    vk::PipelineViewportStateCreateInfo viewport{};
    viewport.pNext = caps.depth_clip_control ? &clip_control : nullptr;
    vk::PipelineRasterizationDepthClipStateCreateInfoEXT depth_clip{};
    vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT provoking{};
    vk::PipelineRasterizationStateCreateInfo raster{};
    raster.lineWidth = 1.0f;
    // Each supported record is put in front of the chain. With both present it runs raster,
    // provoking, depth_clip, null; with neither it is null. A record whose extension is not
    // enabled must not be chained.
    const void* raster_chain = nullptr;
    if (caps.depth_clip_enable) {
        depth_clip.pNext = raster_chain;
        raster_chain = &depth_clip;
    }
    if (caps.provoking_vertex) {
        provoking.pNext = raster_chain;
        raster_chain = &provoking;
    }
    raster.pNext = raster_chain;
    vk::PipelineMultisampleStateCreateInfo multisample{};
    multisample.rasterizationSamples = vk::SampleCountFlagBits::e1;
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{};
    vk::PipelineColorBlendAttachmentState attachment{};
    attachment.colorWriteMask = vk::ColorComponentFlags{0xF};
    vk::PipelineColorBlendStateCreateInfo blend{};
    blend.attachmentCount = 1;
    blend.pAttachments = &attachment;
    // The values of these states would be set at draw time. Nothing is drawn here, so none of them
    // is ever set.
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
    // The capability is tested first, and the feature record is read only if it holds. When the
    // state is added, the static write mask of the attachment is ignored.
    if (caps.dynamic_state_3 &&
        instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask) {
        dynamic_states.push_back(vk::DynamicState::eColorWriteMaskEXT);
    }
    // This stores the vector's address and size, so it has to follow the last push_back. A later
    // one could move the storage and would leave the count behind.
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
    const vk::Format color_format = vk::Format::eR8G8B8A8Unorm;
    vk::PipelineRenderingCreateInfo rendering{};
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &color_format;
    // The create info only points to the records above, so they must all outlive the timed calls
    // that read it.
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
            // Changing one stage key makes every construction a new key, while infos and modules
            // stay the same. The counter lives in the shared key and is never reset between
            // batches.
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

    // The layouts are used by every bare creation, so they go only after both measurements, and
    // while the instance still holds the device.
    device.destroyPipelineLayout(gfx_layout);
    device.destroyDescriptorSetLayout(gfx_set);
    device.destroyPipelineLayout(cs_layout);
    device.destroyDescriptorSetLayout(cs_set);
    // With an error code the removal does not throw, so a leftover folder cannot keep the results
    // from being printed.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    Report("compute", compute);
    Report("graphics", graphics);
    Ratio("compute", compute);
    Ratio("graphics", graphics);
    return 0;
}
