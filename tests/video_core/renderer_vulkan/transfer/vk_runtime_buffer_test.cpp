// The transfer runtime's buffer side on lavapipe: real copies, fills and
// inline writes checked byte for byte, hazard tracking and barrier batching.
#include <atomic>
#include <deque>
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "port/port_copy.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace {

using VideoCore::Buffer;
using VideoCore::MemoryType;
using Vulkan::Runtime;
using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

// Drives the transfer runtime through a scheduler and checks it in two ways: by the bytes in
// host-mapped buffers once Finish has returned, and by how far the scheduler's command count
// moved. Barriers show up only in that count, so a test notes it just before the call it measures.
// Accesses stay pending in the runtime until FlushBarriers, which is why tests with several rounds
// flush between them. The mask below sits at namespace scope because its reader is handed over as
// a plain function pointer.
std::atomic<u64> test_mask{0};
u64 ReadTestMask() {
    return test_mask.load();
}

class RuntimeBufferTest : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        test_mask = 0;
        PortCopy::SetDisabledOptimizationsReader(&ReadTestMask);
        // The runtime is built on this scheduler, so the order here is fixed and TearDown releases
        // the two in reverse.
        scheduler = std::make_unique<Vulkan::Scheduler>(Shared(), true);
        runtime = std::make_unique<Runtime>(Shared(), *scheduler);
    }
    void TearDown() override {
        scheduler->Finish();
        buffers.clear();
        runtime.reset();
        scheduler.reset();
        test_mask = 0;
        // The reader is installed by a static call, not per runtime, so it is taken out again for
        // whatever test runs next in this process.
        PortCopy::SetDisabledOptimizationsReader(nullptr);
        VulkanInstanceTest::TearDown();
    }
    // Buffers outlive the commands that name them: they go after the
    // teardown's Finish.
    Buffer& Make(u64 size, MemoryType type = MemoryType::HostUncached) {
        return buffers.emplace_back(Shared(), 0, size, type, "runtime test");
    }
    // Writes through the mapping, so the buffer must be host visible. Word i is seed + i *
    // 2654435761 modulo 2^32; the factor is odd, so no two words of a buffer are equal and a copy
    // from a wrong offset shows. With seed 7 the words start 7, 2654435768, 1013904233.
    static void FillPattern(const Buffer& buffer, u32 seed) {
        auto* words = reinterpret_cast<u32*>(buffer.Mapped().data());
        for (u64 i = 0; i < buffer.SizeBytes() / 4; ++i) {
            words[i] = seed + static_cast<u32>(i) * 2654435761u;
        }
    }
    u64 Commands() const { return scheduler->RecordedCommands(); }

    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Runtime> runtime;
    // A deque, because emplace_back leaves existing elements where they are: the references Make
    // returned earlier stay valid when a test makes another buffer halfway through.
    std::deque<Buffer> buffers;
};

TEST_F(RuntimeBufferTest, CopiesFillAndInlineWriteLandBytes) {
    const Buffer& src = Make(0x20000);
    const Buffer& dst = Make(0x20000);
    Buffer& words = Make(0x1000);
    FillPattern(src, 7);
    std::memset(dst.Mapped().data(), 0, dst.SizeBytes());
    std::memset(words.Mapped().data(), 0, words.SizeBytes());

    // Each region is source offset, target offset, size. The targets all end by 0x204, below the
    // 0x1000 where the large copy starts writing, so both copies can be checked at the end.
    const std::vector<vk::BufferCopy> three{
        {0, 0x100, 0x40}, {0x1000, 0x0, 0x20}, {0x44, 0x200, 4}};
    runtime->CopyBuffer(&src, &dst, three);
    // 5,000 regions of 16 bytes each, source order reversed in the target.
    std::vector<vk::BufferCopy> many(5000);
    for (u64 i = 0; i < many.size(); ++i) {
        // Region 0 goes from 0x2000 to 0x14870 and region 4999 from 0x15870 to 0x1000. Reversing
        // the order keeps neighbouring regions from being joined into one run and exposes a wrong
        // index at the split.
        many[i] = vk::BufferCopy{0x2000 + i * 16, 0x1000 + (many.size() - 1 - i) * 16, 16};
    }
    const u64 before = Commands();
    runtime->CopyBuffer(&src, &dst, many);
    // Both commands are copies. The count leaves no room for a barrier, as the earlier copy wrote
    // elsewhere in dst and only read src.
    EXPECT_EQ(Commands() - before, 2u) << "2730 + 2270 regions";
    runtime->FillBuffer(&words, 0x100, 0x80, 0xDEADBEEF);
    const Buffer& tail = Make(0x1000);
    std::memset(tail.Mapped().data(), 0, tail.SizeBytes());
    runtime->FillBuffer(&tail, 0xF00, VK_WHOLE_SIZE, 0x01020304);
    runtime->InlineData(&words, 0x104, 0x12345678); // after the fill: a barrier first
    // The mapped bytes may be compared only after this, since until then the copies and fills need
    // not have run.
    scheduler->Finish();

    const u8* s = src.Mapped().data();
    const u8* d = dst.Mapped().data();
    for (const auto& r : three) {
        EXPECT_EQ(std::memcmp(d + r.dstOffset, s + r.srcOffset, r.size), 0) << r.srcOffset;
    }
    for (const auto& r : many) {
        // ASSERT stops at the first bad region, where EXPECT could print thousands of failures.
        ASSERT_EQ(std::memcmp(d + r.dstOffset, s + r.srcOffset, r.size), 0) << r.srcOffset;
    }
    const auto* w = reinterpret_cast<const u32*>(words.Mapped().data());
    // The fill covers 0x100 up to, not including, 0x180. The words at 0xFC and 0x180 are its outer
    // neighbours and must still be zero; those at 0x100 and 0x108 frame the inline write.
    EXPECT_EQ(w[0x100 / 4], 0xDEADBEEFu);
    EXPECT_EQ(w[0x104 / 4], 0x12345678u) << "exactly one word written";
    EXPECT_EQ(w[0x108 / 4], 0xDEADBEEFu);
    EXPECT_EQ(w[0x180 / 4], 0u);
    EXPECT_EQ(w[0xFC / 4], 0u);
    const auto* t = reinterpret_cast<const u32*>(tail.Mapped().data());
    EXPECT_EQ(t[0xEFC / 4], 0u);
    EXPECT_EQ(t[0xF00 / 4], 0x01020304u);
    EXPECT_EQ(t[0xFFC / 4], 0x01020304u) << "a whole-size fill runs to the end";
}

TEST_F(RuntimeBufferTest, ReadRangesArePagesUnlessExact) {
    const Buffer& buffer = Make(0x4000);
    for (const bool exact : {false, true}) {
        // The mask changes after the runtime was built, so the bit has to be looked up during use,
        // not remembered from construction.
        test_mask = exact ? Vulkan::ExactReadRangesBit : 0;
        runtime->AccessBuffer(&buffer, 0x1001, 1, Stage::eCopy, Access::eTransferRead);
        // The last argument true asks on behalf of a write, which conflicts with earlier reads
        // too. The one-byte read at 0x1001 reaches 0x1800 only when its range was widened to
        // pages.
        EXPECT_EQ(runtime->IsBufferAccessed(&buffer, 0x1800, 0x100, true), !exact);
        EXPECT_FALSE(runtime->IsBufferAccessed(&buffer, 0x1800, 0x100, false))
            << "a read test ignores reads";
        // Drops the recorded read; otherwise the widened range of the first pass would still
        // answer in the exact pass.
        runtime->FlushBarriers();
    }
}

TEST_F(RuntimeBufferTest, AccessClassification) {
    const Buffer& buffer = Make(0x4000);
    // Read and write: exact in both lists.
    runtime->AccessBuffer(&buffer, 0x1001, 1, Stage::eComputeShader,
                          Access::eShaderRead | Access::eShaderWrite);
    EXPECT_TRUE(runtime->IsBufferAccessed(&buffer, 0x1001, 1, false));
    // A read alone would have been widened over 0x1002. A miss here shows that the read half of a
    // read-write access keeps its exact range.
    EXPECT_FALSE(runtime->IsBufferAccessed(&buffer, 0x1002, 0x10, true));
    runtime->FlushBarriers();
    // Storage write alone: no range, no access bit, but the stage counts.
    runtime->AccessBuffer(&buffer, 0, 0x100, Stage::eFragmentShader, Access::eShaderStorageWrite);
    EXPECT_FALSE(runtime->IsBufferAccessed(&buffer, 0, 0x100, true));
    EXPECT_EQ(runtime->PendingSourceStages(), vk::PipelineStageFlags2{Stage::eFragmentShader});
    EXPECT_EQ(runtime->PendingSourceAccess(), vk::AccessFlags2{});
    runtime->FlushBarriers();
    // A zero-size query answers false and still leaves a record.
    EXPECT_EQ(runtime->PendingBufferRecords(), 0u);
    EXPECT_FALSE(runtime->IsBufferAccessed(&buffer, 0x10, 0, true));
    EXPECT_EQ(runtime->PendingBufferRecords(), 1u);
}

TEST_F(RuntimeBufferTest, FiveRegionCopyFlushesOnSpanOverlap) {
    const Buffer& src = Make(0x2000);
    const Buffer& dst = Make(0x2000);
    struct Case {
        std::size_t regions;
        u64 commands; // copy, plus the barrier when the span overlaps
    };
    for (const Case c : {Case{4, 1}, Case{5, 2}}) {
        // The pending write covers 0x110 to 0x11F, which none of the regions at 0x0, 0x200, 0x400
        // and so on touches. Four regions are therefore free of conflict, but five are tested as
        // one span from 0x0 to 0x810, which contains the write and costs a barrier.
        runtime->AccessBuffer(&src, 0x110, 0x10, Stage::eCopy, Access::eTransferWrite);
        std::vector<vk::BufferCopy> regions;
        for (u64 i = 0; i < c.regions; ++i) {
            regions.push_back({i * 0x200, i * 0x200, 0x10});
        }
        const u64 before = Commands();
        runtime->CopyBuffer(&src, &dst, regions);
        EXPECT_EQ(Commands() - before, c.commands) << c.regions << " regions";
        // Clears the first case's write and the copy's own accesses to src and dst, which would
        // otherwise add a barrier to the second case.
        runtime->FlushBarriers();
    }
}

TEST_F(RuntimeBufferTest, TwoReadsOfOneSourceNeedNoBarrier) {
    const Buffer& src = Make(0x1000);
    const Buffer& a = Make(0x1000);
    const Buffer& b = Make(0x1000);
    const std::vector<vk::BufferCopy> region{{0, 0, 0x100}};
    runtime->CopyBuffer(&src, &a, region);
    const u64 before = Commands();
    runtime->CopyBuffer(&src, &b, region);
    EXPECT_EQ(Commands() - before, 1u);
}

TEST_F(RuntimeBufferTest, FlushWithNothingPendingKeepsRendering) {
    Vulkan::RenderState state{};
    state.area_width = 16;
    state.area_height = 16;
    state.layer_count = 1;
    scheduler->BeginRendering(state);
    // Taken after BeginRendering, so that whatever opening the scope records is not counted
    // against the flush.
    const u64 before = Commands();
    runtime->FlushBarriers();
    EXPECT_EQ(Commands(), before);
    EXPECT_TRUE(scheduler->IsRendering());
    // A pending access ends the scope and records one barrier.
    const Buffer& buffer = Make(0x100);
    runtime->AccessBuffer(&buffer, 0, 0x10, Stage::eCopy, Access::eTransferWrite);
    runtime->FlushBarriers();
    EXPECT_FALSE(scheduler->IsRendering());
    EXPECT_EQ(runtime->PendingBufferRecords(), 0u);
    EXPECT_EQ(runtime->PendingSourceStages(), vk::PipelineStageFlags2{});
}

// An image double that appends one barrier per change of layout; its handle
// is null, so the flush drops its barriers.
struct NullImage {
    vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    void GetBarriers(Runtime::ImageBarriers& list, vk::ImageLayout new_layout, vk::AccessFlags2,
                     vk::PipelineStageFlags2) {
        if (new_layout != layout) {
            vk::ImageMemoryBarrier2 barrier{};
            barrier.oldLayout = layout;
            barrier.newLayout = new_layout;
            list.push_back(barrier);
            // The layout changes as soon as the barrier is queued, not when it is flushed. A
            // second request for the same layout thus appends nothing, and Transit answers false.
            layout = new_layout;
        }
    }
};

TEST_F(RuntimeBufferTest, TransitAndHook) {
    int hook_calls = 0;
    // A lambda without captures converts to a function pointer, so the counter travels through the
    // void pointer.
    runtime->SetPreBarrierHook([](void* arg) { ++*static_cast<int*>(arg); }, &hook_calls);
    NullImage image;
    EXPECT_TRUE(
        runtime->Transit(&image, vk::ImageLayout::eGeneral, Stage::eCopy, Access::eTransferWrite));
    EXPECT_FALSE(
        runtime->Transit(&image, vk::ImageLayout::eGeneral, Stage::eCopy, Access::eTransferWrite))
        << "already in the requested state";
    const u64 before = Commands();
    runtime->FlushBarriers();
    EXPECT_EQ(Commands(), before) << "only null-image barriers: nothing recorded";
    // Two Transit calls and one FlushBarriers have run by now, so the hook also runs for the
    // Transit that changed nothing.
    EXPECT_EQ(hook_calls, 3);
    EXPECT_TRUE(runtime->Transit(&image, vk::ImageLayout::eTransferSrcOptimal, Stage::eCopy,
                                 Access::eTransferRead))
        << "the list was emptied and the state kept";
}

TEST(RuntimeBufferDeathTest, CopyPastTheEndStops) {
    // The threadsafe style starts the test binary anew for the child instead of only forking,
    // which matters once driver or scheduler threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto copy_past_end = [] {
        auto& instance = TestSupport::VulkanInstanceTest::SharedForTests();
        Vulkan::Scheduler scheduler{instance, false};
        Runtime runtime{instance, scheduler};
        const Buffer a{instance, 0, 0x100, MemoryType::DeviceLocal};
        const Buffer b{instance, 0, 0x100, MemoryType::DeviceLocal};
        // The source range ends at 0x80 + 0x81 = 0x101, one byte past the 0x100-byte buffer, while
        // the target range ends at 0x81 and fits. Only the source side can trigger the stop.
        const std::vector<vk::BufferCopy> region{{0x80, 0x0, 0x81}};
        runtime.CopyBuffer(&a, &b, region);
    };
    EXPECT_EXIT(copy_past_end(), testing::ExitedWithCode(23), "passes a buffer's end");
}

} // namespace
