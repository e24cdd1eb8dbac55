// Compute pipeline objects on lavapipe (validation on): the layout's binding
// numbering, the push-descriptor threshold, a dispatch through the created
// pipeline, and the fallback images set once. Wave statistics through fake
// driver entry points.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "tests/support/temp_dir.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "tests/video_core/renderer_vulkan/pipeline/pipeline_test_shaders.h"
#include "tests/video_core/renderer_vulkan/scheduler_fixture.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/device/vk_resource_pool.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/renderer_vulkan/pipeline/vk_wave_stats.h"

namespace {

using namespace Vulkan;

// Builds the smallest shader description these tests need. Only the counts, the stage, the hash
// and the images' written flag are set; the rest keeps its default. The three counts decide how
// many descriptors a layout built from it holds, so InfoWith(2, 1, 1) stands for four bindings.
Shader::Info InfoWith(u32 buffers, u32 images, u32 samplers, bool written = false) {
    Shader::Info info{};
    info.hw_stage = Shader::HwStage::cs;
    // Any fixed value would do for the layout, but the dispatch test expects this one in the
    // pipeline's debug string, padded to 16 hex digits.
    info.pgm_hash = 0xC0DE;
    info.buffers.count = buffers;
    info.images.count = images;
    for (u32 i = 0; i < images; ++i) {
        // The flag decides the descriptor type: an image that is written becomes a storage image,
        // one that is only read a sampled image.
        info.images[i].is_written = written;
    }
    info.samplers.count = samplers;
    return info;
}

TEST(ComputeLayout, BuffersThenImagesThenSamplers) {
    const Shader::Info info = InfoWith(2, 1, 1);
    LayoutBindings bindings;
    u32 next = 0;
    // With next starting at 0 the return value and the advanced counter both come out as 4: two
    // buffers, one image and one sampler.
    EXPECT_EQ(AppendStageBindings(info, vk::ShaderStageFlagBits::eCompute, next, bindings), 4u);
    // This has to stop the test on failure, since the loop below indexes the bindings up to 3.
    ASSERT_EQ(bindings.size(), 4u);
    const vk::DescriptorType expected[] = {
        vk::DescriptorType::eStorageBuffer, vk::DescriptorType::eStorageBuffer,
        vk::DescriptorType::eSampledImage, vk::DescriptorType::eSampler};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(bindings[i].binding, i);
        EXPECT_EQ(bindings[i].descriptorType, expected[i]);
        EXPECT_EQ(bindings[i].descriptorCount, 1u);
        EXPECT_EQ(bindings[i].stageFlags, vk::ShaderStageFlagBits::eCompute);
    }
    EXPECT_EQ(next, 4u);
    const Shader::Info written = InfoWith(0, 1, 0, true);
    // The function appends and goes on numbering from next. Without the clear, bindings[0] would
    // still be the storage buffer of the first call and the check below would look at the wrong
    // entry.
    bindings.clear();
    next = 0;
    AppendStageBindings(written, vk::ShaderStageFlagBits::eCompute, next, bindings);
    EXPECT_EQ(bindings[0].descriptorType, vk::DescriptorType::eStorageImage);
}

// Gives each test a scheduler, a descriptor heap and one compiled shader module on the shared
// device. The heap is given the address of the scheduler's master semaphore, so the scheduler is
// made before the heap and released after it.
class ComputePipelineTest : public SchedulerTesting::SchedulerTest {
protected:
    void SetUp() override {
        SchedulerTest::SetUp();
        auto* game = Common::Singleton<Common::ElfInfo>::Instance();
        // The singleton outlives a single test, so only the first test in the process fills it and
        // later ones find it filled.
        if (!game->IsFilled()) {
            game->Fill("", "compute pipeline test", 0, 0);
        }
        // Whatever goes through the cache directory lands in this test's own temporary folder, so
        // no run sees files of the user or of another test.
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, cache_root.path());
        profile = BuildProfile(Shared(), 16, nullptr);
        scheduler = Make(false);
        heap = std::make_unique<DescriptorHeap>(
            Shared(), &scheduler->GetMasterSemaphore(),
            std::array{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 256},
                       vk::DescriptorPoolSize{vk::DescriptorType::eSampledImage, 64},
                       vk::DescriptorPoolSize{vk::DescriptorType::eSampler, 64}},
            64);
        module = CompileSPV(PipelineTestShaders::kStoreWords, Shared().GetDevice());
    }
    void TearDown() override {
        // The module is a plain handle that nothing else releases, so it is destroyed by hand. The
        // heap goes before the scheduler whose semaphore it was given, and the base class is torn
        // down last.
        Shared().GetDevice().destroyShaderModule(module);
        heap.reset();
        scheduler.reset();
        SchedulerTest::TearDown();
    }
    // Makes a pipeline from the fixture's shared parts, with a null driver cache handle. The
    // shader module is the same whatever the info says, so tests can vary the layout alone. A
    // pipeline held by a local of the test body is gone before TearDown releases the scheduler and
    // heap passed in here.
    std::unique_ptr<ComputePipeline> Build(const Shader::Info& info, u64 key = 0x1234) {
        ComputePipeline::SerializationSupport sdata;
        return std::make_unique<ComputePipeline>(Shared(), *scheduler, *heap, profile,
                                                 vk::PipelineCache{}, ComputePipelineKey{key}, info,
                                                 module, sdata, false);
    }

    TestSupport::TempDir cache_root;
    Shader::Profile profile{};
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<DescriptorHeap> heap;
    vk::ShaderModule module{};
};

// Traces one value through the whole path: 77 goes in as push data, the shader stores it in the
// buffer at binding 0, and the test reads it back through a host mapping.
TEST_F(ComputePipelineTest, DispatchRunsThroughTheCreatedPipeline) {
    const Shader::Info info = InfoWith(2, 1, 1);
    const auto pipeline = Build(info);
    ASSERT_TRUE(pipeline->Handle());
    EXPECT_EQ(pipeline->Key().value, 0x1234u);
    EXPECT_EQ(pipeline->GetDebugString(), "cs_0x000000000000c0de");

    const vk::Device device = Shared().GetDevice();
    const vk::UniqueBuffer buffer =
        device.createBufferUnique({{}, 64, vk::BufferUsageFlagBits::eStorageBuffer});
    const auto req = device.getBufferMemoryRequirements(*buffer);
    // The memory must be host visible, because the test clears and reads it through a plain
    // pointer. The size comes from the requirements, which may ask for more than the 64 bytes of
    // the buffer.
    const vk::UniqueDeviceMemory memory = device.allocateMemoryUnique(
        {req.size, SchedulerTesting::HostVisibleType(Shared(), req.memoryTypeBits)});
    device.bindBufferMemory(*buffer, *memory, 0);
    void* const mapped = device.mapMemory(*memory, 0, 64);
    // Cleared first, so that the 77 found at the end can only come from the dispatch.
    std::memset(mapped, 0, 64);
    // The write below keeps a pointer to this struct, so it has to stay alive until the resources
    // are bound.
    const vk::DescriptorBufferInfo buffer_info{*buffer, 0, 64};
    vk::WriteDescriptorSet write{};
    // The layout has bindings 0 to 3, but only binding 0 gets a descriptor, as the check reads
    // nothing but this buffer.
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = vk::DescriptorType::eStorageBuffer;
    write.pBufferInfo = &buffer_info;
    std::vector<vk::WriteDescriptorSet> writes{write};
    Shader::PushData push{};
    // The field is a float but the result is compared as an integer, so the bits of 77 are passed
    // unchanged. Converting the number instead would send 77.0f, whose bits are 0x429A0000, and
    // the comparison would fail.
    push.xoffset = std::bit_cast<f32>(77u);
    // The handle is captured by value, so the recorded command does not depend on the pipeline
    // object. Pipeline, resources and dispatch are recorded in this order because a dispatch uses
    // the state bound before it.
    scheduler->Record([handle = pipeline->Handle()](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
    });
    pipeline->BindResources(writes, push);
    scheduler->Record([](vk::CommandBuffer cmdbuf) { cmdbuf.dispatch(1, 1, 1); });
    // The buffer may be read only after the GPU is done with the dispatch; reading before this
    // call could still show the zeros.
    scheduler->Finish();
    u32 value = 0;
    std::memcpy(&value, mapped, sizeof(value));
    EXPECT_EQ(value, 77u);
}

// Strictly fewer descriptors than the device's push limit use push descriptors.
TEST_F(ComputePipelineTest, PushDescriptorsBelowTheDeviceLimitOnly) {
    const u32 limit = Shared().GetMaxPushDescriptors();
    // Keeps limit - 1 at one buffer or more, so both pipelines below have a real layout.
    ASSERT_GE(limit, 2u);
    // Tests both sides of the boundary. With a limit of 32, for example, 31 buffers are pushed and
    // 32 go through the descriptor heap.
    EXPECT_TRUE(Build(InfoWith(limit - 1, 0, 0))->UsesPushDescriptors());
    EXPECT_FALSE(Build(InfoWith(limit, 0, 0))->UsesPushDescriptors());
}

// The first set of fallback images stays for the life of the pipeline; a later call changes
// nothing.
TEST_F(ComputePipelineTest, FallbackImagesTakeEffectOnce) {
    const Shader::Info info = InfoWith(1, 0, 0);
    const auto pipeline = Build(info);
    EXPECT_TRUE(pipeline->FallbackImages()->empty());
    Shader::ImageSpecialization first{};
    // A value to recognise the first set by when it is read back at the end.
    first.num_bindings = 3;
    pipeline->SetFallbackImages({first});
    const auto* set = pipeline->FallbackImages();
    pipeline->SetFallbackImages({first, first});
    // The same address shows that the set was not replaced, and the size of 1 below that it was
    // not overwritten in place by the two-entry set.
    EXPECT_EQ(pipeline->FallbackImages(), set);
    ASSERT_EQ(set->size(), 1u);
    EXPECT_EQ((*set)[0].num_bindings, 3u);
}

// Lavapipe has no executable-properties extension unless asked, so the
// statistics stay inert: nothing recorded for a built pipeline.
TEST_F(ComputePipelineTest, WaveStatisticsInertWithoutTheExtension) {
    const Shader::Info info = InfoWith(1, 0, 0);
    // The histogram belongs to the whole process and other tests build pipelines too, so the test
    // compares with the count before the build and not with zero.
    const u32 before = ProcessWaveHistogram().pipelines;
    const auto pipeline = Build(info);
    ASSERT_TRUE(pipeline->Handle());
    // A device that does have the extension may count the pipeline, so the check applies only
    // without it.
    if (!Shared().Caps().pipeline_executable_properties) {
        EXPECT_EQ(ProcessWaveHistogram().pipelines, before);
    }
}

// The name is made of the stages, the register count, the running number of the dump and the wave
// size. Braces and spaces are dropped, a register suffix already in the key is not repeated, and a
// missing count is written as NA.
TEST(WaveStats, DumpFileNames) {
    EXPECT_EQ(WaveDumpFileName("{ Fragment }", 64, 3, 32), "Fragment_vgpr64_3_32.txt");
    EXPECT_EQ(WaveDumpFileName("{ Fragment }/vgpr64", 64, 1, 64), "Fragment_vgpr64_1_64.txt");
    // Each stage separator turns into an underscore, which keeps characters such as the bar out of
    // the file name.
    EXPECT_EQ(WaveDumpFileName("{ Vertex | Geometry }", std::nullopt, 2, 32),
              "Vertex_Geometry_vgprNA_2_32.txt");
}

TEST(WaveStats, StageTextAndSummary) {
    EXPECT_EQ(StageFlagsText({}), "{}");
    EXPECT_EQ(StageFlagsText(vk::ShaderStageFlagBits::eFragment), "{ Fragment }");
    EXPECT_EQ(StageFlagsText(vk::ShaderStageFlagBits::eVertex | vk::ShaderStageFlagBits::eCompute),
              "{ Vertex | Compute }");
    WaveSizeHistogram h;
    EXPECT_EQ(h.Summary(), "");
    // Filled out of order on purpose: the summary sorts by stage text first and wave size second,
    // so Compute comes before Fragment and 32 before 64.
    h.counts[{"{ Fragment }", 64}] = 2;
    h.counts[{"{ Fragment }", 32}] = 1;
    h.counts[{"{ Compute }", 64}] = 5;
    EXPECT_EQ(h.Summary(), "{ Compute }@64 x5, { Fragment }@32 x1, { Fragment }@64 x2");
}

// A fake driver: one fragment executable per pipeline, statistics and a
// disassembly from the AMD extension.
struct FakeDriver {
    // The entry points are plain function pointers without a context argument, so a test steers
    // them through these statics. The values stay set after a test, which is why each test sets
    // the subgroup size it needs.
    static inline u32 subgroup = 64;
    static inline bool fail_enumeration = false;
    // Follows Vulkan's two-call pattern: a null array asks for the count, and a second call fills
    // the array. Only the stage and the subgroup size are written.
    static VkResult Executables(VkDevice, const VkPipelineInfoKHR*, u32* count,
                                VkPipelineExecutablePropertiesKHR* props) {
        if (fail_enumeration) {
            // Returns before the count is touched, so a caller has only the error code to go by.
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        if (props == nullptr) {
            *count = 1;
            return VK_SUCCESS;
        }
        props[0].stages = VK_SHADER_STAGE_FRAGMENT_BIT;
        props[0].subgroupSize = subgroup;
        *count = 1;
        return VK_SUCCESS;
    }
    // Answers both kinds of query with the same two-call pattern, where null data asks for the
    // size alone.
    static VkResult ShaderInfo(VkDevice, VkPipeline, VkShaderStageFlagBits stage,
                               VkShaderInfoTypeAMD type, size_t* size, void* data) {
        EXPECT_EQ(stage, VK_SHADER_STAGE_FRAGMENT_BIT);
        if (type == VK_SHADER_INFO_TYPE_STATISTICS_AMD) {
            VkShaderStatisticsInfoAMD stats{};
            // The 64 physical registers give the key its /vgpr64 suffix. The scalar register,
            // shared memory and workgroup numbers stay zero and appear as such in the dump text.
            stats.numPhysicalVgprs = 64;
            stats.numAvailableVgprs = 256;
            stats.resourceUsage.numUsedVgprs = 40;
            if (data != nullptr) {
                std::memcpy(data, &stats, sizeof(stats));
            }
            *size = sizeof(stats);
            return VK_SUCCESS;
        }
        static constexpr char text[] = "v_mov_b32 v0, 1";
        if (data != nullptr) {
            // The terminating zero is left out of both the copy and the size, so the dump ends
            // with the last character of the disassembly.
            std::memcpy(data, text, sizeof(text) - 1);
        }
        *size = sizeof(text) - 1;
        return VK_SUCCESS;
    }
};

// Records one pipeline four times at wave size 64 and once at 32, then checks the printed lines,
// the dump limit and that a failing driver leaves the counts alone.
TEST(WaveStats, FakeDriverCountsDumpsThreeAndPrints) {
    TestSupport::TempDir dir;
    WaveSizeHistogram h;
    std::mutex lock;
    const WaveStatsDriver driver{FakeDriver::Executables, FakeDriver::ShaderInfo};
    // The fake entry points never look at the handle, so any non-null number serves.
    const auto fake_pipeline = reinterpret_cast<VkPipeline>(u64{0x10});
    FakeDriver::subgroup = 64;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(
            RecordPipelineWaveSizes(driver, nullptr, fake_pipeline, false, h, lock, dir.path()));
    }
    FakeDriver::subgroup = 32;
    ASSERT_TRUE(
        RecordPipelineWaveSizes(driver, nullptr, fake_pipeline, false, h, lock, dir.path()));
    const std::string out = testing::internal::GetCapturedStdout();
    // Output appears for the two calls that bring a new combination of key and wave size, the
    // first and the fifth. Calls two to four only raise a count and print nothing.
    EXPECT_EQ(out, "GPU: wave sizes after 1 pipelines: { Fragment }/vgpr64@64 x1\n"
                   "GPU: wave sizes after 5 pipelines: { Fragment }/vgpr64@32 x1, "
                   "{ Fragment }/vgpr64@64 x4\n");
    for (u32 i = 1; i <= 3; ++i) {
        EXPECT_TRUE(
            std::filesystem::exists(dir.path() / fmt::format("Fragment_vgpr64_{}_64.txt", i)));
    }
    // The limit of three dumps goes by the key text and not by the wave size: the fifth call has
    // the same key, so it writes no file for size 32 either.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Fragment_vgpr64_4_64.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Fragment_vgpr64_1_32.txt"));
    std::ifstream file{dir.path() / "Fragment_vgpr64_1_64.txt", std::ios::binary};
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), "key { Fragment }/vgpr64\nphysical vgprs 64, available 256, used 40; "
                          "physical sgprs 0, used 0; lds 0; workgroup 0x0x0\nv_mov_b32 v0, 1");

    // A failed enumeration is reported as false and must not count, so the total stays at 5. The
    // flag is static and has to be put back for later tests.
    FakeDriver::fail_enumeration = true;
    EXPECT_FALSE(
        RecordPipelineWaveSizes(driver, nullptr, fake_pipeline, false, h, lock, dir.path()));
    FakeDriver::fail_enumeration = false;
    EXPECT_EQ(h.pipelines, 5u);
}

// Without the shader info entry point there is no register count to add to the key and no
// disassembly to dump, but the wave size is still counted.
TEST(WaveStats, WithoutShaderInfoKeysAreBareStageTexts) {
    TestSupport::TempDir dir;
    WaveSizeHistogram h;
    std::mutex lock;
    const WaveStatsDriver driver{FakeDriver::Executables, nullptr};
    FakeDriver::subgroup = 32;
    // The line printed for the new key is captured and dropped, as the test above covers its text.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(RecordPipelineWaveSizes(driver, nullptr, reinterpret_cast<VkPipeline>(u64{0x10}),
                                        false, h, lock, dir.path()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(h.Summary(), "{ Fragment }@32 x1");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

} // namespace
