#pragma once
// How the buffer cache's arenas get memory: the geometry that follows from
// the driver's limits, the allocation policy for resident blocks (budget,
// other heaps, reserve), and the backend that makes arena buffers and binds
// memory to them. Devices with sparse buffer residency bind blocks into
// sparse buffers; devices without it (lavapipe) get dense arenas whose
// memory exists from creation on, with binds kept as bookkeeping.
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

inline constexpr u64 GuestAddressBits = 40;

struct ArenaGeometry {
    u32 arena_bits = 0;
    u64 arena_size = 0;
    u64 num_arenas = 0;
    u32 block_size = 0;
    u32 block_bits = 0;
    u32 blocks_per_arena = 0;
    u32 arena_block_shift = 0;

    u64 TotalBlocks() const { return u64{blocks_per_arena} * num_arenas; }
};

// 32, lowered while the limit is below twice the arena, never below
// lowest_bits.
u32 ArenaBitsFor(u64 max_buffer_size, u32 lowest_bits = 30);
// max(alignment, 16 KiB) raised to a multiple of the alignment; stops the
// process when that is not a power of two.
u32 BlockSizeFor(u64 alignment);
ArenaGeometry MakeArenaGeometry(u64 max_buffer_size, u64 alignment, u32 lowest_bits = 30);

// The largest dense arena: it holds all of its memory from creation on, so
// it takes at most a quarter of the largest device-local heap (the device's
// buffer limit when it has none, and never more than that limit).
u64 DenseArenaLimit(const vk::PhysicalDeviceMemoryProperties& memory, u64 max_buffer_size);

std::optional<u32> FindMemoryType(const vk::PhysicalDeviceMemoryProperties& properties,
                                  vk::MemoryPropertyFlags required, u32 type_bits);

// "TARVEX_ARENA_LIMIT_MB", else "WY_ARENA_LIMIT_MB", in bytes: 2560 MiB
// when unset, 0 for no limit.
u64 ArenaLimitFrom(const char* primary, const char* alias);
u64 ArenaLimitBytes();

class ArenaBackend {
public:
    virtual ~ArenaBackend() = default;

    virtual bool Sparse() const = 0;
    // The largest arena buffer the backend can make (merges stop there).
    virtual u64 MaxArenaBytes() const = 0;
    virtual u64 MaxBufferSize() const = 0;
    // The smallest arena (as a power of two) the geometry may choose.
    virtual u32 LowestArenaBits() const = 0;
    virtual bool Integrated() const = 0;
    virtual const vk::PhysicalDeviceMemoryProperties& MemoryProperties() const = 0;
    // Requirements of a sparse arena of size bytes (alignment, type bits).
    virtual vk::MemoryRequirements ArenaRequirements(u64 size) = 0;

    virtual vk::Result Allocate(u32 type, u64 size, VkDeviceMemory& memory) = 0;
    virtual void Free(VkDeviceMemory memory) = 0;

    // An arena buffer over [base, base + size) of guest addresses.
    virtual Buffer MakeArena(u64 base, u64 size) = 0;
    // The device address of an arena buffer.
    virtual u64 ArenaAddress(const Buffer& arena) = 0;
    // Submits the binds, signalling semaphore at value; false when nothing
    // was submitted (dense arenas need no binds).
    virtual vk::Result SubmitBinds(std::span<const vk::SparseBufferMemoryBindInfo> binds,
                                   vk::Semaphore semaphore, u64 value, bool& submitted) = 0;
};

// The backend the device calls for: sparse when it offers sparse binding
// and sparse buffer residency, dense otherwise.
std::unique_ptr<ArenaBackend> MakeArenaBackend(const Vulkan::Instance& instance);
std::unique_ptr<ArenaBackend> MakeDenseArenaBackend(const Vulkan::Instance& instance);

// Memory for resident blocks: device-local up to the arena limit, then the
// other heaps, then the reserve; the "no room" line and a stop after that.
class ArenaMemoryPolicy {
public:
    struct Grant {
        VkDeviceMemory memory = VK_NULL_HANDLE;
        u64 offset = 0;
    };

    ArenaMemoryPolicy(ArenaBackend& backend, u32 memory_type, u32 memory_type_bits, u64 limit);

    // The reserve of non-integrated devices: min(heap / 8, 512 MiB) in whole
    // blocks; none when that fails.
    void MakeReserve(u32 block_size);
    Grant Allocate(u64 size);
    // Returns every allocation and the reserve to the backend.
    void FreeAll();

    u64 Allocated() const { return allocated; }
    u64 ReserveSize() const { return reserve_size; }
    u64 ReserveUsed() const { return reserve_used; }

private:
    std::optional<Grant> FromOtherHeaps(u64 size);
    std::optional<Grant> FromReserve(u64 size);

    ArenaBackend& backend;
    u32 memory_type;
    u32 memory_type_bits;
    u64 limit;
    u64 allocated = 0;
    VkDeviceMemory reserve_memory = VK_NULL_HANDLE;
    u64 reserve_size = 0;
    u64 reserve_used = 0;
    std::vector<VkDeviceMemory> owned;
};

} // namespace VideoCore
