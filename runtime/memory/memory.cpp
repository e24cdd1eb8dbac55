// The guest address range, the memory pool behind it and the table of guest
// mappings. Guest addresses are host addresses: a mapping at A is a view of
// the pool mapped at A. The whole range is reserved inaccessible at start;
// unmapped parts get an inaccessible placeholder back so they stay ours.
#include "runtime/memory/memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sched.h>
#include <shared_mutex>
#include <unistd.h>
#include <vector>

#include "host/memory.h"
#include "host/stop.h"
#include "runtime/kernel/errno.h"
#include "runtime/memory/memory_internal.h"
#include "runtime/switches.h"

namespace memory_internal {

std::vector<vma> vmas;
block blocks[kBlockCount];
span foreign[64];
uint32_t foreign_count = 0;
uint64_t flex_bitmap[kFlexPages / 64];
int pool_fd = -1;
uint8_t* backing_base = nullptr;
counters stats;
std::atomic<uint64_t> table_generation{0};

MEMORY_TLS_PLAIN uint32_t exclusive_depth = 0;
MEMORY_TLS_PLAIN uint32_t shared_depth = 0;
MEMORY_TLS_PLAIN reader_slot* my_slot = nullptr;
MEMORY_TLS_PLAIN bool my_fence = false;
MEMORY_TLS_PLAIN std::size_t last_vma = 0;
std::atomic<bool> writer_intent{false}; // written only under the exclusive lock

namespace {

std::shared_mutex lock;

// Backing copies keep writers out more cheaply than the lock's shared mode,
// which costs two locked instructions per copy. Each copying thread owns a
// marker: it sets it, checks that no writer has announced itself, copies,
// and clears the marker with a plain release store. Every exclusive holder
// announces itself in writer_intent and waits until no marker is set.
//
// Why a reader and a writer never both go ahead: the reader does M=1, then
// reads I; the writer does I=1, then a full barrier on every running thread
// (membarrier), then reads M. That barrier lands in the reader's program
// order either before M=1, so the reader's read of I sees 1 and it backs off
// to the lock, or after M=1, so the writer's read of M sees 1 and it waits.
// Acquire/release pairs order the rest: the writer's acquire read of M=0
// puts the copy before its zero-fill or table change, and the reader's
// acquire read of I=0 (stored with release at unlock) makes the writer's
// changes visible to the copy. A host without membarrier gets a seq_cst
// fence on both sides instead. The writer skips the process barrier when no
// other thread owns a slot: it fences between announcing and looking, and so
// does a thread that claims a slot, so one of the two sees the other.
constexpr uint32_t kReaderSlots = 256;
reader_slot reader_slots[kReaderSlots];
std::atomic<uint32_t> reader_slots_used{0}; // high-water mark

// Gives the slot back at thread exit.
MEMORY_TLS bool my_slot_tried = false;
struct reader_owner {
    ~reader_owner() {
        if (my_slot) {
            my_slot->owned.store(0, std::memory_order_release);
            my_slot = nullptr;
        }
    }
};
thread_local reader_owner my_owner;

// A thread that finds every slot taken copies under the shared lock.
reader_slot* claim_reader_slot() {
    if (my_slot_tried) {
        return nullptr;
    }
    my_slot_tried = true;
    my_fence = !Host::ProcessBarrierAvailable();
    for (uint32_t i = 0; i < kReaderSlots; ++i) {
        uint32_t expected = 0;
        if (reader_slots[i].owned.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            uint32_t used = reader_slots_used.load(std::memory_order_relaxed);
            while (used < i + 1 && !reader_slots_used.compare_exchange_weak(
                                       used, i + 1, std::memory_order_acq_rel)) {
            }
            (void)&my_owner; // registers the give-back at thread exit
            my_slot = &reader_slots[i];
            // Pairs with the writer's fence: a writer that did not see this
            // slot owned has its intent visible to this thread's first copy.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            return my_slot;
        }
    }
    return nullptr;
}

bool other_readers(uint32_t used) {
    for (uint32_t i = 0; i < used; ++i) {
        if (&reader_slots[i] != my_slot && reader_slots[i].owned.load(std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void wait_for_copies() {
    writer_intent.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint32_t used = reader_slots_used.load(std::memory_order_relaxed);
    if (!other_readers(used)) {
        return; // a thread claiming a slot now fences, then sees the intent
    }
    if (Host::ProcessBarrierAvailable()) {
        Host::ProcessBarrier();
    }
    for (uint32_t i = 0; i < used; ++i) {
        // A fault taken inside this thread's own copy must not wait on it.
        if (&reader_slots[i] == my_slot) {
            continue;
        }
        for (uint32_t spins = 0; reader_slots[i].active.load(std::memory_order_acquire) != 0;
             ++spins) {
            if (spins < 4096) {
                __builtin_ia32_pause();
            } else {
                sched_yield();
            }
        }
    }
}

bool range_reserved = false; // under the exclusive lock
std::atomic<uint64_t> pool_bytes{0};
const char* pool_step = "create";
int pool_error = 0;

bool overlaps(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    return a < d && c < b;
}

bool foreign_overlap(uint64_t start, uint64_t end, uint64_t* foreign_end) {
    for (uint32_t i = 0; i < foreign_count; ++i) {
        if (overlaps(start, end, foreign[i].start, foreign[i].end)) {
            if (foreign_end) {
                *foreign_end = foreign[i].end;
            }
            return true;
        }
    }
    return false;
}

} // namespace

void lock_exclusive() {
    if (exclusive_depth++ == 0) {
        lock.lock();
        wait_for_copies();
        table_generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

void unlock_exclusive() {
    if (--exclusive_depth == 0) {
        table_generation.fetch_add(1, std::memory_order_acq_rel);
        writer_intent.store(false, std::memory_order_release);
        lock.unlock();
    }
}

void lock_shared() {
    if (exclusive_depth != 0 || in_copy()) {
        return;
    }
    if (shared_depth++ == 0) {
        lock.lock_shared();
    }
}

void unlock_shared() {
    if (exclusive_depth != 0 || in_copy()) {
        return;
    }
    if (--shared_depth == 0) {
        lock.unlock_shared();
    }
}

void copy_guard::enter_slow() {
    if (in_copy()) {
        return; // a copy inside this thread's own copy (a fault handler)
    }
    reader_slot* slot = my_slot ? my_slot : claim_reader_slot();
    if (slot) {
        slot->active.store(1, std::memory_order_relaxed);
        if (my_fence) {
            std::atomic_thread_fence(std::memory_order_seq_cst);
        } else {
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        if (!writer_intent.load(std::memory_order_acquire)) {
            marked_ = slot;
            return;
        }
        slot->active.store(0, std::memory_order_release);
    }
    lock_shared();
    shared_ = true;
}

int32_t err_invalid() {
    return runtime_sce_error(EINVAL);
}
int32_t err_no_memory() {
    return runtime_sce_error(ENOMEM);
}
int32_t err_again() {
    return runtime_sce_error(EAGAIN);
}
int32_t err_access() {
    return runtime_sce_error(EACCES);
}

void win_fail(const char* what, uint64_t address, uint64_t size, int error) {
    Host::Stop({Host::ExitCode::Limit, Host::StopMode::Immediately},
               "STOP: %s failed at %p (+0x%llx), error %lu\n", what,
               reinterpret_cast<void*>(address), static_cast<unsigned long long>(size),
               static_cast<unsigned long>(error));
}

void report_failure(const char* what, uint64_t length, int32_t error) {
    static std::atomic<uint32_t> printed{0};
    if (printed.fetch_add(1, std::memory_order_relaxed) >= 16) {
        return;
    }
    std::fprintf(stderr, "Runtime: %s of %llu bytes failed (0x%x), direct memory in use=%llu\n",
                 what, static_cast<unsigned long long>(length), static_cast<unsigned>(error),
                 static_cast<unsigned long long>(stats.live_bytes.load(std::memory_order_relaxed)));
}

uint64_t dmem_megabytes(const char* karven, const char* tarvex) {
    const char* shown = karven != nullptr ? "KARVEN_DMEM_MB" : "TARVEX_DMEM_MB";
    return static_cast<uint64_t>(
        Host::NumberSwitch("TARVEX_DMEM_MB", karven != nullptr ? karven : tarvex, shown));
}

uint64_t pool_size_bytes() {
    const uint64_t known = pool_bytes.load(std::memory_order_acquire);
    if (known != 0) {
        return known;
    }
    uint64_t expected = 0;
    static constinit Switches::Text karven{"KARVEN_DMEM_MB"};
    static constinit Switches::Text tarvex{"TARVEX_DMEM_MB"};
    const uint64_t computed = dmem_megabytes(karven.CString(), tarvex.CString()) << 20;
    pool_bytes.compare_exchange_strong(expected, computed, std::memory_order_acq_rel);
    return pool_bytes.load(std::memory_order_acquire);
}

std::size_t find_vma(uint64_t address) {
    auto it = std::upper_bound(vmas.begin(), vmas.end(), address,
                               [](uint64_t a, const vma& v) { return a < v.end; });
    return static_cast<std::size_t>(it - vmas.begin());
}

unsigned host_access(uint32_t protection) {
    const bool write = protection & 0x22;
    const bool read = protection & 0x11;
    if (protection & 0x04) {
        return Host::kExecute | Host::kRead | (write ? Host::kWrite : 0u);
    }
    if (write) {
        return Host::kRead | Host::kWrite;
    }
    return read ? Host::kRead : 0u;
}

bool reserve_entries(std::size_t extra) {
    try {
        if (vmas.capacity() - vmas.size() < extra) {
            vmas.reserve(
                std::max<std::size_t>(256, std::max(vmas.capacity() * 2, vmas.size() + extra)));
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool split_at(uint64_t address) {
    const std::size_t i = find_vma(address);
    if (i == vmas.size() || vmas[i].start >= address) {
        return true;
    }
    if (!reserve_entries(1)) {
        return false;
    }
    vma tail = vmas[i];
    tail.start = address;
    if (tail.type != kReserved) {
        tail.offset += address - vmas[i].start;
    }
    vmas[i].end = address;
    vmas.insert(vmas.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
    return true;
}

void zero_pool(uint64_t offset, uint64_t length) {
    Host::PoolZero(pool_fd, backing_base, offset, length);
}

void flex_free(uint64_t pool_offset, uint64_t length) {
    const uint64_t first = (pool_offset - pool_size_bytes()) / kPage;
    const uint64_t count = length / kPage;
    for (uint64_t p = first; p < first + count && p < kFlexPages; ++p) {
        flex_bitmap[p / 64] &= ~(1ull << (p % 64));
    }
    zero_pool(pool_offset, length);
}

namespace {

// Removes every mapping inside [first, last); splits the ones that cross it.
void drop_range(uint64_t first, uint64_t last) {
    if (!split_at(first) || !split_at(last)) {
        return;
    }
    std::size_t i = find_vma(first);
    std::size_t j = i;
    while (j < vmas.size() && vmas[j].start < last) {
        if (vmas[j].type == kFlexible) {
            const uint64_t len = vmas[j].end - vmas[j].start;
            stats.flexible_bytes.fetch_sub(len, std::memory_order_relaxed);
            flex_free(vmas[j].offset, len);
        }
        ++j;
    }
    vmas.erase(vmas.begin() + static_cast<std::ptrdiff_t>(i),
               vmas.begin() + static_cast<std::ptrdiff_t>(j));
}

// Views inside [first, last) go; an inaccessible placeholder stays.
void placeholder_over_views(uint64_t first, uint64_t last) {
    for (std::size_t i = find_vma(first); i < vmas.size() && vmas[i].start < last; ++i) {
        if (vmas[i].type == kReserved) {
            continue;
        }
        const uint64_t a = std::max(first, vmas[i].start);
        const uint64_t b = std::min(last, vmas[i].end);
        if (int e = Host::Placeholder(a, b - a)) {
            win_fail("UnmapViewOfFile2", a, b - a, e);
        }
    }
}

struct reserve_walk {
    std::vector<Host::MapEntry> used;
};

void collect_mapping(const Host::MapEntry& e, void* ctx) {
    static_cast<reserve_walk*>(ctx)->used.push_back(e);
}

// Part of the range is in use by the host: reserve the free parts around
// it and remember the used parts, which are never handed out.
void reserve_around() {
    reserve_walk walk;
    if (!Host::ForEachMapping(kGuestStart, kGuestEnd, collect_mapping, &walk)) {
        win_fail("VirtualQuery", kGuestStart, kGuestEnd - kGuestStart, errno);
    }
    uint64_t cursor = kGuestStart;
    uint32_t free_parts = 0;
    auto reserve_free = [&](uint64_t start, uint64_t end) {
        start = align_up(start, kGranule);
        end &= ~(kGranule - 1);
        if (start >= end) {
            return;
        }
        if (int e = Host::ReserveFixed(start, end - start)) {
            win_fail("reserving the PS4 address range around memory already in use", start,
                     end - start, e);
        }
        ++free_parts;
    };
    for (const Host::MapEntry& m : walk.used) {
        const uint64_t start = std::max(m.start, kGuestStart);
        const uint64_t end = std::min(m.end, kGuestEnd);
        if (start > cursor) {
            reserve_free(cursor, start);
        }
        char description[300];
        const char* base = std::strrchr(m.name, '/');
        if (m.file_backed && m.executable && m.name[0] == '/') {
            std::snprintf(description, sizeof(description), "module %s", base ? base + 1 : m.name);
        } else {
            std::snprintf(description, sizeof(description), "%s memory",
                          m.file_backed ? "mapped" : "private");
        }
        const uint64_t fstart = start & ~(kGranule - 1);
        const uint64_t fend = align_up(end, kGranule);
        if (foreign_count > 0 && foreign[foreign_count - 1].end >= fstart) {
            foreign[foreign_count - 1].end = std::max(foreign[foreign_count - 1].end, fend);
        } else {
            if (foreign_count == 64) {
                win_fail("reserving the PS4 address range (too many parts in use)", start,
                         end - start, 0);
            }
            foreign[foreign_count++] = {fstart, fend};
        }
        std::printf(
            "Runtime: %p-%p of the PS4 address range was already in use (%s); the game's memory "
            "is placed around it\n",
            reinterpret_cast<void*>(start), reinterpret_cast<void*>(end), description);
        cursor = std::max(cursor, fend);
    }
    if (cursor < kGuestEnd) {
        reserve_free(cursor, kGuestEnd);
    }
    if (free_parts == 0) {
        win_fail("reserving the PS4 address range (none of it is free)", kGuestStart,
                 kGuestEnd - kGuestStart, EEXIST);
    }
}

void reserve_once() {
    exclusive_lock guard;
    if (range_reserved) {
        return;
    }
    const int e = Host::ReserveFixed(kGuestStart, kGuestEnd - kGuestStart);
    if (e == EEXIST) {
        reserve_around();
    } else if (e != 0) {
        win_fail("reserving the PS4 address range (link with --disable-high-entropy-va)",
                 kGuestStart, kGuestEnd - kGuestStart, e);
    }
    range_reserved = true;
}

int pool_create() {
    reserve_once();
    const uint64_t dmem = pool_size_bytes();
    const uint64_t size = dmem + kFlexBytes;
    static constinit Switches::Text fail_switch{"TARVEX_FAIL_GUEST_MEMORY"};
    static constinit Switches::Flag refuse_dmem{"TARVEX_TEST_REFUSE_DMEM",
                                                Switches::Rule::BeginsWithOne};
    if (const char* fail = fail_switch.CString()) {
        const unsigned long error =
            (!*fail || std::strcmp(fail, "1") == 0) ? 1450ul : std::strtoul(fail, nullptr, 10);
        Host::Stop(
            {Host::ExitCode::Limit, Host::StopMode::Immediately},
            "Runtime: cannot create %llu MiB of guest memory (error %lu); is the page file large "
            "enough?\n",
            static_cast<unsigned long long>(size >> 20), error);
    }
    if (refuse_dmem.On() && dmem > kDefaultPool) {
        pool_step = "create";
        pool_error = ENOMEM;
        return -1;
    }
    int fd = -1;
    if (int e = Host::PoolCreate(size, &fd)) {
        pool_step = "create";
        pool_error = e;
        return -1;
    }
    int e = 0;
    void* backing = Host::PoolMapAll(fd, size, &e);
    if (!backing) {
        close(fd);
        pool_step = "map";
        pool_error = e;
        return -1;
    }
    pool_fd = fd;
    backing_base = static_cast<uint8_t*>(backing);
    std::printf(
        "Runtime: guest memory pool created: %llu MiB (dmem %llu MiB + flex %llu MiB, %s)\n",
        static_cast<unsigned long long>(size >> 20), static_cast<unsigned long long>(dmem >> 20),
        1024ull, "committed as mapped");
    return 0;
}

} // namespace

void pool() {
    exclusive_lock guard;
    if (backing_base) {
        return;
    }
    if (pool_create() == 0) {
        return;
    }
    const uint64_t refused = pool_size_bytes();
    if (refused > kDefaultPool) {
        std::printf(
            "Runtime: the host refused %llu MiB of direct memory (TARVEX_DMEM_MB); falling back to "
            "the PS4's 5056 MiB. High output resolutions may run out of memory: lower the output "
            "resolution if the game stops\n",
            static_cast<unsigned long long>(refused >> 20));
        pool_bytes.store(kDefaultPool, std::memory_order_release);
        if (pool_create() == 0) {
            return;
        }
    }
    Host::Stop(
        {Host::ExitCode::Limit, Host::StopMode::Immediately},
        "Runtime: cannot %s %llu MiB of guest memory (error %lu); is the page file large enough?\n",
        pool_step, static_cast<unsigned long long>((pool_size_bytes() + kFlexBytes) >> 20),
        static_cast<unsigned long>(pool_error));
}

int32_t place(uint64_t* address, uint64_t length, uint32_t protection, uint32_t flags,
              uint64_t alignment, uint32_t type, int32_t memory_type, uint64_t offset) {
    uint64_t start = 0;
    if (length == 0 || length % kPage != 0 || !power_of_two(alignment)) {
        return err_invalid();
    }
    if (flags & kMapFixed) {
        start = *address;
        // Checked: a fixed range must lie inside the guest range.
        if (start == 0 || start % kPage != 0 || start < kGuestStart || start > kGuestEnd ||
            length > kGuestEnd - start) {
            return err_invalid();
        }
        const uint64_t end = start + length;
        if (flags & kMapNoOverwrite) {
            for (std::size_t i = find_vma(start); i < vmas.size() && vmas[i].start < end; ++i) {
                if (vmas[i].type != kReserved) {
                    return err_no_memory();
                }
            }
        }
        if (foreign_overlap(start, end, nullptr)) {
            return err_no_memory();
        }
    } else {
        const uint64_t hint = *address <= kGuestStart ? kGuestStart : *address;
        uint64_t candidate;
        if (!align_up_checked(hint, alignment, &candidate)) {
            return err_no_memory();
        }
        std::size_t i = find_vma(candidate);
        for (;;) {
            if (candidate == 0 || candidate > kGuestEnd || length > kGuestEnd - candidate) {
                return err_no_memory();
            }
            uint64_t next = 0;
            if (foreign_overlap(candidate, candidate + length, &next)) {
                if (!align_up_checked(next, alignment, &candidate)) {
                    return err_no_memory();
                }
                i = find_vma(candidate);
                continue;
            }
            // The table is sorted: walk forward instead of searching again.
            while (i < vmas.size() && vmas[i].end <= candidate) {
                ++i;
            }
            if (i < vmas.size() && vmas[i].start < candidate + length) {
                if (!align_up_checked(vmas[i].end, alignment, &candidate)) {
                    return err_no_memory();
                }
                ++i;
                continue;
            }
            start = candidate;
            break;
        }
    }
    const uint64_t end = start + length;
    // Room for the two splits and the new entry first, so that nothing has
    // changed when the table cannot grow.
    if (!reserve_entries(3)) {
        return err_no_memory();
    }
    if ((flags & kMapFixed) && type != kReserved) {
        for (std::size_t i = find_vma(start); i < vmas.size() && vmas[i].start < end; ++i) {
            if (vmas[i].type != kReserved) {
                stats.fixed_replaced.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    if (type == kReserved) {
        placeholder_over_views(start, end);
    } else if (int e = Host::MapView(start, pool_fd, offset, length, host_access(protection))) {
        win_fail("MapViewOfFile3", start, length, e);
    }
    drop_range(start, end);
    const vma entry{start,
                    end,
                    type,
                    protection,
                    type == kDirect ? memory_type : 0,
                    0,
                    type == kReserved ? 0 : offset};
    vmas.insert(vmas.begin() + static_cast<std::ptrdiff_t>(find_vma(start)), entry);
    if (type == kFlexible) {
        stats.flexible_bytes.fetch_add(length, std::memory_order_relaxed);
    }
    if (type != kReserved) {
        queue_hook(kHookMap, start, length);
    }
    *address = start;
    return 0;
}

int32_t unmap_locked(uint64_t address, uint64_t length) {
    if (address % kPage != 0 || length == 0) {
        return err_invalid();
    }
    uint64_t aligned;
    if (!align_up_checked(length, kPage, &aligned) || aligned > UINT64_MAX - address) {
        return err_invalid();
    }
    const uint64_t end = address + aligned;
    if (!reserve_entries(2)) {
        return err_no_memory();
    }
    for (std::size_t i = find_vma(address); i < vmas.size() && vmas[i].start < end; ++i) {
        if (vmas[i].type != kReserved) {
            const uint64_t a = std::max(address, vmas[i].start);
            const uint64_t b = std::min(end, vmas[i].end);
            queue_hook(kHookUnmap, a, b - a);
        }
    }
    placeholder_over_views(address, end);
    drop_range(address, end);
    return 0;
}

bool retire_fixed(uint64_t address, uint64_t length, uint32_t flags) {
    if (!(flags & kMapFixed) || (flags & kMapNoOverwrite) || !unmap_hook_installed() ||
        address == 0 || address % kPage != 0 || length == 0) {
        return false;
    }
    uint64_t aligned;
    if (!align_up_checked(length, kPage, &aligned) || aligned > UINT64_MAX - address) {
        return false;
    }
    const uint64_t end = address + aligned;
    bool mapped = false;
    {
        shared_lock guard;
        if (foreign_overlap(address, end, nullptr)) {
            return false;
        }
        for (std::size_t i = find_vma(address); i < vmas.size() && vmas[i].start < end; ++i) {
            if (vmas[i].type != kReserved) {
                mapped = true;
                break;
            }
        }
    }
    return mapped && unmap_hook_call(address, aligned);
}

void requeue_maps(uint64_t address, uint64_t length) {
    uint64_t aligned;
    if (!align_up_checked(length, kPage, &aligned) || aligned > UINT64_MAX - address) {
        return;
    }
    const uint64_t end = address + aligned;
    for (std::size_t i = find_vma(address); i < vmas.size() && vmas[i].start < end; ++i) {
        if (vmas[i].type != kReserved) {
            const uint64_t a = std::max(address, vmas[i].start);
            const uint64_t b = std::min(end, vmas[i].end);
            queue_hook(kHookMap, a, b - a);
        }
    }
}

} // namespace memory_internal

void runtime_memory_reserve() {
    memory_internal::pool();
}
