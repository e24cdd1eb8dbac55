// Guest memory events: mappings, CPU writes, write and read faults, and the
// ranges queued work is going to write.

#include "common/port_stats.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Vulkan {

void Rasterizer::MapMemory(u64 address, u64 size) {
    mapped_ranges.Map(address, size);
}

void Rasterizer::RegisterMemory(u64 address, u64 size) {
    page_manager.OnGpuMap(address, size);
}

void Rasterizer::UnmapMemory(u64 address, u64 size) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "UnmapMemory");
    buffer_cache.InvalidateMemory(address, size, false);
    texture_cache.UnmapMemory(address, size);
    mapped_ranges.Unmap(address, size);
}

bool Rasterizer::IsMapped(u64 address, u64 size) {
    const bool per_thread = (Core::DisabledOptimizations() & NoPerThreadRangesBit) == 0;
    return mapped_ranges.Contains(address, size, per_thread);
}

bool Rasterizer::InvalidateMemory(u64 address, u64 size, bool on_gpu_thread) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "InvalidateMemory");
    if (!IsMapped(address, size)) {
        return false;
    }
    texture_cache.ResolveReadbacks(address, size, on_gpu_thread, "cpu-write");
    buffer_cache.InvalidateMemory(address, size, on_gpu_thread);
    texture_cache.InvalidateMemory(address, size);
    return true;
}

bool Rasterizer::OnWriteFault(u64 address, bool on_gpu_thread) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "OnWriteFault");
    if (!InvalidateMemory(address, 8, on_gpu_thread)) {
        return false;
    }
    PortStats::tracker_faults.fetch_add(1, std::memory_order_relaxed);
    buffer_cache.ExtendWriteFault(address);
    return true;
}

bool Rasterizer::ReadMemory(u64 address, u64 size, bool on_gpu_thread) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "ReadMemory");
    if (!IsMapped(address, size)) {
        return false;
    }
    const bool resolved = texture_cache.ResolveReadbacks(address, size, on_gpu_thread, "cpu-read");
    if (!resolved || buffer_cache.IsRegionGpuModified(address, size)) {
        buffer_cache.ReadMemory(address, size, false, on_gpu_thread);
    }
    return true;
}

void Rasterizer::NoteBackingWrite(u64 address, u64 size) {
    texture_cache.NoteBackingWrite(address, size);
}

// A write queued behind the draw pipe is pending until the recording thread
// has passed every packet posted so far. Without a pipe nothing is queued
// unrecorded: nothing is noted and no range is pending.
void Rasterizer::NotePendingGpuWrite(u64 address, u64 size) {
    if (draw_pipe != nullptr && size != 0) {
        pending_writes.Note(address, size, draw_pipe->Produced());
    }
}

bool Rasterizer::PendingWriteOverlaps(u64 address, u64 size) {
    return draw_pipe != nullptr && pending_writes.Overlaps(address, size, draw_pipe->Consumed());
}

} // namespace Vulkan
