// Graphics pipeline objects on lavapipe (validation on): a triangle-list key,
// a rectangle list through the generated tessellation stages, the squaring
// companion of scaled MIN/MAX blends, the push-constant size, and the
// refusal of a fetch shader with more attributes than Vulkan lists hold.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "tests/support/temp_dir.h"
#include "tests/video_core/renderer_vulkan/pipeline_test_shaders.h"
#include "tests/video_core/renderer_vulkan/scheduler_fixture.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace {

using namespace Vulkan;
using Shader::SwStage;

constexpr u32 Rgba8Unorm = 10;             // 8_8_8_8, Unorm
constexpr u32 Rgba32Float = 14 | (7 << 6); // 32_32_32_32, Float
// Blend enabled, MIN of source colour by destination colour (both channels).
constexpr u32 SquaredMin = (1u << 30) | 2 | (2 << 5) | (8 << 8);

class GraphicsPipelineTest : public SchedulerTesting::SchedulerTest {
protected:
    void SetUp() override {
        SchedulerTest::SetUp();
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
        return std::make_unique<GraphicsPipeline>(Shared(), *scheduler, *heap, profile, key,
                                                  vk::PipelineCache{}, infos, runtime, fetch,
                                                  modules, sdata, restoring);
    }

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
    for (const u32 primitive : {0x11u, 0x13u}) {
        key.raster_state = primitive;
        sdata = {};
        const auto pipeline = Build();
        EXPECT_TRUE(pipeline->Handle()) << primitive;
        EXPECT_FALSE(sdata.aux_tcs_words.empty());
        EXPECT_FALSE(sdata.aux_tes_words.empty());
    }
}

// A stored record rebuilds from its own words; stored words the driver
// cannot take leave an object without a handle instead of stopping.
TEST_F(GraphicsPipelineTest, RestoringUsesStoredStagesAndSurvivesABadOne) {
    key.raster_state = 0x11;
    ASSERT_TRUE(Build()->Handle());
    const std::vector<u32> stored_tcs = sdata.aux_tcs_words;
    sdata.multisample.rasterizationSamples = vk::SampleCountFlagBits::e1;
    ASSERT_TRUE(Build(nullptr, true)->Handle());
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
