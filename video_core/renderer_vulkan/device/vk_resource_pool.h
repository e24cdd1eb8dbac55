#pragma once
// Objects recycled by timeline tick: a slot is reused once the device has
// reached the tick it was last committed at. The command pool hands out a
// scheduler's primary command buffers; the descriptor heap hands out
// descriptor sets, allocated 32 at a time per layout.

#include <array>
#include <optional>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;
class Semaphore;

class ResourcePool {
public:
    ResourcePool(Semaphore* master, u64 grow_step);
    virtual ~ResourcePool() = default;
    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

    // A slot reserved until the current submit tick has completed.
    u64 CommitResource();
    // Grows by one step; returns the old size.
    u64 ManageOverflow();

    u64 SlotCount() const { return slot_ticks.size(); }

protected:
    virtual void Allocate(u64 begin, u64 end) = 0;

private:
    std::optional<u64> FindFree(u64 begin, u64 end, u64 reached) const;

    Semaphore* master;
    u64 grow_step;
    u64 search_hint = 0;
    std::vector<u64> slot_ticks;
};

class CommandPool final : public ResourcePool {
public:
    CommandPool(const Instance& instance, Semaphore* master);
    ~CommandPool() override;

    vk::CommandBuffer Commit();

protected:
    void Allocate(u64 begin, u64 end) override;

private:
    const Instance& instance;
    vk::CommandPool vk_pool;
    std::vector<vk::CommandBuffer> cmd_buffers;
};

// Pool sizes of the program's one descriptor heap.
inline constexpr std::array<vk::DescriptorPoolSize, 5> DescriptorHeapSizes{{
    {vk::DescriptorType::eUniformBuffer, 512},
    {vk::DescriptorType::eStorageBuffer, 8192},
    {vk::DescriptorType::eSampledImage, 8192},
    {vk::DescriptorType::eStorageImage, 1024},
    {vk::DescriptorType::eSampler, 1024},
}};

class DescriptorHeap {
public:
    static constexpr u32 SetsPerAllocation = 32;

    DescriptorHeap(const Instance& instance, Semaphore* master,
                   std::span<const vk::DescriptorPoolSize> pool_sizes, u32 sets_per_pool = 1024);
    ~DescriptorHeap();
    DescriptorHeap(const DescriptorHeap&) = delete;
    DescriptorHeap& operator=(const DescriptorHeap&) = delete;

    vk::DescriptorSet Commit(vk::DescriptorSetLayout layout);

    // Vulkan set allocations (of 32 sets) and pools created so far.
    u64 AllocationCount() const { return allocations; }
    u64 PoolsCreated() const { return pools_created; }
    std::size_t RetiredPools() const { return retired_pools.size(); }

private:
    struct SetCache {
        std::array<vk::DescriptorSet, SetsPerAllocation> sets{};
        u32 count = 0;
    };

    void CreateDescriptorPool();
    vk::Result AllocateSets(vk::DescriptorSetLayout layout,
                            std::array<vk::DescriptorSet, SetsPerAllocation>& out);
    void RecyclePool();
    vk::DescriptorSet Keep(vk::DescriptorSetLayout layout,
                           const std::array<vk::DescriptorSet, SetsPerAllocation>& sets);

    vk::Device device;
    Semaphore* master;
    u32 sets_per_pool;
    std::span<const vk::DescriptorPoolSize> pool_sizes;
    vk::DescriptorPool current_pool;
    std::deque<std::pair<vk::DescriptorPool, u64>> retired_pools;
    tsl::robin_map<VkDescriptorSetLayout, SetCache> set_cache;
    u32 sets_in_pool = 0;
    u64 allocations = 0;
    u64 pools_created = 0;
};

} // namespace Vulkan
