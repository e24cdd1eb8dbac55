/*
 * Connects guest memory, which the runtime owns, with the GPU client that caches it. Changes flow
 * from the runtime through three hooks to the client, while queries, copies and protection
 * requests flow from the GPU side to the runtime. The client pointer in the memory manager is
 * shared by both directions and may be null, in which case the hooks do nothing. SetRasterizer has
 * to run before the runtime can report anything to the client.
 */
#include "gpu/shim/memory_manager.h"

#include <array>
#include <chrono>

#include "common/port_stats.h"
#include "gpu/shim/address_space.h"
#include "gpu/shim/write_log.h"
#include "host/fault.h"
#include "port/port_copy.h"
#include "runtime/memory/lowmem.h"
#include "runtime/memory/memory.h"

namespace Core {

namespace {

// Looked up at each hook call, so the hooks follow a later change of client without being
// installed again.
GpuMemoryClient* Client() {
    return MemoryManager::Instance()->Rasterizer();
}

// The runtime keeps bare function pointers.
void MapHook(u64 address, u64 size) {
    if (GpuMemoryClient* client = Client()) {
        client->RegisterMemory(address, size);
        client->MapMemory(address, size);
    }
}

void UnmapHook(u64 address, u64 size) {
    if (GpuMemoryClient* client = Client()) {
        client->UnmapMemory(address, size);
    }
}

// Returns false without a client, and otherwise the client's own answer.
bool InvalidateHook(u64 address, u64 size) {
    GpuMemoryClient* client = Client();
    return client != nullptr && client->InvalidateMemory(address, size, false);
}

constexpr u64 PageCount(u64 size) {
    // Rounds up to whole 4096-byte pages: 1 and 4096 give 1, 4097 gives 2, and 0 gives 0.
    return (size + 4095) / 4096;
}

} // namespace

void MemoryManager::SetRasterizer(GpuMemoryClient* rasterizer_) {
    // Stored before the hooks are installed, so a hook called right away already finds the client.
    rasterizer = rasterizer_;
    runtime_memory_set_gpu_hooks(MapHook, UnmapHook, InvalidateHook);
}

void MemoryManager::InvalidateMemory(u64 address, u64 size) {
    if (rasterizer != nullptr) {
        rasterizer->InvalidateMemory(address, size, false);
    }
}

bool MemoryManager::IsValidGpuMapping(u64 address, u64 size) const {
    constexpr u64 Limit = 1ULL << 40;
    // Comparing size with Limit - address avoids the overflow that address + size could have; the
    // subtraction cannot wrap because address is tested first. A range ending exactly at the limit
    // is refused too.
    if (address < 0x10000 || address >= Limit || size >= Limit - address) {
        return false;
    }
    // An empty range is tested as one byte, so it is valid only where its address is mapped.
    const u64 tested = size == 0 ? 1 : size;
    if (rasterizer != nullptr && rasterizer->IsMapped(address, tested)) {
        return true;
    }
    return runtime_memory_is_mapped(address, tested);
}

u64 MemoryManager::ClampRangeSize(u64 address, u64 size) const {
    return runtime_memory_clamp(address, size);
}

void MemoryManager::CopySparseMemory(u64 address, u8* destination, u64 size) const {
    if (size < SplitThreshold || !PortCopy::Enabled()) {
        runtime_memory_read_backing(address, destination, size);
        return;
    }
    // Rounds up, so a remainder gets its own chunk: two full chunks and 10 bytes give 3, the last
    // with length 10. The chunks do not overlap, so they can be copied in any order.
    const u64 chunks = (size + CopyChunkSize - 1) / CopyChunkSize;
    PortCopy::ParallelFor(chunks, [&](u64 i) {
        const u64 offset = i * CopyChunkSize;
        const u64 length = size - offset < CopyChunkSize ? size - offset : CopyChunkSize;
        runtime_memory_read_backing(address + offset, destination + offset, length);
    });
}

bool MemoryManager::TryWriteBacking(void* address, const void* source, u64 size) {
    const u64 guest = reinterpret_cast<u64>(address);
    // Noted before the write is tried, so the log also holds writes that the runtime then refuses.
    PortWriteLog::Note(guest, source, size, PortWriteLog::Source::Backing);
    const bool written = runtime_memory_write_backing(guest, source, size);
    // The client hears only of writes that succeeded and are longer than 8 bytes.
    if (written && rasterizer != nullptr && size > 8) {
        rasterizer->NoteBackingWrite(guest, size);
    }
    return written;
}

bool IsReadableGuestRange(u64 address, u64 size) {
    if (MemoryManager::Instance()->IsValidGpuMapping(address, size)) {
        return true;
    }
    // Memory outside the known mappings is probed by really reading it in pieces of up to 64
    // bytes: 130 bytes take reads of 64, 64 and 2. The first failed read ends the probe, and size
    // 0 succeeds without one.
    std::array<u8, 64> bytes;
    while (size > 0) {
        const u64 chunk = size < bytes.size() ? size : bytes.size();
        if (!Host::ReadChecked(bytes.data(), address, chunk)) {
            return false;
        }
        address += chunk;
        size -= chunk;
    }
    return true;
}

void ReadBacking(u64 address, void* destination, u64 size) {
    runtime_memory_read_backing(address, destination, size);
}

u64 DisabledOptimizations() {
    return runtime_disabled_optimizations.load(std::memory_order_relaxed);
}

void* MapLowMemory(u64 size, s32 flags) {
    return runtime_low_map(size, flags);
}

void AddressSpace::Protect(u64 address, u64 size, MemoryPermission permission) {
    const auto start = PortStats::enabled ? std::chrono::steady_clock::now()
                                          : std::chrono::steady_clock::time_point{};
    // Adds the elapsed time in its destructor, so the protection call at the end of the function
    // is included.
    struct ProtectTime {
        std::chrono::steady_clock::time_point start;
        ~ProtectTime() {
            if (PortStats::enabled) {
                PortStats::t_protect +=
                    static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
            }
        }
    } timing{start};
    const u32 bits = static_cast<u32>(permission);
    const u64 pages = PageCount(size);
    PortStats::protect_calls += 1;
    PortStats::protect_pages += pages;
    // Calls that leave bit 2 clear are counted as revoking, in addition to the totals above.
    if ((bits & 2) == 0) {
        PortStats::protect_revoke_calls += 1;
        PortStats::protect_revoke_pages += pages;
    }
    runtime_memory_gpu_protect(address, size, (bits & 1) != 0, (bits & 2) != 0);
}

boost::icl::interval_set<u64> AddressSpace::GetUsableRegions() const {
    boost::icl::interval_set<u64> regions;
    // Half-open: GuestRangeEnd itself is not part of the region.
    regions += boost::icl::interval<u64>::right_open(GuestRangeStart, GuestRangeEnd);
    return regions;
}

} // namespace Core
