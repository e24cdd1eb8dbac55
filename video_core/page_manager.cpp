/*
 * Keeps the watcher counts of guest pages, derives host protection from them and sorts the access
 * faults that protection raises. PageManager forwards to an Impl, whose Protect carries out the
 * change. Both kinds of update meet in ApplyPages, which locks the pages, lets Visit change
 * counters and gather runs, issues those through Protect and only then unlocks. A fault enters
 * GuestFaultSignalHandler, which finds the implementation through the static live pointer and asks
 * ClassifyFault whether a watcher explains it; if so the rasterizer serves it. Counts are kept
 * only for pages whose tables were reserved first, by OnMap or by UpdatePageWatchers.
 */
#include "video_core/page_manager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sched.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/port_stats.h"
#include "common/signal_context.h"
#include "common/signal_dispatch.h"
#include "common/singleton.h"
#include "common/spin_lock.h"
#include "gpu/shim/address_space.h"
#include "gpu/shim/fault_recovery.h"
#include "host/fault.h"

extern "C" char __executable_start;

namespace VideoCore {

thread_local const void* port_fault_rip = nullptr;

namespace {

constexpr u64 BigTrackSize = 256ull << 20;
constexpr int BacktraceFrames = 24;
constexpr u64 ImageOffsetLimit = 256ull << 20;
constexpr u32 SeenCapacity = 64;

// Formats into a stack buffer and writes standard output in one write: the
// callers may run inside the fault handler, where stdio's locks are no-go.
void RawPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void RawPrintf(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n <= 0) {
        return;
    }
    // vsnprintf returns the length the whole text would have had, so a longer message is cut to
    // the 511 characters that fit in the buffer.
    size_t left = std::min<size_t>(static_cast<size_t>(n), sizeof(buffer) - 1);
    const char* p = buffer;
    while (left > 0) {
        const ssize_t written = write(STDOUT_FILENO, p, left);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) {
                // A write interrupted by a signal before it put anything out is tried again; after
                // any other failure the rest of the message is dropped.
                continue;
            }
            return;
        }
        p += written;
        left -= static_cast<size_t>(written);
    }
}

bool BigTrackLog() {
    // The environment is looked up once, on the first call. Only the presence of the variable
    // counts, so even an empty value turns the report on.
    static const bool on = std::getenv("TARVEX_BIG_TRACK_LOG") != nullptr;
    return on;
}

// The calling thread's return addresses through the frame-pointer chain,
// from the caller's caller on; reads that would fault end the walk.
int CaptureReturnAddresses(u64* frames, int max) {
    u64 frame = reinterpret_cast<u64>(__builtin_frame_address(0));
    int count = 0;
    int skip = 2; // into the report, into the update
    while (count < max && frame != 0 && (frame & 7) == 0) {
        u64 link[2]; // saved frame pointer, return address
        if (!Host::ReadChecked(link, frame, sizeof(link))) {
            break;
        }
        if (skip > 0) {
            --skip;
        } else {
            frames[count++] = link[1];
        }
        // The stack grows down, so a caller's frame lies at a higher address. A link that does not
        // go up is a broken chain or a loop and ends the walk, which otherwise might circle until
        // the array is full.
        if (link[0] <= frame) {
            break;
        }
        frame = link[0];
    }
    return count;
}

// Must stay out of line: CaptureReturnAddresses drops exactly two return addresses, and one of
// them exists only because this function has its own frame.
[[gnu::noinline]] void BigTrackReport(u64 address, u64 size, PageOp write, PageOp read) {
    RawPrintf("Big track: write %d read %d %#llx size %llu MiB\n", static_cast<int>(write),
              static_cast<int>(read), static_cast<unsigned long long>(address),
              static_cast<unsigned long long>(size >> 20));
    u64 frames[BacktraceFrames];
    const int count = CaptureReturnAddresses(frames, BacktraceFrames);
    // Ample room: an offset below 256 MiB has at most seven hex digits, so an entry such as "
    // +0xfffffff" takes 11 characters. With the 22 of the heading, 24 frames need at most 286,
    // which also fits RawPrintf's buffer.
    char line[BacktraceFrames * 24 + 64];
    int used = snprintf(line, sizeof(line), "Backtrace (%s):", "big track");
    const u64 image = reinterpret_cast<u64>(&__executable_start);
    for (int i = 0; i < count && used > 0 && static_cast<size_t>(used) < sizeof(line); ++i) {
        // Offsets from the image start stay the same wherever the program is loaded. Return
        // addresses outside this window, such as those in shared libraries, are left out of the
        // line.
        if (frames[i] >= image && frames[i] - image < ImageOffsetLimit) {
            used += snprintf(line + used, sizeof(line) - static_cast<size_t>(used), " +%#llx",
                             static_cast<unsigned long long>(frames[i] - image));
        }
    }
    RawPrintf("%s\n", line);
}

// Instruction addresses already reported by a read fault. Fixed storage:
// the handler must not allocate.
Common::SpinLock seen_mutex;
u64 seen[SeenCapacity];
u32 seen_count = 0;

// Prints one line for each new instruction address until 64 are stored; after that, new ones are
// silently ignored. The spin lock covers only the search and the insert, so no thread waits on it
// during the write to standard output.
void NoteReadFault(u64 rip, u64 address) {
    bool first_time = false;
    {
        std::scoped_lock lock{seen_mutex};
        if (seen_count < SeenCapacity &&
            std::find(seen, seen + seen_count, rip) == seen + seen_count) {
            seen[seen_count++] = rip;
            first_time = true;
        }
    }
    if (first_time) {
        RawPrintf("Read fault: rip %p reads %#llx\n", reinterpret_cast<void*>(rip),
                  static_cast<unsigned long long>(address));
    }
}

// What the calling thread last retried although no watcher explained it.
struct RetryNote {
    bool valid;
    u64 rip;
    u64 page;
    u16 sequence;
};
// Kept per thread, so that a fault of one thread is not taken for the repeat of another's.
thread_local RetryNote retry_note{};

[[noreturn, gnu::cold, gnu::noinline]] void TooFewWatchers() {
    ASSERT_MSG(false, "Not enough watchers");
    // Keeps the noreturn promise whatever the assertion macro does.
    std::abort();
}

[[noreturn, gnu::cold, gnu::noinline]] void TooManyWatchers() {
    ASSERT_MSG(false, "Too many watchers on one page");
    std::abort();
}

// Works out a new count and stops the program rather than let it wrap. The checks compare with
// exactly 0 and MaxWatchers, so they guard steps of one; a larger delta could pass them and still
// leave the range.
[[gnu::always_inline]] inline u16 Changed(u16 count, int delta) {
    if (delta < 0 && count == 0) [[unlikely]] {
        TooFewWatchers();
    }
    if (delta > 0 && count == PageState::MaxWatchers) [[unlikely]] {
        TooManyWatchers();
    }
    return static_cast<u16>(count + delta);
}

u64 ElapsedNs(std::chrono::steady_clock::time_point start) {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
}

} // namespace

// Finishes a Lock that found some of its pages held; before is the word as it was when mask was
// set. Example: mask 0b1111 and before 0b0100 give first_held 0b0100 and got_above 0b1000. Page 3
// is given back, pages 0 and 1 are kept, and the wait is for page 2 with mask 0b1100. As each
// caller waits only for a page above those it keeps, two overlapping callers cannot wait for each
// other.
void PageLocks::LockSlow(u64 mask, u64 before) {
    for (;;) {
        const u64 held = before & mask;
        if (held == 0) {
            return;
        }
        // Keep what was got below the first held page, give back the rest.
        const u64 first_held = held & (~held + 1);
        const u64 from_first = ~(first_held - 1);
        const u64 got_above = mask & ~before & from_first;
        if (got_above != 0) {
            // Relaxed is enough: nothing was changed under these locks, so there is nothing to
            // hand to the next holder.
            bits.fetch_and(~got_above, std::memory_order_relaxed);
        }
        // The kept lower pages must leave the mask. Their bits are now set by this caller, and the
        // next fetch_or would otherwise take them for pages held by another and wait forever.
        mask &= from_first;
        // Waits with plain loads on the lowest held page alone; the pages above it are looked at
        // again by the fetch_or that follows.
        for (u32 spin = 0; (bits.load(std::memory_order_relaxed) & first_held) != 0; ++spin) {
            if (spin < 256) {
                __builtin_ia32_pause();
            } else {
                sched_yield();
            }
        }
        before = bits.fetch_or(mask, std::memory_order_acquire);
    }
}

// The protection stretch being built: from the first page whose protection
// changed to the last such page before the protection differs.
struct PageManager::Impl::Run {
    // First page number of the stretch; meaningful only while committed is not 0.
    u64 start = 0;
    // Pages from start up to the last one whose protection changed, which is the length handed to
    // Protect. 0 means no stretch is open.
    u64 committed = 0;
    // Pages from start up to the last one visited, including unchanged ones at the end that
    // Protect need not cover.
    u64 tentative = 0;
    Core::MemoryPermission permission = Core::MemoryPermission::ReadWrite;
    bool begun = false;
};

// A fault handler's use of the live implementation.
struct PageManager::Impl::HandlerUse {
    HandlerUse() {
        // The count goes up before live is read, while the destructor clears live before it reads
        // the count. With sequentially consistent order on both sides, either the handler sees
        // null or the destructor sees the handler; swapping these two lines would lose that.
        handlers_inside.fetch_add(1, std::memory_order_seq_cst);
        impl = live.load(std::memory_order_seq_cst);
    }
    ~HandlerUse() { handlers_inside.fetch_sub(1, std::memory_order_seq_cst); }
    Impl* impl;
};

PageManager::Impl::Impl(PageFaultRasterizer* rasterizer_) {
    rasterizer.store(rasterizer_, std::memory_order_release);
    live.store(this, std::memory_order_seq_cst);
}

PageManager::Impl::~Impl() {
    Impl* self = this;
    // Clears live only if it still points here, so that an implementation built later stays in
    // service.
    live.compare_exchange_strong(self, nullptr, std::memory_order_seq_cst);
    // A handler that found this implementation keeps its tables until it
    // returns.
    while (handlers_inside.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::yield();
    }
}

void PageManager::Impl::RegisterFaultHandler() {
    // The registered function is static and looks up its implementation on each call, so it holds
    // no pointer to this object and declines faults once live is null.
    Common::Singleton<Core::SignalDispatch>::Instance()->InsertAccessViolationHandler(
        &GuestFaultSignalHandler, 0);
}

void PageManager::Impl::Reserve(u64 first_page, u64 last_page) {
    // Lock blocks first: whoever sees a page's state block sees its locks.
    mutexes.reserve(first_page / 64, last_page / 64);
    states.reserve(first_page, last_page);
}

void PageManager::Impl::OnMap(u64 address, u64 size) {
    if (address >= TrackedAddressEnd) {
        return;
    }
    // Comparing size with the room left below the limit keeps address + size from wrapping for a
    // huge size.
    const u64 end = std::min(
        size > TrackedAddressEnd - address ? TrackedAddressEnd : address + size, TrackedAddressEnd);
    // Only address 0 with size 0 gets here; end - 1 would wrap to the highest page number.
    if (end == 0) {
        return;
    }
    Reserve(address >> TrackerPageBits, (end - 1) >> TrackerPageBits);
}

// Tables, counts and protection stay as they are, so watchers on an unmapped page still have to be
// taken off by an update.
void PageManager::Impl::OnUnmap(u64, u64) {
}

// Takes a page number, not an address, and no lock: during an update the counts may already be new
// while the protection is still to be applied.
PageState PageManager::Impl::StateOf(u64 page) const {
    const PageState* state = states.Find(page);
    return state ? state->Snapshot() : PageState{};
}

void PageManager::Impl::Issue(const Run& run) {
    Protect(run.start << TrackerPageBits, run.committed << TrackerPageBits, run.permission);
}

// Changes one page's counters and extends or closes the run; the caller holds the page's lock.
// Example: pages 10 to 14 should all end read-only, and 12 and 14 already are. Page 10 opens the
// run, 11 makes committed 2, 12 raises only tentative to 3, 13 brings both to 4, and 14 raises
// tentative to 5. One call then covers pages 10 to 13, setting page 12 again to what it had.
inline void PageManager::Impl::Visit(PageState& state, u64 page, int write_delta, int read_delta,
                                     Run& run) {
    const PageState before = state.Snapshot();
    const u16 writes = before.write_watchers;
    const u16 reads = before.read_watchers;
    const Core::MemoryPermission old = PageState::ProtectionOf(writes, reads);
    const u16 new_writes = Changed(writes, write_delta);
    const u16 new_reads = Changed(reads, read_delta);
    if (new_writes != writes || new_reads != reads) {
        // The sequence moves with each change of the counts; ClassifyFault uses it to tell whether
        // anything happened to the page between two faults.
        state.Publish(PageState{new_writes, new_reads, static_cast<u16>(before.sequence + 1), 0});
    }
    const Core::MemoryPermission now = PageState::ProtectionOf(new_writes, new_reads);

    if (!run.begun) {
        run.permission = old;
        run.begun = true;
    }
    // A page that must end with another protection closes the run. The finished stretch is issued
    // at once, while its pages are still locked.
    if (now != run.permission) {
        if (run.committed != 0) {
            Issue(run);
        }
        run.committed = 0;
        run.tentative = 0;
        run.permission = now;
    } else if (run.committed != 0) {
        ++run.tentative;
    }
    if (now == old) {
        return;
    }
    if (run.committed != 0) {
        run.committed = run.tentative;
    } else {
        run.start = page;
        run.committed = 1;
        run.tentative = 1;
    }
}

// Locks every page of [first, stop) lowest first, changes its counters as
// deltas(page) says, coalesces protection changes into runs, issues them,
// then unlocks lowest first. Pages of leaves never made are skipped; which
// leaves were walked is remembered (one bit each), so that a leaf made by
// another thread meanwhile is not unlocked.
template <typename Deltas>
void PageManager::Impl::ApplyPages(u64 first, u64 stop, const Deltas& deltas) {
    // The range must not be empty, since stop - 1 is used below; both callers return early in that
    // case.
    const u64 first_leaf = first / PagesPerRegion;
    const u64 last_leaf = (stop - 1) / PagesPerRegion;
    u64 present[TrackedPageCount / PagesPerRegion / 64];
    // The array has room for all 65536 regions of 16 MiB below 1 TiB, which is 1024 words; only
    // the words this range needs are cleared.
    std::fill_n(present, (last_leaf - first_leaf) / 64 + 1, u64{0});
    // The pages of [first, stop) in the lock word of page `word * 64`.
    auto word_mask = [first, stop](u64 word) {
        const u64 lo = std::max(first, word * 64) - word * 64;
        const u64 hi = std::min(stop, word * 64 + 64) - word * 64;
        // A shift by 64 is undefined, hence the separate case for a word used up to its end.
        // Example: first 70 and stop 130 give bits 6 to 63 in word 1 and bits 0 and 1 in word 2.
        return (hi == 64 ? ~u64{0} : (u64{1} << hi) - 1) & ~((u64{1} << lo) - 1);
    };
    Run run;
    for (u64 leaf = first_leaf; leaf <= last_leaf; ++leaf) {
        const u64 lo = std::max(first, leaf * PagesPerRegion);
        const u64 hi = std::min(stop, (leaf + 1) * PagesPerRegion);
        PageState* state = states.Find(lo);
        if (state == nullptr) {
            continue;
        }
        present[(leaf - first_leaf) / 64] |= u64{1} << ((leaf - first_leaf) % 64);
        // Lock blocks are made before state blocks, and a lock block covers
        // whole state blocks.
        PageLocks* locks = mutexes.Find(lo / 64);
        for (u64 word = lo / 64; word <= (hi - 1) / 64; ++word, ++locks) {
            locks->Lock(word_mask(word));
            const u64 page_end = std::min(hi, word * 64 + 64);
            // The state pointer is not reset for each word; it starts at page lo and moves in step
            // with page through the leaf.
            for (u64 page = std::max(lo, word * 64); page < page_end; ++page, ++state) {
                const auto [write_delta, read_delta] = deltas(page);
                Visit(*state, page, write_delta, read_delta, run);
            }
        }
    }
    // The last run has no later page to close it, so it is issued here, before any lock is
    // released.
    if (run.committed != 0) {
        Issue(run);
    }
    // Unlocking is a pass of its own because a free lock tells ClassifyFault that the counts and
    // the protection agree again. Releasing pages during the first pass would expose new counts
    // whose protection call is still pending.
    for (u64 leaf = first_leaf; leaf <= last_leaf; ++leaf) {
        if ((present[(leaf - first_leaf) / 64] >> ((leaf - first_leaf) % 64) & 1) == 0) {
            continue;
        }
        const u64 lo = std::max(first, leaf * PagesPerRegion);
        const u64 hi = std::min(stop, (leaf + 1) * PagesPerRegion);
        PageLocks* locks = mutexes.Find(lo / 64);
        for (u64 word = lo / 64; word <= (hi - 1) / 64; ++word, ++locks) {
            locks->Unlock(word_mask(word));
        }
    }
}

void PageManager::Impl::UpdatePageWatchers(u64 address, u64 size, PageOp write, PageOp read) {
    if (size > BigTrackSize && BigTrackLog()) {
        BigTrackReport(address, size, write, read);
    }
    // The range is widened to whole pages, with end one past the last. Example: address 0x1ffc
    // with size 8 gives first 1 and end 3, so pages 1 and 2 are both counted.
    const u64 first = address >> TrackerPageBits;
    const u64 end = size > ~address - (TrackerPageSize - 1)
                        ? (~u64{0} >> TrackerPageBits)
                        : (address + size + TrackerPageSize - 1) >> TrackerPageBits;
    const u64 aligned_start = first << TrackerPageBits;
    const u64 aligned_end = end << TrackerPageBits;
    PageFaultRasterizer* const r = rasterizer.load(std::memory_order_acquire);
    if (r == nullptr || !r->IsMapped(aligned_start, aligned_end - aligned_start)) {
        LOG_WARNING("Render", "Tracking memory region {:#x} - {:#x} which is not fully GPU mapped.",
                    aligned_start, aligned_end);
        // The range is tracked in spite of the warning. Its tables may not exist yet, and
        // ApplyPages skips pages without them, so the counts would be lost and a later removal
        // could find too few watchers.
        if (aligned_start < TrackedAddressEnd && aligned_end > aligned_start) {
            Reserve(first, (std::min(aligned_end, TrackedAddressEnd) - TrackerPageSize) >>
                               TrackerPageBits);
        }
    }
    // Pages at or above 1 TiB have no table entries; they are not tracked.
    const u64 stop = std::min(end, TrackedPageCount);
    if (stop <= first) {
        return;
    }
    const int write_delta = static_cast<int>(write);
    const int read_delta = static_cast<int>(read);
    auto deltas = [&](u64) { return std::pair{write_delta, read_delta}; };
    ApplyPages(first, stop, deltas);
}

void PageManager::Impl::UpdatePageWatchersForRegion(u64 base, const Bounds& bounds,
                                                    const RegionBits& write_mask,
                                                    const RegionBits& read_mask, PageOp write,
                                                    PageOp read) {
    const u64 base_page = base >> TrackerPageBits;
    // Page numbers within the region are offsets from base, and LastPage is inclusive, hence the +
    // 1. A range that reaches past the tracked pages is ignored as a whole, not clamped, and no
    // tables are made here.
    const u64 first = base_page + bounds.FirstPage();
    const u64 stop = base_page + bounds.LastPage() + 1;
    if (stop <= first || stop > TrackedPageCount) {
        return;
    }
    const int write_delta = static_cast<int>(write);
    const int read_delta = static_cast<int>(read);
    // A page between the bounds whose bits are clear gets 0 for both counters. It is still locked
    // and visited, so it can sit inside a run without splitting it when its protection matches.
    auto deltas = [&](u64 page) {
        const u64 p = page - base_page;
        return std::pair{write_delta != 0 && write_mask.Test(p) ? write_delta : 0,
                         read_delta != 0 && read_mask.Test(p) ? read_delta : 0};
    };
    ApplyPages(first, stop, deltas);
}

PageManager::Impl::FaultCause PageManager::Impl::ClassifyFault(u64 address, bool is_write,
                                                               u64 rip) {
    const u64 page = address >> TrackerPageBits;
    const PageState* state = states.Find(page);
    if (state == nullptr) {
        return FaultCause::NotOurs;
    }
    // A read watcher accounts for a fault of either kind, a write watcher only for a write.
    auto explains = [is_write](u16 writes, u16 reads) {
        return reads != 0 || (is_write && writes != 0);
    };
    // Looked at first without the lock, so a fault on a page that is plainly watched does not wait
    // for an update in flight.
    const PageState seen_first = state->Snapshot();
    if (explains(seen_first.write_watchers, seen_first.read_watchers)) {
        retry_note.valid = false;
        return FaultCause::Watchers;
    }
    // A watcher change in flight on another thread holds the page's mutex
    // until its protection is applied: look again once it is done.
    PageLocks& locks = *mutexes.Find(page / 64);
    const u64 bit = u64{1} << (page % 64);
    // The lock block is sure to exist, as Reserve makes it before the state block found above. The
    // lock is dropped before returning, so the rasterizer can change this page's watchers while
    // serving the fault.
    locks.Lock(bit);
    const PageState settled = state->Snapshot();
    locks.Unlock(bit);
    const u16 writes = settled.write_watchers;
    const u16 reads = settled.read_watchers;
    const u16 sequence = settled.sequence;
    if (explains(writes, reads)) {
        retry_note.valid = false;
        return FaultCause::Watchers;
    }
    // Unwatched now. Retry once: another thread may have lifted the
    // protection after the access faulted. The same access faulting again
    // with nothing changed on the page was not caused by the watchers.
    if (retry_note.valid && retry_note.rip == rip && retry_note.page == page &&
        retry_note.sequence == sequence) {
        retry_note.valid = false;
        return FaultCause::NotOurs;
    }
    // Example: a fault with no watchers at sequence 7 is noted and retried. If the same
    // instruction faults on that page again at sequence 7, it is reported as not ours; at sequence
    // 8 it gets another retry.
    retry_note = RetryNote{true, rip, page, sequence};
    return FaultCause::Lifted;
}

bool PageManager::Impl::GuestFaultSignalHandler(void* context, void* fault_address) {
    // Lives until the handler returns, so the tables cannot be destroyed during classification or
    // while the rasterizer works.
    const HandlerUse use;
    PageFaultRasterizer* const r = rasterizer.load(std::memory_order_acquire);
    if (use.impl == nullptr || r == nullptr) {
        return false; // no page manager: nothing here was protected by it
    }
    const u64 address = reinterpret_cast<u64>(fault_address);
    // The width of the access is not decoded: 8 bytes are assumed, cut at the page end. At page
    // offset 0xffc that leaves 4.
    const u64 read_size = std::min<u64>(8, TrackerPageSize - (address % TrackerPageSize));
    const bool gpu_side = r->IsGpuSideThread();
    if (gpu_side) {
        PortStats::gpu_signal_faults.fetch_add(1, std::memory_order_relaxed);
    } else if (Bridge::FaultRecoveryArmed() && r->OnDrawPreparationWorker()) {
        // Declined before classification, so neither the retry note nor a page lock is touched.
        return false;
    }
    const u64 rip = Common::GetRip(context);
    const bool is_write = Common::IsWriteError(context);
    switch (use.impl->ClassifyFault(address, is_write, rip)) {
    case FaultCause::Watchers:
        break;
    case FaultCause::Lifted:
        // The access is simply repeated; the rasterizer is not involved, as no watcher is left to
        // serve.
        return true;
    case FaultCause::NotOurs:
        return false;
    }

    const bool timed = PortStats::enabled;
    const auto start =
        timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (is_write) {
        port_fault_rip = reinterpret_cast<const void*>(rip);
        const bool served = r->OnWriteFault(address, gpu_side);
        port_fault_rip = nullptr;
        if (timed) {
            PortStats::t_write_faults.fetch_add(ElapsedNs(start), std::memory_order_relaxed);
        }
        // The rasterizer's answer decides whether the access is retried; the handler itself
        // changes no counters or protection.
        return served;
    }
    PortStats::read_faults.fetch_add(1, std::memory_order_relaxed);
    if (!gpu_side) {
        NoteReadFault(rip, address);
    }
    const bool served = r->ReadMemory(address, read_size, gpu_side);
    if (timed) {
        PortStats::t_read_faults.fetch_add(ElapsedNs(start), std::memory_order_relaxed);
    }
    return served;
}

// The base constructor has set the rasterizer and live by the time the handler is registered, so
// the first fault it receives finds both.
SignalImpl::SignalImpl(PageFaultRasterizer* rasterizer_) : Impl{rasterizer_} {
    RegisterFaultHandler();
}

void SignalImpl::Protect(u64 address, u64 size, Core::MemoryPermission permission) {
    ASSERT_MSG(permission != Core::MemoryPermission::Write,
               "Attempted to protect region as write-only which is not a valid permission");
    // Built on the first call and shared by all instances of this class.
    static Core::AddressSpace address_space;
    address_space.Protect(address, size, permission);
}

PageManager::PageManager(PageFaultRasterizer* rasterizer)
    : impl{std::make_unique<SignalImpl>(rasterizer)} {
}

// Registers no fault handler: only SignalImpl's constructor does that here, so an implementation
// passed in must arrange for its own faults.
PageManager::PageManager(std::unique_ptr<Impl> implementation) : impl{std::move(implementation)} {
}

// Defined here because the unique_ptr's deleter needs Impl complete, and the header only declares
// it at that point in the class.
PageManager::~PageManager() = default;

void PageManager::OnGpuMap(u64 address, u64 size) {
    impl->OnMap(address, size);
}

void PageManager::OnGpuUnmap(u64 address, u64 size) {
    impl->OnUnmap(address, size);
}

// Const covers only the pointer held here; the counts and the host protection do change.
void PageManager::UpdatePageWatchers(u64 address, u64 size, PageOp write, PageOp read) const {
    impl->UpdatePageWatchers(address, size, write, read);
}

void PageManager::UpdatePageWatchersForRegion(u64 base, const Bounds& bounds,
                                              const RegionBits& write_mask,
                                              const RegionBits& read_mask, PageOp write,
                                              PageOp read) const {
    impl->UpdatePageWatchersForRegion(base, bounds, write_mask, read_mask, write, read);
}

PageState PageManager::StateOf(u64 address) const {
    return impl->StateOf(address >> TrackerPageBits);
}

} // namespace VideoCore
