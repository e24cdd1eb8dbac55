// Buffers and stream rings on lavapipe, with a ring clock whose GPU tick the
// test sets, so that lap changes and waits are checked tick by tick.
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/vulkan/vk_instance_fixture.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace {

using VideoCore::Buffer;
using VideoCore::MemoryType;
using VideoCore::StreamBuffer;

// Stands in for the scheduler as the ring's source of ticks. It has no locking and does not block,
// so a test moves time by setting the fields between ring calls, and reads refreshes and waits to
// see what the ring asked for.
class FakeClock final : public VideoCore::RingClock {
public:
    u64 CurrentTick() const override { return current; }
    u64 KnownGpuTick() const override { return known; }
    // Only here or in Wait does known catch up with gpu. A test that raises gpu alone therefore
    // models progress that the ring cannot see until it asks.
    void Refresh() override {
        ++refreshes;
        known = gpu;
    }
    // Behaves as if the device reached the tick at once. The max keeps gpu from moving back when
    // an older tick is waited for.
    void Wait(u64 tick) override {
        waits.push_back(tick);
        gpu = std::max(gpu, tick);
        known = gpu;
    }

    // The current tick starts one ahead of the device, so work placed in tick 1 counts as
    // unfinished until a test or a wait says otherwise.
    u64 current = 1;
    u64 gpu = 0;   // what the device has reached
    u64 known = 0; // what the last refresh saw
    u64 refreshes = 0;
    std::vector<u64> waits;
};

class StreamBufferTest : public TestSupport::VulkanInstanceTest {
protected:
    // The ring works with the fixture's clock, so changes a test makes to clock after building the
    // ring take effect on its next call.
    StreamBuffer Ring(u64 size, MemoryType type = MemoryType::Stream) {
        return StreamBuffer{Shared(), clock, type, size};
    }
    FakeClock clock;
};

TEST_F(StreamBufferTest, ExactRingSizeLandsAtZero) {
    StreamBuffer ring = Ring(0x1000);
    ASSERT_FALSE(ring.Mapped().empty());
    EXPECT_EQ(ring.Map(0x10, 0, true).second, 0u);
    ring.Commit();
    // The cursor stands at 0x10, so only 0xFF0 bytes are left before the end. The request fits
    // only from offset 0.
    const auto [pointer, offset] = ring.Map(0x1000, 0, true);
    EXPECT_EQ(offset, 0u) << "a whole-ring request starts a new lap";
    EXPECT_EQ(pointer, ring.Mapped().data());
    EXPECT_TRUE(ring.InvalidationMark().has_value());
}

TEST_F(StreamBufferTest, OneByteMoreFails) {
    StreamBuffer ring = Ring(0x1000);
    // A refused Map gives a null pointer together with offset 0. Offset 0 is also a valid
    // placement, so a caller must test the pointer, not the offset.
    const auto [pointer, offset] = ring.Map(0x1001, 0, true);
    EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(offset, 0u);
    EXPECT_FALSE(ring.Reserve(0x1001, 0, true).has_value());
}

TEST(StreamBufferDeathTest, CopyPastTheRingStops) {
    // The threadsafe style runs the binary again for the child process, so the Vulkan objects are
    // built there and not inherited through a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto copy_too_much = [] {
        FakeClock clock;
        StreamBuffer ring{TestSupport::VulkanInstanceTest::SharedForTests(), clock,
                          MemoryType::Stream, 0x100};
        // 0x41 words of four bytes are 0x104 bytes, four more than the ring holds.
        std::vector<u32> data(0x41);
        ring.Copy(data.data(), data.size() * sizeof(u32));
    };
    EXPECT_EXIT(copy_too_much(), testing::ExitedWithCode(23), "Failed to copy 0x104 bytes");
}

TEST_F(StreamBufferTest, CopyPlacesBytes) {
    StreamBuffer ring = Ring(0x1000);
    const std::vector<float> data{1.0f, 2.0f, 3.0f};
    ring.Map(3, 0, true);
    ring.Commit();
    // The cursor is at 3 and rounds up to 16 for the alignment; the 12 bytes copied then leave it
    // at 28.
    const u64 offset = ring.Copy(data.data(), data.size() * sizeof(float), 16);
    EXPECT_EQ(offset, 16u);
    EXPECT_EQ(std::memcmp(ring.Mapped().data() + offset, data.data(), 12), 0);
    EXPECT_EQ(ring.Offset(), 28u);
}

TEST_F(StreamBufferTest, NonCoherentAtomRounding) {
    StreamBuffer ring = Ring(0x10000);
    // Set before the first Map, so that all placements in this ring follow the atom rule even when
    // the device's stream memory is coherent.
    ring.ForceNonCoherentForTest();
    const u64 atom = ring.AtomSize();
    ASSERT_GT(atom, 0u);
    EXPECT_EQ(ring.Map(1, 0, true).second, 0u);
    ring.Commit();
    EXPECT_EQ(ring.Offset(), atom) << "one byte consumes a whole atom";
    // An offset must be a multiple of both the requested alignment and the atom, and 12 need not
    // divide the atom. With an atom of 64, for example, the common step is 192; aligning to 12 and
    // then to 64 separately could lose the first.
    const u64 step = std::lcm(u64{12}, atom);
    for (int i = 0; i < 4; ++i) {
        const auto offset = ring.Reserve(5, 12, true);
        ASSERT_TRUE(offset.has_value());
        EXPECT_EQ(*offset % step, 0u) << "offset " << *offset << " atom " << atom;
    }
}

TEST_F(StreamBufferTest, TwoCommitsOneTickOneWatch) {
    StreamBuffer ring = Ring(0x1000);
    ring.Map(0x10, 0, true);
    ring.Commit();
    ring.Map(0x20, 0, true);
    ring.Commit();
    // Both commits fall in tick 1, so the second raises the existing watch to 0x10 + 0x20 = 0x30
    // and adds none. The clock then moves to tick 2, and the next 0x10 bytes get a watch of their
    // own ending at 0x40.
    ASSERT_EQ(ring.CurrentWatches().size(), 1u);
    EXPECT_EQ(ring.CurrentWatches()[0].tick, 1u);
    EXPECT_EQ(ring.CurrentWatches()[0].upper_bound, 0x30u);
    clock.current = 2;
    ring.Map(0x10, 0, true);
    ring.AdvanceAndWatch();
    ASSERT_EQ(ring.CurrentWatches().size(), 2u);
    EXPECT_EQ(ring.CurrentWatches()[1].tick, 2u);
    EXPECT_EQ(ring.CurrentWatches()[1].upper_bound, 0x40u);
}

TEST_F(StreamBufferTest, WatchArraysGrowPastTheirFirstSize) {
    StreamBuffer ring = Ring(0x10000);
    // One watch per tick: 600 reservations of 4 bytes use 2400 bytes of 0x10000, so no lap change
    // clears the list while it grows. The last bound shows that the entries stay right as well.
    for (u64 tick = 1; tick <= 600; ++tick) {
        clock.current = tick;
        ASSERT_TRUE(ring.Reserve(4, 0, true).has_value());
    }
    EXPECT_EQ(ring.CurrentWatches().size(), 600u);
    EXPECT_EQ(ring.CurrentWatches()[599].upper_bound, 2400u);
}

// Lap 1: ticks 1..4 fill [0,0x400) in quarters. Lap 2 needs [0,0x180):
// it waits for ticks 1 and 2 only.
TEST_F(StreamBufferTest, WrapWaitsOnlyToNeededWatch) {
    StreamBuffer ring = Ring(0x400);
    for (u64 tick = 1; tick <= 4; ++tick) {
        clock.current = tick;
        ASSERT_TRUE(ring.Reserve(0x100, 0, true).has_value());
    }
    EXPECT_TRUE(clock.waits.empty()) << "the first lap never waits";
    clock.current = 5;
    ASSERT_EQ(ring.Reserve(0x180, 0, true), std::optional<u64>{0});
    // The watches of lap 1 end at 0x100, 0x200, 0x300 and 0x400. Tick 1 frees only 0x100 of the
    // 0x180 bytes, so tick 2 is needed as well, and the freed bound becomes 0x200 rather than
    // 0x180.
    EXPECT_EQ(clock.waits, (std::vector<u64>{1, 2}));
    EXPECT_EQ(ring.WaitBound(), 0x200u);
    clock.waits.clear();
    ASSERT_EQ(ring.Reserve(0x80, 0, true), std::optional<u64>{0x180});
    EXPECT_TRUE(clock.waits.empty()) << "already freed up to 0x200";
    // This range ends at 0x300, past the freed 0x200, so exactly one more watch, that of tick 3,
    // has to pass.
    ASSERT_EQ(ring.Reserve(0x100, 0, true), std::optional<u64>{0x200});
    EXPECT_EQ(clock.waits, (std::vector<u64>{3}));
}

TEST_F(StreamBufferTest, RefusedWaitKeepsLapChange) {
    StreamBuffer ring = Ring(0x400);
    for (u64 tick = 1; tick <= 2; ++tick) {
        clock.current = tick;
        ring.Reserve(0x200, 0, true);
    }
    clock.current = 3;
    // The ring is full, so this request starts a new lap and meets the watch of tick 1. The last
    // argument forbids waiting, so the call has to refuse.
    const auto [pointer, offset] = ring.Map(0x100, 0, false);
    EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(ring.Offset(), 0u) << "the lap change stays";
    EXPECT_TRUE(clock.waits.empty());
    EXPECT_GE(clock.refreshes, 1u) << "the timeline is asked before refusing";
    clock.gpu = 1; // the device passes tick 1: a refresh sees it, no wait blocks
    // The range [0, 0x100) lies under the first watch, which ends at 0x200, so tick 1 is enough.
    // The retry starts from offset 0 and does not change laps again.
    const auto again = ring.Map(0x100, 0, false);
    EXPECT_NE(again.first, nullptr);
    EXPECT_EQ(again.second, 0u);
}

TEST(StreamMemoryTest, StreamMemoryEnvTable) {
    using VideoCore::ParseStreamMemory;
    using VideoCore::StreamPlacement;
    // The match is exact: another case or a trailing space falls back to Cached, as do an empty
    // text and a null pointer for an unset variable.
    const std::vector<std::pair<const char*, StreamPlacement>> cases{
        {"device", StreamPlacement::Device}, {"host", StreamPlacement::Host},
        {"Host", StreamPlacement::Cached},   {"DEVICE", StreamPlacement::Cached},
        {"host ", StreamPlacement::Cached},  {"", StreamPlacement::Cached},
        {nullptr, StreamPlacement::Cached},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ParseStreamMemory(text), expected) << (text ? text : "(unset)");
    }
    EXPECT_EQ(VideoCore::BufferTypeName(MemoryType::Stream), "Stream");
    EXPECT_EQ(VideoCore::BufferTypeName(static_cast<MemoryType>(9)), "Invalid");
}

TEST_F(StreamBufferTest, BuffersPerMemoryType) {
    const std::vector<std::pair<MemoryType, bool>> cases{{MemoryType::DeviceLocal, false},
                                                         {MemoryType::HostUncached, true},
                                                         {MemoryType::HostCached, true},
                                                         {MemoryType::Stream, true}};
    for (const auto& [type, mapped] : cases) {
        const Buffer buffer{Shared(), 0x1000, 0x10000, type, "test"};
        ASSERT_TRUE(buffer.Handle()) << VideoCore::BufferTypeName(type);
        EXPECT_NE(buffer.BufferDeviceAddress(), 0u);
        // Only the host-visible types must be mapped over their full size; nothing is asserted
        // about a mapping of device-local memory.
        if (mapped) {
            EXPECT_EQ(buffer.Mapped().size(), 0x10000u);
        }
        EXPECT_GT(buffer.StableId(), 0u);
    }
    const Buffer a{Shared(), 0, 0x100, MemoryType::DeviceLocal};
    const Buffer b{Shared(), 0, 0x100, MemoryType::DeviceLocal};
    // Ids go up by one per buffer, so this holds only while no other buffer is created between a
    // and b.
    EXPECT_EQ(b.StableId(), a.StableId() + 1);
}

// Bytes written through the ring reach a device-local buffer by a real copy.
TEST_F(StreamBufferTest, RingFeedsARealCopy) {
    Vulkan::Scheduler scheduler{Shared(), false};
    // Here the real scheduler serves as the ring's clock in place of the fake one.
    StreamBuffer ring{Shared(), scheduler, MemoryType::Stream, 0x1000};
    const Buffer target{Shared(), 0, 0x1000, MemoryType::DeviceLocal};
    Buffer readback{Shared(), 0, 0x1000, MemoryType::HostCached};
    std::vector<u32> data(64);
    for (u32 i = 0; i < data.size(); ++i) {
        // The multiplier is odd, so the words all differ and a shifted or partial copy shows up in
        // the comparison.
        data[i] = i * 2654435761u;
    }
    const u64 offset = ring.Copy(data.data(), data.size() * sizeof(u32), 256);
    const vk::DeviceSize bytes = data.size() * sizeof(u32);
    // The handles are captured by value, but offset and bytes by reference, so those locals must
    // live until the recorded work has run; Finish below is in the same scope.
    scheduler.Record([&, src = ring.Handle(), dst = target.Handle(),
                      back = readback.Handle()](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyBuffer(src, dst, vk::BufferCopy{offset, 0x40, bytes});
        // The second copy reads what the first wrote to the target. Without this barrier the two
        // transfers have no defined order and the readback could get old bytes.
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
        cmdbuf.copyBuffer(dst, back, vk::BufferCopy{0x40, 0, bytes});
    });
    scheduler.Finish();
    // Host-cached memory need not be coherent, so the CPU's view is refreshed after the device has
    // finished and before the bytes are read.
    readback.Invalidate(0, bytes);
    EXPECT_EQ(std::memcmp(readback.Mapped().data(), data.data(), bytes), 0);
}

} // namespace

namespace {

// More than the device's memory: the retries fail, the buffer stays empty
// and one error line names the request.
TEST(BufferDeathTest, AllocationFailureLeavesAnEmptyBuffer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto too_large = [] {
        const Buffer buffer{TestSupport::VulkanInstanceTest::SharedForTests(), 0, 3ull << 30,
                            MemoryType::DeviceLocal};
        const bool empty = !buffer.Handle() && buffer.Mapped().empty();
        // The child reports through its exit code, since a failed expectation there would not
        // reach the parent. _Exit ends it at once, without destructors or exit handlers.
        std::_Exit(empty ? 0 : 1);
    };
    EXPECT_EXIT(too_large(), testing::ExitedWithCode(0),
                "Failed allocating buffer size=3221225472 bytes \\(3072.00 MiB\\), mem_type=0, "
                "with_bda=true with error ErrorOutOfDeviceMemory");
}

TEST(BufferDeathTest, AddressOfABufferWithoutOneStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto no_address = [] {
        // The oversized request is the means of getting a buffer without an address: the
        // constructor returns normally, and only the address query below ends the process.
        const Buffer buffer{TestSupport::VulkanInstanceTest::SharedForTests(), 0, 3ull << 30,
                            MemoryType::DeviceLocal};
        buffer.BufferDeviceAddress();
    };
    EXPECT_EXIT(no_address(), testing::ExitedWithCode(23), "Can't get BDA from a non BDA buffer");
}

} // namespace
