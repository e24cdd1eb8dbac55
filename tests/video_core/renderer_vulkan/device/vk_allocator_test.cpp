// The renderer's memory allocator on lavapipe: memory-type choice, block
// sub-allocation with free lists, dedicated memory, mapping, statistics and
// failures that are reported, never returned as success.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <numeric>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/vulkan/vk_instance_fixture.h"

namespace {

using Vulkan::Allocation;
using Vulkan::AllocationCreateInfo;
using Vulkan::MemoryAllocator;
using Vulkan::MemoryUsage;
using Flag = vk::MemoryPropertyFlagBits;

// Runs on a hand-made table of four memory types, so the expected indices do not depend on the
// device. A type's index in the table is both its bit in type_bits and the value ChooseMemoryType
// returns.
TEST(MemoryTypeTest, ChoosesByUsage) {
    vk::PhysicalDeviceMemoryProperties props;
    const vk::MemoryPropertyFlags types[] = {
        Flag::eDeviceLocal,
        Flag::eHostVisible | Flag::eHostCoherent,
        Flag::eHostVisible | Flag::eHostCoherent | Flag::eHostCached,
        Flag::eDeviceLocal | Flag::eHostVisible | Flag::eHostCoherent,
    };
    props.memoryTypeCount = 4;
    for (u32 i = 0; i < 4; ++i) {
        props.memoryTypes[i].propertyFlags = types[i];
    }
    // Bit i of type_bits permits type i, so 0x6 leaves types 1 and 2. An empty chosen means that
    // no permitted type can serve the usage.
    struct Case {
        MemoryUsage usage;
        u32 type_bits;
        std::optional<u32> chosen;
    };
    // With all four types open, Upload takes 3 because it is device local as well as host visible,
    // and Readback takes 2 because it is cached. Those extras are preferences: DeviceLocal limited
    // to 0x6 falls back to type 1, and Readback limited to 0x2 accepts uncached type 1. Host
    // visibility is a requirement, so Upload limited to type 0 gets nothing.
    const Case cases[] = {
        {MemoryUsage::DeviceLocal, 0xF, 0u},      {MemoryUsage::Upload, 0xF, 3u},
        {MemoryUsage::Readback, 0xF, 2u},         {MemoryUsage::DeviceLocal, 0x6, 1u},
        {MemoryUsage::Upload, 0x1, std::nullopt}, {MemoryUsage::Readback, 0x2, 1u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::ChooseMemoryType(props, c.type_bits, Vulkan::RequestOf(c.usage)),
                  c.chosen)
            << static_cast<int>(c.usage) << " bits " << c.type_bits;
    }
}

// The allocator reached through Shared() outlives a single test and may already hold blocks, so
// tests that use it compare its statistics with a snapshot taken at their start instead of with
// zero.
class AllocatorTest : public TestSupport::VulkanInstanceTest {
protected:
    vk::Device Device() { return Shared().GetDevice(); }
    MemoryAllocator& Allocator() { return Shared().GetAllocator(); }

    // Copies src into dst on the GPU and waits.
    void CopyOnGpu(vk::Buffer src, vk::Buffer dst, vk::DeviceSize size) {
        const Vulkan::Instance& instance = Shared();
        auto pool = Device().createCommandPoolUnique(
            {vk::CommandPoolCreateFlagBits::eTransient, instance.GetGraphicsQueueFamilyIndex()});
        auto buffers =
            Device().allocateCommandBuffersUnique({*pool, vk::CommandBufferLevel::ePrimary, 1});
        const vk::CommandBuffer cmd = *buffers[0];
        cmd.begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        cmd.copyBuffer(src, dst, vk::BufferCopy{0, 0, size});
        // Waiting on the fence does not by itself make the copy's writes visible to the host. This
        // barrier does, so that the mapped destination can be read after the wait.
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
        cmd.end();
        auto fence = Device().createFenceUnique({});
        const vk::SubmitInfo submit{{}, {}, cmd};
        Vulkan::Check(instance.GetGraphicsQueue().submit(1, &submit, *fence));
        // The pool, command buffer and fence are destroyed when this method returns, so the GPU
        // must be done with them by then. The wait has no practical timeout.
        Vulkan::Check(Device().waitForFences(*fence, VK_TRUE, UINT64_MAX));
    }
};

TEST_F(AllocatorTest, RoundTripThroughTheGpu) {
    constexpr vk::DeviceSize Size = 16ull << 20;
    const u64 before = Shared().GetRendererAllocationBytes();
    const vk::BufferCreateInfo info{
        {}, Size, vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst};
    vk::Buffer src, dst;
    Allocation *src_memory = nullptr, *dst_memory = nullptr;
    ASSERT_EQ(Allocator().CreateBuffer(info, {MemoryUsage::Upload}, src, src_memory),
              vk::Result::eSuccess);
    ASSERT_EQ(Allocator().CreateBuffer(info, {MemoryUsage::Readback}, dst, dst_memory),
              vk::Result::eSuccess);
    // A lower bound, because a buffer's memory requirement may be larger than the size asked for.
    EXPECT_GE(Shared().GetRendererAllocationBytes(), before + 2 * Size);
    ASSERT_NE(src_memory->mapped, nullptr);
    ASSERT_NE(dst_memory->mapped, nullptr);
    auto* words = reinterpret_cast<u32*>(src_memory->mapped);
    // Each dword holds its own index plus 0x1000, so data copied to the wrong place would not
    // match. The last of the 0x400000 dwords is 0x400FFF.
    std::iota(words, words + Size / 4, 0x1000u);
    // Clearing the destination ensures that a match below can only come from the GPU copy.
    std::memset(dst_memory->mapped, 0, Size);

    // Must precede the submit: host writes to memory that is not coherent reach the device only
    // after a flush. The call has to succeed on coherent memory too.
    EXPECT_EQ(Allocator().Flush(*src_memory), vk::Result::eSuccess);
    CopyOnGpu(src, dst, Size);
    EXPECT_EQ(Allocator().Invalidate(*dst_memory, 0, 4096), vk::Result::eSuccess);

    const auto* out = reinterpret_cast<const u32*>(dst_memory->mapped);
    EXPECT_EQ(out[0], 0x1000u);
    EXPECT_EQ(out[Size / 4 - 1], 0x1000u + Size / 4 - 1);
    EXPECT_EQ(std::memcmp(out, words, Size), 0);
    // The pointers words and out lead into this mapped memory, so the buffers are released after
    // the last comparison.
    Allocator().DestroyBuffer(src, src_memory);
    Allocator().DestroyBuffer(dst, dst_memory);
    EXPECT_EQ(Shared().GetRendererAllocationBytes(), before);
}

TEST_F(AllocatorTest, SmallBuffersShareBlocksWithoutOverlap) {
    const u32 heap = 0;
    const Vulkan::HeapStatistics before = Allocator().Statistics(heap);
    struct Live {
        vk::Buffer buffer;
        Allocation* memory;
    };
    std::vector<Live> live;
    for (u32 i = 0; i < 64; ++i) {
        // Sizes run from 1000 to 3331 bytes in steps of 37, about 135 KiB in total. The uneven
        // sizes make the allocator pad between neighbours to keep offsets aligned.
        const vk::BufferCreateInfo info{{}, 1000 + i * 37, vk::BufferUsageFlagBits::eStorageBuffer};
        Live l{};
        ASSERT_EQ(Allocator().CreateBuffer(info, {MemoryUsage::DeviceLocal}, l.buffer, l.memory),
                  vk::Result::eSuccess);
        live.push_back(l);
    }
    const Vulkan::HeapStatistics during = Allocator().Statistics(heap);
    // No new block is needed if an existing one had room, and at most one otherwise.
    EXPECT_LE(during.block_count, before.block_count + 1);
    EXPECT_EQ(during.allocation_count, before.allocation_count + 64);
    // Ranges within one memory object never overlap, and offsets keep alignment.
    std::set<std::pair<VkDeviceMemory, vk::DeviceSize>> starts;
    for (const Live& a : live) {
        const auto requirements = Device().getBufferMemoryRequirements(a.buffer);
        EXPECT_EQ(a.memory->offset % requirements.alignment, 0u);
        for (const Live& b : live) {
            // Offsets count from the start of their own memory object, so two buffers in different
            // objects may have equal offsets without sharing a byte.
            if (&a == &b || a.memory->memory != b.memory->memory) {
                continue;
            }
            // Ranges are half open: one that ends at 1024 and one that starts at 1024 count as
            // apart.
            const bool apart = a.memory->offset + a.memory->size <= b.memory->offset ||
                               b.memory->offset + b.memory->size <= a.memory->offset;
            EXPECT_TRUE(apart);
        }
    }
    for (const Live& l : live) {
        Allocator().DestroyBuffer(l.buffer, l.memory);
    }
    const Vulkan::HeapStatistics after = Allocator().Statistics(heap);
    EXPECT_EQ(after.allocation_bytes, before.allocation_bytes);
    // A block that has become empty may be kept for reuse, so the block count may stay one higher
    // although the allocated bytes are back to their old value.
    EXPECT_LE(after.block_count, before.block_count + 1);
}

TEST_F(AllocatorTest, FreedNeighboursMerge) {
    // A private allocator starts with no blocks or free ranges, which makes the offsets
    // predictable and lets the end of the test check absolute numbers.
    MemoryAllocator allocator(Shared().GetPhysicalDevice(), Device(), 1ull << 20);
    // Permits memory type 0 alone, so all requests here compete for the same blocks.
    const u32 bits = 1;
    auto take = [&](vk::DeviceSize size) {
        Allocation* a = nullptr;
        // 4096 is a multiple of the alignment of 256, so consecutive requests need no padding and
        // b starts exactly 4096 after a. EXPECT is used because a fatal assertion cannot return
        // from a lambda that yields a value.
        EXPECT_EQ(allocator.Allocate({size, 256, bits}, {MemoryUsage::DeviceLocal}, false, a),
                  vk::Result::eSuccess);
        return a;
    };
    Allocation* a = take(4096);
    Allocation* b = take(4096);
    // Stays allocated while a and b are freed, so the hole they leave is bounded by c at first +
    // 8192 and the block cannot simply become empty.
    Allocation* c = take(4096);
    EXPECT_EQ(a->memory, c->memory);
    EXPECT_EQ(b->offset, a->offset + 4096);
    // Read before the frees, after which a must no longer be dereferenced.
    const vk::DeviceSize first = a->offset;
    // With b free and c still live, freeing a has to join it to the free range that follows it.
    // Left as two holes of 4096 bytes, neither could hold the 8192 requested next.
    allocator.Free(b);
    allocator.Free(a);
    // The two freed neighbours form one range the size of both.
    Allocation* merged = take(8192);
    EXPECT_EQ(merged->offset, first);
    EXPECT_EQ(merged->memory, c->memory);
    allocator.Free(merged);
    allocator.Free(c);
    EXPECT_EQ(allocator.Statistics(0).allocation_bytes, 0u);
    // The emptied block is kept, and the one block served all four requests.
    EXPECT_EQ(allocator.Statistics(0).block_count, 1u);
}

TEST_F(AllocatorTest, LargeImagesGetTheirOwnMemory) {
    const Vulkan::HeapStatistics before = Allocator().Statistics(0);
    const vk::ImageCreateInfo info{{},
                                   vk::ImageType::e2D,
                                   vk::Format::eR8G8B8A8Unorm,
                                   {4096, 4096, 1},
                                   1,
                                   1,
                                   vk::SampleCountFlagBits::e1,
                                   vk::ImageTiling::eOptimal,
                                   vk::ImageUsageFlagBits::eSampled |
                                       vk::ImageUsageFlagBits::eTransferDst};
    vk::Image image;
    Allocation* memory = nullptr;
    ASSERT_EQ(Allocator().CreateImage(info, {}, image, memory), vk::Result::eSuccess);
    // Offset 0 and exactly one more block show that the image was not placed inside a shared
    // block. Its 4096 x 4096 texels of 4 bytes need at least 64 MiB.
    EXPECT_EQ(memory->offset, 0u);
    const Vulkan::HeapStatistics during = Allocator().Statistics(0);
    EXPECT_EQ(during.block_count, before.block_count + 1);
    EXPECT_GE(during.block_bytes - before.block_bytes, 4096ull * 4096 * 4);
    Allocator().DestroyImage(image, memory);
    // Dedicated memory goes back to the device as soon as the image is destroyed, so the block
    // bytes drop at once.
    EXPECT_EQ(Allocator().Statistics(0).block_bytes, before.block_bytes);
}

// An allocation asked to stay within its heap fails where it would take the
// heap past its size (every heap made full by the test seam); one not asked
// to is made.
TEST_F(AllocatorTest, WithinBudgetStopsAtTheHeapSize) {
    const vk::BufferCreateInfo info{{}, 4096, vk::BufferUsageFlagBits::eStorageBuffer};
    const Vulkan::HeapStatistics before = Allocator().Statistics(0);
    // With a heap size of 0, any allocation would exceed it, however much memory the device really
    // has.
    Allocator().SetHeapSizeForTesting(0);
    Vulkan::AllocationCreateInfo within{};
    within.within_budget = true;
    vk::Buffer refused{};
    Allocation* none = nullptr;
    const vk::Result result = Allocator().CreateBuffer(info, within, refused, none);
    vk::Buffer made{};
    Allocation* memory = nullptr;
    const vk::Result unbounded =
        Allocator().CreateBuffer(info, {MemoryUsage::DeviceLocal}, made, memory);
    // The size is restored before the first check, because the allocator is shared: a fatal
    // assertion that returned earlier would leave later tests with a heap of size 0.
    Allocator().SetHeapSizeForTesting(std::nullopt);
    EXPECT_EQ(result, vk::Result::eErrorOutOfDeviceMemory);
    EXPECT_FALSE(refused);
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(unbounded, vk::Result::eSuccess);
    Allocator().DestroyBuffer(made, memory);
    EXPECT_EQ(Allocator().Statistics(0).allocation_bytes, before.allocation_bytes);
}

TEST_F(AllocatorTest, OutOfMemoryIsReportedAndLeavesNothing) {
    const Vulkan::HeapStatistics before = Allocator().Statistics(0);
    const vk::DeviceSize heap = Shared().GetMemoryProperties().memoryHeaps[0].size;
    // One MiB more than the whole heap, so the request cannot fit whatever else is allocated.
    const vk::BufferCreateInfo info{
        {}, heap + (1ull << 20), vk::BufferUsageFlagBits::eStorageBuffer};
    vk::Buffer buffer{};
    Allocation* memory = nullptr;
    testing::internal::CaptureStderr();
    const vk::Result result =
        Allocator().CreateBuffer(info, {MemoryUsage::DeviceLocal}, buffer, memory);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, vk::Result::eErrorOutOfDeviceMemory);
    EXPECT_FALSE(buffer);
    EXPECT_EQ(memory, nullptr);
    EXPECT_NE(log.find("Device memory allocation of"), std::string::npos) << log;
    EXPECT_NE(log.find("ErrorOutOfDeviceMemory"), std::string::npos) << log;
    const Vulkan::HeapStatistics after = Allocator().Statistics(0);
    // Both numbers are checked because a failed request must leave behind neither a range in a
    // block nor a new block.
    EXPECT_EQ(after.allocation_bytes, before.allocation_bytes);
    EXPECT_EQ(after.block_bytes, before.block_bytes);
}

TEST_F(AllocatorTest, NoMatchingMemoryTypeIsAnError) {
    Allocation* memory = nullptr;
    testing::internal::CaptureStderr();
    // A type mask of 0 permits no memory type. The error differs from the out-of-memory one, so a
    // caller can tell a request that can never succeed from a full heap.
    EXPECT_EQ(Allocator().Allocate({4096, 256, 0}, {}, false, memory),
              vk::Result::eErrorFeatureNotPresent);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(memory, nullptr);
}

TEST_F(AllocatorTest, ThreadsAllocateAndFreeTogether) {
    const Vulkan::HeapStatistics before = Allocator().Statistics(0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::pair<vk::Buffer, Allocation*>> live;
            for (int i = 0; i < 300; ++i) {
                const vk::BufferCreateInfo info{{},
                                                256u + ((i * 7919u + t * 104729u) % (256u << 10)),
                                                vk::BufferUsageFlagBits::eStorageBuffer};
                vk::Buffer buffer;
                Allocation* memory = nullptr;
                if (Allocator().CreateBuffer(info, {MemoryUsage::Upload}, buffer, memory) !=
                    vk::Result::eSuccess) {
                    failures.fetch_add(1);
                    continue;
                }
                // Each thread writes its own mark; overlaps would show up below.
                std::memset(memory->mapped, t + 1, info.size);
                live.emplace_back(buffer, memory);
                // Once a 17th buffer is added, the oldest is checked and destroyed, so frees mix
                // with the other threads' allocations throughout the run.
                if (live.size() > 16) {
                    const auto [old, old_memory] = live.front();
                    if (std::any_of(old_memory->mapped, old_memory->mapped + old_memory->size,
                                    [t](std::byte b) { return b != std::byte(t + 1); })) {
                        failures.fetch_add(1);
                    }
                    Allocator().DestroyBuffer(old, old_memory);
                    live.erase(live.begin());
                }
            }
            for (const auto& [buffer, memory] : live) {
                Allocator().DestroyBuffer(buffer, memory);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    const Vulkan::HeapStatistics after = Allocator().Statistics(0);
    // Block counts are left out of the comparison, since emptied blocks may be kept.
    EXPECT_EQ(after.allocation_bytes, before.allocation_bytes);
    EXPECT_EQ(after.allocation_count, before.allocation_count);
}

TEST_F(AllocatorTest, MemoryQueriesWithoutTheBudgetExtension) {
    // The equalities below describe the fallback used when the driver reports no budget, so the
    // test stops here if the extension is in use.
    ASSERT_FALSE(Shared().Caps().memory_budget);
    EXPECT_EQ(Shared().GetDeviceMemoryBudgetNow(), Shared().GetVramBudget());
    // Usage is counted in blocks, not in allocations, because a block takes its full size from the
    // device however little of it is handed out.
    EXPECT_EQ(Shared().GetDeviceMemoryUsage(), Allocator().Statistics(0).block_bytes);
}

} // namespace

namespace {

// Vulkan wants flush and invalidate ranges to start on a multiple of the atom size and to end on
// one or at the end of the memory object. The start is rounded down and the end up, then the end
// is cut to the object's size. For 4000+90 in an object of 4090 bytes, the start becomes 3968 and
// the end 4096, cut to 4090, which gives a size of 122.
TEST(MappedRangeTest, WholeAtomsInsideTheMemoryObject) {
    struct Case {
        vk::DeviceSize begin, length, memory_size, atom;
        vk::DeviceSize offset, size;
    };
    const Case cases[] = {
        {0, 100, 4096, 64, 0, 128},      // end rounded up
        {70, 10, 4096, 64, 64, 64},      // start rounded down
        {4000, 96, 4096, 64, 3968, 128}, // the last atom
        {4000, 90, 4090, 64, 3968, 122}, // never past the object's end
        {5, 7, 100, 1, 5, 7},            // atoms of one byte
        {256, 256, 1024, 256, 256, 256}, // already whole
    };
    for (const Case& c : cases) {
        const auto range = Vulkan::AlignToAtoms(c.begin, c.length, c.memory_size, c.atom);
        EXPECT_EQ(range.offset, c.offset) << c.begin << "+" << c.length;
        EXPECT_EQ(range.size, c.size) << c.begin << "+" << c.length;
    }
}

} // namespace
