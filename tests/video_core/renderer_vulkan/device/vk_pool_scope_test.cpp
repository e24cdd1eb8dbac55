// Command buffers and descriptor sets recycled by tick, and the rendering
// scope: its reuse and the rendering info it builds.
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "tests/video_core/renderer_vulkan/scheduler_fixture.h"

namespace {

using SchedulerTesting::SchedulerTest;
using Vulkan::BuildRenderingCommand;
using Vulkan::RenderState;

// Checks objects that are recycled by the ticks of a timeline semaphore, then the attachment
// tables built for rendering scopes. Nothing is submitted to a queue here: a tick stays unreached
// until a test signals the semaphore from the host, so each test decides exactly when command
// buffers and descriptor pools become free again. The descriptor tests add two layouts to the same
// fixture and count allocations and pools. The rendering info tests need no device, because they
// only compare the fields of the built structures.
class PoolAndScopeTest : public SchedulerTest {
protected:
    // Stands in for a finished submission. A timeline semaphore may only be signalled to a value
    // above its current one, so a test must pass rising values. The assertion leaves only this
    // helper, not the calling test.
    void SignalOnHost(Vulkan::Semaphore& semaphore, u64 value) {
        const vk::SemaphoreSignalInfo info{semaphore.Handle(), value};
        ASSERT_EQ(Device().signalSemaphore(&info), vk::Result::eSuccess);
    }
};

TEST_F(PoolAndScopeTest, TimelineTicks) {
    Vulkan::Semaphore master{Shared()};
    // Tick 1 is the one being recorded while the device counter still stands at 0, so work stamped
    // with it counts as busy from the start.
    EXPECT_EQ(master.SubmitTick(), 1u);
    EXPECT_EQ(master.ReachedTick(), 0u);
    // Starts at 1 so that the 0 checked below can only have been written by the driver.
    u64 counter = 1;
    ASSERT_EQ(Device().getSemaphoreCounterValue(master.Handle(), &counter), vk::Result::eSuccess);
    EXPECT_EQ(counter, 0u);
    const u64 reads = master.RefreshCount();
    master.Wait(0);
    EXPECT_EQ(master.RefreshCount(), reads) << "a reached tick needs no device read";
    SignalOnHost(master, 5);
    // Four threads refresh at once. The reached tick must end at 5 whichever of them finishes
    // last, and each call counts as one read.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { master.Refresh(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(master.ReachedTick(), 5u);
    master.Wait(5);
    master.Wait(3);
    // The four reads are those of the threads: Wait(5) and Wait(3) both find their tick already
    // reached and add none.
    EXPECT_EQ(master.RefreshCount(), reads + 4);
}

TEST_F(PoolAndScopeTest, CommandPoolGrowsByFourAndReusesReachedSlots) {
    Vulkan::Semaphore master{Shared()};
    Vulkan::CommandPool pool{Shared(), &master};
    EXPECT_EQ(pool.SlotCount(), 0u);
    std::vector<vk::CommandBuffer> buffers{pool.Commit()};
    EXPECT_EQ(pool.SlotCount(), 4u);
    // Taken after the first commit, so that a read made while the pool was still empty does not
    // count against the next one.
    const u64 refreshes = master.RefreshCount();
    buffers.push_back(pool.Commit());
    EXPECT_EQ(master.RefreshCount(), refreshes) << "a never-used slot needs no device read";
    buffers.push_back(pool.Commit());
    buffers.push_back(pool.Commit());
    // All four busy until tick 1: the fifth commit grows the pool.
    buffers.push_back(pool.Commit());
    EXPECT_EQ(pool.SlotCount(), 8u);
    // Five different handles prove that no buffer was handed out twice while its tick was still
    // open.
    EXPECT_EQ(std::set<vk::CommandBuffer>(buffers.begin(), buffers.end()).size(), 5u);
    for (int i = 0; i < 3; ++i) {
        pool.Commit(); // slots 5..7, the hint wraps to 0
    }
    // The device reaches tick 1 after the cached read: the second search
    // finds slot 0 again without growing.
    SignalOnHost(master, 1);
    // Without the host signal this ninth commit would find all eight slots busy and grow the pool
    // to twelve.
    EXPECT_EQ(pool.Commit(), buffers[0]);
    EXPECT_EQ(pool.SlotCount(), 8u);
}

// Holds two separate layouts with the same single storage buffer binding, so that a test can tell
// sets cached for one layout from those of the other.
class DescriptorHeapTest : public PoolAndScopeTest {
protected:
    void SetUp() override {
        PoolAndScopeTest::SetUp();
        const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                     vk::ShaderStageFlagBits::eCompute};
        for (auto& layout : layouts) {
            // The create info only points to the binding, which is why that is a named local that
            // outlives the call.
            layout = Device().createDescriptorSetLayoutUnique({{}, binding});
        }
    }
    std::array<vk::UniqueDescriptorSetLayout, 2> layouts;
    static constexpr std::array<vk::DescriptorPoolSize, 1> sizes{
        {{vk::DescriptorType::eStorageBuffer, 64}}};
};

TEST_F(DescriptorHeapTest, SetsComeThirtyTwoAtATime) {
    Vulkan::Semaphore master{Shared()};
    Vulkan::DescriptorHeap heap{Shared(), &master, sizes, 1024};
    std::set<VkDescriptorSet> seen;
    // Commits 1 to 32 are served by one allocation; commit 33 finds the cache used up and needs
    // the second.
    for (int i = 0; i < 33; ++i) {
        seen.insert(heap.Commit(*layouts[0]));
        EXPECT_EQ(heap.AllocationCount(), i < 32 ? 1u : 2u) << "commit " << i + 1;
    }
    // Tick 1 is never reached here, so a repeated handle would mean that a set still in use was
    // given out again.
    EXPECT_EQ(seen.size(), 33u);
}

TEST_F(DescriptorHeapTest, FullPoolIsRetiredAndTheCacheEmptied) {
    Vulkan::Semaphore master{Shared()};
    Vulkan::DescriptorHeap heap{Shared(), &master, sizes, 64};
    heap.Commit(*layouts[0]); // 32 sets
    heap.Commit(*layouts[1]); // 32 more: the pool is full
    // The first layout used one of its 32 sets above, so these 31 commits empty its cache without
    // a new allocation.
    for (int i = 0; i < 31; ++i) {
        heap.Commit(*layouts[0]);
    }
    EXPECT_EQ(heap.AllocationCount(), 2u);
    heap.Commit(*layouts[0]); // out of pool memory; the old pool is still in use
    EXPECT_EQ(heap.PoolsCreated(), 2u);
    EXPECT_EQ(heap.RetiredPools(), 1u);
    EXPECT_EQ(heap.AllocationCount(), 3u);
    // This layout had 31 unused sets left, yet it must allocate again: they belong to the retired
    // pool. The batch also fills the second pool, 32 + 32 = 64.
    heap.Commit(*layouts[1]); // its cached sets were dropped with the old pool
    EXPECT_EQ(heap.AllocationCount(), 4u);
    // Once the device is past the retirement tick the old pool is reused.
    SignalOnHost(master, 1);
    // The host signal changes only the device's counter; the refresh carries it into the cached
    // reached tick.
    master.Refresh();
    // One set of the current batch went to the commit that made the second pool, so 31 more use it
    // up. The commit after the loop needs a pool again and must take the first one back, which
    // keeps the number created at 2.
    for (int i = 0; i < 31; ++i) {
        heap.Commit(*layouts[0]);
    }
    heap.Commit(*layouts[0]);
    EXPECT_EQ(heap.PoolsCreated(), 2u);
}

// A pool retired while tick 1 was being recorded, and tick 1 never
// submitted: no submission will signal it, so destruction must not wait.
TEST_F(DescriptorHeapTest, DestructionDoesNotWaitForAnUnsubmittedTick) {
    Vulkan::Semaphore master{Shared()};
    // Held by pointer so that the destructor can run on another thread while this one watches the
    // time.
    auto heap = std::make_unique<Vulkan::DescriptorHeap>(Shared(), &master, sizes, 64);
    heap->Commit(*layouts[0]);
    heap->Commit(*layouts[1]);
    // The first 31 commits empty the cache and the last one retires the full pool at tick 1.
    for (int i = 0; i < 32; ++i) {
        heap->Commit(*layouts[0]);
    }
    ASSERT_EQ(heap->RetiredPools(), 1u);
    std::atomic<bool> destroyed{false};
    std::thread destroy([&] {
        heap.reset();
        destroyed = true;
    });
    const bool ended = SchedulerTesting::WaitFor([&] { return destroyed.load(); });
    if (!ended) {
        SignalOnHost(master, 1); // lets the stuck wait return so that the test can end
    }
    // The join has to come before the locals go, since the thread uses the heap, the flag and,
    // through the heap, the semaphore.
    destroy.join();
    EXPECT_TRUE(ended) << "the heap waited for a tick that no submission signals";
}

// Makes a made-up handle from a number. It is good for comparing only and must never reach a
// device.
vk::ImageView View(u64 n) {
    return vk::ImageView{reinterpret_cast<VkImageView>(n)};
}

TEST(RenderingInfoTest, AttachmentTable) {
    using Layout = vk::ImageLayout;
    RenderState holes{};
    holes.num_color = 8; // slots 3..7 empty: dropped
    holes.color_attachments[2].color_view = View(0x30);
    holes.color_attachments[2].color_layout = Layout::eColorAttachmentOptimal;
    holes.color_attachments[2].clear_on_load = 1;

    // With true the holes 0 and 1 become null attachments; with false they repeat the view and
    // layout of slot 2, the one that is filled. The count is 3 either way, as the table ends at
    // the last slot with a view.
    for (const bool unused : {true, false}) {
        const auto cmd = BuildRenderingCommand(holes, unused);
        ASSERT_EQ(cmd.num_colors, 3u);
        EXPECT_EQ(cmd.info.colorAttachmentCount, 3u);
        EXPECT_EQ(cmd.colors[2].imageView, View(0x30));
        EXPECT_EQ(cmd.colors[2].loadOp, vk::AttachmentLoadOp::eClear);
        EXPECT_EQ(cmd.colors[2].storeOp, vk::AttachmentStoreOp::eStore);
        for (int j = 0; j < 2; ++j) {
            EXPECT_EQ(cmd.colors[j].imageView, unused ? vk::ImageView{} : View(0x30));
            EXPECT_EQ(cmd.colors[j].imageLayout,
                      unused ? Layout::eUndefined : Layout::eColorAttachmentOptimal);
            // The clear asked for in slot 2 must not spread to the holes, above all when they name
            // the same view.
            EXPECT_EQ(cmd.colors[j].loadOp, vk::AttachmentLoadOp::eDontCare);
            EXPECT_EQ(cmd.colors[j].storeOp, vk::AttachmentStoreOp::eDontCare);
        }
    }

    RenderState empty{};
    empty.num_color = 8;
    EXPECT_EQ(BuildRenderingCommand(empty, false).num_colors, 0u);

    RenderState depth{};
    depth.has_depth = true;
    depth.has_stencil = true;
    EXPECT_FALSE(BuildRenderingCommand(depth, false).has_depth) << "no view, no attachment";
    EXPECT_FALSE(BuildRenderingCommand(depth, false).has_stencil);
    // Now there is a view but only stencil is wanted: the two flags are judged separately, and the
    // clear value 7 has to arrive in the stencil attachment.
    depth.depth_view = View(0x40);
    depth.has_depth = false;
    depth.stencil_clear_value = 7;
    depth.clear_stencil = true;
    const auto stencil_only = BuildRenderingCommand(depth, false);
    EXPECT_FALSE(stencil_only.has_depth);
    ASSERT_TRUE(stencil_only.has_stencil);
    EXPECT_EQ(stencil_only.stencil.clearValue.depthStencil.stencil, 7u);
    EXPECT_EQ(stencil_only.stencil.loadOp, vk::AttachmentLoadOp::eClear);
}

} // namespace
