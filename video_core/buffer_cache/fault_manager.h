#pragma once
// The GPU fault buffer: shaders that reach guest memory through device
// addresses set one bit per block they touched while the block had no GPU
// memory. Once per submission a small compute pass gathers the set bits into
// a host-readable slot and clears them; when that work has completed the
// reported blocks are made GPU-resident, so the next access finds them.
#include <array>
#include <functional>
#include <memory>
#include <span>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/range_set.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BufferCache;

class FaultManager {
public:
    static constexpr u32 SlotCount = 8;
    static constexpr u64 SlotBytes = 8192;
    // Slot capacity in u64 words, the count word included.
    static constexpr u32 MaxPageFaults = 1024;
    // What becomes of a merged run of faulting blocks [address, address + size).
    using FaultSink = std::function<void(u64 address, u64 size)>;

    // Reported blocks are obtained from the buffer cache.
    FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 BufferCache& buffer_cache, u32 block_shift, u64 block_count);
    // Reported blocks go to sink instead.
    FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, FaultSink sink,
                 u32 block_shift, u64 block_count);
    ~FaultManager();
    FaultManager(const FaultManager&) = delete;
    FaultManager& operator=(const FaultManager&) = delete;

    // Records one parse of the fault buffer into the next slot and defers
    // that slot's evaluation to the completion of the current tick. Waits
    // for the slot's previous parse when it is still pending.
    void ProcessFaultBuffer();

    // What shaders bind as "fault_buffer"; its first use records its
    // clearing.
    Buffer* GetFaultBuffer();
    // The intervals of the most recent evaluation.
    const RangeSet& FaultRanges() const { return fault_ranges; }
    u64 SlotTick(u32 slot) const { return slot_ticks[slot]; }
    u32 CurrentSlot() const { return current_slot; }
    // The slot's bytes as the parser left them (valid once its tick passed).
    std::span<const u8> SlotBytesOf(u32 slot) const;

private:
    // Reads slot s of the parse recorded at tick; nothing when the slot has
    // been evaluated or reused since.
    void Evaluate(u32 slot, u64 tick);

    Vulkan::Scheduler& scheduler;
    FaultSink sink;
    RangeSet fault_ranges;
    u64 block_size;
    u64 block_count;
    u64 fault_buffer_size;
    Buffer fault_buffer;
    Buffer download_buffer;
    std::array<u64, SlotCount> slot_ticks{};
    u32 current_slot = 0;
    bool cleared = false;
    std::shared_ptr<bool> alive;
    vk::Device device;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout pipeline_layout;
    vk::Pipeline pipeline;
};

} // namespace VideoCore
