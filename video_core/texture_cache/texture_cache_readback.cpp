// Pending readbacks: GPU results that land in guest memory once the GPU has
// passed their tick, guest accesses that wait for exactly the copy over
// them, cancellation, and the per-source statistics.
#include <chrono>
#include <semaphore>

#include "common/log.h"
#include "common/port_stats.h"
#include "gpu/shim/memory_manager.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_wait_diagnostics.h"
#include "video_core/texture_cache/texture_cache.h"
#include "host/sleep.h"

namespace VideoCore {

namespace {

// Compares the name with NameOf of each source in turn. A name that matches none becomes Unknown,
// and ResolveReadbacks then skips the handling it keeps for CPU accesses.
ReadbackSource SourceOf(std::string_view name) {
    for (u32 i = 0; i < NumReadbackSources; ++i) {
        if (NameOf(static_cast<ReadbackSource>(i)) == name) {
            return static_cast<ReadbackSource>(i);
        }
    }
    return ReadbackSource::Unknown;
}

class CacheBackend final : public TextureCache::Readbacks::Backend {
public:
    CacheBackend(Vulkan::Scheduler& scheduler_, Vulkan::Runtime& runtime_,
                 BufferCache& buffer_cache_, PageManager& page_manager_)
        : scheduler{scheduler_}, runtime{runtime_}, buffer_cache{buffer_cache_},
          page_manager{page_manager_} {}

    u64 CurrentTick() override { return scheduler.CurrentTick(); }
    bool TickDone(u64 tick) override {
        // The first test needs no refresh of the semaphore. Only when it fails is the semaphore
        // refreshed and the tick tested again, so a tick that has just passed is still noticed.
        if (scheduler.IsFree(tick)) {
            return true;
        }
        scheduler.GetMasterSemaphore().Refresh();
        return scheduler.IsFree(tick);
    }
    void WaitTick(u64 tick) override { scheduler.Wait(tick); }
    void FinishGpu() override { scheduler.Finish(); }
    // The interface carries the two page operations as plain integers, so they must hold PageOp
    // values; they are cast straight back.
    void Watch(u64 address, u64 size, int write, int read) override {
        page_manager.UpdatePageWatchers(address, size, static_cast<PageOp>(write),
                                        static_cast<PageOp>(read));
    }
    void ReadGuest(u64 address, u8* destination, u64 size) override {
        Core::MemoryManager::Instance()->CopySparseMemory(address, destination, size);
    }
    const u8* Data(const Vulkan::StagingBufferRef& staging) override {
        // The GPU wrote this memory. Without the invalidate, the CPU could read stale bytes
        // through the mapping when the memory is not coherent.
        staging.buffer->Invalidate(staging.offset, staging.size);
        return staging.mapped_data;
    }
    bool WriteGuest(u64 address, const u8* source, u64 size) override {
        return Core::MemoryManager::Instance()->TryWriteBacking(reinterpret_cast<void*>(address),
                                                                source, size);
    }
    void Published(u64 address, u64 size, u64 generation) override {
        buffer_cache.NoteReadbackPublished(address, size, generation);
    }
    void Release(const Vulkan::StagingBufferRef& staging) override {
        runtime.GetStagingPool().FreeDeferred(staging);
    }

private:
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    BufferCache& buffer_cache;
    PageManager& page_manager;
};

} // namespace

void TextureCache::MakeReadbackQueue() {
    // The backend has to exist before the queue, which is constructed on it and reaches the
    // scheduler, guest memory and page watchers through it.
    readback_backend =
        std::make_unique<CacheBackend>(scheduler, runtime, buffer_cache, page_manager);
    readbacks = std::make_unique<Readbacks>(*readback_backend, readback_mutex, stale_readback);
}

void TextureCache::RetireAllReadbacks() {
    std::scoped_lock lock{readback_mutex};
    readbacks->Retire();
}

// Unlike RetireAllReadbacks, this leaves readback_mutex to the caller, and it passes on what
// Retire reports.
bool TextureCache::RetireReadbacks() {
    return readbacks->Retire();
}

void TextureCache::QueueBufferReadback(u64 address, u64 size, Vulkan::StagingBufferRef staging,
                                       u64 generation) {
    if (!deferred_readback) {
        // The buffer cache waits for its copies itself in this mode; a
        // caller that queues anyway gets its bytes landed now.
        scheduler.Finish();
        std::scoped_lock lock{readback_mutex};
        // A copy that did not land is not announced to the buffer cache, and neither is one with
        // generation 0.
        if (readbacks->Land(address, readback_backend->Data(staging), size) && generation != 0) {
            buffer_cache.NoteReadbackPublished(address, size, generation);
        }
        runtime.GetStagingPool().FreeDeferred(staging);
        return;
    }
    std::scoped_lock lock{readback_mutex};
    // Finished copies are retired first, so that room has to be made only against those still
    // pending.
    readbacks->Retire();
    readbacks->MakeRoom(size);
    readbacks->Push(address, size, staging, generation, true);
}

void TextureCache::CancelReadbacks(u64 address, u64 size) {
    // Without deferral QueueBufferReadback lands its bytes at once, so the queue holds nothing to
    // cancel.
    if (!deferred_readback) {
        return;
    }
    std::scoped_lock lock{readback_mutex};
    readbacks->Cancel(address, size);
}

// Returns true only after a wait for the range has been carried out. False means deferral is off,
// nothing is pending, or no queued copy over the range needs waiting for.
bool TextureCache::ResolveReadbacks(u64 address, u64 size, bool on_gpu_thread,
                                    std::string_view source_name) {
    if (!deferred_readback || !readbacks->Pending()) {
        return false;
    }
    const ReadbackSource source = SourceOf(source_name);
    {
        // The lock covers only this look at the queue. WaitForReadbacks takes the same mutex,
        // possibly on the command processor's thread while this one is parked, so holding it
        // further down would deadlock.
        std::scoped_lock lock{readback_mutex};
        if (stale_readback && source == ReadbackSource::CpuWrite) {
            readbacks->ApplyByteRule(address, size);
        }
        if (!readbacks->WaitTick(address, size)) {
            return false;
        }
    }
    // The GPU thread must do the wait itself: parked on a command sent to its own queue, it would
    // never get to run it. Without a command processor there is no thread to hand it to.
    if (on_gpu_thread || liverpool == nullptr) {
        WaitForReadbacks(address, size, source);
        return true;
    }
    // The copy lands on the command processor's thread; this guest thread
    // is parked until it has.
    std::binary_semaphore done{0};
    // The command refers to the semaphore on this thread's stack, so the function must not return
    // before the release.
    liverpool->SendCommand<false>([this, address, size, source, &done] {
        WaitForReadbacks(address, size, source);
        done.release();
    });
    // No time-out: the bytes must land. A long wait means the command
    // processor waits on something this thread holds; say where.
    const auto begin = std::chrono::steady_clock::now();
    // Each expired interval logs a warning and counts it, then the loop waits again. The time
    // shown runs from begin, so successive warnings give a growing total, not the time since the
    // last one.
    while (!done.try_acquire_for(wait_report_interval)) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - begin);
        LOG_WARNING("Render.Vulkan",
                    "A guest thread has waited {} ms for the readback over {:#x}+{:#x} to "
                    "land; still waiting",
                    waited.count(), address, size);
        long_wait_reports.fetch_add(1);
    }
    return true;
}

void TextureCache::WaitForReadbacks(u64 address, u64 size, ReadbackSource source) {
    std::scoped_lock lock{readback_mutex};
    // Taken after the lock, so time spent waiting for the mutex is not part of the readback wait
    // statistic.
    const u64 started = Host::MonotonicNs();
    const bool diagnostics = Vulkan::WaitDiagnostics::Enabled();
    if (diagnostics && (source == ReadbackSource::CpuWrite || source == ReadbackSource::CpuRead)) {
        NoteCpuAccess(address, size);
    }
    const Readbacks::WaitResult result = readbacks->WaitFor(address, size);
    if (diagnostics) {
        // A duration is passed on only if the GPU was still busy. Otherwise the access is noted
        // without one, which keeps it apart from a real wait of zero length.
        readback_stats.Note(source, size,
                            result.gpu_busy ? std::optional{result.wait_ns} : std::nullopt);
    }
    if (PortStats::enabled) {
        PortStats::t_readback_wait.fetch_add(Host::MonotonicNs() - started,
                                             std::memory_order_relaxed);
    }
}

void TextureCache::NoteCpuAccess(u64 address, u64 size) {
    for (ReadbackImageStat& slot : readback_slots) {
        // Widened to 64 bits before multiplying, so large images do not overflow. A 1920x1080 slot
        // of 32 bits covers 8294400 bytes. Address 0 marks an empty slot, and one access may count
        // for several overlapping slots.
        const u64 bytes = u64{slot.width} * slot.height * slot.bits / 8;
        if (slot.address != 0 && BytesOverlap(slot.address, bytes, address, size)) {
            ++slot.cpu_accesses;
        }
    }
}

} // namespace VideoCore
