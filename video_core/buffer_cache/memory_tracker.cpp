/*
 * Keeps page state bits and page-fault watchers in step for guest memory. MemoryTracker splits a
 * guest range by region and finds or creates each RegionManager, which turns its piece into word
 * and bit bounds, works out which pages really change, and passes just those to the page manager.
 * The bits decide which watchers exist, so both are changed under the region's lock. Region
 * pointers are published through atomics, so lookups need no lock, while creation takes one.
 */
#include "video_core/buffer_cache/memory_tracker.h"

#include <cstdlib>

#include "common/emulator_settings.h"

namespace VideoCore {

// A fresh region has no watchers placed, which matches its bits: CPU-modified pages carry no write
// watcher, and with no GPU-modified page no read watcher is due. The base stays 0 until
// CreateRegion assigns the region to an index.
void RegionManager::Prepare(PageManager* page_manager_, s32 readbacks_mode_) {
    page_manager = page_manager_;
    base = 0;
    readbacks_mode = readbacks_mode_;
    cpu_modified.Fill(true);
    gpu_modified.Fill(false);
    read_watched.Fill(false);
}

// The setting and the environment variable are read once, on the first call; later changes to
// either have no effect here.
bool RegionManager::ReadWatchActive() {
    static const bool active = [] {
        const char* value = std::getenv("TARVEX_READ_WATCH");
        return EmulatorSettingsImpl::GetReadbacksMode() == 1 &&
               (value == nullptr || value[0] != '0');
    }();
    return active;
}

// The end is the last page touched, inclusive: pages 60 to 70 give word 0 bit 60 to word 1 bit 6.
// A size of 0 would underflow at offset 0, so callers return early on it.
Bounds RegionManager::RangeBounds(u64 offset, u64 size) {
    const u64 first = offset >> TrackerPageBits;
    const u64 last = (offset + size - 1) >> TrackerPageBits;
    return Bounds{first / 64, first % 64, last / 64, last % 64};
}

// Whether some page of the range has its bit set (want_set) or clear: the
// end words through their masks, the inner words through one summary.
bool RegionManager::AnyMatching(const RegionBits& bits, const Bounds& range, bool want_set) {
    const u64 first_mask = ~u64{0} << (range.start_bit & 63);
    const u64 last_mask = ~u64{0} >> (63 - (range.end_bit & 63));
    auto hit = [&](u64 word, u64 mask) {
        const u64 value = bits.Word(word);
        return ((want_set ? value : ~value) & mask) != 0;
    };
    if (range.start_word == range.end_word) {
        return hit(range.start_word, first_mask & last_mask);
    }
    if (hit(range.start_word, first_mask) || hit(range.end_word, last_mask)) {
        return true;
    }
    if (range.start_word + 1 == range.end_word) {
        return false;
    }
    // One summary bit per word, strictly between the end words: start word 1 and end word 5 select
    // bits 2, 3 and 4. The returns above guarantee at least one inner word.
    const u64 inner = (~u64{0} << (range.start_word + 1)) & (~u64{0} >> (64 - range.end_word));
    return ((want_set ? bits.NonzeroWords() : bits.NonfullWords()) & inner) != 0;
}

// Set changes something only where a bit is clear, and Clear only where one is set, hence the
// search for the opposite state.
bool RegionManager::WouldChange(const RegionBits& bits, StateOp op, const Bounds& range) {
    return op != StateOp::None && AnyMatching(bits, range, op == StateOp::Clear);
}

void RegionManager::WatchReads(u64 offset, u64 size, bool watch) {
    if (size == 0) {
        return;
    }
    const Bounds range = RangeBounds(offset, size);
    std::scoped_lock guard{lock};
    // In mode 2 every GPU-modified page holds its read watcher whatever its
    // bit, and without read watching none does: only mode 1 with read
    // watching on ties watchers to the bit.
    const bool tied = readbacks_mode != 2 && ReadWatchActive();
    RegionBits none;
    RegionBits read_mask;
    Bounds changed;
    bool found = false;
    IterateWords(range, [&](u64 word, u64 mask) {
        const u64 old = read_watched.Word(word);
        const u64 now = watch ? old | mask : old & ~mask;
        // Only pages whose watch bit flips and which are GPU-modified need a watcher change, so
        // repeated calls don't add or remove one twice. Old 0011, mask 0110 and watch give 0111;
        // with GPU bits 0110, reads is 0100.
        const u64 reads = tied ? (old ^ now) & gpu_modified.Word(word) : 0;
        read_mask.words[word] = reads;
        changed.Include(word, reads);
        found |= reads != 0;
        RegionBits::Write(read_watched.words[word], now);
    });
    // The watch bits are stored even when nothing is found, so a later GPU write can place the
    // read watchers from them.
    if (found) {
        page_manager->UpdatePageWatchersForRegion(base, changed, none, read_mask, PageOp::None,
                                                  watch ? PageOp::Add : PageOp::Remove);
    }
}

void RegionManager::ExtendWriteFault(u64 offset, u64 size) {
    if (size == 0) {
        return;
    }
    const Bounds range = RangeBounds(offset, size);
    // Early exit without the lock; the masks are computed again from the current bits once it is
    // held.
    if (!WouldChange(cpu_modified, StateOp::Set, range)) {
        return;
    }
    std::scoped_lock guard{lock};
    RegionBits write_mask;
    RegionBits none;
    Bounds changed;
    bool found = false;
    IterateWords(range, [&](u64 word, u64 mask) {
        // GPU-modified pages keep their write watcher and stay out of the CPU state. Mask 1111,
        // CPU 0001 and GPU 0100 leave 1010.
        const u64 writes = mask & ~cpu_modified.Word(word) & ~gpu_modified.Word(word);
        write_mask.words[word] = writes;
        changed.Include(word, writes);
        found |= writes != 0;
    });
    if (!found) {
        return;
    }
    page_manager->UpdatePageWatchersForRegion(base, changed, write_mask, none, PageOp::Remove,
                                              PageOp::None);
    // The bounds may span pages that were skipped, so the bits come from write_mask and not from
    // the callback's mask.
    IterateWords(changed, [&](u64 word, u64) {
        Store(cpu_modified, word, cpu_modified.Word(word) | write_mask.words[word]);
    });
}

MemoryTracker::MemoryTracker(PageManager* page_manager_)
    : page_manager{page_manager_}, readbacks_mode{EmulatorSettingsImpl::GetReadbacksMode()},
      regions{std::make_unique<RegionManager*[]>(RegionCount)} {
}

MemoryTracker::~MemoryTracker() = default;

RegionManager* MemoryTracker::CreateRegion(u64 index) {
    if (index >= RegionCount) {
        return nullptr; // past the tracked range
    }
    if (RegionManager* region = Region(index)) {
        return region;
    }
    // Creation is serialised; readers take the pointer without the lock, so
    // it is stored only once the region is complete.
    std::scoped_lock guard{create_mutex};
    std::atomic_ref<RegionManager*> slot{regions[index]};
    // Another thread may have made the region between the unlocked lookup and taking the lock.
    if (RegionManager* region = slot.load(std::memory_order_relaxed)) {
        return region;
    }
    if (free_list.empty()) {
        // Growing the deque at its end leaves existing regions in place, so pointers already
        // handed out stay valid.
        auto& array = store.emplace_back();
        const s32 mode = EmulatorSettingsImpl::GetReadbacksMode();
        for (RegionManager& fresh : array) {
            fresh.Prepare(page_manager, mode);
        }
        free_list.reserve(RegionsPerArray);
        for (RegionManager& fresh : array) {
            free_list.push_back(&fresh);
        }
    }
    RegionManager* region = free_list.back();
    free_list.pop_back();
    // The base must be set before the release store, which pairs with the acquire load in
    // Region().
    region->base = index << TrackerRegionBits;
    slot.store(region, std::memory_order_release);
    return region;
}

void MemoryTracker::MarkRegionAsGpuModified(u64 address, u64 size) {
    IteratePages<true>(address, size, [](RegionManager* region, u64 offset, u64 piece) {
        region->ChangeRegionState<StateOp::None, StateOp::Set, true>(offset, piece);
    });
}

// Missing regions are skipped without loss: a new one starts with no GPU bits and every page
// CPU-modified.
void MemoryTracker::UnmarkRegionAsGpuModified(u64 address, u64 size, bool mark_cpu_modified) {
    IteratePages<false>(address, size, [&](RegionManager* region, u64 offset, u64 piece) {
        if (mark_cpu_modified) {
            region->ChangeRegionState<StateOp::Set, StateOp::Clear, true>(offset, piece);
        } else {
            region->ChangeRegionState<StateOp::None, StateOp::Clear, true>(offset, piece);
        }
    });
}

// Regions are created here so that the watch request is remembered even before the GPU writes
// there.
void MemoryTracker::WatchReads(u64 address, u64 size, bool watch) {
    IteratePages<true>(address, size, [&](RegionManager* region, u64 offset, u64 piece) {
        region->WatchReads(offset, piece, watch);
    });
}

} // namespace VideoCore
