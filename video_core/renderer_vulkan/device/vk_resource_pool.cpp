/*
 * Recycles command buffers and descriptor sets by comparing the tick they were last used at with
 * the tick the device has reached. ResourcePool does this per slot, and CommandPool keeps one
 * command buffer behind each slot. DescriptorHeap does it per pool: Commit serves sets from a
 * cache for the layout, refills that from the current pool, and retires the pool once it is full.
 * Nothing here takes a lock, so calls on one object must be serialised by the caller.
 */
#include "video_core/renderer_vulkan/device/vk_resource_pool.h"

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_semaphore.h"

namespace Vulkan {

// Starts without slots: Allocate is pure virtual, so the first growth has to wait until
// CommitResource runs on a fully built object.
ResourcePool::ResourcePool(Semaphore* master_, u64 grow_step_)
    : master{master_}, grow_step{grow_step_} {
}

std::optional<u64> ResourcePool::FindFree(u64 begin, u64 end, u64 reached) const {
    for (u64 slot = begin; slot < end; ++slot) {
        // New slots carry tick 0, so they count as free from the start.
        if (slot_ticks[slot] <= reached) {
            return slot;
        }
    }
    return std::nullopt;
}

// Searches from the hint to the end with the tick already known, then again with a refreshed one,
// and only then wraps to the front. With 4 slots and hint 2 the order is 2, 3, then 0, 1. An empty
// pool finds nothing and grows.
u64 ResourcePool::CommitResource() {
    const u64 count = slot_ticks.size();
    std::optional<u64> found = FindFree(search_hint, count, master->ReachedTick());
    if (!found) {
        // Only now pay for a device read of the counter.
        master->Refresh();
        const u64 reached = master->ReachedTick();
        found = FindFree(search_hint, count, reached);
        if (!found) {
            found = FindFree(0, std::min(search_hint, count), reached);
        }
    }
    const u64 slot = found ? *found : ManageOverflow();
    // Stamped with the tick being recorded, so the slot stays taken until that submission
    // completes.
    slot_ticks[slot] = master->SubmitTick();
    // Starting behind the last slot tends to meet the oldest ticks first. After slot 3 of 4 the
    // hint is 0; after growing from 4 to 8, slot 4 is returned and the hint is 5, the next fresh
    // one.
    search_hint = (slot + 1) % slot_ticks.size();
    return slot;
}

u64 ResourcePool::ManageOverflow() {
    const u64 old_size = slot_ticks.size();
    slot_ticks.resize(old_size + grow_step, 0);
    Allocate(old_size, old_size + grow_step);
    // The old size is also the index of the first new slot, which CommitResource stamps and hands
    // out.
    return old_size;
}

CommandPool::CommandPool(const Instance& instance_, Semaphore* master)
    : ResourcePool{master, 4}, instance{instance_} {
    // The reset flag lets a recycled buffer be begun again without resetting the whole pool, whose
    // other buffers may still be executing.
    const vk::CommandPoolCreateInfo info{vk::CommandPoolCreateFlagBits::eTransient |
                                             vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                         instance.GetGraphicsQueueFamilyIndex()};
    const vk::Result result = instance.GetDevice().createCommandPool(&info, nullptr, &vk_pool);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create command pool: {}",
               vk::to_string(result));
    SetObjectName(instance.GetDevice(), vk_pool, "CommandPool");
}

CommandPool::~CommandPool() {
    instance.GetDevice().destroyCommandPool(vk_pool);
}

void CommandPool::Allocate(u64 begin, u64 end) {
    cmd_buffers.resize(end);
    // The count of 4 must equal the grow step given to ResourcePool in the constructor; with a
    // larger step the slots past the fourth would hold null handles.
    const vk::CommandBufferAllocateInfo info{vk_pool, vk::CommandBufferLevel::ePrimary, 4};
    const vk::Result result =
        instance.GetDevice().allocateCommandBuffers(&info, cmd_buffers.data() + begin);
    ASSERT(result == vk::Result::eSuccess);
    for (u64 slot = begin; slot < begin + 4; ++slot) {
        SetObjectName(instance.GetDevice(), cmd_buffers[slot], "CommandPool: Command Buffer {}",
                      slot);
    }
}

vk::CommandBuffer CommandPool::Commit() {
    return cmd_buffers[CommitResource()];
}

DescriptorHeap::DescriptorHeap(const Instance& instance, Semaphore* master_,
                               std::span<const vk::DescriptorPoolSize> pool_sizes_,
                               u32 sets_per_pool_)
    : device{instance.GetDevice()}, master{master_}, sets_per_pool{sets_per_pool_},
      pool_sizes{pool_sizes_} {
    set_cache.max_load_factor(0.5f);
    CreateDescriptorPool();
}

DescriptorHeap::~DescriptorHeap() {
    device.destroyDescriptorPool(current_pool);
    for (const auto& [pool, tick] : retired_pools) {
        // A tick at or past the one being recorded was never submitted and
        // will never be signalled: its sets are in no work the device runs.
        if (tick < master->SubmitTick()) {
            master->Wait(tick);
        }
        device.destroyDescriptorPool(pool);
    }
}

void DescriptorHeap::CreateDescriptorPool() {
    // Layouts created for update-after-bind can only be allocated from a pool with this flag.
    const vk::DescriptorPoolCreateInfo info{vk::DescriptorPoolCreateFlagBits::eUpdateAfterBind,
                                            sets_per_pool, pool_sizes};
    vk::DescriptorPool pool;
    const vk::Result result = device.createDescriptorPool(&info, nullptr, &pool);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create descriptor pool: {}",
               vk::to_string(result));
    current_pool = pool;
    sets_in_pool = 0;
    ++pools_created;
}

vk::Result DescriptorHeap::AllocateSets(vk::DescriptorSetLayout layout,
                                        std::array<vk::DescriptorSet, SetsPerAllocation>& out) {
    // Some drivers hand out sets past maxSets; the pool's limit holds here.
    if (sets_in_pool + SetsPerAllocation > sets_per_pool) {
        return vk::Result::eErrorOutOfPoolMemory;
    }
    std::array<vk::DescriptorSetLayout, SetsPerAllocation> layouts;
    layouts.fill(layout);
    const vk::DescriptorSetAllocateInfo info{current_pool, layouts};
    const vk::Result result = device.allocateDescriptorSets(&info, out.data());
    if (result == vk::Result::eSuccess) {
        ++allocations;
        sets_in_pool += SetsPerAllocation;
    }
    return result;
}

// The current pool is full: reuse the oldest retired one when the device
// is done with its sets, else start a new pool.
void DescriptorHeap::RecyclePool() {
    // Sets of this pool may be in the commands now being recorded, so it can be reset only after
    // the current submit tick.
    retired_pools.emplace_back(current_pool, master->SubmitTick());
    // Pools are retired in tick order, so if the front one is still in use, none behind it needs
    // checking. The pair is copied, which keeps both values valid after pop_front.
    const auto [oldest, tick] = retired_pools.front();
    if (tick > master->ReachedTick()) {
        CreateDescriptorPool();
        return;
    }
    retired_pools.pop_front();
    current_pool = oldest;
    // The reset has no failure code in Vulkan 1.3.
    device.resetDescriptorPool(current_pool);
    sets_in_pool = 0;
}

vk::DescriptorSet
DescriptorHeap::Keep(vk::DescriptorSetLayout layout,
                     const std::array<vk::DescriptorSet, SetsPerAllocation>& sets) {
    // Looked up again because Commit may have cleared the map, which ends the life of its own
    // entry.
    SetCache& cache = set_cache[static_cast<VkDescriptorSetLayout>(layout)];
    // Of 32 new sets, 31 go into the cache and the last goes straight to the caller.
    std::copy_n(sets.begin(), SetsPerAllocation - 1, cache.sets.begin());
    cache.count = SetsPerAllocation - 1;
    return sets[SetsPerAllocation - 1];
}

vk::DescriptorSet DescriptorHeap::Commit(vk::DescriptorSetLayout layout) {
    SetCache& cache = set_cache[static_cast<VkDescriptorSetLayout>(layout)];
    if (cache.count > 0) {
        return cache.sets[--cache.count];
    }
    std::array<vk::DescriptorSet, SetsPerAllocation> sets;
    vk::Result result = AllocateSets(layout, sets);
    if (result == vk::Result::eSuccess) {
        return Keep(layout, sets);
    }
    ASSERT_MSG(result == vk::Result::eErrorOutOfPoolMemory ||
                   result == vk::Result::eErrorFragmentedPool,
               "Unexpected error during descriptor set allocation: {}", vk::to_string(result));
    RecyclePool();
    // One retry is enough: the pool is now new or reset, so its set count is zero.
    result = AllocateSets(layout, sets);
    ASSERT_MSG(result == vk::Result::eSuccess,
               "Unexpected error during descriptor set allocation {}", vk::to_string(result));
    // Every cached set came from a pool that is now retired.
    set_cache.clear();
    return Keep(layout, sets);
}

} // namespace Vulkan
