// The fault buffer on lavapipe: bitmaps written into it are parsed by the
// compute pass, and what reaches the sink is compared with the set bits.
// Validation is enforced by the shared fixture.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/vulkan/vk_instance_fixture.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

using namespace VideoCore;

namespace {

// A block is 64 KiB, so 65536 blocks cover 4 GiB of addresses, and at one bit per block the bitmap
// takes 8192 bytes, or 2048 words of 32 bits.
constexpr u32 kShift = 16;
constexpr u64 kBlock = u64{1} << kShift;
constexpr u64 kBlocks = 65536;
constexpr u64 kBytes = kBlocks / 8;

using Calls = std::vector<std::pair<u64, u64>>;

// A test records its bits with SetBits and then runs Parse, after which the ranges handed to the
// callback are in calls. That vector keeps growing across parses, so a test that parses more than
// once clears it in between.
class FaultBufferTest : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        scheduler = std::make_unique<Vulkan::Scheduler>(Shared(), false);
        faults = std::make_unique<FaultManager>(
            Shared(), *scheduler,
            [this](u64 address, u64 size) { calls.emplace_back(address, size); }, kShift, kBlocks);
    }
    // The scheduler is drained first, so that no submitted work still uses the fault manager's
    // buffers when they are destroyed. The manager was built on a reference to the scheduler and
    // therefore goes before it.
    void TearDown() override {
        scheduler->Finish();
        faults.reset();
        scheduler.reset();
        VulkanInstanceTest::TearDown();
    }

    // Sets the bits of the given blocks, as a shader would.
    void SetBits(const std::vector<u64>& blocks) {
        auto staging = std::make_shared<Buffer>(Shared(), 0, kBytes, MemoryType::HostCached);
        std::vector<u32> words(kBytes / 4);
        for (const u64 block : blocks) {
            // Block 100 lands in word 3, bit 4. The OR lets several blocks share a word, and their
            // order in the list does not matter.
            words[block / 32] |= 1u << (block % 32);
        }
        std::memcpy(staging->Mapped().data(), words.data(), kBytes);
        // Host-cached memory need not be coherent, so the written bytes are flushed before the GPU
        // copies from them.
        staging->Flush(0, kBytes);
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        // The copy overwrites the whole bitmap, so it has to wait for shader and transfer writes
        // recorded earlier, such as those of a previous parse.
        const vk::MemoryBarrier2 before{
            vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, before});
        const vk::BufferCopy copy{0, 0, kBytes};
        cmdbuf.copyBuffer(staging->Handle(), faults->GetFaultBuffer()->Handle(), copy);
        // Makes the copied bits visible to the compute pass. Shader writes are included because
        // the parse also clears the bits it has read.
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eComputeShader,
            vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
        // The copy is only recorded at this point, so the staging buffer has to outlive this
        // function until the GPU has run it.
        keep.push_back(std::move(staging));
    }
    // The fault buffer's words as the GPU left them.
    std::vector<u32> Words() {
        // This can be a local because the Finish below waits for the copy before the buffer goes
        // out of scope.
        Buffer host{Shared(), 0, kBytes, MemoryType::HostCached};
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderWrite,
            vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
        cmdbuf.copyBuffer(faults->GetFaultBuffer()->Handle(), host.Handle(),
                          vk::BufferCopy{0, 0, kBytes});
        // Waiting for the GPU does not by itself make its writes visible to the host; this barrier
        // does that, and the Invalidate after the wait drops stale cached bytes.
        const vk::MemoryBarrier2 to_host{
            vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, to_host});
        scheduler->Finish();
        host.Invalidate(0, kBytes);
        std::vector<u32> words(kBytes / 4);
        std::memcpy(words.data(), host.Mapped().data(), kBytes);
        return words;
    }
    // One parse, run to completion with its evaluation.
    void Parse() {
        faults->ProcessFaultBuffer();
        // The wait comes first, so that this parse has completed on the GPU by the time the
        // pending operations are popped and its evaluation can run.
        scheduler->Finish();
        scheduler->PopPendingOperations();
    }
    // The slot's first four bytes hold the number of set bits found. That is neither the number of
    // merged ranges nor capped at what the slot can store.
    u32 SlotCount(u32 slot) const {
        u32 count = 0;
        std::memcpy(&count, faults->SlotBytesOf(slot).data(), 4);
        return count;
    }

    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<FaultManager> faults;
    std::vector<std::shared_ptr<Buffer>> keep;
    Calls calls;
};

// The buffer (one bit for every block of the guest space) is cleared at its
// first use, not by the constructor, whose fill would hold up the first
// submission of a game whose shaders never use it.
TEST_F(FaultBufferTest, TheBufferIsClearedAtItsFirstUse) {
    EXPECT_EQ(scheduler->RecordedCommands(), 0u) << "construction recorded the clearing";
    // The first call records one command and the second returns the same pointer without recording
    // another, which is what ties the clearing to first use.
    const Buffer* buffer = faults->GetFaultBuffer();
    EXPECT_EQ(scheduler->RecordedCommands(), 1u);
    EXPECT_EQ(faults->GetFaultBuffer(), buffer);
    EXPECT_EQ(scheduler->RecordedCommands(), 1u) << "cleared once";
    EXPECT_EQ(Words(), std::vector<u32>(kBytes / 4, 0));
}

TEST_F(FaultBufferTest, SetBitsBecomeMergedRanges) {
    struct Case {
        const char* name;
        std::vector<u64> blocks;
        Calls expected;
    };
    // Ranges are expected in address order, though the blocks are listed unsorted. Blocks 31 and
    // 32 are the last bit of word 0 and the first of word 1, and become one range of 128 KiB at
    // 0x1F0000.
    const std::vector<Case> cases{
        {"none", {}, {}},
        // Adjacent across a word boundary merge; a gap keeps two ranges.
        {"pairs",
         {31, 32, 20, 22, kBlocks - 1},
         {{20 * kBlock, kBlock},
          {22 * kBlock, kBlock},
          {31 * kBlock, 2 * kBlock},
          {(kBlocks - 1) * kBlock, kBlock}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        // Read before the parse, because ProcessFaultBuffer moves on to the next slot.
        const u32 slot = faults->CurrentSlot();
        SetBits(c.blocks);
        Parse();
        EXPECT_EQ(calls, c.expected);
        // Bits are counted, not ranges: "pairs" has five bits but four ranges.
        EXPECT_EQ(SlotCount(slot), c.blocks.size());
        // A tick of 0 means the slot has been evaluated and is waiting for nothing.
        EXPECT_EQ(faults->SlotTick(slot), 0u);
    }
    EXPECT_EQ(Words(), std::vector<u32>(kBytes / 4, 0));
}

TEST_F(FaultBufferTest, AFullSlotKeepsTheFirst1023AndClearsTheRest) {
    // Every other block from 100 on: no two merge.
    std::vector<u64> blocks;
    for (u64 i = 0; i < 1500; ++i) {
        blocks.push_back(100 + 2 * i);
    }
    const std::set<u64> set(blocks.begin(), blocks.end());
    const u32 slot = faults->CurrentSlot();
    SetBits(blocks);
    Parse();
    // With no two blocks adjacent, each stored entry becomes its own range, so the number of calls
    // equals the number of entries kept.
    ASSERT_EQ(calls.size(), 1023u);
    std::set<u64> reported;
    for (const auto& [address, size] : calls) {
        EXPECT_EQ(size, kBlock);
        EXPECT_EQ(address % kBlock, 0u);
        EXPECT_TRUE(set.contains(address >> kShift)) << std::hex << address;
        reported.insert(address);
    }
    // A set of the same size as the call list proves that no block was reported twice.
    EXPECT_EQ(reported.size(), 1023u);
    // The counter runs past the 1023 stored entries, but its exact value is left open between 1024
    // and the 1500 bits set.
    EXPECT_GE(SlotCount(slot), 1024u);
    EXPECT_LE(SlotCount(slot), 1500u);
    EXPECT_EQ(Words(), std::vector<u32>(kBytes / 4, 0));
    // The dropped bits were cleared too: the next parse reports nothing.
    calls.clear();
    const u32 next = faults->CurrentSlot();
    Parse();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(SlotCount(next), 0u);
}

TEST_F(FaultBufferTest, TheNinthCallWaitsForTheFirstSlot) {
    SetBits({7});
    faults->ProcessFaultBuffer();
    const u64 first_tick = faults->SlotTick(0);
    ASSERT_NE(first_tick, 0u);
    // One call per slot brings the index back to 0. Nothing has waited or popped operations yet,
    // so no range has been reported.
    for (u32 i = 1; i < FaultManager::SlotCount; ++i) {
        faults->ProcessFaultBuffer();
    }
    EXPECT_EQ(faults->CurrentSlot(), 0u);
    EXPECT_TRUE(calls.empty());
    EXPECT_LT(scheduler->ReachedTick(), first_tick);
    // Slot 0 is still pending, so this call has to wait for its tick and evaluate it before using
    // it again. Block 7 is thus reported at 0x70000 without any Finish, and the slot then carries
    // a later tick.
    faults->ProcessFaultBuffer();
    EXPECT_GE(scheduler->ReachedTick(), first_tick);
    EXPECT_EQ(calls, (Calls{{7 * kBlock, kBlock}}));
    EXPECT_GT(faults->SlotTick(0), first_tick);
    EXPECT_EQ(faults->CurrentSlot(), 1u);
}

} // namespace
