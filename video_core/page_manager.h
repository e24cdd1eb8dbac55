#pragma once
// The only place where the GPU side changes the host protection of guest
// pages. Every 4 KiB page below 1 TiB has a write-watcher and a read-watcher
// count; its protection follows from them. The access faults that the
// protection raises come back through the access-fault handler registered
// here and go on to the rasterizer.
#include <atomic>
#include <memory>

#include "common/page_table.h"
#include "common/types.h"
#include "video_core/page_state.h"

namespace VideoCore {

// What the page manager asks of the rasterizer (which implements it; tests
// bring their own).
class PageFaultRasterizer {
public:
    virtual ~PageFaultRasterizer() = default;
    // True when the whole range lies in guest ranges the map hook reported.
    virtual bool IsMapped(u64 address, u64 size) = 0;
    // True on the command-processor thread and the threads that record for it.
    virtual bool IsGpuSideThread() = 0;
    // True on the draw-preparation workers.
    virtual bool OnDrawPreparationWorker() = 0;
    // Serves a CPU write to a watched page; false when the address is not
    // GPU-mapped.
    virtual bool OnWriteFault(u64 address, bool on_gpu_side) = 0;
    // Serves a CPU read of a read-watched page; false when not GPU-mapped.
    virtual bool ReadMemory(u64 address, u64 size, bool on_gpu_side) = 0;
};

// Instruction address of the write fault the calling thread is serving,
// null at all other times.
extern thread_local const void* port_fault_rip;

// The locks of 64 consecutive pages, one bit each (set: held), zero when
// all are free, so a fresh block of them needs no construction. Pages are
// taken lowest first: a caller that finds a page of its mask held keeps the
// lower pages it got, gives back the higher ones and waits for that page.
// Held only across a watcher update (counters and protection calls), so
// waiters spin briefly, then yield. One atomic operation takes or releases
// every page of a word.
class PageLocks {
public:
    void Lock(u64 mask) {
        const u64 before = bits.fetch_or(mask, std::memory_order_acquire);
        if ((before & mask) != 0) [[unlikely]] {
            LockSlow(mask, before);
        }
    }
    void Unlock(u64 mask) { bits.fetch_and(~mask, std::memory_order_release); }

private:
    void LockSlow(u64 mask, u64 before);

    std::atomic<u64> bits{0};
};
static_assert(sizeof(PageLocks) == 8);

class PageManager {
public:
    class Impl;

    // Builds the signal-driven implementation and registers the fault
    // handler (once per process, priority 0).
    explicit PageManager(PageFaultRasterizer* rasterizer);
    // Over an implementation of the caller's (its own Protect).
    explicit PageManager(std::unique_ptr<Impl> implementation);
    ~PageManager();

    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;

    // Makes the tables cover a newly mapped range; changes no protection.
    void OnGpuMap(u64 address, u64 size);
    void OnGpuUnmap(u64 address, u64 size);

    // Applies the operations to every page the byte range touches and brings
    // their protection in line.
    void UpdatePageWatchers(u64 address, u64 size, PageOp write, PageOp read) const;
    // The same for the pages of one 16 MiB region whose mask bit is set.
    void UpdatePageWatchersForRegion(u64 base, const Bounds& bounds, const RegionBits& write_mask,
                                     const RegionBits& read_mask, PageOp write, PageOp read) const;

    // The watcher counts of a page (zero for a page never reserved).
    PageState StateOf(u64 address) const;

private:
    std::unique_ptr<Impl> impl;
};

class PageManager::Impl {
public:
    struct PageTraits {
        using Entry = PageState;
        static constexpr u64 AddressSpaceBits = TrackedAddressBits;
        static constexpr u64 PageBits = TrackerPageBits;
    };
    // One entry per 64 pages.
    struct MutexTraits {
        using Entry = PageLocks;
        static constexpr u64 AddressSpaceBits = TrackedAddressBits;
        static constexpr u64 PageBits = TrackerPageBits + 6;
    };

    explicit Impl(PageFaultRasterizer* rasterizer);
    virtual ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    virtual void OnMap(u64 address, u64 size);
    virtual void OnUnmap(u64 address, u64 size);
    virtual void Protect(u64 address, u64 size, Core::MemoryPermission permission) = 0;

    void UpdatePageWatchers(u64 address, u64 size, PageOp write, PageOp read);
    void UpdatePageWatchersForRegion(u64 base, const Bounds& bounds, const RegionBits& write_mask,
                                     const RegionBits& read_mask, PageOp write, PageOp read);
    PageState StateOf(u64 page) const;

    // Access-fault handler: true when the faulting access can be retried.
    static bool GuestFaultSignalHandler(void* context, void* fault_address);

    // Set when an implementation is built; the fault handler's rasterizer.
    static inline std::atomic<PageFaultRasterizer*> rasterizer{nullptr};

protected:
    // Registers the fault handler with the process's signal dispatcher.
    static void RegisterFaultHandler();

private:
    enum class FaultCause { Watchers, Lifted, NotOurs };
    struct Run;
    struct HandlerUse;

    void Reserve(u64 first_page, u64 last_page);
    template <typename Deltas>
    void ApplyPages(u64 first, u64 stop, const Deltas& deltas);
    void Visit(PageState& state, u64 page, int write_delta, int read_delta, Run& run);
    void Issue(const Run& run);
    FaultCause ClassifyFault(u64 address, bool is_write, u64 rip);

    Common::MultiLevelPageTable<PageTraits> states;
    Common::MultiLevelPageTable<MutexTraits> mutexes; // indexed by page / 64

    // The implementation the fault handler serves, and how many handler
    // calls are using it; destruction waits for those to leave.
    static inline std::atomic<Impl*> live{nullptr};
    static inline std::atomic<u32> handlers_inside{0};
};

// Protection through the runtime's memory module.
class SignalImpl final : public PageManager::Impl {
public:
    explicit SignalImpl(PageFaultRasterizer* rasterizer);
    void Protect(u64 address, u64 size, Core::MemoryPermission permission) override;
};

} // namespace VideoCore
