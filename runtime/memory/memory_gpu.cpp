// The memory module toward the GPU side: notification hooks delivered
// outside the memory lock, copies through the backing view, range queries
// with a per-thread cache, GPU write watches, the report and two diagnostic
// watcher threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/memory.h"
#include "host/stop.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_internal.h"
#include "runtime/loader/resolver.h"
#include "runtime/switches.h"

// Links the guest mapping table to the GPU side. Notices go into one queue under the exclusive
// lock, and flush_hooks pops them one at a time and calls the hook after releasing the lock, so
// queuing must come before flushing. Range queries first try a small per-thread cache, which
// counts only while the table generation is even and unchanged, and otherwise walk the table under
// the shared lock. Copies go mapping by mapping through backing_base, while GPU watches change the
// host access at the guest addresses. The mask below is read on each cache lookup and can be
// rewritten by the toggle thread.
std::atomic<uint64_t> runtime_disabled_optimizations{0};

namespace memory_internal {

namespace {

struct gpu_notification {
    uint32_t kind;
    // Fills the four bytes that would otherwise be padding before the 8-byte address; always
    // queued as 0.
    uint32_t zero;
    uint64_t address;
    uint64_t size;
};

std::atomic<gpu_range_hook> hook_map{nullptr};
std::atomic<gpu_range_hook> hook_unmap{nullptr};
std::atomic<gpu_invalidate_hook> hook_invalidate{nullptr};

// First in, first out; `pending_head` is the next one to deliver.
std::vector<gpu_notification> pending;
// Never exceeds pending.size(). Delivered entries stay in the vector until flush_hooks finds the
// queue drained and resets both.
std::size_t pending_head = 0;

// A copy of one mapping's bounds and type, tagged with the table generation it was read under.
// Gaps are never stored, so a miss says nothing about whether the address is mapped.
struct region_cache_entry {
    uint64_t generation;
    uint64_t start;
    uint64_t end;
    uint32_t type;
};
MEMORY_TLS region_cache_entry region_cache[8];
MEMORY_TLS uint32_t region_cache_next = 0;

bool cache_on() {
    return (runtime_disabled_optimizations.load(std::memory_order_relaxed) & 1) == 0;
}

// Returns a pointer into this thread's own array, valid until the thread's next cache_fill reuses
// the slot. Null means the caller must ask the table under the lock.
const region_cache_entry* cached_region(uint64_t address) {
    if (!cache_on()) {
        return nullptr;
    }
    const uint64_t generation = table_generation.load(std::memory_order_acquire);
    // An odd generation matches no entry, because cache_fill refuses to store under one as well.
    if (generation & 1) {
        return nullptr;
    }
    for (const region_cache_entry& e : region_cache) {
        // Comparing generations drops stale entries without clearing them: once the table's number
        // moves on, older slots stop matching. Slots never filled have end 0 and cannot match.
        if (e.generation == generation && e.end != 0 && address >= e.start && address < e.end) {
            return &e;
        }
    }
    return nullptr;
}

// Called under the shared lock with the mapping just found.
void cache_fill(const vma& v) {
    const uint64_t generation = table_generation.load(std::memory_order_acquire);
    if (generation & 1) {
        return;
    }
    // Slots are reused round robin, so the ninth fill overwrites slot 0. The counter may wrap
    // freely because 2^32 is a multiple of 8.
    region_cache[region_cache_next % 8] = {generation, v.start, v.end, v.type};
    ++region_cache_next;
}

// Being noreturn matters to queue_hook, which goes straight on to push_back after its capacity
// checks.
[[noreturn]] void stop(const char* line) {
    Host::Stop({Host::ExitCode::Limit, Host::StopMode::Immediately}, "%s", line);
}

bool started_toggle = false;
bool started_watch = false;

// Polls the file four times a second and publishes its decimal number as the mask. A file that is
// absent or does not parse counts as 0, which turns the fast paths back on. The first pass always
// stores and prints, even when the value is 0.
void toggle_watcher(std::string path) {
    bool first = true;
    uint64_t previous = 0;
    for (;;) {
        unsigned long long value = 0;
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            if (std::fscanf(f, "%llu", &value) != 1) {
                value = 0;
            }
            std::fclose(f);
        }
        if (first || value != previous) {
            first = false;
            previous = value;
            runtime_disabled_optimizations.store(value, std::memory_order_relaxed);
            std::printf("Runtime: disabled optimizations mask=%llu\n", value);
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// Waits until the whole window lies inside one non-reserved mapping, then prints its floats on
// each change seen, for at most 20000 lines. The backing pointer is worked out once, so a later
// remap of the guest address is not followed.
void range_watcher(uint64_t address, uint32_t bytes) {
    const uint8_t* source = nullptr;
    while (!source) {
        {
            shared_lock guard;
            const std::size_t i = find_vma(address);
            if (i < vmas.size() && vmas[i].start <= address && vmas[i].type != kReserved &&
                bytes <= vmas[i].end - address) {
                source = backing_base + vmas[i].offset + (address - vmas[i].start);
            }
        }
        if (!source) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    float previous[64] = {};
    float sample[64];
    const uint32_t count = bytes / 4;
    bool first = true;
    for (uint32_t printed = 0; printed < 20000;) {
        std::memcpy(sample, source, bytes);
        // The comparison is bytewise on a private copy, so a NaN that stays the same is not
        // reported as a change, and the printed values are exactly those compared.
        if (first || std::memcmp(sample, previous, bytes) != 0) {
            first = false;
            std::memcpy(previous, sample, bytes);
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            char line[1024];
            int used =
                std::snprintf(line, sizeof(line),
                              "Watch %#llx %lld.%09ld:", static_cast<unsigned long long>(address),
                              static_cast<long long>(now.tv_sec), now.tv_nsec);
            // snprintf returns the length it wanted, so used can pass the buffer size. The test
            // must come before the subtraction below, which would otherwise wrap to a huge size.
            for (uint32_t k = 0; k < count && used > 0 && used < static_cast<int>(sizeof(line));
                 ++k) {
                used += std::snprintf(line + used, sizeof(line) - static_cast<std::size_t>(used),
                                      " %g", static_cast<double>(sample[k]));
            }
            std::fprintf(stderr, "%s\n", line);
            ++printed;
        }
        sched_yield();
    }
}

} // namespace

// The watch value: "<hex address>:<bytes>", bytes a multiple of 4 up to 256.
bool parse_watch(const char* value, uint64_t* address, uint32_t* bytes) {
    unsigned long long a = 0;
    unsigned b = 0;
    if (!value || std::sscanf(value, "%llx:%u", &a, &b) != 2 || b < 1 || b > 256 || b % 4 != 0) {
        return false;
    }
    *address = a;
    *bytes = b;
    return true;
}

// May be called repeatedly: the started flags, guarded by watcher_lock, allow one thread of each
// kind. The watch flag is set before parsing, so a malformed value is reported once and not tried
// again.
void start_watchers() {
    static std::mutex watcher_lock;
    std::lock_guard<std::mutex> guard(watcher_lock);
    static constinit Switches::Text toggle_file{"TARVEX_TOGGLE_FILE"};
    static constinit Switches::Text watch_range{"TARVEX_WATCH"};
    if (const char* path = toggle_file.CString(); path && !started_toggle) {
        started_toggle = true;
        std::thread(toggle_watcher, std::string(path)).detach();
    }
    if (const char* watch = watch_range.CString(); watch && !started_watch) {
        started_watch = true;
        uint64_t address = 0;
        uint32_t bytes = 0;
        if (!parse_watch(watch, &address, &bytes)) {
            std::fprintf(stderr, "Runtime: TARVEX_WATCH wants <hex address>:<bytes>, bytes a "
                                 "multiple of 4 up to 256\n");
        } else {
            std::thread(range_watcher, address, bytes).detach();
        }
    }
}

// Call with the exclusive lock held, since the queue has no lock of its own. A notice whose hook
// is null at this moment is dropped, not kept for a hook installed later.
void queue_hook(uint32_t kind, uint64_t address, uint64_t size) {
    const bool wanted = kind == kHookMap     ? hook_map.load() != nullptr
                        : kind == kHookUnmap ? hook_unmap.load() != nullptr
                                             : hook_invalidate.load() != nullptr;
    if (!wanted) {
        return;
    }
    // Growing by hand turns running out of memory into a stop instead of an exception, and leaves
    // push_back with room so it does not reallocate. The first call reserves 128 entries, the next
    // growth 256.
    if (pending.size() == pending.capacity()) {
        const std::size_t capacity = pending.capacity() < 64 ? 64 : pending.capacity();
        if (capacity > pending.max_size() / 2) {
            stop("STOP: GPU notification capacity overflow\n");
        }
        try {
            pending.reserve(capacity * 2);
        } catch (const std::bad_alloc&) {
            stop("STOP: GPU notification allocation failed\n");
        }
    }
    pending.push_back({kind, 0, address, size});
}

// Call without the memory lock. Each notice is copied out under the lock and delivered after it is
// released, so a hook may call back into functions that take the lock. The hook is loaded again at
// delivery, so a notice queued for a hook since removed is discarded.
void flush_hooks() {
    for (;;) {
        gpu_notification n;
        {
            exclusive_lock guard;
            if (pending_head >= pending.size()) {
                pending.clear();
                pending_head = 0;
                return;
            }
            n = pending[pending_head++];
        }
        switch (n.kind) {
        case kHookMap:
            if (auto h = hook_map.load()) {
                h(n.address, n.size);
            }
            break;
        case kHookUnmap:
            if (auto h = hook_unmap.load()) {
                h(n.address, n.size);
            }
            break;
        default:
            if (auto h = hook_invalidate.load()) {
                h(n.address, n.size);
            }
            break;
        }
    }
}

// Together with pending_cut this undoes queuing: take the mark, queue notices, then cut back to it
// to withdraw them. Hold the exclusive lock from mark to cut, because a flush in between may empty
// the queue and make the mark meaningless.
std::size_t pending_mark() {
    return pending.size();
}

void pending_cut(std::size_t mark) {
    if (mark < pending.size()) {
        // Entries already delivered are kept so pending_head cannot end up past the size. With
        // mark 5, head 6 and 8 entries, the queue shrinks to 6.
        pending.resize(std::max(mark, pending_head));
    }
}

bool unmap_hook_installed() {
    return hook_unmap.load() != nullptr;
}

// Calls the hook directly, bypassing the queue, so it does not wait for notices still pending. The
// pointer is loaded once, so a hook cleared meanwhile cannot become a null call.
bool unmap_hook_call(uint64_t address, uint64_t size) {
    if (auto h = hook_unmap.load()) {
        h(address, size);
        return true;
    }
    return false;
}

// Walks the table without locking, so the caller must hold the memory lock. Gaps and reserved
// ranges are skipped: for 0x1000 to 0x5000 over mappings 0x0-0x2000 and 0x4000-0x6000, only
// 0x1000-0x2000 and 0x4000-0x5000 change. On failure it returns at once, and pieces already
// changed keep their new access.
int host_protect(uint64_t address, uint64_t length, unsigned flags) {
    unsigned access = flags & (Host::kRead | Host::kWrite | Host::kExecute);
    if (access & Host::kWrite) {
        access |= Host::kRead;
    }
    if (length > UINT64_MAX - address) {
        return -1;
    }
    const uint64_t end = address + length;
    for (std::size_t i = find_vma(address); i < vmas.size() && vmas[i].start < end; ++i) {
        if (vmas[i].type == kReserved) {
            continue;
        }
        const uint64_t a = std::max(address, vmas[i].start);
        const uint64_t b = std::min(end, vmas[i].end);
        if (Host::Protect(a, b - a, access) != 0) {
            return -1;
        }
    }
    return 0;
}

} // namespace memory_internal

using namespace memory_internal;

void runtime_memory_set_gpu_hooks(gpu_range_hook map, gpu_range_hook unmap,
                                  gpu_invalidate_hook invalidate) {
    start_watchers();
    {
        // The hooks are stored first because queue_hook drops notices for a null hook. Doing both
        // under one lock keeps the table from changing between installing the hooks and listing
        // the mappings.
        exclusive_lock guard;
        hook_map.store(map);
        hook_unmap.store(unmap);
        hook_invalidate.store(invalidate);
        for (const vma& v : vmas) {
            if (v.type != kReserved) {
                queue_hook(kHookMap, v.start, v.end - v.start);
            }
        }
    }
    flush_hooks();
}

bool runtime_memory_write_backing(uint64_t address, const void* source, uint64_t length) {
    const uint8_t* from = static_cast<const uint8_t*>(source);
    copy_guard guard;
    uint64_t pos = address;
    uint64_t left = length;
    // Adjacent guest mappings can have unrelated pool offsets, so each pass copies no further than
    // the end of one mapping. A zero length succeeds without looking at the table.
    while (left > 0) {
        const vma* v = mapping_at(pos);
        if (!v || v->type == kReserved) {
            return false;
        }
        const uint64_t n = std::min(v->end - pos, left);
        std::memcpy(backing_base + v->offset + (pos - v->start), from, n);
        from += n;
        pos += n;
        left -= n;
    }
    return true;
}

void runtime_memory_read_backing(uint64_t address, void* destination, uint64_t length) {
    uint8_t* to = static_cast<uint8_t*>(destination);
    copy_guard guard;
    uint64_t pos = address;
    uint64_t left = length;
    while (left > 0) {
        uint64_t n;
        if (const vma* v = mapping_at(pos)) {
            n = std::min(v->end - pos, left);
            if (v->type == kReserved) {
                std::memset(to, 0, n);
            } else {
                std::memcpy(to, backing_base + v->offset + (pos - v->start), n);
            }
        } else {
            // A gap: zeros up to the next mapping, or to the end.
            const std::size_t i = find_vma(pos);
            // find_vma gives the next mapping above the gap, so n is never 0 and the loop
            // advances. At 0x1800 with the next mapping at 0x2000 and 0x1000 bytes left, 0x800
            // zeros are written.
            n = i == vmas.size() ? left : std::min(vmas[i].start - pos, left);
            std::memset(to, 0, n);
        }
        to += n;
        pos += n;
        left -= n;
    }
}

// With mappings 0x1000-0x2000 and 0x2000-0x3000, address 0x1800 and size 0x2000 give want 0x3800,
// coverage up to 0x3000 and a result of 0x1800. An end that would overflow is capped at
// UINT64_MAX.
uint64_t runtime_memory_clamp(uint64_t address, uint64_t size) {
    const uint64_t want = size > UINT64_MAX - address ? UINT64_MAX : address + size;
    if (const region_cache_entry* e = cached_region(address)) {
        // One entry describes one mapping, so a hit can only confirm that everything fits. A range
        // running past its end may continue in a neighbour and needs the table.
        if (e->type != kReserved && e->end >= want) {
            return size;
        }
    }
    shared_lock guard;
    std::size_t i = find_vma(address);
    if (i == vmas.size() || vmas[i].start > address || vmas[i].type == kReserved) {
        return 0;
    }
    cache_fill(vmas[i]);
    uint64_t covered = vmas[i].end;
    for (++i;
         covered < want && i < vmas.size() && vmas[i].start == covered && vmas[i].type != kReserved;
         ++i) {
        covered = vmas[i].end;
    }
    return std::min(size, covered - address);
}

// A reserved range reports its own bounds with mapped 0, just as a gap does. The output pointers
// may be null, and nothing is written when the result is false.
bool runtime_memory_region(uint64_t address, uint64_t* start, uint64_t* end, int32_t* mapped) {
    uint64_t s, e;
    int32_t m;
    if (const region_cache_entry* c = cached_region(address)) {
        s = c->start;
        e = c->end;
        m = c->type != kReserved;
    } else {
        shared_lock guard;
        const std::size_t i = find_vma(address);
        if (i == vmas.size()) {
            return false;
        }
        if (vmas[i].start > address) {
            // The gap runs from the end of the mapping below, or from 0, to the start of the one
            // above. Between mappings ending at 0x2000 and starting at 0x5000, address 0x3000
            // yields 0x2000 to 0x5000.
            s = i > 0 ? vmas[i - 1].end : 0;
            e = vmas[i].start;
            m = 0;
        } else {
            s = vmas[i].start;
            e = vmas[i].end;
            m = vmas[i].type != kReserved;
            cache_fill(vmas[i]);
        }
    }
    if (start) {
        *start = s;
    }
    if (end) {
        *end = e;
    }
    if (mapped) {
        *mapped = m;
    }
    return true;
}

bool runtime_memory_is_mapped(uint64_t address, uint64_t size) {
    const uint64_t want = size > UINT64_MAX - address ? UINT64_MAX : address + size;
    if (const region_cache_entry* e = cached_region(address)) {
        if (e->type != kReserved && e->end >= want) {
            return true;
        }
    }
    shared_lock guard;
    // An empty range counts as mapped wherever it lies, unlike runtime_memory_clamp, which returns
    // 0 for it.
    if (size == 0) {
        return true;
    }
    uint64_t pos = address;
    for (std::size_t i = find_vma(address); pos < want; ++i) {
        // pos is the end of the previous mapping, so a start above it means a hole.
        if (i == vmas.size() || vmas[i].start > pos || vmas[i].type == kReserved) {
            return false;
        }
        pos = vmas[i].end;
    }
    return true;
}

// The new access is computed from the mapping's protection, not from its current host access, so a
// call with write set restores everything the mapping allows. One mapping's failure is counted and
// the loop goes on to the next.
void runtime_memory_gpu_protect(uint64_t address, uint64_t length, int32_t read, int32_t write) {
    if (length > UINT64_MAX - address) {
        length = UINT64_MAX - address;
    }
    const uint64_t end = address + length;
    shared_lock guard;
    for (std::size_t i = find_vma(address); i < vmas.size() && vmas[i].start < end; ++i) {
        const vma& v = vmas[i];
        if (v.type == kReserved) {
            continue;
        }
        unsigned own = 0;
        if (v.protection & 0x04) {
            own |= Host::kExecute | Host::kRead;
        }
        if (v.protection & 0x22) {
            own |= Host::kRead | Host::kWrite;
        }
        if (v.protection & 0x11) {
            own |= Host::kRead;
        }
        // A nonzero write wins whatever read says. For protection 0x22, own is read and write:
        // write=0 with read=1 leaves read, and both 0 leave no access.
        const unsigned allowed = write  ? own
                                 : read ? own & (Host::kRead | Host::kExecute)
                                        : own & Host::kExecute;
        const uint64_t a = std::max(address, v.start);
        const uint64_t b = std::min(end, v.end);
        if (host_protect(a, b - a, allowed) != 0) {
            // Past the host's mapping limit the page keeps its old access
            // and the GPU side's tracking of it is lost: say so once.
            if (stats.gpu_protect_failures.fetch_add(1, std::memory_order_relaxed) == 0) {
                std::fprintf(
                    stderr,
                    "Runtime: GPU page protection failed at %p (+0x%llx); later failures are only "
                    "counted\n",
                    reinterpret_cast<void*>(a), static_cast<unsigned long long>(b - a));
            }
        }
    }
}

// Only the region count needs the lock. The counters are loaded one by one with relaxed order, so
// figures printed while other threads are mapping may not belong to the same moment.
void runtime_memory_report() {
    std::size_t regions;
    {
        shared_lock guard;
        regions = vmas.size();
    }
    auto n = [](const std::atomic<uint64_t>& c) {
        return static_cast<std::size_t>(c.load(std::memory_order_relaxed));
    };
    std::printf("Runtime: direct memory allocations=%zu, maps=%zu, live=%llu, budget=%llu\n",
                n(stats.allocations), n(stats.maps),
                static_cast<unsigned long long>(stats.live_bytes.load(std::memory_order_relaxed)),
                static_cast<unsigned long long>(pool_size_bytes()));
    std::printf(
        "Runtime: flexible maps=%zu, in use=%llu, protects=%zu, queries=%zu, regions=%zu\n",
        n(stats.flexible_maps),
        static_cast<unsigned long long>(stats.flexible_bytes.load(std::memory_order_relaxed)),
        n(stats.protects), n(stats.queries), regions);
    std::printf("Runtime: fixed maps over mapped memory=%zu\n", n(stats.fixed_replaced));
    if (const std::size_t failures = n(stats.gpu_protect_failures)) {
        std::printf("Runtime: GPU page protection failures=%zu\n", failures);
    }
}
