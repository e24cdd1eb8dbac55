/*
 * Decides how large buffer arenas are and where the memory behind them comes from.
 * MakeArenaBackend picks a backend from the device's features, and MakeArenaGeometry splits the
 * 40-bit guest space into arenas and blocks from limits such as a backend reports.
 * ArenaMemoryPolicy draws block memory through its backend: first from its own memory type under
 * the limit, then from other heaps, then from a reserve that MakeReserve has to set aside
 * beforehand. With the sparse backend those grants are real memory to be bound, with the dense one
 * they are entries in an account. FreeAll hands everything back and must run while the backend
 * still exists.
 */
#include "video_core/buffer_cache/arena_memory.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/assert.h"
#include "common/log.h"
#include "host/switch_rules.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace VideoCore {
namespace {

using Common::MiB;
constexpr u64 MaxReserve = 512 * MiB;

// Returns the driver's result instead of stopping, so that the policy can answer a full heap with
// its fallbacks. The handle is null after a failure. The device-address flag matches the usage the
// arenas are created with.
vk::Result CheckedAllocation(vk::Device device, u32 type, u64 size, VkDeviceMemory& memory) {
    vk::MemoryAllocateFlagsInfo flags{vk::MemoryAllocateFlagBits::eDeviceAddress};
    vk::MemoryAllocateInfo info{size, type, &flags};
    vk::DeviceMemory handle;
    const vk::Result result = device.allocateMemory(&info, nullptr, &handle);
    memory = result == vk::Result::eSuccess ? static_cast<VkDeviceMemory>(handle) : VK_NULL_HANDLE;
    return result;
}

class SparseBackend final : public ArenaBackend {
public:
    explicit SparseBackend(const Vulkan::Instance& instance_) : instance{instance_} {}

    bool Sparse() const override { return true; }
    u64 MaxArenaBytes() const override { return MaxBufferSize(); }
    u64 MaxBufferSize() const override { return instance.GetVk13Properties().maxBufferSize; }
    u32 LowestArenaBits() const override { return 30; }
    bool Integrated() const override {
        return instance.GetProperties().deviceType == vk::PhysicalDeviceType::eIntegratedGpu;
    }
    const vk::PhysicalDeviceMemoryProperties& MemoryProperties() const override {
        return instance.GetMemoryProperties();
    }
    vk::MemoryRequirements ArenaRequirements(u64 size) override {
        // The flags and usages must match those Buffer uses for the arena itself (AllUsages in
        // buffer.cpp), or the alignment and type bits would describe another buffer. The query
        // works on the create info alone, so no buffer is made.
        vk::BufferCreateInfo info{vk::BufferCreateFlagBits::eSparseBinding |
                                      vk::BufferCreateFlagBits::eSparseResidency,
                                  size, ArenaUsages(), vk::SharingMode::eExclusive};
        const vk::DeviceBufferMemoryRequirements query{&info};
        return instance.GetDevice().getBufferMemoryRequirements(query).memoryRequirements;
    }
    vk::Result Allocate(u32 type, u64 size, VkDeviceMemory& memory) override {
        return CheckedAllocation(instance.GetDevice(), type, size, memory);
    }
    void Free(VkDeviceMemory memory) override {
        instance.GetDevice().freeMemory(vk::DeviceMemory{memory});
    }
    Buffer MakeArena(u64 base, u64 size) override {
        return Buffer{instance, base, size, MemoryType::Sparse};
    }
    // UniqueBuffer stores no address for sparse buffers, so the device is asked for it here.
    u64 ArenaAddress(const Buffer& arena) override {
        return instance.GetDevice().getBufferAddress(vk::BufferDeviceAddressInfo{arena.Handle()});
    }
    vk::Result SubmitBinds(std::span<const vk::SparseBufferMemoryBindInfo> binds,
                           vk::Semaphore semaphore, u64 value, bool& submitted) override {
        // The timeline info carries the value the semaphore gets once the binds are done. It
        // points at the parameter, and info points at the timeline info, so both have to live
        // until bindSparse returns.
        const vk::TimelineSemaphoreSubmitInfo timeline{0, nullptr, 1, &value};
        vk::BindSparseInfo info{};
        info.pNext = &timeline;
        info.bufferBindCount = static_cast<u32>(binds.size());
        info.pBufferBinds = binds.data();
        info.signalSemaphoreCount = 1;
        info.pSignalSemaphores = &semaphore;
        submitted = true;
        return instance.GetGraphicsQueue().bindSparse(1, &info, vk::Fence{});
    }

    static vk::BufferUsageFlags ArenaUsages() {
        return vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst |
               vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer |
               vk::BufferUsageFlagBits::eIndexBuffer | vk::BufferUsageFlagBits::eVertexBuffer |
               vk::BufferUsageFlagBits::eIndirectBuffer |
               vk::BufferUsageFlagBits::eShaderDeviceAddress;
    }

private:
    const Vulkan::Instance& instance;
};

// Without sparse residency every arena is an ordinary device-address buffer
// with memory of its own (lavapipe commits it page by page as it is
// touched). Block memory is accounted against the heap but never allocated:
// the handles it hands out stand for those accounts only.
constexpr u64 DenseBlockSize = u64{2} << 20;

class DenseBackend final : public ArenaBackend {
public:
    explicit DenseBackend(const Vulkan::Instance& instance_)
        : instance{instance_}, max_allocation{
                                   instance_.GetPhysicalDevice()
                                       .getProperties2<vk::PhysicalDeviceProperties2,
                                                       vk::PhysicalDeviceVulkan11Properties>()
                                       .get<vk::PhysicalDeviceVulkan11Properties>()
                                       .maxMemoryAllocationSize} {}

    bool Sparse() const override { return false; }
    // One allocation holds a whole dense arena.
    u64 MaxArenaBytes() const override { return std::min(MaxBufferSize(), max_allocation); }
    // A quarter of the largest device-local heap at most, so that a small
    // heap keeps room for the frame: a 2 GiB heap gives a limit of 512 MiB,
    // arenas of 256 MiB (half the limit) and merged arenas of up to 512 MiB.
    // Arenas are never smaller than 256 MiB (LowestArenaBits), whatever the heap.
    u64 MaxBufferSize() const override {
        return DenseArenaLimit(instance.GetMemoryProperties(),
                               instance.GetVk13Properties().maxBufferSize);
    }
    u32 LowestArenaBits() const override { return 28; }
    bool Integrated() const override {
        return instance.GetProperties().deviceType == vk::PhysicalDeviceType::eIntegratedGpu;
    }
    const vk::PhysicalDeviceMemoryProperties& MemoryProperties() const override {
        return instance.GetMemoryProperties();
    }
    // Blocks of a dense arena are bookkeeping only, so they are made large:
    // the device-address table has an entry per block of the whole guest
    // space, 512 MiB of device memory at 16 KiB blocks but 4 MiB at 2 MiB,
    // which a small heap needs for the frame.
    vk::MemoryRequirements ArenaRequirements(u64 size) override {
        vk::BufferCreateInfo info{
            {}, size, SparseBackend::ArenaUsages(), vk::SharingMode::eExclusive};
        const vk::DeviceBufferMemoryRequirements query{&info};
        vk::MemoryRequirements requirements =
            instance.GetDevice().getBufferMemoryRequirements(query).memoryRequirements;
        // Raises a small alignment such as 256 bytes to 2 MiB, which BlockSizeFor turns into a
        // block size of 2 MiB.
        requirements.alignment = std::max<vk::DeviceSize>(requirements.alignment, DenseBlockSize);
        return requirements;
    }
    vk::Result Allocate(u32 type, u64 size, VkDeviceMemory& memory) override {
        // The lock covers the check and the update together; otherwise two threads could both find
        // room for the last block of a heap.
        std::scoped_lock lock{mutex};
        const auto& properties = instance.GetMemoryProperties();
        const u32 heap = properties.memoryTypes[type].heapIndex;
        // Filling the heap exactly is allowed. The error is the one a driver gives for a full
        // heap, so the policy's fallbacks work unchanged.
        if (used[heap] + size > properties.memoryHeaps[heap].size) {
            return vk::Result::eErrorOutOfDeviceMemory;
        }
        used[heap] += size;
        // Handles count up from 1, so none of them equals VK_NULL_HANDLE, which the policy reads
        // as having no reserve. They must not reach a Vulkan call.
        memory = reinterpret_cast<VkDeviceMemory>(++next_handle);
        accounts.emplace(memory, Account{heap, size});
        return vk::Result::eSuccess;
    }
    void Free(VkDeviceMemory memory) override {
        std::scoped_lock lock{mutex};
        // A null or already freed handle has no account and changes nothing.
        if (const auto it = accounts.find(memory); it != accounts.end()) {
            used[it->second.heap] -= it->second.size;
            accounts.erase(it);
        }
    }
    Buffer MakeArena(u64 base, u64 size) override {
        return Buffer{instance, base, size, MemoryType::DeviceLocal};
    }
    u64 ArenaAddress(const Buffer& arena) override { return arena.Unique().DeviceAddress(); }
    vk::Result SubmitBinds(std::span<const vk::SparseBufferMemoryBindInfo>, vk::Semaphore, u64,
                           bool& submitted) override {
        // Nothing will signal the semaphore, so the caller must not wait for value.
        submitted = false;
        return vk::Result::eSuccess;
    }

private:
    struct Account {
        u32 heap;
        u64 size;
    };
    const Vulkan::Instance& instance;
    u64 max_allocation;
    std::mutex mutex;
    std::array<u64, VK_MAX_MEMORY_HEAPS> used{};
    std::unordered_map<VkDeviceMemory, Account> accounts;
    u64 next_handle = 0;
};

} // namespace

// Twice the arena size should fit the limit, which leaves room to merge two arenas into one
// buffer. A limit of 4 GiB gives 31, arenas of 2 GiB, since 32 would need 8 GiB. At lowest_bits
// the loop stops even if the limit is smaller still.
u32 ArenaBitsFor(u64 max_buffer_size, u32 lowest_bits) {
    u32 bits = 32;
    while (bits > lowest_bits && max_buffer_size < (u64{2} << bits)) {
        --bits;
    }
    return bits;
}

// An alignment of 0 or 256 gives 16384, and one of 65536 gives 65536. The geometry's block_bits
// and arena_block_shift are exact only for a power of two, hence the check.
u32 BlockSizeFor(u64 alignment) {
    u64 size = std::max<u64>(alignment, 16384);
    if (alignment != 0) {
        size = (size + alignment - 1) / alignment * alignment;
    }
    const u32 block = static_cast<u32>(size);
    ASSERT_MSG(std::has_single_bit(block), "Sparse block size {} is not a power of 2", block);
    return block;
}

// With a limit of 512 MiB, an alignment of 2 MiB and lowest_bits of 28, arenas are 256 MiB, 4096
// of them cover the guest space, and each has 128 blocks of 21 bits. arena_block_shift is then 7:
// a block number counted over the whole space, shifted right by 7, gives its arena.
ArenaGeometry MakeArenaGeometry(u64 max_buffer_size, u64 alignment, u32 lowest_bits) {
    ArenaGeometry g;
    g.arena_bits = ArenaBitsFor(max_buffer_size, lowest_bits);
    g.arena_size = u64{1} << g.arena_bits;
    g.num_arenas = u64{1} << (GuestAddressBits - g.arena_bits);
    g.block_size = BlockSizeFor(alignment);
    g.block_bits = static_cast<u32>(std::countr_zero(g.block_size));
    g.blocks_per_arena = static_cast<u32>(g.arena_size / g.block_size);
    g.arena_block_shift = g.arena_bits - g.block_bits;
    return g;
}

u64 DenseArenaLimit(const vk::PhysicalDeviceMemoryProperties& memory, u64 max_buffer_size) {
    u64 heap = 0;
    for (u32 i = 0; i < memory.memoryHeapCount; ++i) {
        if (memory.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal) {
            heap = std::max<u64>(heap, memory.memoryHeaps[i].size);
        }
    }
    // Without a device-local heap a quarter of 0 would rule out every arena, so only the buffer
    // limit counts.
    return heap != 0 ? std::min(max_buffer_size, heap / 4) : max_buffer_size;
}

std::optional<u32> FindMemoryType(const vk::PhysicalDeviceMemoryProperties& properties,
                                  vk::MemoryPropertyFlags required, u32 type_bits) {
    for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
        if ((type_bits & (1u << i)) != 0 &&
            (properties.memoryTypes[i].propertyFlags & required) == required) {
            return i;
        }
    }
    return std::nullopt;
}

u64 ArenaLimitFrom(const char* primary, const char* alias) {
    const bool alias_given = primary == nullptr && alias != nullptr;
    const char* name = alias_given ? "WY_ARENA_LIMIT_MB" : "TARVEX_ARENA_LIMIT_MB";
    const u64 megabytes = static_cast<u64>(
        Host::NumberSwitch("TARVEX_ARENA_LIMIT_MB", alias_given ? alias : primary, name));
    return megabytes * MiB;
}

u64 ArenaLimitBytes() {
    static const u64 limit =
        ArenaLimitFrom(std::getenv("TARVEX_ARENA_LIMIT_MB"), std::getenv("WY_ARENA_LIMIT_MB"));
    return limit;
}

std::unique_ptr<ArenaBackend> MakeDenseArenaBackend(const Vulkan::Instance& instance) {
    return std::make_unique<DenseBackend>(instance);
}

std::unique_ptr<ArenaBackend> MakeArenaBackend(const Vulkan::Instance& instance) {
    const auto& features = instance.GetFeatures();
    // Both features are needed: sparse arenas are created with both flags, and residency is what
    // allows a buffer to be used while some of its blocks have no memory.
    if (features.sparseBinding && features.sparseResidencyBuffer) {
        return std::make_unique<SparseBackend>(instance);
    }
    LOG_INFO("Render.Vulkan", "No sparse buffer residency: dense buffer arenas");
    return MakeDenseArenaBackend(instance);
}

ArenaMemoryPolicy::ArenaMemoryPolicy(ArenaBackend& backend_, u32 memory_type_,
                                     u32 memory_type_bits_, u64 limit_)
    : backend{backend_}, memory_type{memory_type_},
      memory_type_bits{memory_type_bits_}, limit{limit_} {
}

// Allocated up front, so that it is still there when the heap is full, and not counted in
// allocated or against the limit. An 8 GiB heap gives 512 MiB, a 2 GiB heap 256 MiB. When an
// eighth of the heap is less than one block, or the allocation fails, reserve_memory stays null
// and FromReserve declines.
void ArenaMemoryPolicy::MakeReserve(u32 block_size) {
    if (backend.Integrated()) {
        return;
    }
    const auto& properties = backend.MemoryProperties();
    const u64 heap = properties.memoryHeaps[properties.memoryTypes[memory_type].heapIndex].size;
    const u64 size = std::min(heap / 8, MaxReserve) / block_size * block_size;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (size != 0 && backend.Allocate(memory_type, size, memory) == vk::Result::eSuccess) {
        reserve_memory = memory;
        reserve_size = size;
    }
}

ArenaMemoryPolicy::Grant ArenaMemoryPolicy::Allocate(u64 size) {
    // Stays in place when the limit forbids the attempt, so the final Check still has an error to
    // report.
    vk::Result result = vk::Result::eErrorOutOfDeviceMemory;
    if (limit == 0 || allocated + size <= limit) {
        VkDeviceMemory memory = VK_NULL_HANDLE;
        result = backend.Allocate(memory_type, size, memory);
        if (result == vk::Result::eSuccess) {
            allocated += size;
            owned.push_back(memory);
            return {memory, 0};
        }
        if (result != vk::Result::eErrorOutOfDeviceMemory) {
            Vulkan::Check(result);
        }
    }
    if (const auto grant = FromOtherHeaps(size)) {
        return *grant;
    }
    if (const auto grant = FromReserve(size)) {
        return *grant;
    }
    std::printf("GPU: video memory full: no room for %llu MiB of game memory (only VRAM can hold "
                "it on this GPU). A lower output resolution or upscaler preset needs less.\n",
                static_cast<unsigned long long>(size / MiB));
    std::fflush(stdout);
    Vulkan::Check(result);
    UNREACHABLE();
}

std::optional<ArenaMemoryPolicy::Grant> ArenaMemoryPolicy::FromOtherHeaps(u64 size) {
    const auto& properties = backend.MemoryProperties();
    const u32 own_heap = properties.memoryTypes[memory_type].heapIndex;
    for (u32 type = 0; type < properties.memoryTypeCount; ++type) {
        // Types on the policy's own heap are passed over, as they would draw on the same full or
        // capped memory. A failure of any kind just moves on to the next type.
        if ((memory_type_bits & (1u << type)) == 0 ||
            properties.memoryTypes[type].heapIndex == own_heap) {
            continue;
        }
        VkDeviceMemory memory = VK_NULL_HANDLE;
        if (backend.Allocate(type, size, memory) == vk::Result::eSuccess) {
            owned.push_back(memory);
            Vulkan::NoteOverBudget("buffer");
            return Grant{memory, 0};
        }
    }
    return std::nullopt;
}

std::optional<ArenaMemoryPolicy::Grant> ArenaMemoryPolicy::FromReserve(u64 size) {
    if (reserve_memory == VK_NULL_HANDLE || reserve_size - reserve_used < size) {
        return std::nullopt;
    }
    const u64 before = reserve_used;
    // The reserve is one allocation handed out front to back, and nothing is given back to it.
    // Grants share its handle and differ in offset, so offsets stay block-aligned only if callers
    // ask for whole blocks.
    reserve_used += size;
    // Prints on the first grant and whenever use enters a new quarter: with 512 MiB, going from
    // 126 to 128 MiB changes the quotient from 0 to 1.
    if (before == 0 || before * 4 / reserve_size != reserve_used * 4 / reserve_size) {
        std::printf("GPU: video memory full: game memory from its reserve (%llu of %llu MiB "
                    "used)\n",
                    static_cast<unsigned long long>(reserve_used / MiB),
                    static_cast<unsigned long long>(reserve_size / MiB));
        std::fflush(stdout);
    }
    return Grant{reserve_memory, before};
}

void ArenaMemoryPolicy::FreeAll() {
    // Vulkan requires that the GPU has finished with memory before it is freed. Clearing the list
    // and the reserve handle keeps a second call from freeing anything twice.
    for (const VkDeviceMemory memory : owned) {
        backend.Free(memory);
    }
    owned.clear();
    if (reserve_memory != VK_NULL_HANDLE) {
        backend.Free(reserve_memory);
        reserve_memory = VK_NULL_HANDLE;
    }
}

} // namespace VideoCore
