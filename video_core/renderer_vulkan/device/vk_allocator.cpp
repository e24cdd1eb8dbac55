/*
 * Creates Vulkan buffers and images and gives them device memory. A request passes through
 * AllocateFor, which chooses a memory type and then either takes a range from a pooled block or
 * allocates a separate memory object. Free takes the reverse path and uses the allocation's block
 * pointer to tell the two cases apart. AllocateFor and Free hold the mutex while they change the
 * pools and heap counters, so the private helpers they call expect it to be held already. Flush
 * and Invalidate work on the persistent mappings and take no lock.
 */
#include "video_core/renderer_vulkan/device/vk_allocator.h"

#include <bit>

#include "common/log.h"

namespace Vulkan {

namespace {
using Flag = vk::MemoryPropertyFlagBits;

// Rounds by division, so the alignment need not be a power of two. An alignment of 0 or 1 returns
// the value unchanged, which also avoids dividing by zero. For example, 100 aligned to 64 gives
// (100 + 63) / 64 * 64 = 128.
constexpr vk::DeviceSize AlignUp(vk::DeviceSize value, vk::DeviceSize alignment) {
    return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}
} // namespace

// One device memory object and the bookkeeping of its unused ranges. Allocations keep a raw
// pointer to their block, so it must stay at the same address while any of them is live.
struct Block {
    vk::DeviceMemory memory;
    vk::DeviceSize size = 0;
    std::byte* mapped = nullptr;
    // Free ranges by offset; neighbours are always merged.
    std::map<vk::DeviceSize, vk::DeviceSize> free;
    // Ranges currently handed out: Take adds one and Give removes one. Free treats a block as
    // empty when this reaches zero.
    u32 live = 0;

    // First fit by lowest offset; returns nothing when no range can hold the aligned request.
    // Alignment padding stays in the free list. With a free range of 1000 bytes at 100, a request
    // for 256 bytes aligned to 256 starts at 256 and leaves 156 bytes at 100 and 588 bytes at 512.
    std::optional<vk::DeviceSize> Take(vk::DeviceSize want, vk::DeviceSize alignment) {
        for (auto it = free.begin(); it != free.end(); ++it) {
            const auto [offset, length] = *it;
            const vk::DeviceSize start = AlignUp(offset, alignment);
            if (start + want > offset + length) {
                continue;
            }
            // The offset and length were copied out above, so they stay usable after the node is
            // erased.
            free.erase(it);
            if (start > offset) {
                free.emplace(offset, start - offset);
            }
            if (start + want < offset + length) {
                free.emplace(start + want, offset + length - start - want);
            }
            ++live;
            return start;
        }
        return std::nullopt;
    }

    // Takes back a range with exactly the offset and length that Take handed out. Merging on both
    // sides keeps neighbours from ever being separate entries: returning 100 bytes at 100 between
    // free ranges 0 to 100 and 200 to 300 leaves one range of 300 bytes at 0.
    void Give(vk::DeviceSize offset, vk::DeviceSize length) {
        // The first free range at or after the returned one. It is absorbed first, so that a merge
        // with the previous range below carries the combined length.
        auto next = free.lower_bound(offset);
        if (next != free.end() && offset + length == next->first) {
            length += next->second;
            next = free.erase(next);
        }
        if (next != free.begin()) {
            const auto prev = std::prev(next);
            if (prev->first + prev->second == offset) {
                prev->second += length;
                --live;
                return;
            }
        }
        free.emplace(offset, length);
        --live;
    }
};

// The blocks of one memory type and one kind of resource, linear or optimal.
struct MemoryAllocator::Pool {
    u32 memory_type = 0;
    // Held by pointer so that growing or erasing from the vector does not move the blocks that
    // allocations point to.
    std::vector<std::unique_ptr<Block>> blocks;
};

// Required flags rule a type out, while preferred and avoided ones only rank it. Upload must be
// coherent, so its writes need no flush; Readback accepts non-coherent memory, whose reads need
// Invalidate.
MemoryTypeRequest RequestOf(MemoryUsage usage) {
    switch (usage) {
    case MemoryUsage::DeviceLocal:
        return {{}, Flag::eDeviceLocal, Flag::eHostVisible};
    case MemoryUsage::Upload:
        return {Flag::eHostVisible | Flag::eHostCoherent, Flag::eDeviceLocal, Flag::eHostCached};
    case MemoryUsage::Readback:
        return {Flag::eHostVisible, Flag::eHostCached | Flag::eHostCoherent, {}};
    }
    return {};
}

// Returns nothing when no permitted type has all the required flags.
std::optional<u32> ChooseMemoryType(const vk::PhysicalDeviceMemoryProperties& properties,
                                    u32 type_bits, const MemoryTypeRequest& request) {
    std::optional<u32> best;
    int best_score = 0;
    for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
        const vk::MemoryPropertyFlags flags = properties.memoryTypes[i].propertyFlags;
        if (!(type_bits & (1u << i)) || (flags & request.required) != request.required) {
            continue;
        }
        // A preferred flag outweighs an avoided one. For DeviceLocal, a type that is only
        // device-local scores 2, one that is also host-visible scores 1, and one that is only
        // host-visible scores -1.
        const int score = std::popcount(static_cast<u32>(flags & request.preferred)) * 2 -
                          std::popcount(static_cast<u32>(flags & request.avoided));
        // The first candidate is taken whatever its score, since a negative score may be the best
        // there is. The strict comparison keeps the lowest index on a tie.
        if (!best || score > best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

// Vulkan wants non-coherent ranges to start on an atom and to span whole atoms or reach the end of
// the memory object. With 64-byte atoms in a 1024-byte object, bytes 100 to 150 become offset 64
// and size 128.
AlignedRange AlignToAtoms(vk::DeviceSize begin, vk::DeviceSize length, vk::DeviceSize memory_size,
                          vk::DeviceSize atom) {
    const vk::DeviceSize start = atom <= 1 ? begin : begin / atom * atom;
    const vk::DeviceSize end = std::min(AlignUp(begin + length, atom), memory_size);
    return {start, end - start};
}

MemoryAllocator::MemoryAllocator(vk::PhysicalDevice physical_device, vk::Device device_,
                                 vk::DeviceSize block_size)
    : device{device_}, properties{physical_device.getMemoryProperties()},
      atom_size{
          std::max<vk::DeviceSize>(physical_device.getProperties().limits.nonCoherentAtomSize, 1)},
      preferred_block_size{block_size} {
    // Slots start out null and PoolFor fills them on first use.
    pools.resize(properties.memoryTypeCount * 2);
}

// Frees the pooled blocks even when allocations in them are still live, after logging the count.
// Dedicated memory is in no pool, so its owners must have passed it to Free before this point.
MemoryAllocator::~MemoryAllocator() {
    for (const auto& pool : pools) {
        if (!pool) {
            continue;
        }
        for (const auto& block : pool->blocks) {
            if (block->live != 0) {
                LOG_ERROR(LogClass, "{} allocations still live in a memory block at shutdown",
                          block->live);
            }
            device.freeMemory(block->memory);
        }
    }
}

// Smaller blocks keep one pool from claiming much of a small heap: with the default preference, a
// 256 MiB heap gets 32 MiB blocks. It reads only values fixed at construction, so it needs no
// lock.
vk::DeviceSize MemoryAllocator::BlockSize(u32 memory_type) const {
    const vk::DeviceSize heap = properties.memoryHeaps[HeapOf(memory_type)].size;
    return heap < (1ull << 30) ? std::min(preferred_block_size, AlignUp(heap / 8, 32))
                               : preferred_block_size;
}

// Even slots hold linear resources and odd slots optimal images, so type 3 uses slots 6 and 7. The
// mutex must be held, because a missing pool is created here.
MemoryAllocator::Pool& MemoryAllocator::PoolFor(u32 memory_type, bool optimal) {
    auto& pool = pools[memory_type * 2 + (optimal ? 1 : 0)];
    if (!pool) {
        pool = std::make_unique<Pool>();
        pool->memory_type = memory_type;
    }
    return *pool;
}

// Gets one memory object from the driver, for a block or a dedicated allocation, and counts it in
// the heap's block figures. The outputs are meaningful only on success.
vk::Result MemoryAllocator::AllocateMemory(vk::DeviceSize size, u32 memory_type, const void* next,
                                           vk::DeviceMemory& memory, std::byte*& mapped) {
    const u32 heap = HeapOf(memory_type);
    if (size > properties.memoryHeaps[heap].size) {
        return vk::Result::eErrorOutOfDeviceMemory;
    }
    vk::MemoryAllocateInfo info{size, memory_type};
    info.pNext = next;
    vk::Result result = device.allocateMemory(&info, nullptr, &memory);
    if (result != vk::Result::eSuccess) {
        return result;
    }
    mapped = nullptr;
    if (properties.memoryTypes[memory_type].propertyFlags & Flag::eHostVisible) {
        void* pointer = nullptr;
        // The whole object is mapped once and stays mapped until it is freed. Vulkan does not
        // allow a second mapping of the same object, so sub-allocations derive their pointers from
        // this one.
        result = device.mapMemory(memory, 0, VK_WHOLE_SIZE, {}, &pointer);
        if (result != vk::Result::eSuccess) {
            // The counters have not been touched yet, so freeing the memory is all the undoing
            // needed.
            device.freeMemory(memory);
            return result;
        }
        mapped = static_cast<std::byte*>(pointer);
    }
    heaps[heap].block_bytes += size;
    ++heaps[heap].block_count;
    return vk::Result::eSuccess;
}

// The size must be the one given to AllocateMemory, or the heap's byte count drifts. Freeing the
// memory also ends its mapping.
void MemoryAllocator::ReleaseMemory(vk::DeviceMemory memory, vk::DeviceSize size, u32 memory_type) {
    device.freeMemory(memory);
    HeapStatistics& heap = heaps[HeapOf(memory_type)];
    heap.block_bytes -= size;
    --heap.block_count;
}

// Uses the exact required size, as Vulkan demands for memory dedicated to one resource. The block
// pointer stays null, which is how Free recognises this kind.
vk::Result MemoryAllocator::AllocateDedicated(const vk::MemoryRequirements& requirements,
                                              u32 memory_type, Allocation*& allocation,
                                              const vk::MemoryDedicatedAllocateInfo* dedicated) {
    vk::DeviceMemory memory;
    std::byte* mapped = nullptr;
    const vk::Result result =
        AllocateMemory(requirements.size, memory_type, dedicated, memory, mapped);
    if (result != vk::Result::eSuccess) {
        return result;
    }
    allocation = new Allocation{memory, 0, requirements.size, mapped, memory_type};
    return vk::Result::eSuccess;
}

// The common path for buffers, images and plain requirements. On failure the allocation is left
// null, so callers can pass it to Free without a check.
vk::Result MemoryAllocator::AllocateFor(const vk::MemoryRequirements2& requirements2,
                                        const AllocationCreateInfo& create, bool optimal,
                                        const vk::MemoryDedicatedAllocateInfo* dedicated,
                                        Allocation*& allocation) {
    allocation = nullptr;
    const vk::MemoryRequirements& requirements = requirements2.memoryRequirements;
    // Null when the request came through Allocate; the create functions chain the driver's
    // dedicated requirements here.
    const auto* needs = static_cast<const vk::MemoryDedicatedRequirements*>(requirements2.pNext);
    MemoryTypeRequest request = RequestOf(create.usage);
    // Replaces the usage's request completely. Nothing is required, so the result may lack host
    // visibility or coherence.
    if (create.prefer_host) {
        request = {{}, Flag::eHostVisible, Flag::eDeviceLocal};
    }
    const std::optional<u32> type =
        ChooseMemoryType(properties, requirements.memoryTypeBits, request);
    if (!type) {
        LOG_ERROR(LogClass, "No memory type for {} bytes (type bits {:#x}, usage {})",
                  requirements.size, requirements.memoryTypeBits, static_cast<u32>(create.usage));
        return vk::Result::eErrorFeatureNotPresent;
    }
    const u32 heap = HeapOf(*type);
    const vk::DeviceSize block_size = BlockSize(*type);
    // Requests above half a block get their own memory, since they would leave much of a block
    // hard to fill. With 64 MiB blocks the limit is 32 MiB.
    const bool wants_own =
        create.dedicated || requirements.size > block_size / 2 ||
        (needs && (needs->prefersDedicatedAllocation || needs->requiresDedicatedAllocation));
    std::scoped_lock lock{mutex};
    // Compares the bytes resources have asked for, not the larger amount held in blocks. With 900
    // of 1000 bytes in use, a request for 101 is refused and one for 100 goes on.
    if (create.within_budget &&
        heaps[heap].allocation_bytes + requirements.size >
            heap_size_for_testing.value_or(properties.memoryHeaps[heap].size)) {
        return vk::Result::eErrorOutOfDeviceMemory;
    }
    vk::Result result = vk::Result::eSuccess;
    if (wants_own) {
        result = AllocateDedicated(requirements, *type, allocation, dedicated);
    } else {
        Pool& pool = PoolFor(*type, optimal);
        for (const auto& block : pool.blocks) {
            if (const auto offset = block->Take(requirements.size, requirements.alignment)) {
                allocation =
                    new Allocation{block->memory, *offset, requirements.size,
                                   block->mapped ? block->mapped + *offset : nullptr, *type};
                allocation->block = block.get();
                break;
            }
        }
        if (!allocation) {
            auto block = std::make_unique<Block>();
            block->size = block_size;
            // A block carries no allocation flags. Requests that need device addressing never get
            // here, because CreateBuffer marks them dedicated.
            result = AllocateMemory(block_size, *type, nullptr, block->memory, block->mapped);
            if (result == vk::Result::eSuccess) {
                block->free.emplace(0, block_size);
                // Cannot come back empty: offset 0 suits any alignment, and the request is at most
                // half the block.
                const vk::DeviceSize offset =
                    *block->Take(requirements.size, requirements.alignment);
                allocation =
                    new Allocation{block->memory, offset, requirements.size,
                                   block->mapped ? block->mapped + offset : nullptr, *type};
                allocation->block = block.get();
                pool.blocks.push_back(std::move(block));
            } else {
                // No room for a whole block: the exact size may still fit.
                result = AllocateDedicated(requirements, *type, allocation, nullptr);
            }
        }
    }
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(LogClass, "Device memory allocation of {} bytes in memory type {} failed: {}",
                  requirements.size, *type, vk::to_string(result));
        return result;
    }
    // Free needs this to find the pool the block belongs to.
    allocation->optimal = optimal;
    allocation->coherent =
        static_cast<bool>(properties.memoryTypes[*type].propertyFlags & Flag::eHostCoherent);
    heaps[heap].allocation_bytes += requirements.size;
    ++heaps[heap].allocation_count;
    return vk::Result::eSuccess;
}

// Affects only requests made with within_budget; AllocateMemory still checks against the real heap
// size.
void MemoryAllocator::SetHeapSizeForTesting(std::optional<vk::DeviceSize> size) {
    std::scoped_lock lock{mutex};
    heap_size_for_testing = size;
}

vk::Result MemoryAllocator::Allocate(const vk::MemoryRequirements& requirements,
                                     const AllocationCreateInfo& create, bool optimal_image,
                                     Allocation*& allocation) {
    const vk::MemoryRequirements2 requirements2{requirements};
    return AllocateFor(requirements2, create, optimal_image, nullptr, allocation);
}

// Accepts null, which the failure paths of the create functions rely on.
void MemoryAllocator::Free(Allocation* allocation) {
    if (!allocation) {
        return;
    }
    std::scoped_lock lock{mutex};
    HeapStatistics& heap = heaps[HeapOf(allocation->memory_type)];
    heap.allocation_bytes -= allocation->size;
    --heap.allocation_count;
    Block* block = allocation->block;
    if (!block) {
        ReleaseMemory(allocation->memory, allocation->size, allocation->memory_type);
        delete allocation;
        return;
    }
    block->Give(allocation->offset, allocation->size);
    // The pool is looked up before the delete because the lookup reads the allocation's fields.
    Pool& pool = PoolFor(allocation->memory_type, allocation->optimal);
    delete allocation;
    if (block->live != 0) {
        return;
    }
    // One empty block stays for the next allocation; more go back.
    const auto empty = std::count_if(pool.blocks.begin(), pool.blocks.end(),
                                     [](const auto& b) { return b->live == 0; });
    // The count includes the block just emptied, so more than one means another empty block is
    // already in reserve. Keeping one avoids a driver allocation and release each time a single
    // resource comes and goes.
    if (empty > 1) {
        const auto it = std::find_if(pool.blocks.begin(), pool.blocks.end(),
                                     [block](const auto& b) { return b.get() == block; });
        // Must precede the erase, which destroys the block whose handle and size are read here.
        ReleaseMemory(block->memory, block->size, pool.memory_type);
        pool.blocks.erase(it);
    }
}

// Creates the buffer first because its memory requirements can only be queried from the handle,
// then allocates and binds.
vk::Result MemoryAllocator::CreateBuffer(const vk::BufferCreateInfo& info,
                                         const AllocationCreateInfo& create, vk::Buffer& buffer,
                                         Allocation*& allocation) {
    allocation = nullptr;
    vk::Result result = device.createBuffer(&info, nullptr, &buffer);
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(LogClass, "Buffer of {} bytes could not be created: {}", info.size,
                  vk::to_string(result));
        return result;
    }
    vk::StructureChain<vk::MemoryRequirements2, vk::MemoryDedicatedRequirements> requirements;
    const vk::BufferMemoryRequirementsInfo2 query{buffer};
    device.getBufferMemoryRequirements2(&query, &requirements.get<vk::MemoryRequirements2>());
    // Device-address buffers get memory of their own allocated for device
    // addressing, so that shared blocks never need the flag.
    const bool with_address = bool(info.usage & vk::BufferUsageFlagBits::eShaderDeviceAddress);
    const vk::MemoryAllocateFlagsInfo address_flags{vk::MemoryAllocateFlagBits::eDeviceAddress};
    vk::MemoryDedicatedAllocateInfo dedicated{{}, buffer};
    // Chained behind the dedicated info, so both structures reach the driver through the one
    // pointer AllocateFor passes on. Both are locals that outlive the call.
    dedicated.pNext = with_address ? &address_flags : nullptr;
    AllocationCreateInfo own = create;
    own.dedicated = create.dedicated || with_address;
    result = AllocateFor(requirements.get<vk::MemoryRequirements2>(), own, false, &dedicated,
                         allocation);
    if (result == vk::Result::eSuccess) {
        const vk::BindBufferMemoryInfo bind{buffer, allocation->memory, allocation->offset};
        result = device.bindBufferMemory2(1, &bind);
    }
    // Handles both a failed allocation, where the pointer is null and Free does nothing, and a
    // failed bind, where the memory has to go back.
    if (result != vk::Result::eSuccess) {
        Free(allocation);
        allocation = nullptr;
        device.destroyBuffer(buffer);
        buffer = nullptr;
    }
    return result;
}

// Follows the same steps as CreateBuffer, without the device-address handling.
vk::Result MemoryAllocator::CreateImage(const vk::ImageCreateInfo& info,
                                        const AllocationCreateInfo& create, vk::Image& image,
                                        Allocation*& allocation) {
    allocation = nullptr;
    vk::Result result = device.createImage(&info, nullptr, &image);
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(LogClass, "Image {}x{} {} could not be created: {}", info.extent.width,
                  info.extent.height, vk::to_string(info.format), vk::to_string(result));
        return result;
    }
    vk::StructureChain<vk::MemoryRequirements2, vk::MemoryDedicatedRequirements> requirements;
    const vk::ImageMemoryRequirementsInfo2 query{image};
    device.getImageMemoryRequirements2(&query, &requirements.get<vk::MemoryRequirements2>());
    const vk::MemoryDedicatedAllocateInfo dedicated{image, {}};
    // Images with any other tiling share the pool used for buffers.
    const bool optimal = info.tiling == vk::ImageTiling::eOptimal;
    result = AllocateFor(requirements.get<vk::MemoryRequirements2>(), create, optimal, &dedicated,
                         allocation);
    if (result == vk::Result::eSuccess) {
        const vk::BindImageMemoryInfo bind{image, allocation->memory, allocation->offset};
        result = device.bindImageMemory2(1, &bind);
    }
    if (result != vk::Result::eSuccess) {
        Free(allocation);
        allocation = nullptr;
        device.destroyImage(image);
        image = nullptr;
    }
    return result;
}

// The buffer goes first, because its range can be handed to another resource as soon as Free
// returns. The device must have finished using it.
void MemoryAllocator::DestroyBuffer(vk::Buffer buffer, Allocation* allocation) {
    device.destroyBuffer(buffer);
    Free(allocation);
}

void MemoryAllocator::DestroyImage(vk::Image image, Allocation* allocation) {
    device.destroyImage(image);
    Free(allocation);
}

// Converts an offset within the allocation to one within the memory object. Whole size means up to
// the allocation's end, not the block's. For 100 bytes at 1000 with 64-byte atoms, offset 20 and
// whole size cover bytes 1020 to 1100, widened to offset 960 and size 192.
vk::MappedMemoryRange MemoryAllocator::RangeOf(const Allocation& allocation, vk::DeviceSize offset,
                                               vk::DeviceSize size) const {
    const vk::DeviceSize length =
        size == VK_WHOLE_SIZE ? allocation.size - std::min(offset, allocation.size) : size;
    const vk::DeviceSize memory_size =
        allocation.block ? allocation.block->size : allocation.offset + allocation.size;
    const AlignedRange range =
        AlignToAtoms(allocation.offset + offset, length, memory_size, atom_size);
    return {allocation.memory, range.offset, range.size};
}

// Call after host writes and before the device reads them. Memory without a mapping also reports
// success, as the host cannot have written to it here.
vk::Result MemoryAllocator::Flush(const Allocation& allocation, vk::DeviceSize offset,
                                  vk::DeviceSize size) const {
    if (allocation.coherent || !allocation.mapped) {
        return vk::Result::eSuccess;
    }
    const vk::MappedMemoryRange range = RangeOf(allocation, offset, size);
    return device.flushMappedMemoryRanges(1, &range);
}

// Call once the device has finished writing and before the host reads the mapping.
vk::Result MemoryAllocator::Invalidate(const Allocation& allocation, vk::DeviceSize offset,
                                       vk::DeviceSize size) const {
    if (allocation.coherent || !allocation.mapped) {
        return vk::Result::eSuccess;
    }
    const vk::MappedMemoryRange range = RangeOf(allocation, offset, size);
    return device.invalidateMappedMemoryRanges(1, &range);
}

// Returns a copy taken under the lock, so the four figures agree with each other. A heap index
// beyond the array gives zeros.
HeapStatistics MemoryAllocator::Statistics(u32 heap) const {
    std::scoped_lock lock{mutex};
    return heap < heaps.size() ? heaps[heap] : HeapStatistics{};
}

} // namespace Vulkan
