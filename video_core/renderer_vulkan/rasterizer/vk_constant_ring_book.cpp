// The constant ring's positions: allocation and tick-based reclaim.

#include <algorithm>

#include "video_core/renderer_vulkan/rasterizer/vk_constant_ring.h"

namespace Vulkan {

// Positions count up across laps; the offset is the position modulo Capacity. A refusal leaves
// head where it was.
std::optional<ConstantRingBook::Allocation> ConstantRingBook::Allocate(u64 size, u64 alignment) {
    if (size == 0 || size > Capacity || alignment == 0 || (alignment & (alignment - 1)) != 0) {
        return std::nullopt;
    }
    u64 start = (head + alignment - 1) & ~(alignment - 1);
    // With 64 bytes left in the lap, a request for 256 moves to offset 0 of the next one.
    if (start % Capacity + size > Capacity) {
        start = (start / Capacity + 1) * Capacity;
    }
    const u64 end = start + size;
    // The new bytes replace those one lap back, so everything below end - Capacity must be
    // retired. The first test keeps the unsigned subtraction from wrapping during the first lap.
    if (end > Capacity && end - Capacity > retired) {
        Reclaim(end);
        if (end - Capacity > retired) {
            return std::nullopt;
        }
    }
    head = end;
    return Allocation{start % Capacity, start};
}

void ConstantRingBook::Reclaim(u64 end) {
    clock->Refresh();
    const u64 reached = clock->KnownGpuTick();
    u64 next = taken.value.load(std::memory_order_relaxed);
    const u64 last = pushed.value.load(std::memory_order_acquire);
    while (next < last && end - Capacity > retired) {
        const Record& record = records[next % MaxRecords];
        if (record.tick > reached) {
            break;
        }
        retired = std::max(retired, record.position);
        ++next;
    }
    // The release hands the taken slots back to NotePacketPosition, which may then overwrite them.
    taken.value.store(next, std::memory_order_release);
}

void ConstantRingBook::NotePacketPosition(u64 position) {
    if (position == last_seen) {
        return;
    }
    const u64 tick = clock->CurrentTick();
    const u64 in_flight =
        pushed.value.load(std::memory_order_relaxed) - taken.value.load(std::memory_order_acquire);
    // Pushes a tick's last position once the tick changes: 100 and 200 noted at tick 5, then 300
    // at tick 6, push {200, 5}. With the records full the push is skipped, and a later record with
    // a higher position covers it.
    if (tick != last_seen_tick && last_seen != last_recorded && in_flight < MaxRecords) {
        const u64 index = pushed.value.load(std::memory_order_relaxed);
        records[index % MaxRecords] = {last_seen, last_seen_tick};
        pushed.value.store(index + 1, std::memory_order_release);
        last_recorded = last_seen;
    }
    last_seen = position;
    last_seen_tick = tick;
}

} // namespace Vulkan
