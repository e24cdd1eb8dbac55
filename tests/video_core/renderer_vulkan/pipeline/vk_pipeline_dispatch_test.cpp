// A dispatch end to end before the rasterizer exists: a command stream made
// with the graphics driver's builders runs through the command processor, a
// test-only rasterizer asks the pipeline cache for the compute pipeline of a
// corpus shader placed in guest memory behind its trailer, binds the two
// buffers the shader names and dispatches on lavapipe. The output equals a
// plain reference (every dword of the input plus one); validation is on.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "port/port_settings.h"
#include "tests/support/temp_dir.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "tests/video_core/renderer_vulkan/blocking_cache_env.h"
#include "tests/video_core/renderer_vulkan/copy_dispatch.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "tests/video_core/renderer_vulkan/placed_program.h"
#include "tests/video_core/renderer_vulkan/scheduler_fixture.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace {

using namespace Vulkan;
using AmdGpu::Testing::GuestArena;
using AmdGpu::Testing::Pm4;

// Offsets from GuestArena::Base. The regions must not overlap: input and output take 1024 bytes
// each, well inside the 0x4000 between them.
constexpr u64 CodeOffset = 0x1000;
constexpr u64 InOffset = 0x4000;
constexpr u64 OutOffset = 0x8000;
constexpr u64 StreamOffset = 0xC000;
constexpr u32 Threads = 64;
constexpr u32 Groups = 4;
// 64 threads in each of 4 groups, one dword per thread: 64 * 4 * 4 = 1024 bytes.
constexpr u32 Bytes = Threads * Groups * 4;

// A host-visible storage buffer.
struct StorageBuffer {
    StorageBuffer(const Instance& instance, vk::DeviceSize size) {
        const vk::Device device = instance.GetDevice();
        buffer = device.createBufferUnique({{}, size, vk::BufferUsageFlagBits::eStorageBuffer});
        const auto req = device.getBufferMemoryRequirements(*buffer);
        // The memory type has to be allowed by the buffer's requirements and also be visible to
        // the host, or mapMemory below would fail.
        memory = device.allocateMemoryUnique(
            {req.size, SchedulerTesting::HostVisibleType(instance, req.memoryTypeBits)});
        device.bindBufferMemory(*buffer, *memory, 0);
        // Mapped once and left so for the object's lifetime; freeing the memory also ends the
        // mapping, so no unmap is needed.
        mapped = device.mapMemory(*memory, 0, size);
    }
    vk::UniqueBuffer buffer;
    vk::UniqueDeviceMemory memory;
    void* mapped = nullptr;
};

// Dispatches through the pipeline cache; guest buffers are copied into
// Vulkan buffers before and out of them after the dispatch.
class DispatchRasterizer : public AmdGpu::Testing::RecordingRasterizer {
public:
    DispatchRasterizer(const Instance& instance, AmdGpu::Liverpool& lp_, PipelineCache& cache_,
                       Scheduler& scheduler_)
        : lp{lp_}, cache{cache_}, scheduler{scheduler_}, in{instance, Bytes}, out{instance, Bytes} {
    }

    // Reached from the command processor when the stream dispatches. The base class call keeps its
    // record, then the pipeline is fetched for the current compute state, the shader's buffers are
    // bound, and the work is run to completion before returning.
    void DispatchDirect() override {
        RecordingRasterizer::DispatchDirect();
        const ComputePipeline* pipeline = cache.GetComputePipeline();
        // Counted instead of failing here, so the test can tell a dispatch without a pipeline from
        // one that never arrived.
        if (pipeline == nullptr) {
            ++skipped;
            return;
        }
        const Shader::Info& info = *pipeline->Stage(std::size_t(Shader::SwStage::Compute));
        std::vector<vk::DescriptorBufferInfo> infos;
        // Each write keeps a pointer to an element of infos, so the vector must never reallocate
        // while it is filled. Without this reserve, the earlier pointers would dangle.
        infos.reserve(info.buffers.size());
        std::vector<vk::WriteDescriptorSet> writes;
        for (u32 i = 0; i < info.buffers.size(); ++i) {
            const AmdGpu::Buffer sharp = info.buffers[i].GetSharp(info);
            // The guest address decides which Vulkan buffer stands in: Base + 0x8000 selects out,
            // and any other address selects in. Both buffers have the same size, so Bytes fits
            // either way.
            const bool output = sharp.base_address == GuestArena::Base + OutOffset;
            infos.push_back({output ? *out.buffer : *in.buffer, 0, Bytes});
            writes.push_back(
                {{}, i, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &infos.back()});
        }
        std::memcpy(in.mapped, GuestArena::At(InOffset), Bytes);
        const Shader::PushData push{};
        pipeline->BindResources(writes, push);
        const AmdGpu::ComputeProgram& cs = lp.gpu_queues[0].compute_program;
        // The handle and the group count are captured by value, so the command does not depend on
        // locals or on compute registers that may have changed by the time it is recorded. Only x
        // is used; y and z are fixed at 1.
        scheduler.Record([handle = pipeline->Handle(), x = cs.dim_x](vk::CommandBuffer cmd) {
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
            cmd.dispatch(x, 1, 1);
            // Waiting for the GPU does not by itself make shader writes visible to the host. This
            // barrier does, and without it the copy below might read stale data.
            const vk::MemoryBarrier2 barrier{
                vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
        });
        // Submits and waits, so that out.mapped holds the results before they are copied back to
        // guest memory.
        scheduler.Finish();
        std::memcpy(GuestArena::At(OutOffset), out.mapped, Bytes);
        ++dispatched;
    }

    AmdGpu::Liverpool& lp;
    PipelineCache& cache;
    Scheduler& scheduler;
    StorageBuffer in;
    StorageBuffer out;
    u32 dispatched = 0;
    u32 skipped = 0;
};

class PipelineDispatchTest : public SchedulerTesting::SchedulerTest {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        // Returns from SetUp at once, and gtest then skips the test body.
        GTEST_SKIP() << "the sanitizer's guest arena lies above the 40-bit program addresses";
#endif
        SchedulerTest::SetUp();
        ASSERT_TRUE(arena.ok);
        env.Enter("pipeline dispatch test");
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        scheduler = Make(false);
        cache = std::make_unique<PipelineCache>(Shared(), *scheduler, liverpool.get(), 16);
        cache->SetProgramSource(&cache->Programs());
        rasterizer = std::make_unique<DispatchRasterizer>(Shared(), *liverpool, *cache, *scheduler);
        // A raw pointer: the fixture keeps ownership, so the rasterizer must exist whenever the
        // command processor runs.
        liverpool->rasterizer = rasterizer.get();
    }
    void TearDown() override {
        // The order matters. The command processor goes first so that nothing can call the
        // rasterizer any more; the rasterizer then goes before the cache and scheduler it refers
        // to, and the cache before its scheduler. All of them are gone before the base class tears
        // down.
        liverpool.reset();
        rasterizer.reset();
        cache.reset();
        scheduler.reset();
        env.Leave();
        SchedulerTest::TearDown();
    }

    // cs_copy behind an "OrbShdr" trailer, its two buffers, and the stream
    // that sets the program, its user data and dispatches Groups groups.
    std::span<const u32> Prepare() {
        ProgramPlacement::WriteWithTrailer(GuestArena::At(CodeOffset), "cs_copy", 0xC0FFEE);
        u32* input = GuestArena::At(InOffset);
        for (u32 i = 0; i < Threads * Groups; ++i) {
            // Gives 3, 10, 17 and so on. No two values are equal or differ by one, so a shifted or
            // unchanged copy cannot pass for input plus one.
            input[i] = i * 7 + 3;
        }
        // The smallest correct output is 4, so a dword the shader never wrote stays 0 and is
        // caught.
        std::memset(GuestArena::At(OutOffset), 0, Bytes);

        Pm4 stream;
        CopyDispatch::Append(stream, GuestArena::Base + CodeOffset,
                             {GuestArena::Base + InOffset, GuestArena::Base + OutOffset, Bytes},
                             Threads, Groups);
        return stream.Place(StreamOffset);
    }

    GuestArena arena;
    TestSupport::BlockingCacheEnv env;
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<PipelineCache> cache;
    std::unique_ptr<DispatchRasterizer> rasterizer;
};

TEST_F(PipelineDispatchTest, ACorpusDispatchRunsThroughARealPipeline) {
    const std::span<const u32> stream = Prepare();
    ASSERT_TRUE(AmdGpu::Testing::RunGraphics(*liverpool, stream));
    // Checked before the data, so a skipped or repeated dispatch is reported as such and not as a
    // wrong dword.
    ASSERT_EQ(rasterizer->dispatched, 1u);
    EXPECT_EQ(rasterizer->skipped, 0u);
    const u32* input = GuestArena::At(InOffset);
    const u32* output = GuestArena::At(OutOffset);
    for (u32 i = 0; i < Threads * Groups; ++i) {
        // For i = 2 the input is 17 and the output must be 18. Stopping at the first mismatch
        // avoids up to 256 failures with a single cause.
        ASSERT_EQ(output[i], input[i] + 1) << i;
    }
}

} // namespace
