// Compute rings: each mapped ring is a virtual compute queue of the command
// processor; a doorbell submits what was written since the previous one.
#include <array>
#include <bit>
#include <mutex>
#include <vector>

#include "common/log.h"
#include "core/libraries/gnmdriver/gnm_driver.h"
#include "core/libraries/gnmdriver/gnm_driver_state.h"

namespace Libraries::GnmDriver {

namespace {

constexpr const char* LogClass = "Lib.GnmDriver";

struct ComputeRing {
    u64 ring_base = 0;
    u32* read_pointer = nullptr;
    u32 ring_size_dw = 0;
    u32 pipe_id = 0;
    bool mapped = false;
};

// The rings by vqid - 1, with the dword offset each has been submitted up to.
// A freed slot is the next one handed out.
struct RingTable {
    std::mutex mutex;
    std::array<ComputeRing, MaxComputeQueues> rings{};
    // Kept by the doorbell side and reset on mapping; a doorbell carries just the new end, so the
    // start of each submission comes from here.
    std::array<u32, MaxComputeQueues> next_offset_dw{};
    std::vector<u32> free_slots = FreshFreeList();

    static std::vector<u32> FreshFreeList() {
        std::vector<u32> slots;
        // Filled from 55 down to 0, so taking from the back hands out slot 0 first, which is vqid
        // 1.
        for (u32 i = MaxComputeQueues; i > 0; --i) {
            slots.push_back(i - 1);
        }
        return slots;
    }
};

RingTable g_rings;

s32 CheckMap(u32 pipe, u32 queue, u64 ring_base, u32 ring_size_dw, const u32* read_pointer) {
    // The checks run in a fixed order and the first failure decides the error code.
    if (pipe > 6) {
        return ErrorComputePipe;
    }
    if (queue > 7) {
        return ErrorComputeQueue;
    }
    if (ring_base % 256 != 0) {
        return ErrorComputeRingBase;
    }
    // Zero has no bit set and is refused here too; 1024 passes, 1000 does not.
    if (!std::has_single_bit(ring_size_dw)) {
        return ErrorComputeRingSize;
    }
    // A null read pointer passes, since 0 is a multiple of 4; the map call then skips the write
    // through it.
    if (reinterpret_cast<uintptr_t>(read_pointer) % 4 != 0) {
        return ErrorComputeReadPointer;
    }
    return 0;
}

// The mapped ring of vqid, or null (logged) for one that names none.
ComputeRing* RingOf(u32 vqid) {
    // The caller holds g_rings.mutex. Testing 0 first matters, as vqid - 1 would wrap around for
    // it.
    if (vqid == 0 || vqid > MaxComputeQueues || !g_rings.rings[vqid - 1].mapped) {
        LOG_ERROR(LogClass, "vqid {} names no mapped compute queue; ignored", vqid);
        return nullptr;
    }
    return &g_rings.rings[vqid - 1];
}

} // namespace

void ResetComputeQueues() {
    // Clears this table alone; the command processor is not told to unmap anything.
    std::scoped_lock lock{g_rings.mutex};
    g_rings.rings = {};
    g_rings.next_offset_dw = {};
    g_rings.free_slots = RingTable::FreshFreeList();
}

s32 GUEST_ABI sceGnmMapComputeQueue(u32 pipe, u32 queue, u64 ring_base, u32 ring_size_dw,
                                    u32* read_pointer) {
    LOG_TRACE(LogClass, "called");
    if (const s32 error = CheckMap(pipe, queue, ring_base, ring_size_dw, read_pointer);
        error != 0) {
        return error;
    }
    u32 slot = 0;
    {
        std::scoped_lock lock{g_rings.mutex};
        if (g_rings.free_slots.empty()) {
            LOG_ERROR(LogClass, "all {} compute queues are mapped", MaxComputeQueues);
            return ErrorComputeNoQueue;
        }
        // Slots count from 0 and vqids from 1, which leaves 0 free to mean no queue. Slot 4 is
        // reported to the game as vqid 5.
        slot = g_rings.free_slots.back();
        g_rings.free_slots.pop_back();
        g_rings.rings[slot] = {ring_base, read_pointer, ring_size_dw, pipe, true};
        // A reused queue starts at the ring's beginning, like its read pointer.
        g_rings.next_offset_dw[slot] = 0;
        Driver().Processor().MapComputeQueue(
            slot + 1, ring_base, reinterpret_cast<u64>(read_pointer), ring_size_dw, pipe);
    }
    LOG_INFO(LogClass, "ASC pipe {} queue {} mapped to vqueue {}", pipe, queue, slot + 1);
    if (read_pointer != nullptr) {
        *read_pointer = 0;
    }
    // A positive result is the vqid; the error codes have the top bit set and so are negative as
    // s32.
    return static_cast<s32>(slot + 1);
}

s32 GUEST_ABI sceGnmMapComputeQueueWithPriority(u32 pipe, u32 queue, u64 ring_base,
                                                u32 ring_size_dw, u32* read_pointer, u32) {
    LOG_TRACE(LogClass, "called");
    return sceGnmMapComputeQueue(pipe, queue, ring_base, ring_size_dw, read_pointer);
}

s32 GUEST_ABI sceGnmUnmapComputeQueue(u32 vqid) {
    std::scoped_lock lock{g_rings.mutex};
    if (ComputeRing* ring = RingOf(vqid)) {
        // Clearing the flag makes a second unmap of the same vqid fail in RingOf, so the slot
        // cannot enter the free list twice.
        ring->mapped = false;
        g_rings.free_slots.push_back(vqid - 1);
        Driver().Processor().UnmapComputeQueue(vqid);
    }
    return 0;
}

void GUEST_ABI sceGnmDingDong(u32 vqid, u32 offset_dw) {
    LOG_DEBUG(LogClass, "vqid {}, offset_dw {}", vqid, offset_dw);
    if (vqid == 0) {
        return;
    }
    DriverState& state = Driver();
    // Held for the whole doorbell, so submissions from several threads do not interleave. The
    // table mutex is taken inside it, never the other way round in this code.
    std::scoped_lock lock{state.submit_lock};
    state.SubmitWait();
    ComputeRing ring;
    {
        std::scoped_lock table{g_rings.mutex};
        const ComputeRing* mapped = RingOf(vqid);
        if (mapped == nullptr) {
            return;
        }
        // Copied so the ring's fields can be used after the table lock is released.
        ring = *mapped;
    }
    // A doorbell past the ring's end would submit words outside it.
    if (offset_dw > ring.ring_size_dw) {
        LOG_ERROR(LogClass, "doorbell offset {} beyond the {}-dword ring of vqid {}; ignored",
                  offset_dw, ring.ring_size_dw, vqid);
        return;
    }
    u32& offset = g_rings.next_offset_dw[vqid - 1];
    const u32 current = offset;
    // The ring has no new words since the last doorbell, so nothing is submitted.
    if (offset_dw == current) {
        return;
    }
    const u32* base = reinterpret_cast<const u32*>(ring.ring_base);
    CommandProcessor& cp = state.Processor();
    // The writer has wrapped. In a 1024-dword ring with current 1000 and a doorbell of 24, the
    // first span is the 24 dwords from 1000 to the end and the second is dwords 0 to 23.
    if (offset_dw != 0 && offset_dw < current) {
        cp.SubmitAsc(vqid, {base + current, ring.ring_size_dw - current});
        offset = 0;
        cp.SubmitAsc(vqid, {base, offset_dw});
        offset = offset_dw;
        return;
    }
    // Offset 0 means written exactly up to the ring's end: with current 1000 of 1024, the size is
    // 24 and the next submission starts at 0.
    const u32 size = offset_dw != 0 ? offset_dw - current : ring.ring_size_dw - current;
    offset = offset_dw;
    cp.SubmitAsc(vqid, {base + current, size});
}

void GUEST_ABI sceGnmDingDongForWorkload(u32 vqid, u32 offset_dw, u64) {
    LOG_DEBUG(LogClass, "called, redirecting to sceGnmDingDong");
    sceGnmDingDong(vqid, offset_dw);
}

} // namespace Libraries::GnmDriver
