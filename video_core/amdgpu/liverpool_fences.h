#pragma once
// Fences, GPU memory writes and waits: the handlers the draw pipe runs in
// stream order, the fence write into guest memory, the seams to the memory
// manager and the kernel clock, and the statistics of memory waits.

#include <chrono>
#include <span>
#include <unordered_map>

#include "common/types.h"
#include "video_core/amdgpu/pm4_fence_cmds.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu {

// Bits of the disabled-optimisations mask read here.
namespace DisabledBit {
constexpr u64 AsyncFences = 1ull << 18;
constexpr u64 FencesInPlace = 1ull << 38;
constexpr u64 FenceShortcut = 1ull << 39;
constexpr u64 EopOnRecordThread = 1ull << 41;
constexpr u64 WritesInPlace = 1ull << 42;
} // namespace DisabledBit

// Seams to the runtime, installed by the graphics driver; unset, guest
// memory has no backing view, the clock is the host's in nanoseconds and
// the mask reads 0.
using BackingWriter = bool (*)(u64 address, const void* data, u64 size);
using RangeCheck = bool (*)(u64 address, u64 size);
using CounterRead = u64 (*)();
void SetBackingWriter(BackingWriter writer);
// Whether the host may store into a range (a fence without backing).
void SetFenceRangeCheck(RangeCheck check);
void SetTscSource(CounterRead read, CounterRead frequency);
void SetDisabledOptimizationsReader(CounterRead reader);
u64 DisabledOptimizations();

constexpr u64 GpuCoreClockHz = 800'000'000;

// TARVEX_ASYNC_FENCES for one raw value: on when it begins with '1'.
bool AsyncFencesFrom(const char* raw);
// TARVEX_FRAME_STATS present, whatever its value (read once).
bool FrameStats();

// The fence write: through the backing view, else a direct store when the
// range may be stored to, else skipped with a warning.
void FenceWrite(u64 address, u64 value, u32 size);
// The write and interrupt of an end-of-pipe packet, now.
void SignalEop(const PM4CmdEventWriteEop& eop);
// The stores and interrupt of a compute RELEASE_MEM, now.
void SignalReleaseMem(RasterizerInterface* rasterizer, const PM4CmdReleaseMem& release,
                      u32 pipe_id);

// Draw-pipe handlers: run on a copy of the packet.
void RunEventWriteEop(RasterizerInterface& rasterizer, std::span<const u8> packet);
void RunEventWriteEos(RasterizerInterface& rasterizer, std::span<const u8> packet);
void RunWriteData(RasterizerInterface& rasterizer, std::span<const u8> packet);
void RunDmaData(RasterizerInterface& rasterizer, std::span<const u8> packet);
// The DMA_DATA selection rules shared by both queues.
void DmaSelect(RasterizerInterface& rasterizer, const PM4DmaData& dma);
// What a write from either queue waits for first: the draw pipe drained,
// host copies done and deferred signals sent.
void WaitHostCopiesFirst(RasterizerInterface& rasterizer);

using Clock = std::chrono::steady_clock;

// Whether the guest's memory a suspended wait polls can still be read: the
// guest may have unmapped it since the packet was checked.
bool GuestStillReadable(u64 address, u64 size);

// A wait that may never end is reported once, when it has lasted 2 s.
class StallReport {
public:
    // True the one time the wait reaches 2 s.
    bool Due() {
        const auto now = Clock::now();
        if (!began) {
            began = true;
            start = now;
        }
        if (reported || now - start < std::chrono::nanoseconds(2'000'000'001)) {
            return false;
        }
        reported = true;
        return true;
    }

private:
    Clock::time_point start{};
    bool began = false;
    bool reported = false;
};

// Statistics of measured graphics memory waits, per aligned address.
struct WaitNote {
    u64 waits = 0;
    u64 fence_hits = 0;
    u64 gpu_write_hits = 0;
    u64 drain_met = 0;
    u64 drain_not_met = 0;
    double total_ms = 0;
    double after_drain_ms = 0;
};
std::unordered_map<u64, WaitNote>& WaitNotes();
std::unordered_map<u64, u64>& ComputeWrites();
// Prints the per-second report once 5 s have passed since the window began.
void PrintWaitNotes();
void PrintWaitNotes(Clock::time_point now);
// Empties both maps and restarts the window at the next report.
void ResetWaitNotes();

} // namespace AmdGpu
