#pragma once
// Per-page modification bits of guest memory in 16 MiB regions: whether the
// CPU may have written a page since the GPU copy was brought up to date,
// whether the GPU wrote it since guest memory was, and whether CPU reads of
// it are trapped while it is GPU-modified. Every bit change goes together
// with the matching watcher change in the page manager.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/types.h"
#include "video_core/page_manager.h"
#include "video_core/page_state.h"

namespace VideoCore {

class RegionManager {
public:
    // Fills the bits of a fresh region: every page CPU-modified.
    void Prepare(PageManager* page_manager, s32 readbacks_mode);

    // True when read watchers are placed on read-watched GPU-modified pages
    // in readbacks mode 1 (TARVEX_READ_WATCH unset or not starting with '0').
    static bool ReadWatchActive();

    // Changes the CPU and GPU bits of every page of the range, with the
    // matching watcher changes. The unlocked form is for callers that hold
    // `lock` already.
    template <StateOp cpu_op, StateOp gpu_op, bool locked>
    void ChangeRegionState(u64 offset, u64 size);

    // Calls callback(guest address, size) for each run of pages of the range
    // whose `type` bit is set, then applies the two operations. The callback
    // runs under `lock` and must only record the range.
    template <Type type, StateOp cpu_op, StateOp gpu_op, bool locked, typename Callback>
    void ForEachModifiedRange(u64 offset, u64 size, Callback&& callback);

    // Records (or forgets) that reads of the range's pages are to be trapped
    // while they are GPU-modified.
    void WatchReads(u64 offset, u64 size, bool watch);

    // A CPU write faulted in the range: the pages that are not GPU-modified
    // become writable and CPU-modified.
    void ExtendWriteFault(u64 offset, u64 size);

    // Calls callback(word index, mask) for the words of the bounds.
    template <typename Callback>
    static void IterateWords(const Bounds& bounds, Callback&& callback);

    // Whether any page of the range has its `type` bit set; reads the words
    // without the lock.
    template <Type type>
    bool IsRegionModified(u64 offset, u64 size) const;

    bool IsReadWatched(u64 page) const { return read_watched.Test(page); }
    u64 Base() const { return base; }

    PageManager* page_manager = nullptr;
    u64 base = 0;
    s32 readbacks_mode = 0;
    RegionBits cpu_modified{};
    RegionBits gpu_modified{};
    RegionBits read_watched{};
    std::mutex lock;

private:
    static Bounds RangeBounds(u64 offset, u64 size);
    // True when some page of the bounds would change under op.
    static bool WouldChange(const RegionBits& bits, StateOp op, const Bounds& range);
    static bool AnyMatching(const RegionBits& bits, const Bounds& range, bool want_set);
    static bool AnySet(const RegionBits& bits, const Bounds& range) {
        return AnyMatching(bits, range, true);
    }
    static u64 Applied(u64 word, StateOp op, u64 mask) {
        return op == StateOp::Set ? word | mask : op == StateOp::Clear ? word & ~mask : word;
    }
    static void Store(RegionBits& bits, u64 word, u64 value) {
        if (bits.Word(word) != value) {
            bits.SetWord(word, value);
        }
    }
    bool ReadWatchInForce() const { return readbacks_mode == 2 || ReadWatchActive(); }
    // The read-watched pages of a word as far as read watchers go: in mode 2
    // every page counts.
    u64 WatchedMask(u64 word) const {
        return readbacks_mode == 2 ? ~u64{0} : read_watched.Word(word);
    }
};

class MemoryTracker {
public:
    static constexpr u64 RegionCount = TrackedAddressEnd >> TrackerRegionBits; // 65536
    static constexpr u64 RegionsPerArray = 32;

    explicit MemoryTracker(PageManager* page_manager);
    ~MemoryTracker();

    MemoryTracker(const MemoryTracker&) = delete;
    MemoryTracker& operator=(const MemoryTracker&) = delete;

    // The region of that index, made (once, under a lock) when missing;
    // null past the tracked range.
    RegionManager* CreateRegion(u64 index);
    // The region of that index or null; no lock.
    RegionManager* Region(u64 index) const {
        return index < RegionCount
                   ? std::atomic_ref<RegionManager*>{regions[index]}.load(std::memory_order_acquire)
                   : nullptr;
    }

    // Splits the range into per-region pieces: callback(region, offset in
    // region, size). Missing regions are made (create) or skipped.
    template <bool create, typename Callback>
    void IteratePages(u64 address, u64 size, Callback&& callback);

    void MarkRegionAsGpuModified(u64 address, u64 size);
    void UnmarkRegionAsGpuModified(u64 address, u64 size, bool mark_cpu_modified);
    void WatchReads(u64 address, u64 size, bool watch);

    // The upload walk: callback(address, size) for CPU-modified runs, which
    // become write-watched again (and GPU-modified with gpu_op Set).
    template <StateOp gpu_op = StateOp::None, typename Callback>
    void ForEachUploadRange(u64 address, u64 size, Callback&& callback) {
        IteratePages<true>(address, size, [&](RegionManager* region, u64 offset, u64 piece) {
            region->ForEachModifiedRange<Type::CPU, StateOp::Clear, gpu_op, true>(offset, piece,
                                                                                  callback);
        });
    }

    s32 ReadbacksMode() const { return readbacks_mode; }

private:
    PageManager* page_manager;
    s32 readbacks_mode;
    std::mutex create_mutex;
    std::deque<std::array<RegionManager, RegionsPerArray>> store;
    std::vector<RegionManager*> free_list;
    std::unique_ptr<RegionManager*[]> regions;
};

template <typename Callback>
void RegionManager::IterateWords(const Bounds& bounds, Callback&& callback) {
    const u64 first = bounds.start_word;
    const u64 last = bounds.end_word;
    const u64 first_mask = ~u64{0} << (bounds.start_bit & 63);
    const u64 last_mask = ~u64{0} >> (63 - (bounds.end_bit & 63));
    if (first == last) {
        callback(first, first_mask & last_mask);
        return;
    }
    callback(first, first_mask);
    for (u64 word = first + 1; word < last; ++word) {
        callback(word, ~u64{0});
    }
    callback(last, last_mask);
}

template <Type type>
bool RegionManager::IsRegionModified(u64 offset, u64 size) const {
    if (size == 0) {
        return false;
    }
    return AnySet(type == Type::CPU ? cpu_modified : gpu_modified, RangeBounds(offset, size));
}

template <StateOp cpu_op, StateOp gpu_op, bool locked>
void RegionManager::ChangeRegionState(u64 offset, u64 size) {
    if (size == 0) {
        return;
    }
    const Bounds range = RangeBounds(offset, size);
    if (!WouldChange(cpu_modified, cpu_op, range) && !WouldChange(gpu_modified, gpu_op, range)) {
        return;
    }
    std::unique_lock guard{lock, std::defer_lock};
    if constexpr (locked) {
        guard.lock();
    }
    // Watchers follow the bits: a page leaving the clean state loses its
    // write watcher; a read-watched page entering (leaving) the GPU-modified
    // state gains (loses) its read watcher while read watching is in force.
    const bool watching = ReadWatchInForce();
    constexpr PageOp write_op = cpu_op == StateOp::Set ? PageOp::Remove : PageOp::None;
    const PageOp read_op = !watching                  ? PageOp::None
                           : gpu_op == StateOp::Clear ? PageOp::Remove
                           : gpu_op == StateOp::Set   ? PageOp::Add
                                                      : PageOp::None;
    RegionBits write_mask;
    RegionBits read_mask;
    Bounds changed;
    bool found = false;
    IterateWords(range, [&](u64 word, u64 mask) {
        const u64 cpu = cpu_modified.Word(word);
        const u64 gpu = gpu_modified.Word(word);
        const u64 writes = write_op != PageOp::None ? mask & ~cpu : 0;
        u64 reads = 0;
        if (read_op == PageOp::Remove) {
            reads = mask & gpu & WatchedMask(word);
        } else if (read_op == PageOp::Add) {
            reads = mask & ~gpu & WatchedMask(word);
        }
        write_mask.words[word] = writes;
        read_mask.words[word] = reads;
        changed.Include(word, writes | reads);
        found |= (writes | reads) != 0;
    });
    if (found) {
        page_manager->UpdatePageWatchersForRegion(base, changed, write_mask, read_mask, write_op,
                                                  read_op);
    }
    IterateWords(range, [&](u64 word, u64 mask) {
        Store(cpu_modified, word, Applied(cpu_modified.Word(word), cpu_op, mask));
        Store(gpu_modified, word, Applied(gpu_modified.Word(word), gpu_op, mask));
    });
}

template <Type type, StateOp cpu_op, StateOp gpu_op, bool locked, typename Callback>
void RegionManager::ForEachModifiedRange(u64 offset, u64 size, Callback&& callback) {
    if (size == 0) {
        return;
    }
    const Bounds range = RangeBounds(offset, size);
    const RegionBits& source = type == Type::CPU ? cpu_modified : gpu_modified;
    if (!AnySet(source, range) && !WouldChange(cpu_modified, cpu_op, range) &&
        !WouldChange(gpu_modified, gpu_op, range)) {
        return;
    }
    std::unique_lock guard{lock, std::defer_lock};
    if constexpr (locked) {
        guard.lock();
    }
    constexpr PageOp write_op = cpu_op == StateOp::Clear ? PageOp::Add : PageOp::None;
    const PageOp read_op =
        gpu_op == StateOp::Set && ReadWatchInForce() ? PageOp::Add : PageOp::None;
    RegionBits write_mask;
    RegionBits read_mask;
    Bounds changed;
    bool found = false;
    u64 run_first = 0;
    u64 run_pages = 0;
    IterateWords(range, [&](u64 word, u64 mask) {
        const u64 cpu = cpu_modified.Word(word);
        const u64 gpu = gpu_modified.Word(word);
        const u64 writes = write_op != PageOp::None ? mask & cpu : 0;
        const u64 reads = read_op != PageOp::None ? mask & ~gpu & WatchedMask(word) : 0;
        write_mask.words[word] = writes;
        read_mask.words[word] = reads;
        changed.Include(word, writes | reads);
        found |= (writes | reads) != 0;
        // Runs of set pages, lowest first, one stretch of ones at a time.
        u64 bits = (type == Type::CPU ? cpu : gpu) & mask;
        while (bits != 0) {
            const u64 low = static_cast<u64>(std::countr_zero(bits));
            const u64 ones = static_cast<u64>(std::countr_one(bits >> low));
            const u64 page = word * 64 + low;
            if (run_pages != 0 && run_first + run_pages == page) {
                run_pages += ones;
            } else {
                if (run_pages != 0) {
                    callback(base + run_first * TrackerPageSize, run_pages * TrackerPageSize);
                }
                run_first = page;
                run_pages = ones;
            }
            bits = ones + low >= 64 ? 0 : bits & (~u64{0} << (low + ones));
        }
    });
    if (run_pages != 0) {
        callback(base + run_first * TrackerPageSize, run_pages * TrackerPageSize);
    }
    if (found) {
        page_manager->UpdatePageWatchersForRegion(base, changed, write_mask, read_mask, write_op,
                                                  read_op);
    }
    IterateWords(range, [&](u64 word, u64 mask) {
        Store(cpu_modified, word, Applied(cpu_modified.Word(word), cpu_op, mask));
        Store(gpu_modified, word, Applied(gpu_modified.Word(word), gpu_op, mask));
    });
}

template <bool create, typename Callback>
void MemoryTracker::IteratePages(u64 address, u64 size, Callback&& callback) {
    while (size != 0) {
        const u64 index = address >> TrackerRegionBits;
        if (index >= RegionCount) {
            return; // past the tracked range
        }
        const u64 offset = address & (TrackerRegionSize - 1);
        const u64 piece = std::min(size, TrackerRegionSize - offset);
        RegionManager* region = create ? CreateRegion(index) : Region(index);
        if (region != nullptr) {
            callback(region, offset, piece);
        }
        address += piece;
        size -= piece;
    }
}

} // namespace VideoCore
