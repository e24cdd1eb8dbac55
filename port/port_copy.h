#pragma once
// The host copy worker pool: asynchronous tasks counted in epochs with
// callbacks that run once everything queued before them is done, per-thread
// batches of small copies, and a parallel loop shared with the caller.
// Everything runs inline when the pool has no thread or bit 17 of the
// disabled-optimisations mask is set.
#include <atomic>
#include <functional>

#include "common/types.h"

namespace PortCopy {

struct Item;
using ItemFunction = void (*)(const Item&);

// One queued copy. The pool reads only `function` and `size`; the other
// words belong to the function's owner.
struct Item {
    ItemFunction function;
    void* context;
    u64 guest_address;
    void* host_destination;
    u64 size;
    void* buffer;
};
static_assert(sizeof(Item) == 48);

bool Enabled();
void Async(std::function<void()> fn);
void QueueCopy(const Item& item);
void FlushBatch();
void AfterCopies(std::function<void()> fn);
void WaitAsync();
void ParallelFor(u64 count, const std::function<void(u64)>& fn);

// Threads the pool runs (0: inline mode). Creates the pool if needed.
u32 ThreadCount();
// Items waiting in the calling thread's batch.
u64 BatchItems();
// The thread count for a TARVEX_COPY_THREADS value (null: unset) and a
// processor count.
u32 ComputeThreadCount(const char* env_value, u32 cpu_count);

// Seams to the runtime, which the GPU side does not link directly:
// the disabled-optimisations mask (reads 0 until set), and the read of
// guest memory through the backing (a plain copy from the guest address,
// which is also the host address, until set).
using MaskReader = u64 (*)();
using GuestReader = void (*)(u64 guest_address, void* destination, u64 size);
void SetDisabledOptimizationsReader(MaskReader reader);
namespace Detail {
u64 ZeroMask();
inline std::atomic<MaskReader> mask_reader{&ZeroMask};
} // namespace Detail
// The disabled-optimisations mask as the installed reader gives it; in
// line, as hot paths ask it on every bind.
inline u64 DisabledOptimizations() {
    return Detail::mask_reader.load(std::memory_order_relaxed)();
}
void SetGuestReader(GuestReader reader);
void ReadGuest(u64 guest_address, void* destination, u64 size);

} // namespace PortCopy
