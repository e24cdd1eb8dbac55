#pragma once
// The renderer's device-memory allocator: large blocks per memory type,
// carved into sub-allocations from free lists, with dedicated memory for
// large resources and persistently mapped host-visible memory.

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// What a resource's memory is for; picks the memory type.
enum class MemoryUsage : u8 {
    DeviceLocal, // GPU only; host-visible only when that is all there is
    Upload,      // host writes, GPU reads: host-visible, coherent
    Readback,    // GPU writes, host reads: host-visible, cached preferred
};

struct AllocationCreateInfo {
    MemoryUsage usage = MemoryUsage::DeviceLocal;
    // Own vkDeviceMemory regardless of size.
    bool dedicated = false;
    // Fail with ErrorOutOfDeviceMemory rather than take the heap past its
    // size (the driver's budget when it reports one).
    bool within_budget = false;
    // Host-visible memory first; device-local only when nothing else fits.
    bool prefer_host = false;
};

struct MemoryTypeRequest {
    vk::MemoryPropertyFlags required;
    vk::MemoryPropertyFlags preferred;
    vk::MemoryPropertyFlags avoided;
};
MemoryTypeRequest RequestOf(MemoryUsage usage);

// The memory type among type_bits that has every required flag, with the
// most preferred and fewest avoided flags (lowest index on a tie).
std::optional<u32> ChooseMemoryType(const vk::PhysicalDeviceMemoryProperties& properties,
                                    u32 type_bits, const MemoryTypeRequest& request);

// The range of a flush or invalidation of bytes [begin, begin + length) of a
// memory object of memory_size bytes: widened to whole atoms, never past the
// object's end.
struct AlignedRange {
    vk::DeviceSize offset = 0;
    vk::DeviceSize size = 0;
};
AlignedRange AlignToAtoms(vk::DeviceSize begin, vk::DeviceSize length, vk::DeviceSize memory_size,
                          vk::DeviceSize atom);

class MemoryAllocator;

// One piece of device memory owned by a resource.
struct Allocation {
    Allocation(vk::DeviceMemory memory_, vk::DeviceSize offset_, vk::DeviceSize size_,
               std::byte* mapped_, u32 memory_type_)
        : memory{memory_}, offset{offset_}, size{size_}, mapped{mapped_}, memory_type{
                                                                              memory_type_} {}

    vk::DeviceMemory memory;
    vk::DeviceSize offset = 0;
    vk::DeviceSize size = 0;
    // Start of this allocation in host memory when its type is host-visible.
    std::byte* mapped = nullptr;
    u32 memory_type = 0;
    bool coherent = false;

private:
    friend class MemoryAllocator;
    struct Block* block = nullptr; // null for dedicated memory
    bool optimal = false;
};

struct HeapStatistics {
    u64 allocation_bytes = 0; // sizes the resources asked for
    u64 block_bytes = 0;      // device memory held, blocks and dedicated
    u32 allocation_count = 0;
    u32 block_count = 0;
};

class MemoryAllocator {
public:
    static constexpr vk::DeviceSize DefaultBlockSize = 64ull << 20;

    // Blocks are block_size bytes, or an eighth of a heap below 1 GiB.
    MemoryAllocator(vk::PhysicalDevice physical_device, vk::Device device,
                    vk::DeviceSize block_size = DefaultBlockSize);
    ~MemoryAllocator();
    MemoryAllocator(const MemoryAllocator&) = delete;
    MemoryAllocator& operator=(const MemoryAllocator&) = delete;

    // Each create returns the driver's (or the allocator's) error and leaves
    // nothing behind on failure; the error is also logged with its size.
    vk::Result CreateBuffer(const vk::BufferCreateInfo& info, const AllocationCreateInfo& create,
                            vk::Buffer& buffer, Allocation*& allocation);
    vk::Result CreateImage(const vk::ImageCreateInfo& info, const AllocationCreateInfo& create,
                           vk::Image& image, Allocation*& allocation);
    void DestroyBuffer(vk::Buffer buffer, Allocation* allocation);
    void DestroyImage(vk::Image image, Allocation* allocation);

    // Memory for requirements that a caller binds itself.
    vk::Result Allocate(const vk::MemoryRequirements& requirements,
                        const AllocationCreateInfo& create, bool optimal_image,
                        Allocation*& allocation);
    void Free(Allocation* allocation);

    // Host writes made visible to the device, and device writes to the host,
    // for bytes of a mapped allocation; nothing to do for coherent memory.
    vk::Result Flush(const Allocation& allocation, vk::DeviceSize offset = 0,
                     vk::DeviceSize size = VK_WHOLE_SIZE) const;
    vk::Result Invalidate(const Allocation& allocation, vk::DeviceSize offset = 0,
                          vk::DeviceSize size = VK_WHOLE_SIZE) const;

    // Tests: the size every heap counts as for allocations that stay within
    // it (nothing: each heap's own).
    void SetHeapSizeForTesting(std::optional<vk::DeviceSize> size);

    HeapStatistics Statistics(u32 heap) const;
    u32 HeapCount() const { return properties.memoryHeapCount; }
    vk::DeviceSize BlockSize(u32 memory_type) const;

private:
    struct Pool;
    Pool& PoolFor(u32 memory_type, bool optimal);
    vk::Result AllocateDedicated(const vk::MemoryRequirements& requirements, u32 memory_type,
                                 Allocation*& allocation,
                                 const vk::MemoryDedicatedAllocateInfo* dedicated);
    vk::Result AllocateMemory(vk::DeviceSize size, u32 memory_type, const void* next,
                              vk::DeviceMemory& memory, std::byte*& mapped);
    vk::Result AllocateFor(const vk::MemoryRequirements2& requirements,
                           const AllocationCreateInfo& create, bool optimal,
                           const vk::MemoryDedicatedAllocateInfo* dedicated,
                           Allocation*& allocation);
    void ReleaseMemory(vk::DeviceMemory memory, vk::DeviceSize size, u32 memory_type);
    u32 HeapOf(u32 memory_type) const { return properties.memoryTypes[memory_type].heapIndex; }

    vk::MappedMemoryRange RangeOf(const Allocation& allocation, vk::DeviceSize offset,
                                  vk::DeviceSize size) const;

    vk::Device device;
    vk::PhysicalDeviceMemoryProperties properties;
    vk::DeviceSize atom_size = 1;
    vk::DeviceSize preferred_block_size;
    mutable std::mutex mutex;
    // Two pools per type: linear resources and optimal images never share a
    // block, so the buffer-image granularity never applies.
    std::vector<std::unique_ptr<Pool>> pools;
    std::array<HeapStatistics, VK_MAX_MEMORY_HEAPS> heaps{};
    std::optional<vk::DeviceSize> heap_size_for_testing;
};

} // namespace Vulkan
