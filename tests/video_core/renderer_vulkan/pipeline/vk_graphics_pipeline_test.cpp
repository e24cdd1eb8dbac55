// Graphics pipeline objects on lavapipe (validation on): a triangle-list key,
// a rectangle list through the generated tessellation stages, the squaring
// companion of scaled MIN/MAX blends, the push-constant size, and the
// refusal of a fetch shader with more attributes than Vulkan lists hold.
// Every creation goes through a driver double that records what it was
// asked for and refuses on request.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "tests/support/temp_dir.h"
#include "tests/video_core/renderer_vulkan/pipeline/pipeline_test_shaders.h"
#include "tests/video_core/renderer_vulkan/scheduler_fixture.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/device/vk_resource_pool.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace {

using namespace Vulkan;
using Shader::SwStage;

constexpr u32 Rgba8Unorm = 10;             // 8_8_8_8, Unorm
constexpr u32 Rgba32Float = 14 | (7 << 6); // 32_32_32_32, Float
// Blend enabled, MIN of source colour by destination colour (both channels).
constexpr u32 SquaredMin = (1u << 30) | 2 | (2 << 5) | (8 << 8);

// What one creation call was asked for.
struct SeenCreation {
    std::vector<vk::ShaderStageFlagBits> stages;
    std::vector<vk::ShaderModule> modules;
    u32 patch_points = 0;
    std::vector<vk::PipelineColorBlendAttachmentState> blend;
    bool logic_op = false;
    bool with_cache = false;
};

// The driver's creation entry point, observed; refuses when asked to, else
// creates through the device.
struct DriverDouble {
    enum class Refuse { Never, WithCache, Always, CompileRequired };
    static inline Refuse refuse = Refuse::Never;
    static inline std::vector<SeenCreation> seen;
    static inline PFN_vkCreateGraphicsPipelines real = nullptr;

    static VKAPI_ATTR VkResult VKAPI_CALL Create(VkDevice device, VkPipelineCache cache,
                                                 uint32_t count,
                                                 const VkGraphicsPipelineCreateInfo* infos,
                                                 const VkAllocationCallbacks* allocator,
                                                 VkPipeline* pipelines) {
        const vk::GraphicsPipelineCreateInfo& info =
            *reinterpret_cast<const vk::GraphicsPipelineCreateInfo*>(infos);
        SeenCreation s;
        for (u32 i = 0; i < info.stageCount; ++i) {
            s.stages.push_back(info.pStages[i].stage);
            s.modules.push_back(info.pStages[i].module);
        }
        s.patch_points = info.pTessellationState->patchControlPoints;
        const vk::PipelineColorBlendStateCreateInfo& blend = *info.pColorBlendState;
        s.blend.assign(blend.pAttachments, blend.pAttachments + blend.attachmentCount);
        s.logic_op = blend.logicOpEnable;
        s.with_cache = cache != VK_NULL_HANDLE;
        seen.push_back(std::move(s));
        if (refuse == Refuse::Always || (refuse == Refuse::WithCache && cache != VK_NULL_HANDLE)) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        if (refuse == Refuse::CompileRequired) {
            return VK_PIPELINE_COMPILE_REQUIRED;
        }
        return real(device, cache, count, infos, allocator, pipelines);
    }
};

class GraphicsPipelineTest : public SchedulerTesting::SchedulerTest {
protected:
    void SetUp() override {
        SchedulerTest::SetUp();
        driver = PipelineDriver::ForDevice(Shared().GetDevice());
        DriverDouble::real = driver.create_graphics;
        DriverDouble::refuse = DriverDouble::Refuse::Never;
        DriverDouble::seen.clear();
        driver.create_graphics = &DriverDouble::Create;
        SetGraphicsPipelineDriver(&driver);
        driver_cache = Shared().GetDevice().createPipelineCacheUnique({});
        auto* game = Common::Singleton<Common::ElfInfo>::Instance();
        if (!game->IsFilled()) {
            game->Fill("", "graphics pipeline test", 0, 0);
        }
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, cache_root.path());
        profile = BuildProfile(Shared(), 16, nullptr);
        scheduler = Make(false);
        heap = std::make_unique<DescriptorHeap>(
            Shared(), &scheduler->GetMasterSemaphore(),
            std::array{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 64}}, 16);
        const vk::Device device = Shared().GetDevice();
        modules[std::size_t(SwStage::Vertex)] = CompileSPV(PipelineTestShaders::kVertex, device);
        modules[std::size_t(SwStage::Fragment)] =
            CompileSPV(PipelineTestShaders::kFragment, device);
        vs.sw_stage = SwStage::Vertex;
        vs.hw_stage = Shader::HwStage::vs;
        vs.pgm_hash = 0x11;
        fs.sw_stage = SwStage::Fragment;
        fs.hw_stage = Shader::HwStage::fs;
        fs.pgm_hash = 0x22;
        infos[std::size_t(SwStage::Vertex)] = &vs;
        infos[std::size_t(SwStage::Fragment)] = &fs;
        runtime[std::size_t(SwStage::Vertex)].hw_stage = Shader::HwStage::vs;
        runtime[std::size_t(SwStage::Vertex)].sw_stage = SwStage::Vertex;
        runtime[std::size_t(SwStage::Fragment)].hw_stage = Shader::HwStage::fs;
        runtime[std::size_t(SwStage::Fragment)].sw_stage = SwStage::Fragment;
        key.raster_state = 4; // triangle list
        key.color_target_count = 1;
        key.color_targets[0].word = Rgba8Unorm;
        key.target_write_masks[0] = 0xF;
        key.shader_target_mask = 0xF;
        key.rop3 = 0xCC;
        key.max_samples = 1;
    }
    void TearDown() override {
        SetGraphicsPipelineDriver(nullptr);
        driver_cache.reset();
        for (const vk::ShaderModule module : modules) {
            if (module) {
                Shared().GetDevice().destroyShaderModule(module);
            }
        }
        heap.reset();
        scheduler.reset();
        SchedulerTest::TearDown();
    }
    std::unique_ptr<GraphicsPipeline> Build(const Shader::Gcn::FetchShaderData* fetch = nullptr,
                                            bool restoring = false) {
        DriverDouble::seen.clear();
        return std::make_unique<GraphicsPipeline>(Shared(), *scheduler, *heap, profile, key,
                                                  *driver_cache, infos, runtime, fetch, modules,
                                                  sdata, restoring);
    }
    // The stages the main pipeline was created with.
    static std::vector<vk::ShaderStageFlagBits> MainStages() {
        return DriverDouble::seen.empty() ? std::vector<vk::ShaderStageFlagBits>{}
                                          : DriverDouble::seen.front().stages;
    }

    PipelineDriver driver;
    vk::UniquePipelineCache driver_cache;
    TestSupport::TempDir cache_root;
    Shader::Profile profile{};
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<DescriptorHeap> heap;
    std::array<vk::ShaderModule, 6> modules{};
    Shader::Info vs{};
    Shader::Info fs{};
    std::array<const Shader::Info*, 6> infos{};
    std::array<Shader::RuntimeInfo, 6> runtime{};
    GraphicsPipelineKey key{};
    GraphicsPipeline::SerializationSupport sdata;
};

TEST_F(GraphicsPipelineTest, TriangleListKeyBuildsAndIsCounted) {
    const u32 built = g_port_pipelines_built.load();
    const u64 spent = g_port_pipeline_total_ns.load();
    const auto pipeline = Build();
    ASSERT_TRUE(pipeline->Handle());
    EXPECT_EQ(g_port_pipelines_built.load(), built + 1);
    EXPECT_GT(g_port_pipeline_total_ns.load(), spent);
    EXPECT_FALSE(pipeline->SquaringPipeline());
    EXPECT_FALSE(pipeline->FaceDepthPipeline());
    EXPECT_EQ(pipeline->PushDataSize(), 80u);
    EXPECT_TRUE(sdata.aux_tcs_words.empty());
    EXPECT_EQ(sdata.multisample.rasterizationSamples, vk::SampleCountFlagBits::e1);
}

// Rectangle and quad lists: generated control (3 or 4 points) and
// evaluation stages around the guest's two.
TEST_F(GraphicsPipelineTest, RectAndQuadListsUseGeneratedTessellationStages) {
    using S = vk::ShaderStageFlagBits;
    for (const auto& [primitive, points] : {std::pair{0x11u, 3u}, std::pair{0x13u, 4u}}) {
        key.raster_state = primitive;
        sdata = {};
        const auto pipeline = Build();
        EXPECT_TRUE(pipeline->Handle()) << primitive;
        EXPECT_FALSE(sdata.aux_tcs_words.empty());
        EXPECT_FALSE(sdata.aux_tes_words.empty());
        EXPECT_EQ(MainStages(), (std::vector{S::eVertex, S::eTessellationControl,
                                             S::eTessellationEvaluation, S::eFragment}));
        EXPECT_EQ(DriverDouble::seen.front().patch_points, points);
    }
}

// Pipelines built from the same generated words share one module per word
// list while any of them lives; other words get their own.
TEST_F(GraphicsPipelineTest, GeneratedStagesShareOneModulePerWordList) {
    key.raster_state = 0x11;
    const auto first = Build();
    const std::vector<vk::ShaderModule> first_modules = DriverDouble::seen.front().modules;
    const std::vector<u32> rect_tcs = sdata.aux_tcs_words;
    const auto again = Build(nullptr, true); // restored from the same words
    ASSERT_TRUE(first->Handle() && again->Handle());
    EXPECT_EQ(DriverDouble::seen.front().modules, first_modules);
    key.raster_state = 0x13;
    const auto quad = Build();
    ASSERT_TRUE(quad->Handle());
    EXPECT_NE(DriverDouble::seen.front().modules[1], first_modules[1]); // other control stage

    const vk::Device device = Shared().GetDevice();
    const auto held = AcquireGeneratedModule(device, rect_tcs, true);
    EXPECT_EQ(held->Handle(), first_modules[1]);
    EXPECT_EQ(AcquireGeneratedModule(device, rect_tcs, false), held);
    EXPECT_NE(AcquireGeneratedModule(device, sdata.aux_tcs_words, true), held);
}

// Once no pipeline holds a generated module it is destroyed, and the same
// words make a new one.
TEST_F(GraphicsPipelineTest, GeneratedModulesGoWithTheirLastPipeline) {
    key.raster_state = 0x11;
    std::weak_ptr<const GeneratedModule> watched;
    {
        const auto pipeline = Build();
        ASSERT_TRUE(pipeline->Handle());
        watched = AcquireGeneratedModule(Shared().GetDevice(), sdata.aux_tcs_words, true);
        EXPECT_FALSE(watched.expired());
    }
    EXPECT_TRUE(watched.expired());
    const auto made = AcquireGeneratedModule(Shared().GetDevice(), sdata.aux_tcs_words, true);
    ASSERT_TRUE(made && made->Handle());
    EXPECT_TRUE(std::ranges::equal(made->Words(), sdata.aux_tcs_words));
}

// A stored record rebuilds from its own words; stored words the driver
// cannot take leave an object without a handle instead of stopping.
TEST_F(GraphicsPipelineTest, RestoringUsesStoredStagesAndSurvivesABadOne) {
    key.raster_state = 0x11;
    ASSERT_TRUE(Build()->Handle());
    const std::vector<u32> stored_tcs = sdata.aux_tcs_words;
    sdata.multisample.rasterizationSamples = vk::SampleCountFlagBits::e1;
    // Pointers in a stored record mean nothing in this process.
    sdata.multisample.pNext = reinterpret_cast<const void*>(uintptr_t{0x10});
    sdata.multisample.pSampleMask = reinterpret_cast<const vk::SampleMask*>(uintptr_t{0x20});
    ASSERT_TRUE(Build(nullptr, true)->Handle());
    EXPECT_EQ(sdata.multisample.pNext, nullptr);
    EXPECT_EQ(sdata.multisample.pSampleMask, nullptr);
    EXPECT_EQ(sdata.aux_tcs_words, stored_tcs);
    sdata.aux_tcs_words.clear();
    const u32 built = g_port_pipelines_built.load();
    EXPECT_FALSE(Build(nullptr, true)->Handle());
    EXPECT_EQ(g_port_pipelines_built.load(), built);
}

TEST_F(GraphicsPipelineTest, ScaledMinOnUnormGetsTheSquaringPass) {
    key.blend_words[0] = SquaredMin;
    const auto unorm = Build();
    ASSERT_TRUE(unorm->Handle());
    EXPECT_TRUE(unorm->SquaringPipeline());
    // Colour not written: nothing to square.
    key.target_write_masks[0] = 0x0;
    EXPECT_FALSE(Build()->SquaringPipeline());
    // A float target has no squared form: warned, built without the pass.
    key.target_write_masks[0] = 0xF;
    key.color_targets[0].word = Rgba32Float;
    const auto flt = Build();
    ASSERT_TRUE(flt->Handle());
    EXPECT_FALSE(flt->SquaringPipeline());
}

TEST_F(GraphicsPipelineTest, MotionCaptureOnAHardwareVertexStageWidensPushConstants) {
    runtime[std::size_t(SwStage::Vertex)].hw.vs_info.object_motion = 1;
    EXPECT_EQ(Build()->PushDataSize(), 96u);
    // The flag only counts on the hardware vertex stage.
    runtime[std::size_t(SwStage::Vertex)].hw_stage = Shader::HwStage::es;
    EXPECT_EQ(Build()->PushDataSize(), 80u);
}

// More attributes than the 32-entry vertex input lists: refused, no handle.
TEST_F(GraphicsPipelineTest, FetchShaderWithTooManyAttributesIsRefused) {
    Shader::Gcn::FetchShaderData fetch;
    fetch.size = 4;
    fetch.attributes.resize(33);
    const u32 built = g_port_pipelines_built.load();
    const auto pipeline = Build(&fetch);
    EXPECT_FALSE(pipeline->Handle());
    EXPECT_EQ(g_port_pipelines_built.load(), built);
    EXPECT_TRUE(sdata.attributes.empty());
}

} // namespace

namespace {

// Lavapipe offers colour sample counts 1 and 4 only, so the 2-sample keys of
// the face-depth pair build single-sampled here; and until the face-depth
// module exists no variant is built beside the main pipeline.
TEST_F(GraphicsPipelineTest, FaceDepthPairBuildsSingleSampledWithoutAVariantHere) {
    vs.pgm_hash = 0x0e4fee1c;
    fs.pgm_hash = 0x02108015;
    key.depth_state = 3; // 32-bit float depth
    key.color_target_count = 2;
    key.color_targets[1].word = Rgba8Unorm;
    key.target_write_masks[1] = 0xF;
    key.max_samples = 2;
    key.depth_sample_count = 2;
    const auto pipeline = Build();
    ASSERT_TRUE(pipeline->Handle());
    const vk::SampleCountFlags counts = Shared().GetLimits().framebufferColorSampleCounts;
    if (!(counts & vk::SampleCountFlagBits::e2)) {
        EXPECT_EQ(sdata.multisample.rasterizationSamples, vk::SampleCountFlagBits::e1);
    }
    EXPECT_FALSE(pipeline->FaceDepthPipeline());
}

} // namespace

namespace {

// Random keys over colour targets, blend, raster, depth and sample state:
// each is refused by the key check or builds, with validation silent.
// Dual-source factors stay out (they need the shader's second output).
TEST_F(GraphicsPipelineTest, RandomKeysBuildOrAreRefused) {
    constexpr std::array<u32, 6> formats{10,           10 | (9 << 6), 12 | (7 << 6), 11 | (7 << 6),
                                         4 | (7 << 6), 14 | (7 << 6)};
    constexpr std::array<u32, 13> factors{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14};
    constexpr std::array<u32, 6> primitives{
        2, 3, 4, 5, 0x11, 0x13}; // no points: the test vertex shader writes no point size
    std::mt19937 rng{55};
    const auto pick = [&](auto& table) { return table[rng() % table.size()]; };
    u32 built = 0;
    u32 refused = 0;
    for (int i = 0; i < 1000; ++i) {
        GraphicsPipelineKey k{};
        k.color_target_count = 1 + rng() % 4;
        for (u32 t = 0; t < k.color_target_count; ++t) {
            k.color_targets[t].word = pick(formats);
            k.target_write_masks[t] = rng() % 16;
            const u32 blend = pick(factors) | ((rng() % 6) << 5) | (pick(factors) << 8) |
                              (pick(factors) << 16) | ((rng() % 6) << 21) | (pick(factors) << 24) |
                              ((rng() % 2) << 29) | ((rng() % 2) << 30);
            k.blend_words[t] = rng() % 4 == 0 ? 0 : blend;
        }
        k.shader_target_mask = rng() & 0xFFFF;
        // Any byte: codes without a Vulkan logic operation draw as copy.
        k.rop3 = rng() % 2 ? 0xCC : u32(rng() % 256);
        k.raster_state = pick(primitives) | ((rng() % 4) << 5) | ((rng() % 8) << 7);
        k.depth_state = rng() % 16;
        k.max_samples = u8(1u << (rng() % 4));
        k.depth_sample_count = k.max_samples;
        k.patch_points = 3;
        if (CheckGraphicsKey(k) != KeyRefusal::None) {
            ++refused;
            continue;
        }
        key = k;
        sdata = {};
        const auto pipeline = Build();
        ASSERT_TRUE(pipeline->Handle()) << "key " << i;
        ++built;
    }
    EXPECT_GT(built, 200u);
    EXPECT_GT(refused, 0u);
}

} // namespace

namespace {

// A refusal gets one retry without the driver cache; each refusal prints a
// line, sixteen per process at most (the count may have started earlier in
// this process, so the lines expected are what is left of the sixteen).
TEST_F(GraphicsPipelineTest, DriverRefusalsRetryOnceAndPrintSixteenLinesAtMost) {
    const u32 before = RefusalLinesPrinted();
    const u32 built = g_port_pipelines_built.load();
    testing::internal::CaptureStdout();
    DriverDouble::refuse = DriverDouble::Refuse::WithCache;
    const auto recovered = Build();
    ASSERT_EQ(DriverDouble::seen.size(), 2u);
    EXPECT_TRUE(DriverDouble::seen[0].with_cache);
    EXPECT_FALSE(DriverDouble::seen[1].with_cache);
    DriverDouble::refuse = DriverDouble::Refuse::Always;
    for (int i = 0; i < 17; ++i) {
        EXPECT_FALSE(Build()->Handle());
        EXPECT_EQ(DriverDouble::seen.size(), 2u) << "one retry only";
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(recovered->Handle());
    EXPECT_EQ(g_port_pipelines_built.load(), built + 1);
    std::vector<std::string> lines;
    std::istringstream stream{out};
    for (std::string line; std::getline(stream, line);) {
        if (line.starts_with("GPU: driver refused graphics pipeline ")) {
            lines.push_back(line);
        }
    }
    ASSERT_EQ(lines.size(), 16u - before);
    EXPECT_EQ(RefusalLinesPrinted(), 16u);
    const std::string hash = fmt::format("{:#x} (ErrorInitializationFailed); ", key.Hash());
    if (before == 0) {
        EXPECT_NE(lines[0].find("created without pipeline cache"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find(hash + "refused again: draws requiring it will be skipped"),
                  std::string::npos)
            << lines[1];
    }
}

// A restore-only build whose pipeline is not stored stops at once: no
// pipeline, no retry, nothing counted and the flag left for the caller; a
// built pipeline clears it.
TEST_F(GraphicsPipelineTest, RestoreOnlyWithoutAStoredPipelineStopsQuietly) {
    const u32 built = g_port_pipelines_built.load();
    const u64 spent = g_port_pipeline_total_ns.load();
    DriverDouble::refuse = DriverDouble::Refuse::CompileRequired;
    g_pipeline_restore_only = true;
    const auto stopped = Build();
    const bool flag_after_stop = g_pipeline_restore_only;
    const std::size_t calls = DriverDouble::seen.size();
    EXPECT_EQ(g_port_pipeline_total_ns.load(), spent);
    DriverDouble::refuse = DriverDouble::Refuse::Never;
    const auto restored = Build();
    const bool flag_after_build = g_pipeline_restore_only;
    g_pipeline_restore_only = false;
    EXPECT_FALSE(stopped->Handle());
    EXPECT_TRUE(flag_after_stop);
    EXPECT_EQ(calls, 1u) << "no retry";
    EXPECT_TRUE(restored->Handle());
    EXPECT_FALSE(flag_after_build);
    EXPECT_EQ(g_port_pipelines_built.load(), built + 1);
    EXPECT_GT(g_port_pipeline_total_ns.load(), spent);
}

// MIN and MAX with a zero factor become ADD; a logic operation only for a
// ROP3 code other than copy.
TEST_F(GraphicsPipelineTest, BlendAndLogicOperationTable) {
    using F = vk::BlendFactor;
    using O = vk::BlendOp;
    struct Case {
        u32 blend_word;
        u32 rop3;
        F src, dst;
        O op;
        bool logic_op;
    };
    const bool logic_op = Shared().GetFeatures().logicOp;
    const Case cases[] = {
        {(1u << 30) | 0 | (2 << 5) | (1 << 8), 0xCC, F::eZero, F::eZero, O::eAdd, false},
        {(1u << 30) | 0 | (3 << 5) | (1 << 8), 0xCC, F::eZero, F::eOne, O::eAdd, false},
        {SquaredMin, 0xCC, F::eSrcColor, F::eDstColor, O::eMin, false},
        {(1u << 30) | 1 | (1 << 8), 0x00, F::eOne, F::eOne, O::eAdd, logic_op},
    };
    for (const Case& c : cases) {
        key.blend_words[0] = c.blend_word;
        key.rop3 = c.rop3;
        ASSERT_TRUE(Build()->Handle()) << std::hex << c.blend_word;
        EXPECT_TRUE(DriverDouble::seen.front().blend[0].blendEnable);
        const SeenCreation& main = DriverDouble::seen.front();
        ASSERT_EQ(main.blend.size(), 1u);
        EXPECT_EQ(main.blend[0].srcColorBlendFactor, c.src) << std::hex << c.blend_word;
        EXPECT_EQ(main.blend[0].dstColorBlendFactor, c.dst) << std::hex << c.blend_word;
        EXPECT_EQ(main.blend[0].colorBlendOp, c.op) << std::hex << c.blend_word;
        EXPECT_EQ(main.blend[0].alphaBlendOp, c.op) << std::hex << c.blend_word;
        EXPECT_EQ(main.logic_op, c.logic_op) << std::hex << c.rop3;
    }
    // An integer target cannot blend: the guest's blend is dropped there.
    const vk::Device device = Shared().GetDevice();
    device.destroyShaderModule(modules[std::size_t(SwStage::Fragment)]);
    modules[std::size_t(SwStage::Fragment)] =
        CompileSPV(PipelineTestShaders::kFragmentUint, device);
    key.color_targets[0].word = 10 | (4 << 6); // 8_8_8_8, Uint
    key.blend_words[0] = (1u << 30) | 4 | (5 << 8);
    key.rop3 = 0xCC;
    ASSERT_TRUE(Build()->Handle());
    EXPECT_FALSE(DriverDouble::seen.front().blend[0].blendEnable);
}

// Descriptor bindings strictly below the device's push limit use push
// descriptors; at the limit the set comes from the heap.
TEST_F(GraphicsPipelineTest, PushDescriptorsBelowTheDeviceLimitOnly) {
    const u32 limit = Shared().GetMaxPushDescriptors();
    ASSERT_GE(limit, 2u);
    for (const auto& [buffers, push] : {std::pair{limit - 1, true}, std::pair{limit, false}}) {
        fs.buffers.count = buffers;
        const auto pipeline = Build();
        ASSERT_TRUE(pipeline->Handle());
        EXPECT_EQ(pipeline->UsesPushDescriptors(), push) << buffers;
    }
}

// Without a fragment shader the discard stage stands in only when the
// clip planes are evaluated there (fragment flag 18).
TEST_F(GraphicsPipelineTest, DiscardStageOnlyForClipPlanesWithoutAFragmentShader) {
    using S = vk::ShaderStageFlagBits;
    infos[std::size_t(SwStage::Fragment)] = nullptr;
    runtime[std::size_t(SwStage::Vertex)].hw.vs_info.outputs[0][0] = u8(Shader::Output::ClipDist0);
    const vk::Device device = Shared().GetDevice();
    device.destroyShaderModule(modules[std::size_t(SwStage::Vertex)]);
    modules[std::size_t(SwStage::Vertex)] =
        CompileSPV(PipelineTestShaders::kVertexClipDistances, device);
    for (const bool planes : {false, true}) {
        runtime[std::size_t(SwStage::Fragment)].hw.fs_info.flags = u32(planes) << 18;
        sdata = {};
        ASSERT_TRUE(Build()->Handle()) << planes;
        EXPECT_EQ(sdata.discard_fs_words.empty(), !planes);
        const std::vector<S> expected =
            planes ? std::vector{S::eVertex, S::eFragment} : std::vector{S::eVertex};
        EXPECT_EQ(MainStages(), expected);
    }
}

// A fragment stage reading perspective barycentrics on a device without
// explicit vertex parameters gets the per-vertex geometry stage, unless the
// draw is not allowed it (flag 21) or has a geometry shader of its own.
TEST_F(GraphicsPipelineTest, PerVertexGeometryStageTable) {
    using S = vk::ShaderStageFlagBits;
    profile.support_explicit_vertex_parameter = false;
    profile.support_fragment_shader_barycentric = false;
    auto& fs_runtime = runtime[std::size_t(SwStage::Fragment)].hw.fs_info;
    fs_runtime.ps_input_ena = 1u << 1;
    fs_runtime.ps_input_addr = 1u << 1;
    fs_runtime.flags = 1u << 21;
    ASSERT_TRUE(Build()->Handle());
    ASSERT_FALSE(sdata.per_vertex_gs_words.empty());
    EXPECT_EQ(MainStages(), (std::vector{S::eVertex, S::eGeometry, S::eFragment}));
    // The generated words stand in as the draw's own geometry shader.
    modules[std::size_t(SwStage::Geometry)] =
        CompileSPV(sdata.per_vertex_gs_words, Shared().GetDevice());
    Shader::Info gs{};
    gs.sw_stage = SwStage::Geometry;
    gs.hw_stage = Shader::HwStage::gs;
    struct Case {
        u32 flags;
        const Shader::Info* geometry;
        bool generated;
    };
    for (const Case& c : {Case{0, nullptr, false}, Case{1u << 21, &gs, false}}) {
        fs_runtime.flags = c.flags;
        infos[std::size_t(SwStage::Geometry)] = c.geometry;
        sdata = {};
        ASSERT_TRUE(Build()->Handle());
        EXPECT_EQ(sdata.per_vertex_gs_words.empty(), !c.generated);
        const std::vector<S> expected = c.geometry
                                            ? std::vector{S::eVertex, S::eGeometry, S::eFragment}
                                            : std::vector{S::eVertex, S::eFragment};
        EXPECT_EQ(MainStages(), expected);
    }
}

// One V# per attribute inline in the user data: the static records with
// divisors beside the bindings, and the dynamic ones with a divisor in
// every binding. The load's byte offset moves the base only.
TEST_F(GraphicsPipelineTest, VertexInputsOfTheFetchShaderInBothForms) {
    struct Case {
        u8 index_vgpr;
        u8 inst_offset;
        u32 dfmt, nfmt, stride;
        vk::Format format;
        vk::VertexInputRate rate;
        u32 divisor;
    };
    const Case cases[] = {
        {0, 16, 10, 0, 24, vk::Format::eR8G8B8A8Unorm, vk::VertexInputRate::eVertex, 1},
        {1, 0, 14, 7, 16, vk::Format::eR32G32B32A32Sfloat, vk::VertexInputRate::eInstance, 3},
        {2, 0, 7, 7, 4, vk::Format::eB10G11R11UfloatPack32, vk::VertexInputRate::eInstance, 5},
        {3, 0, 10, 0, 8, vk::Format::eR8G8B8A8Unorm, vk::VertexInputRate::eInstance, 1},
    };
    std::array<u32, 16> user_data{};
    Shader::Gcn::FetchShaderData fetch;
    fetch.size = 4;
    for (u32 i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        fetch.attributes.push_back({u8(4 * i), 4, Shader::Gcn::DescriptorInUserData, u8(4 * i),
                                    c.index_vgpr, c.inst_offset, 0, 0});
        user_data[4 * i] = 0x1000 * (i + 1);
        user_data[4 * i + 1] = c.stride << 16;
        user_data[4 * i + 2] = 64;
        user_data[4 * i + 3] = c.nfmt << 12 | c.dfmt << 15;
    }
    vs.user_data = user_data;
    auto& vs_runtime = runtime[std::size_t(SwStage::Vertex)].sw.vs_info;
    vs_runtime.step_rate_0 = 3;
    vs_runtime.step_rate_1 = 5;
    const auto pipeline = Build(&fetch);
    ASSERT_TRUE(pipeline->Handle());

    VertexInputList<vk::VertexInputAttributeDescription> attributes;
    VertexInputList<vk::VertexInputBindingDescription> bindings;
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    VertexInputList<AmdGpu::Buffer> buffers;
    pipeline->GetVertexInputs(attributes, bindings, divisors, buffers, 3, 5);
    VertexInputList<vk::VertexInputAttributeDescription2EXT> attributes2;
    VertexInputList<vk::VertexInputBindingDescription2EXT> bindings2;
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> no_divisors;
    VertexInputList<AmdGpu::Buffer> buffers2;
    pipeline->GetVertexInputs(attributes2, bindings2, no_divisors, buffers2, 3, 5);
    ASSERT_EQ(attributes.size(), std::size(cases));
    ASSERT_EQ(attributes2.size(), std::size(cases));
    EXPECT_TRUE(no_divisors.empty());
    ASSERT_EQ(divisors.size(), 3u);
    for (u32 i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(attributes[i].location, i);
        EXPECT_EQ(attributes[i].binding, i);
        EXPECT_EQ(attributes[i].format, c.format) << i;
        EXPECT_EQ(attributes2[i].format, c.format) << i;
        EXPECT_EQ(bindings[i].stride, c.stride) << i;
        EXPECT_EQ(bindings[i].inputRate, c.rate) << i;
        EXPECT_EQ(bindings2[i].inputRate, c.rate) << i;
        EXPECT_EQ(bindings2[i].divisor, c.divisor) << i;
        EXPECT_EQ(u64(buffers[i].base_address), 0x1000u * (i + 1) + c.inst_offset) << i;
        if (i > 0) {
            EXPECT_EQ(divisors[i - 1].binding, i);
            EXPECT_EQ(divisors[i - 1].divisor, c.divisor) << i;
        }
    }
    if (!GraphicsKeyDeviceFor(Shared(), profile).vertex_input_dynamic_state) {
        EXPECT_EQ(sdata.attributes.size(), std::size(cases)) << "the constructor's static state";
        EXPECT_EQ(sdata.divisors.size(), 3u);
    }
}

} // namespace
