// The staging pool on lavapipe with the main scheduler: ring growth and
// trimming, reuse of large buffers by size and GPU progress, held buffers.
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/vulkan/vk_instance_fixture.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"

namespace {

using VideoCore::MemoryType;
using Vulkan::StagingBufferPool;

// Checks which buffer the staging pool hands out and how many it keeps. Requests of up to one 16
// MiB block are cut from a ring of blocks, while larger or held ones get a buffer of their own.
// Reuse and trimming both wait for the GPU, so a test calls the scheduler's Finish where earlier
// work should count as done and leaves it out where blocks should stay busy. Idle time is counted
// in TickFrame calls, not by a clock.
constexpr u64 MiB = 1ull << 20;

class StagingPoolTest : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        scheduler = std::make_unique<Vulkan::Scheduler>(Shared(), false);
    }
    void TearDown() override {
        // The pool was built on the scheduler and has to go before it.
        pool.reset();
        scheduler->Finish();
        scheduler.reset();
        // Environment variables belong to the whole process, so a limit left set would reach later
        // tests.
        unsetenv("TARVEX_STAGING_KEEP_MB");
        unsetenv("TARVEX_STAGING_KEEP_VRAM_MB");
        VulkanInstanceTest::TearDown();
    }
    // Built on first use, so a test can set a keep limit beforehand, or reset the pool and get a
    // fresh one from the next call.
    StagingBufferPool& Pool() {
        if (!pool) {
            pool = std::make_unique<StagingBufferPool>(Shared(), *scheduler);
        }
        return *pool;
    }
    void Ticks(u64 n) {
        for (u64 i = 0; i < n; ++i) {
            Pool().TickFrame();
        }
    }

    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<StagingBufferPool> pool;
};

TEST(StagingPoolSizes, LargeSizesAndKeepLimits) {
    // The results are 20 MiB, 128 KiB and 64 KiB. The acceptable size is a quarter above the
    // wanted one: 20 MiB gives 25 MiB.
    EXPECT_EQ(StagingBufferPool::RoundedLargeSize(16 * MiB + 1), 20'971'520u);
    EXPECT_EQ(StagingBufferPool::RoundedLargeSize(102'400), 131'072u);
    EXPECT_EQ(StagingBufferPool::RoundedLargeSize(1), 65'536u);
    EXPECT_EQ(StagingBufferPool::AcceptableLargeSize(20'971'520), 26'214'400u);
}

// A keep limit in MiB becomes whole blocks; text that is no number keeps
// the default, and says so.
TEST(StagingPoolSizes, KeepLimitSwitch) {
    constexpr const char* name = "TARVEX_STAGING_KEEP_MB";
    // Blocks are 16 MiB and the division rounds down: 100 gives 6 and 15 gives none. An unset
    // variable means the default of 8 blocks, or 128 MiB, without a message; the two rejected
    // texts give the same 8 blocks but must be reported.
    const struct {
        const char* value;
        u64 blocks;
        bool named;
    } cases[] = {
        {"100", 6, false}, {"15", 0, false}, {nullptr, 8, false},
        {"lots", 8, true}, {"-1", 8, true},
    };
    for (const auto& c : cases) {
        c.value ? setenv(name, c.value, 1) : unsetenv(name);
        testing::internal::CaptureStdout();
        EXPECT_EQ(StagingBufferPool::KeepBlocks(name), c.blocks) << c.value;
        const std::string said = testing::internal::GetCapturedStdout();
        // The message is recognised by the default it ends a line with, 128 MiB.
        EXPECT_EQ(said.find("128\n") != std::string::npos, c.named) << said;
    }
    unsetenv(name);
}

TEST_F(StagingPoolTest, RingUpToABlockLargeBeyond) {
    // Exactly one block still comes from the ring. One byte more moves the request to a large
    // buffer, whose capacity is rounded up while the returned size stays as asked.
    const auto ring = Pool().Request(16 * MiB, MemoryType::HostUncached);
    EXPECT_EQ(ring.buffer->SizeBytes(), StagingBufferPool::BlockSize);
    EXPECT_EQ(Pool().LargeBuffers(MemoryType::HostUncached), 0u);
    ASSERT_NE(ring.mapped_data, nullptr);
    const auto large = Pool().Request(16 * MiB + 1, MemoryType::HostUncached);
    EXPECT_EQ(large.buffer->SizeBytes(), 20'971'520u);
    EXPECT_EQ(large.offset, 0u);
    EXPECT_EQ(large.size, 16 * MiB + 1);
    EXPECT_EQ(Pool().LargeBuffers(MemoryType::HostUncached), 1u);
}

TEST_F(StagingPoolTest, LargeReuseWithinAQuarter) {
    struct Case {
        u64 existing;
        bool reused;
    };
    // A request for 20 MiB accepts a buffer of up to 25 MiB, so 24 MiB is reused and 28 MiB is
    // left alone.
    for (const Case c : {Case{24 * MiB, true}, Case{28 * MiB, false}}) {
        pool.reset();
        const auto first = Pool().Request(c.existing, MemoryType::DeviceLocal);
        ASSERT_EQ(first.buffer->SizeBytes(), c.existing);
        // With the GPU done, the first buffer is free and its size alone decides.
        scheduler->Finish();
        const auto second = Pool().Request(20'971'520, MemoryType::DeviceLocal);
        EXPECT_EQ(second.buffer == first.buffer, c.reused) << c.existing;
        EXPECT_EQ(Pool().LargeBuffers(MemoryType::DeviceLocal), c.reused ? 1u : 2u);
    }
}

TEST_F(StagingPoolTest, DedicatedReusedAfterReleaseAndTick) {
    // The last argument asks for a held buffer. It gets one of its own although 102,400 bytes
    // would easily fit in a ring block.
    const auto held = Pool().Request(102'400, MemoryType::HostCached, 0, true);
    EXPECT_EQ(held.buffer->SizeBytes(), 131'072u);
    // Rules out GPU progress as the reason for the refusal below: only the hold is left to keep
    // this buffer from being reused.
    scheduler->Finish();
    const auto other = Pool().Request(102'400, MemoryType::HostCached, 0, true);
    EXPECT_NE(other.buffer, held.buffer) << "a held buffer is not handed out";
    Pool().FreeDeferred(held);
    Pool().FreeDeferred(other);
    // Both buffers are released, but the scheduler has not finished since, so a third one has to
    // be made.
    const auto early = Pool().Request(102'400, MemoryType::HostCached, 0, true);
    EXPECT_NE(early.buffer, held.buffer) << "the release tick has not passed";
    EXPECT_NE(early.buffer, other.buffer);
    scheduler->Finish();
    const auto late = Pool().Request(102'400, MemoryType::HostCached, 0, true);
    // Both released buffers are free by now, and the one made first is taken.
    EXPECT_EQ(late.buffer, held.buffer);
}

TEST_F(StagingPoolTest, HostRingTrimsAfter600IdleFrames) {
    for (int i = 0; i < 12; ++i) {
        // Each request fills a whole block and nothing finishes in between, so every call adds
        // one.
        Pool().Request(16 * MiB, MemoryType::HostUncached);
    }
    ASSERT_EQ(Pool().RingBlocks(MemoryType::HostUncached), 12u);
    scheduler->Finish();
    // One frame short of the limit nothing may go. The 600th frame trims the ring to the default
    // of 8 blocks.
    Ticks(599);
    EXPECT_EQ(Pool().RingBlocks(MemoryType::HostUncached), 12u);
    Ticks(1);
    EXPECT_EQ(Pool().RingBlocks(MemoryType::HostUncached), 8u);
}

TEST_F(StagingPoolTest, BusyBlocksAreNotTrimmed) {
    for (int i = 0; i < 10; ++i) {
        Pool().Request(16 * MiB, MemoryType::HostUncached);
    }
    Ticks(600); // nothing submitted: the GPU has not passed the blocks' ticks
    EXPECT_EQ(Pool().RingBlocks(MemoryType::HostUncached), 10u);
    scheduler->Finish();
    // A single frame is enough here: the idle frames counted while the blocks were busy are not
    // lost.
    Ticks(1);
    EXPECT_EQ(Pool().RingBlocks(MemoryType::HostUncached), 8u);
}

TEST_F(StagingPoolTest, DeviceLocalKeepLimit) {
    struct Case {
        const char* keep_mb;
        std::size_t left;
    };
    for (const Case c : {Case{nullptr, 2}, Case{"0", 0}}) {
        // Drops the previous case's pool so that the next one is made with the new limit in place.
        // By default two device-local blocks stay; a limit of 0 lets the ring empty completely.
        pool.reset();
        c.keep_mb ? setenv("TARVEX_STAGING_KEEP_VRAM_MB", c.keep_mb, 1)
                  : unsetenv("TARVEX_STAGING_KEEP_VRAM_MB");
        for (int i = 0; i < 3; ++i) {
            Pool().Request(16 * MiB, MemoryType::DeviceLocal);
        }
        ASSERT_EQ(Pool().RingBlocks(MemoryType::DeviceLocal), 3u);
        scheduler->Finish();
        Ticks(600);
        EXPECT_EQ(Pool().RingBlocks(MemoryType::DeviceLocal), c.left)
            << (c.keep_mb ? c.keep_mb : "default");
    }
}

TEST_F(StagingPoolTest, AllowBusyTakesTheNextBlock) {
    const auto a = Pool().Request(16 * MiB, MemoryType::DeviceLocal);
    const auto b = Pool().Request(16 * MiB, MemoryType::DeviceLocal);
    ASSERT_NE(a.buffer, b.buffer);
    // The ring holds two blocks and stands at b, so the next one wraps round to a. Getting a at
    // offset 0 both times shows that a busy request does not move the ring on. The same bytes are
    // handed out twice, so the caller must order its own uses.
    for (int i = 0; i < 2; ++i) {
        const auto busy = Pool().Request(MiB, MemoryType::DeviceLocal, 256, false, true);
        EXPECT_EQ(busy.buffer, a.buffer) << "the block after the current one";
        EXPECT_EQ(busy.offset, 0u);
        // Whether device-local memory is mapped depends on the device, so the test only asks that
        // pointer and buffer agree.
        EXPECT_EQ(busy.mapped_data == nullptr, busy.buffer->Mapped().empty());
    }
    EXPECT_EQ(Pool().RingBlocks(MemoryType::DeviceLocal), 2u);
    Pool().Request(MiB, MemoryType::DeviceLocal);
    EXPECT_EQ(Pool().RingBlocks(MemoryType::DeviceLocal), 3u) << "without allow_busy it grows";
}

TEST(StagingPoolDeathTest, FreeDeferredOfARingRefStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto free_ring_ref = [] {
        auto& instance = TestSupport::VulkanInstanceTest::SharedForTests();
        Vulkan::Scheduler scheduler{instance, false};
        StagingBufferPool pool{instance, scheduler};
        // A request without the hold flag yields a piece of a ring block, which has no hold to
        // release.
        pool.FreeDeferred(pool.Request(64, MemoryType::HostUncached));
    };
    EXPECT_EXIT(free_ring_ref(), testing::ExitedWithCode(23),
                "FreeDeferred on an allocation that is not held");
    const auto free_twice = [] {
        auto& instance = TestSupport::VulkanInstanceTest::SharedForTests();
        Vulkan::Scheduler scheduler{instance, false};
        StagingBufferPool pool{instance, scheduler};
        const auto ref = pool.Request(64, MemoryType::HostCached, 0, true);
        pool.FreeDeferred(ref);
        // The first release already ended the hold, so the second meets the same stop as a ring
        // piece.
        pool.FreeDeferred(ref);
    };
    EXPECT_EXIT(free_twice(), testing::ExitedWithCode(23),
                "FreeDeferred on an allocation that is not held");
}

// The first host blocks read as zeros wherever a piece of them is handed
// out, also past the part cleared for earlier pieces.
TEST_F(StagingPoolTest, FirstHostBlocksHandOutZeros) {
    struct Case {
        u64 size;
        u64 alignment;
    };
    // The first four pieces add up to about 12.3 MiB and share one block, so each later one starts
    // beyond what was handed out before. The last needs a full block and moves to the next.
    for (const Case c : {Case{1, 0}, Case{300'000, 4}, Case{5 * MiB, 256}, Case{7 * MiB + 3, 64},
                         Case{16 * MiB, 0}}) {
        const auto ref = Pool().Request(c.size, MemoryType::HostUncached, c.alignment);
        ASSERT_NE(ref.mapped_data, nullptr);
        const u8* bytes = static_cast<const u8*>(ref.mapped_data);
        // Counted instead of checked byte by byte, so a bad piece gives one failure, not millions.
        u64 nonzero = 0;
        for (u64 i = 0; i < c.size; ++i) {
            nonzero += bytes[i] != 0 ? 1 : 0;
        }
        EXPECT_EQ(nonzero, 0u) << c.size << " bytes at offset " << ref.offset;
    }
}

} // namespace
