#pragma once
// The GPU side's view of guest memory, over the runtime's memory module:
// map notices for the rasterizer, validity tests, copies through the
// runtime's backing view, and page protection for write tracking.
#include "common/singleton.h"
#include "common/types.h"

namespace Core {

// What the memory manager asks of the rasterizer (and, through it, the
// texture cache). The rasterizer implements it and registers itself once.
class GpuMemoryClient {
public:
    virtual ~GpuMemoryClient() = default;
    virtual void RegisterMemory(u64 address, u64 size) = 0;
    virtual void MapMemory(u64 address, u64 size) = 0;
    virtual void UnmapMemory(u64 address, u64 size) = 0;
    virtual bool InvalidateMemory(u64 address, u64 size, bool from_gpu) = 0;
    virtual bool IsMapped(u64 address, u64 size) = 0;
    // The texture cache refreshes images over memory written through the
    // backing.
    virtual void NoteBackingWrite(u64 address, u64 size) = 0;
};

enum class MemoryPermission : u32 { None = 0, Read = 1, Write = 2, ReadWrite = 3 };

// The guest range the GPU side may use.
inline constexpr u64 GuestRangeStart = 0x10'0000'0000ULL;
inline constexpr u64 GuestRangeEnd = 0xFC'0000'0000ULL;
// Reads of at least SplitThreshold bytes go through the copy pool in chunks.
inline constexpr u64 CopyChunkSize = 0x80000;
inline constexpr u64 SplitThreshold = 0x200000;

class MemoryManager {
public:
    static MemoryManager* Instance() { return Common::Singleton<MemoryManager>::Instance(); }

    // Once, by the rasterizer: installs the runtime's map, unmap and
    // invalidate hooks, which replay every existing mapping at once.
    void SetRasterizer(GpuMemoryClient* rasterizer);
    GpuMemoryClient* Rasterizer() const { return rasterizer; }

    void InvalidateMemory(u64 address, u64 size);
    bool IsValidGpuMapping(u64 address, u64 size) const;
    // size cut to the contiguous mapped extent at address (0 when unmapped).
    u64 ClampRangeSize(u64 address, u64 size) const;
    // Unmapped gaps read as zeros.
    void CopySparseMemory(u64 address, u8* destination, u64 size) const;
    // False at the first part of the range that is not mapped.
    bool TryWriteBacking(void* address, const void* source, u64 size);

private:
    GpuMemoryClient* rasterizer = nullptr;
};

// Whether the bytes at [address, address + size) can be read without a
// fault: a valid GPU mapping answers from the mapping tables, without a
// system call; anything else (the game's image, host memory) is probed by the
// host. The trailer search's readable check.
bool IsReadableGuestRange(u64 address, u64 size);

// Reads guest memory through the runtime's backing view (no protection
// faults); the copy pool's guest reader.
void ReadBacking(u64 address, void* destination, u64 size);
// The runtime's mask of switched-off fast paths, reloaded from its file.
u64 DisabledOptimizations();
// A block of guest memory below 2^40 (the game's 40-bit fields); flags as
// the runtime's low-memory map takes them; null when none is left.
void* MapLowMemory(u64 size, s32 flags);

} // namespace Core
