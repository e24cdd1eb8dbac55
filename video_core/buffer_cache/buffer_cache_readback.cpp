// Copying GPU-written bytes back to guest memory: the fault path, the read
// watch with promotion to copy-back after every submission, and snapshots
// of the ranges one compute program keeps rewriting.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <semaphore>

#include "common/log.h"
#include "gpu/shim/memory_manager.h"
#include "host/fault.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_diagnostics.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "host/sleep.h"

namespace VideoCore {
namespace {

constexpr u64 PageSize = 4096;
constexpr u64 ReportNs = 5'000'000'000;

// Both helpers need a power of two: AlignDown(0x1234, 0x1000) is 0x1000 and AlignUp(100, 64) is
// 128.
u64 AlignDown(u64 value, u64 alignment) {
    return value & ~(alignment - 1);
}
u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}
// The variable's presence is what counts, so even a value of 0 turns the statistics on.
bool StatsOn() {
    static const bool on = std::getenv("TARVEX_FRAME_STATS") != nullptr;
    return on;
}
bool TickLogOn() {
    static const bool on = std::getenv("TARVEX_READBACK_TICK_LOG") != nullptr;
    return on;
}
// On by default; a value beginning with 0 turns it off. The second variable is consulted only when
// the first is not set.
bool SunSyncOn() {
    static const bool on = [] {
        const char* text = std::getenv("TARVEX_SUN_READBACK_SYNC");
        if (text == nullptr) {
            text = std::getenv("WY_SUN_READBACK_SYNC");
        }
        return text == nullptr || text[0] != '0';
    }();
    return on;
}

// Write-fault traces: at most two per instruction address.
struct WriteFaultTrace {
    // Guards the counts map; the two atomics are updated without it.
    std::mutex mutex;
    std::unordered_map<const void*, u32> counts;
    std::atomic<u64> inside{0};
    std::atomic<u64> outside{0};
};
WriteFaultTrace& Trace() {
    static WriteFaultTrace trace;
    return trace;
}

struct DownloadNote {
    u64 cpu_writes = 0;
    u64 reads = 0;
    double milliseconds = 0.0;
    std::unordered_map<const void*, u64> sites;
};
// Notes are keyed by the start of the download window and cover the time since the last report.
struct DownloadNotes {
    std::mutex mutex;
    std::unordered_map<u64, DownloadNote> notes;
    s64 last_report = Host::MonotonicNs();
};
DownloadNotes& Notes() {
    static DownloadNotes notes;
    return notes;
}

// Adds one download to its window and, once five seconds have passed, prints the six most costly
// windows and starts over. Totals are divided by the elapsed seconds, so 250 ms over 5 s prints as
// 50.0 ms.
void RecordDownloadNote(u64 window, bool is_write, s64 elapsed_ns, const void* rip) {
    DownloadNotes& all = Notes();
    std::scoped_lock lock{all.mutex};
    DownloadNote& note = all.notes[window];
    ++(is_write ? note.cpu_writes : note.reads);
    note.milliseconds += static_cast<double>(elapsed_ns) / 1e6;
    ++note.sites[rip];
    const s64 now = Host::MonotonicNs();
    const double seconds = static_cast<double>(now - all.last_report) / 1e9;
    if (seconds < 5.0) {
        return;
    }
    // The list points into the map, which stays valid because the lock is held until the notes are
    // cleared at the end.
    std::vector<std::pair<u64, const DownloadNote*>> list;
    for (const auto& [start, entry] : all.notes) {
        list.emplace_back(start, &entry);
    }
    std::sort(list.begin(), list.end(), [](const auto& l, const auto& r) {
        return l.second->milliseconds > r.second->milliseconds;
    });
    std::printf("Buffer downloads by time, per second:");
    for (std::size_t i = 0; i < std::min<std::size_t>(6, list.size()); ++i) {
        const DownloadNote& entry = *list[i].second;
        const void* top = nullptr;
        u64 top_count = 0;
        for (const auto& [site, n] : entry.sites) {
            if (n > top_count) {
                top = site;
                top_count = n;
            }
        }
        std::printf(" %#llx: %.0f CPU writes, %.0f reads, %.1f ms, mostly from %p;",
                    static_cast<unsigned long long>(list[i].first),
                    static_cast<double>(entry.cpu_writes) / seconds,
                    static_cast<double>(entry.reads) / seconds, entry.milliseconds / seconds, top);
    }
    std::printf("\n");
    std::fflush(stdout);
    all.notes.clear();
    all.last_report = now;
}

void NoteWriteFaultTrace(u64 addr) {
    WriteFaultTrace& trace = Trace();
    std::scoped_lock lock{trace.mutex};
    u32& count = trace.counts[port_fault_rip];
    // The old count is compared, so the calls that see 0 and 1 print and the third returns.
    if (count++ > 1) {
        return;
    }
    std::printf("Buffer download for a write at %#llx from %p\n",
                static_cast<unsigned long long>(addr), port_fault_rip);
    PrintBacktrace("buffer download");
}

} // namespace

// Runs fn on the command processor and blocks until it has finished. The command holds references
// to fn and the semaphore on this stack, so returning early would leave them dangling. The command
// processor itself must not call this, as it would wait for its own queue.
template <typename F>
void BufferCache::RunOnCommandProcessor(F&& fn) {
    std::binary_semaphore done{0};
    liverpool->SendCommand<false>([&fn, &done] {
        fn();
        done.release();
    });
    // No time-out: the download must happen. A long wait means the command
    // processor is blocked on something this thread holds; say so.
    const auto begin = std::chrono::steady_clock::now();
    // Each expired interval logs a warning, raises the counter and waits again; only the semaphore
    // ends the loop.
    while (!done.try_acquire_for(wait_report_interval)) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - begin);
        LOG_WARNING("Render",
                    "A guest thread has waited {} ms for the command processor to copy GPU "
                    "data back; still waiting",
                    waited.count());
        long_wait_reports.fetch_add(1);
    }
}

// Entry point for copying GPU data back. The work runs directly on the GPU thread, or when there
// is no command processor, and otherwise is sent there while the caller waits.
void BufferCache::ReadMemory(u64 addr, u64 size, bool is_write, bool on_gpu_thread) {
    if (is_write && StatsOn()) {
        NoteWriteFaultTrace(addr);
    }
    // The faulting instruction's address is read on the calling thread and passed by value, so the
    // statistics name the guest code and not the command processor.
    const void* rip = port_fault_rip;
    if (on_gpu_thread || liverpool == nullptr) {
        ReadBack(addr, size, is_write, rip);
        return;
    }
    RunOnCommandProcessor(
        [this, addr, size, is_write, rip] { ReadBack(addr, size, is_write, rip); });
}

// Downloads a window around the access so that nearby accesses need no download of their own. For
// a write it then marks the pages CPU-modified, and with the read watch active it promotes the
// watched ranges on the accessed page.
void BufferCache::ReadBack(u64 addr, u64 size, bool is_write, const void* rip) {
    const u64 last = addr + std::max<u64>(size, 1) - 1;
    const Buffer* arena = GetArena(addr >> block_bits, last >> block_bits);
    if (arena == nullptr) {
        return;
    }
    // Faults come by page while GPU writes are kept by byte, so a CPU write can force a download
    // without touching GPU data. These counters show how often that happens, printed whenever
    // their sum is a multiple of 512.
    if (is_write && StatsOn()) {
        bool overlaps;
        {
            std::scoped_lock lock{gpu_written_mutex};
            overlaps = gpu_written_ranges.Overlaps(addr, addr + size);
        }
        WriteFaultTrace& trace = Trace();
        (overlaps ? trace.inside : trace.outside).fetch_add(1);
        const u64 inside = trace.inside.load();
        const u64 outside = trace.outside.load();
        if ((inside + outside) % 512 == 0) {
            std::printf("Write-fault downloads: %llu on GPU-written bytes, %llu beside them\n",
                        static_cast<unsigned long long>(inside),
                        static_cast<unsigned long long>(outside));
        }
    }
    const u64 arena_end = arena->CpuAddr() + arena->SizeBytes();
    // With a window of 64 KiB, 8 bytes at 0x12345 would download 0x10000 to 0x20000. An access
    // that runs past the window extends the end, and both ends are clipped to the arena.
    const u64 start = std::max(arena->CpuAddr(), AlignDown(addr, DownloadWindow));
    const u64 end = std::min(std::max(addr + size, start + DownloadWindow), arena_end);
    const s64 t0 = Host::MonotonicNs();
    bool sun_overlap;
    {
        // The lock covers just the lookup, because DeliverSunCopies takes the same mutex itself.
        std::scoped_lock lock{sun_mutex};
        sun_overlap =
            sun_ranges.Overlaps(AlignDown(addr, PageSize), AlignUp(addr + size, PageSize));
    }
    // Snapshots are delivered before the download, so that where both cover a byte the newer one
    // from DownloadMemory is written last.
    if (sun_overlap) {
        DeliverSunCopies();
    }
    DownloadMemory(arena, start, end - start);
    if (StatsOn()) {
        RecordDownloadNote(start, is_write, Host::MonotonicNs() - t0, rip);
    }
    // This is the mark InvalidateMemory left out for regions holding GPU data. It covers the
    // written range, not the whole window, since the rest was merely downloaded.
    if (is_write && size != 0) {
        memory_tracker->IteratePages<false>(
            addr, size, [](RegionManager* region, u64 offset, u64 piece) {
                region->ChangeRegionState<StateOp::Set, StateOp::None, true>(offset, piece);
            });
    }
    if (RegionManager::ReadWatchActive()) {
        PromoteReadback(addr);
    }
}

// Copies GPU-written bytes of the range to guest memory and waits for the GPU to finish.
// Afterwards guest memory and arena agree there, and the GPU marks are cleared.
void BufferCache::DownloadMemory(const Buffer* arena, u64 addr, u64 size) {
    if (size == 0 || arena == nullptr) {
        return;
    }
    boost::container::small_vector<vk::BufferCopy, 1> copies;
    u64 running = 0;
    const u64 arena_base = arena->CpuAddr();
    memory_tracker->IteratePages<false>(
        addr, size, [&](RegionManager* region, u64 offset, u64 piece) {
            // Page runs marked by the tracker are narrowed to the bytes the GPU may have written.
            // If page 0x5000 is marked but only 0x5100 to 0x5120 was written, 32 bytes are copied,
            // and CPU data elsewhere on the page is not overwritten.
            region->ForEachModifiedRange<Type::GPU, StateOp::None, StateOp::None, true>(
                offset, piece, [&](u64 p, u64 run) {
                    const u64 q = p + run;
                    std::scoped_lock lock{gpu_written_mutex};
                    gpu_written_ranges.ForEachInRange(p, q, [&](u64 lo, u64 hi) {
                        const u64 from = std::max(lo, p);
                        const u64 bytes = std::min(hi, q) - from;
                        copies.push_back(vk::BufferCopy{from - arena_base, running, bytes});
                        // Each piece starts at a multiple of 64 within the allocation, so those 32
                        // bytes use up 64.
                        running += AlignUp(bytes, 64);
                    });
                    gpu_written_ranges.Subtract(p, q);
                });
        });
    // With nothing to copy, the costly submit and wait are skipped.
    if (running == 0) {
        return;
    }
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(running, MemoryType::HostCached, 16);
    ASSERT_MSG(staging.buffer != nullptr, "No staging memory for a download of {} bytes", running);
    // Offsets were counted from 0 because the allocation could not be sized before all pieces were
    // known.
    for (vk::BufferCopy& copy : copies) {
        copy.dstOffset += staging.offset;
    }
    // Vulkan does not allow buffer copies inside a render pass, so an open one is closed first.
    scheduler.EndRendering();
    const vk::Buffer arena_handle = arena->Handle();
    const u64 arena_bytes = arena->SizeBytes();
    // Earlier GPU writes of any kind must be finished and visible before the copy reads the arena.
    // The handle and size are captured by value because the recorder may run this later.
    scheduler.Record([arena_handle, arena_bytes](vk::CommandBuffer cmdbuf) {
        const vk::BufferMemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eAllCommands,
                                               vk::AccessFlagBits2::eMemoryRead |
                                                   vk::AccessFlagBits2::eMemoryWrite,
                                               vk::PipelineStageFlagBits2::eTransfer,
                                               vk::AccessFlagBits2::eTransferRead,
                                               VK_QUEUE_FAMILY_IGNORED,
                                               VK_QUEUE_FAMILY_IGNORED,
                                               arena_handle,
                                               0,
                                               arena_bytes};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, barrier, {}});
    });
    runtime.CopyBuffer(arena, staging.buffer, std::span{copies.data(), copies.size()});
    // This must come before Finish: afterwards the newest write would have completed in every
    // case, and the statistics would say nothing.
    if (TickLogOn()) {
        boost::container::small_vector<u64, 8> addrs;
        boost::container::small_vector<u64, 8> sizes;
        for (const vk::BufferCopy& copy : copies) {
            addrs.push_back(copy.srcOffset + arena_base);
            sizes.push_back(copy.size);
        }
        NoteSyncDownload(addrs.data(), sizes.data(), addrs.size());
    }
    // Order matters: Finish waits for the copy, Invalidate makes the results visible to the CPU in
    // cached memory, and only then may the mapping be read.
    scheduler.Finish();
    staging.buffer->Invalidate(staging.offset, running);
    for (const vk::BufferCopy& copy : copies) {
        // Adding arena_base to the source offset gives back the guest address. staging.offset is
        // subtracted because mapped_data already points at the allocation.
        memory->TryWriteBacking(reinterpret_cast<void*>(arena_base + copy.srcOffset),
                                staging.mapped_data + (copy.dstOffset - staging.offset), copy.size);
    }
    // The pages are not marked CPU-modified, since guest memory now equals the arena and an upload
    // would be wasted. The byte ranges were already removed while the copies were collected.
    memory_tracker->UnmarkRegionAsGpuModified(addr, size, false);
}

// Answers from the tracker's marks, not the exact byte ranges, so it can be true for bytes that
// merely lie beside a GPU write. An empty range is never modified.
bool BufferCache::IsRegionGpuModified(u64 addr, u64 size) const {
    if (size == 0) {
        return false;
    }
    bool modified = false;
    const_cast<MemoryTracker&>(*memory_tracker)
        .IteratePages<false>(addr, size, [&](RegionManager* region, u64 offset, u64 piece) {
            modified = modified || region->IsRegionModified<Type::GPU>(offset, piece);
        });
    return modified;
}

// Records the exact bytes of a GPU write and cancels the pending readbacks it overlaps. Their
// snapshots predate this write, so settling them would wrongly count the new bytes as copied back.
void BufferCache::NoteGpuWrite(u64 addr, u64 size) {
    std::scoped_lock lock{gpu_written_mutex};
    gpu_written_ranges.Add(addr, addr + size);
    if (TickLogOn() && size != 0) {
        const u64 tick = scheduler.CurrentTick();
        // The last page comes from the last byte: 0x20 bytes at 0x1FF0 end at 0x200F and touch
        // pages 1 and 2.
        for (u64 page = addr >> 12; page <= (addr + size - 1) >> 12; ++page) {
            page_write_ticks[page] = tick;
        }
    }
    for (auto it = pending_readbacks.begin(); it != pending_readbacks.end();) {
        // Ranges are half open, so a write starting exactly where a readback ends leaves it
        // pending.
        const bool overlaps = it->first < addr + size && addr < it->first + it->second.size;
        it = overlaps ? pending_readbacks.erase(it) : std::next(it);
    }
}

// Sorts a synchronous download by how far the newest GPU write to its pages has got: still in the
// open command buffer, submitted and running, complete, or unknown when no page has a recorded
// tick.
void BufferCache::NoteSyncDownload(const u64* addrs, const u64* sizes, u64 count) {
    const u64 current = scheduler.CurrentTick();
    std::scoped_lock lock{gpu_written_mutex};
    u64 newest = 0;
    bool found = false;
    for (u64 i = 0; i < count; ++i) {
        if (sizes[i] == 0) {
            continue;
        }
        for (u64 page = addrs[i] >> 12; page <= (addrs[i] + sizes[i] - 1) >> 12; ++page) {
            if (const auto it = page_write_ticks.find(page); it != page_write_ticks.end()) {
                newest = std::max(newest, it->second);
                found = true;
            }
        }
    }
    SyncDownloadStats& stats = sync_download_stats;
    if (count == 0 || !found) {
        ++stats.unknown;
    } else if (current <= newest) {
        ++stats.open;
    } else {
        // The cached tick may lag behind the GPU, so it is refreshed before a write is counted as
        // still running.
        if (scheduler.ReachedTick() < newest) {
            scheduler.GetMasterSemaphore().Refresh();
        }
        ++(scheduler.ReachedTick() >= newest ? stats.complete : stats.running);
        stats.gap_sum += current - newest;
    }
    const s64 now = Host::MonotonicNs();
    if (stats.last_report == 0) {
        stats.last_report = now;
    }
    if (now - stats.last_report >= static_cast<s64>(ReportNs)) {
        // The gap is summed for running and complete downloads only, so the mean divides by those
        // two.
        const u64 timed = stats.running + stats.complete;
        std::printf("Readback ticks: %llu sync downloads; newest GPU write in the open command "
                    "buffer %llu, submitted and running %llu, complete %llu, unknown %llu; mean "
                    "gap %.1f ticks\n",
                    static_cast<unsigned long long>(stats.open + stats.running + stats.complete +
                                                    stats.unknown),
                    static_cast<unsigned long long>(stats.open),
                    static_cast<unsigned long long>(stats.running),
                    static_cast<unsigned long long>(stats.complete),
                    static_cast<unsigned long long>(stats.unknown),
                    timed == 0 ? 0.0
                               : static_cast<double>(stats.gap_sum) / static_cast<double>(timed));
        // All counters restart, and the last field makes this moment the start of the next
        // interval.
        stats = SyncDownloadStats{0, 0, 0, 0, 0, now};
    }
}

// ---- Read watch and promotion ----

void BufferCache::NoteSmallWrite(u64 addr, u32 size) {
    std::scoped_lock lock{watch_mutex};
    // A promoted range is queued for copy-back after each write instead of being watched. Its size
    // only grows, so the copy covers the largest write seen, and a start is queued at most once
    // between two runs of QueueReadbacks.
    if (const auto it = promoted_readbacks.find(addr); it != promoted_readbacks.end()) {
        it->second = std::max(it->second, size);
        if (std::find(queued_readbacks.begin(), queued_readbacks.end(), addr) ==
            queued_readbacks.end()) {
            queued_readbacks.push_back(addr);
        }
        return;
    }
    // New watches stop at the limit. Starts in cpu_written_ranges are refused because the CPU
    // writes there itself, so an access would not show that it wants the GPU's result.
    if (watched_ranges.size() >= MaxWatchedRanges || cpu_written_ranges.contains(addr) ||
        watched_ranges.contains(addr)) {
        return;
    }
    watched_ranges.emplace(addr, size);
    memory_tracker->WatchReads(addr, size, true);
    const std::size_t n = watched_ranges.size() + cpu_written_ranges.size();
    // Prints at 16, 32, 64 and so on, which keeps the output short while the count grows.
    if (n >= 16 && std::has_single_bit(n)) {
        std::printf("Read watch: %zu ranges watched, %zu written by the CPU\n",
                    watched_ranges.size(), cpu_written_ranges.size());
    }
}

void BufferCache::UnwatchReads(u64 addr, u64 size) {
    memory_tracker->IteratePages<false>(addr, size,
                                        [](RegionManager* region, u64 offset, u64 piece) {
                                            region->WatchReads(offset, piece, false);
                                        });
}

// Moves the watched ranges that touch the accessed page to the promoted set, so their next GPU
// writes are copied back without waiting for a fault.
void BufferCache::PromoteReadback(u64 addr) {
    std::scoped_lock lock{watch_mutex};
    const u64 page = AlignDown(addr, PageSize);
    // Ranges are sorted by start, so the search begins 64 KiB early to find those reaching into
    // the page. The test keeps the subtraction from wrapping at low addresses.
    const u64 from = page < 65536 ? 0 : page - 65536;
    for (auto it = watched_ranges.lower_bound(from);
         it != watched_ranges.end() && it->first < page + PageSize;) {
        const auto [start, size] = *it;
        if (start + size <= page) {
            ++it;
            continue;
        }
        // start and size are copies, so they remain usable after the element is erased.
        it = watched_ranges.erase(it);
        promoted_readbacks.emplace(start, size);
        UnwatchReads(start, size);
        std::printf("Buffer readback: the CPU accesses %#llx's page (%#llx, %u bytes) after GPU "
                    "writes; copied back after each write from now on\n",
                    static_cast<unsigned long long>(addr), static_cast<unsigned long long>(start),
                    size);
    }
}

// Settles finished readbacks, then records a copy for each promoted range written since the last
// call. Without deferred readback or free staging memory, it falls back to a blocking download.
void BufferCache::QueueReadbacks() {
    SettleReadbacks();
    std::vector<u64> starts;
    {
        std::scoped_lock lock{watch_mutex};
        // The queue is taken in one step, so the lock is not held during the copies and writes
        // noted meanwhile go into the next round.
        starts.swap(queued_readbacks);
    }
    for (const u64 start : starts) {
        u64 size;
        {
            std::scoped_lock lock{watch_mutex};
            // at() relies on NoteSmallWrite queueing only promoted starts. The size is read here,
            // so it includes growth since the start was queued.
            size = promoted_readbacks.at(start);
        }
        const Buffer* arena = GetArena(start >> block_bits, (start + size - 1) >> block_bits);
        if (arena == nullptr) {
            continue;
        }
        if (!texture_cache.DeferredReadback()) {
            DownloadMemory(arena, start, size);
            continue;
        }
        const Vulkan::StagingBufferRef staging =
            staging_pool.Request(size, MemoryType::HostCached, 16, true);
        // Running out of memory is expected on this path, so it takes the blocking route where
        // other requests assert.
        if (staging.buffer == nullptr) {
            DownloadMemory(arena, start, size);
            continue;
        }
        const vk::BufferCopy copy{start - arena->CpuAddr(), staging.offset, size};
        runtime.CopyBuffer(arena, staging.buffer, std::span{&copy, 1});
        u64 generation;
        {
            std::scoped_lock lock{gpu_written_mutex};
            // Replacing the entry under a new generation outdates an earlier readback of the same
            // start: its publication will no longer match in SettleReadbacks.
            generation = ++readback_generation;
            pending_readbacks[start] = PendingReadback{size, generation};
        }
        texture_cache.QueueBufferReadback(start, size, staging, generation);
    }
}

// Clears GPU marks for readbacks whose bytes have been published, provided the GPU has not written
// the range again since.
void BufferCache::SettleReadbacks() {
    std::vector<PublishedReadback> published;
    {
        std::scoped_lock lock{published_mutex};
        published.swap(published_readbacks);
    }
    if (published.empty()) {
        return;
    }
    std::vector<u64> clean_pages;
    {
        std::scoped_lock lock{gpu_written_mutex};
        for (const PublishedReadback& entry : published) {
            const auto it = pending_readbacks.find(entry.address);
            // A missing entry means NoteGpuWrite cancelled the readback; a different generation
            // means a newer one replaced it. Either way the GPU marks must stay.
            if (it == pending_readbacks.end() || it->second.generation != entry.generation) {
                continue;
            }
            pending_readbacks.erase(it);
            gpu_written_ranges.Subtract(entry.address, entry.address + entry.size);
            // Marks are per page and readbacks per byte. After 0x5100 to 0x5120 is settled, page
            // 0x5000 is released only if no other GPU-written bytes remain on it.
            for (u64 page = AlignDown(entry.address, PageSize); page < entry.address + entry.size;
                 page += PageSize) {
                if (!gpu_written_ranges.Overlaps(page, page + PageSize)) {
                    clean_pages.push_back(page);
                }
            }
        }
    }
    // The tracker is called after gpu_written_mutex is released. DownloadMemory takes that mutex
    // from inside a tracker walk, so calling the tracker while holding it would nest the two the
    // other way round.
    for (const u64 page : clean_pages) {
        memory_tracker->UnmarkRegionAsGpuModified(page, PageSize, false);
    }
}

// Only appends under its own mutex; the marks are updated later, when QueueReadbacks calls
// SettleReadbacks.
void BufferCache::NoteReadbackPublished(u64 addr, u64 size, u64 generation) {
    std::scoped_lock lock{published_mutex};
    published_readbacks.push_back(PublishedReadback{addr, size, generation});
}

// ---- Pages synchronised after compute dispatches ----

void BufferCache::KeepPageSynchronized(u64 addr, u64 size, u64 shader_hash) {
    static std::atomic<u32> registrations{0};
    if (size == 0 || addr == 0 || !SunSyncOn()) {
        return;
    }
    std::scoped_lock lock{sun_mutex};
    // The same program registers its range again and again, so a range already covered ends here
    // without being added or printed.
    if (sun_ranges.Overlaps(addr, addr + size)) {
        return;
    }
    sun_ranges.Add(addr, addr + size);
    // At most 32 registrations are printed; later ones still take effect.
    if (registrations.fetch_add(1) < 32) {
        std::printf("Readback sync: %#llx size %llu (shader %016llx)\n",
                    static_cast<unsigned long long>(addr), static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(shader_hash));
    }
}

// Checks the cached tick first and refreshes it only when it is behind, so asking about an old
// tick costs little.
bool BufferCache::GpuReached(u64 tick) {
    if (scheduler.ReachedTick() < tick) {
        scheduler.GetMasterSemaphore().Refresh();
    }
    return scheduler.ReachedTick() >= tick;
}

// Records a copy of every kept range into a new staging batch, which DeliverSunCopies can use once
// the GPU has passed its tick. If no memory is available, this snapshot is skipped and the older
// batches remain.
void BufferCache::RecordSunCopies() {
    std::scoped_lock lock{sun_mutex};
    if (sun_ranges.Empty()) {
        return;
    }
    u64 total = 0;
    // The rounding must match the advance of running below, or the copies would overrun the
    // allocation. Ranges of 20 and 16 bytes need 32 + 16 = 48.
    sun_ranges.ForEach([&](u64 lo, u64 hi) { total += AlignUp(hi - lo, 16); });
    SunBatch batch;
    batch.staging = staging_pool.Request(total, MemoryType::HostCached, 0, true);
    if (batch.staging.buffer == nullptr) {
        return;
    }
    u64 running = 0;
    sun_ranges.ForEach([&](u64 lo, u64 hi) {
        // hi is one past the end, so the last block is that of hi - 1.
        const Buffer* arena = GetArena(lo >> block_bits, (hi - 1) >> block_bits);
        if (arena != nullptr) {
            const vk::BufferCopy copy{lo - arena->CpuAddr(), batch.staging.offset + running,
                                      hi - lo};
            runtime.CopyBuffer(arena, batch.staging.buffer, std::span{&copy, 1});
            batch.copies.push_back(SunCopy{lo, hi - lo, running});
        }
        running += AlignUp(hi - lo, 16);
    });
    // The copies belong to the command buffer now being recorded, so the batch is ready once the
    // GPU reaches this tick.
    batch.tick = scheduler.CurrentTick();
    sun_batches.push_back(std::move(batch));
    while (sun_batches.size() >= 2) {
        // The oldest batch is dropped as soon as the next one has finished, because that holds
        // newer data. With ticks 10, 11 and 12 and the GPU at 11, batch 10 goes and 11 stays as
        // the newest usable one.
        if (GpuReached(sun_batches[1].tick)) {
            staging_pool.FreeDeferred(sun_batches.front().staging);
            sun_batches.pop_front();
            continue;
        }
        // If the GPU lags, the oldest batches are dropped to keep to the limit. Their copies may
        // still be running, which is why the memory is released through FreeDeferred.
        while (sun_batches.size() > MaxSunBatches) {
            staging_pool.FreeDeferred(sun_batches.front().staging);
            sun_batches.pop_front();
        }
        break;
    }
}

// Writes the newest finished snapshot to guest memory without waiting for the GPU, and returns
// false if none has finished. The batch stays in the queue, so a later fault can deliver it again.
bool BufferCache::DeliverSunCopies() {
    std::scoped_lock lock{sun_mutex};
    const SunBatch* newest = nullptr;
    // Batches are in recording order, so the last match is the newest. Holding the lock keeps
    // RecordSunCopies from dropping the batch while the pointer is in use.
    for (const SunBatch& batch : sun_batches) {
        if (GpuReached(batch.tick)) {
            newest = &batch;
        }
    }
    if (newest == nullptr) {
        return false;
    }
    // The staging memory is host cached, so stale lines must be dropped before the CPU reads it.
    newest->staging.buffer->Invalidate(newest->staging.offset, newest->staging.size);
    for (const SunCopy& copy : newest->copies) {
        memory->TryWriteBacking(reinterpret_cast<void*>(copy.address),
                                newest->staging.mapped_data + copy.offset, copy.size);
    }
    return true;
}

// ---- For tests and statistics ----

std::size_t BufferCache::WatchedRangeCount() {
    std::scoped_lock lock{watch_mutex};
    return watched_ranges.size();
}
// Expects the exact start of a range; an address inside a promoted range gives false.
bool BufferCache::IsPromoted(u64 addr) {
    std::scoped_lock lock{watch_mutex};
    return promoted_readbacks.contains(addr);
}
// Returns a copy, so the caller can look through it without holding the lock.
std::vector<u64> BufferCache::QueuedReadbackStarts() {
    std::scoped_lock lock{watch_mutex};
    return queued_readbacks;
}
std::size_t BufferCache::PendingReadbackCount() {
    std::scoped_lock lock{gpu_written_mutex};
    return pending_readbacks.size();
}
// Answers from the exact byte ranges, so unlike IsRegionGpuModified it can be false beside a GPU
// write on the same page.
bool BufferCache::HasGpuWrittenBytes(u64 addr, u64 size) {
    std::scoped_lock lock{gpu_written_mutex};
    return gpu_written_ranges.Overlaps(addr, addr + size);
}
std::size_t BufferCache::SunBatchCount() {
    std::scoped_lock lock{sun_mutex};
    return sun_batches.size();
}
// Index 0 is the oldest batch still held; an index past the end throws.
u64 BufferCache::SunBatchTick(std::size_t index) {
    std::scoped_lock lock{sun_mutex};
    return sun_batches.at(index).tick;
}

} // namespace VideoCore
