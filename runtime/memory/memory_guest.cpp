// The guest's kernel memory entries: direct memory (offsets in the pool),
// flexible memory, reservations, protection, queries and batches. Each one
// validates, works on the tables under the memory lock, releases it and then
// delivers the GPU notices it queued.
#include "runtime/memory/memory_guest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/kernel/errno.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_internal.h"

using namespace memory_internal;

namespace guest_memory {

namespace {

// Accepts powers of two from one page up to the whole pool; 0 fails, so callers turn it into kPage
// first.
bool alignment_ok(uint64_t alignment) {
    return alignment >= kPage && alignment <= pool_size_bytes() && power_of_two(alignment);
}

// The in-use block holding a direct offset, or -1.
int block_at(uint64_t offset) {
    for (uint32_t i = 0; i < kBlockCount; ++i) {
        if (blocks[i].in_use && offset >= blocks[i].offset &&
            offset - blocks[i].offset < blocks[i].size) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Every byte of [offset, offset + length) lies in in-use blocks.
bool blocks_cover(uint64_t offset, uint64_t length) {
    // Without this test the end could wrap below the start, and the loop would then accept the
    // range without looking at a block.
    if (length > UINT64_MAX - offset) {
        return false;
    }
    const uint64_t end = offset + length;
    uint64_t pos = offset;
    // Hops from block end to block end, so a range may run over adjacent blocks. With blocks at
    // pages 0-1 and 2-3, a range of pages 1-2 moves pos from 1 to 2 to 4 and passes.
    while (pos < end) {
        const int b = block_at(pos);
        if (b < 0) {
            return false;
        }
        pos = blocks[b].offset + blocks[b].size;
    }
    return true;
}

// Returns 0 when a direct map may go ahead. It reads the block table, so it needs the lock, but
// shared is enough for the early check that callers make before retire_fixed.
int32_t direct_map_refused_locked(const uint64_t* address, uint64_t length, int32_t protection,
                                  int64_t offset, uint64_t alignment) {
    if (alignment == 0) {
        alignment = kPage;
    }
    if (!address || offset < 0 || offset % kPage != 0 || length % kPage != 0 || length == 0 ||
        !alignment_ok(alignment) || (static_cast<uint32_t>(protection) & ~kProtValid) != 0) {
        return err_invalid();
    }
    return blocks_cover(static_cast<uint64_t>(offset), length) ? 0 : err_invalid();
}

bool flexible_refused(const uint64_t* address, uint64_t length, int32_t protection) {
    return length == 0 || length % kPage != 0 ||
           (static_cast<uint32_t>(protection) & ~kProtValid) != 0 || !address;
}

// The second test catches a length so large that the sum in the first one wraps: with 2 pages in
// use and a length of 2^64 minus 1 page, the sum is just 1 page.
bool flexible_over_limit(uint64_t length) {
    return stats.flexible_bytes.load(std::memory_order_relaxed) + length > kFlexBytes ||
           length > kFlexBytes;
}

// Needs the exclusive lock. The run of pages is marked in the bitmap before place is called, so
// the failure path has to give the bits back with flex_free.
int32_t map_flexible_locked(uint64_t* address, uint64_t length, int32_t protection, int32_t flags) {
    if (flexible_refused(address, length, protection)) {
        return err_invalid();
    }
    if (flexible_over_limit(length)) {
        return err_no_memory();
    }
    // Lowest run of free pages.
    const uint64_t pages = length / kPage;
    // run counts clear bits in a row and first is where that row began. Wanting 2 pages with bits
    // 0, 1 and 3 set, page 3 resets the run begun at page 2, and pages 4 and 5 complete one with
    // first = 4.
    uint64_t run = 0, first = 0;
    bool found = false;
    for (uint64_t p = 0; p < kFlexPages; ++p) {
        if (flex_bitmap[p / 64] & (1ull << (p % 64))) {
            run = 0;
            continue;
        }
        if (run++ == 0) {
            first = p;
        }
        if (run == pages) {
            found = true;
            break;
        }
    }
    if (!found) {
        return err_no_memory();
    }
    for (uint64_t p = first; p < first + pages; ++p) {
        flex_bitmap[p / 64] |= 1ull << (p % 64);
    }
    // Flexible pages come after the direct pool in one offset space, so bitmap page 0 has the
    // offset pool_size_bytes() and never meets a direct offset.
    const uint64_t pool_offset = pool_size_bytes() + first * kPage;
    const int32_t r = place(address, length, static_cast<uint32_t>(protection),
                            static_cast<uint32_t>(flags), kPage, kFlexible, 0, pool_offset);
    if (r != 0) {
        flex_free(pool_offset, length);
        return r;
    }
    stats.flexible_maps.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Needs the exclusive lock and leaves its notice queued, so the caller must flush after unlocking.
// A negative memory_type changes the protection alone. Each error return comes before the first
// change to the entries in vmas.
int32_t protect_locked(uint64_t address, uint64_t length, int32_t protection, int32_t memory_type) {
    if ((static_cast<uint32_t>(protection) & ~kProtValid) != 0) {
        return err_invalid();
    }
    // The range grows outward to whole pages: address kPage + 8 with length kPage gives first =
    // kPage and last = 3 * kPage, so two pages change.
    const uint64_t first = address & ~(kPage - 1);
    uint64_t last;
    if (length > UINT64_MAX - address || !align_up_checked(address + length, kPage, &last)) {
        return err_invalid();
    }
    if (first < last) {
        uint64_t pos = first;
        // Walks the entries from first and demands that each begins no later than where the
        // previous one ended. A gap, a reservation or the end of the table before last refuses the
        // whole range.
        for (std::size_t i = find_vma(first); pos < last; ++i) {
            if (i >= vmas.size() || vmas[i].start > pos || vmas[i].type == kReserved) {
                return err_invalid();
            }
            pos = vmas[i].end;
        }
        // Each split_at below can add an entry. Room for both is asked for before the host
        // protection changes, because failing later would leave the host and the table
        // disagreeing.
        if (!reserve_entries(2)) {
            return err_no_memory();
        }
        if (host_protect(first, last - first, host_access(static_cast<uint32_t>(protection))) !=
            0) {
            return err_invalid();
        }
        // Cutting at both ends keeps the loop from changing pages outside the range. The index is
        // looked up again because the splits can shift entries.
        split_at(first);
        split_at(last);
        for (std::size_t i = find_vma(first); i < vmas.size() && vmas[i].start < last; ++i) {
            vmas[i].protection = static_cast<uint32_t>(protection);
            if (memory_type >= 0) {
                vmas[i].memory_type = memory_type;
            }
        }
    }
    queue_hook(kHookInvalidate, first, last - first);
    stats.protects.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Direct map under the exclusive lock, with the checks repeated.
int32_t direct_map_locked(uint64_t* address, uint64_t length, int32_t protection, int32_t flags,
                          int64_t offset, uint64_t alignment) {
    int32_t r = direct_map_refused_locked(address, length, protection, offset, alignment);
    if (r != 0) {
        return r;
    }
    // The mapping takes the memory type of the block that holds its first byte, even when it runs
    // on into blocks of another type.
    const int b = block_at(static_cast<uint64_t>(offset));
    r = place(address, length, static_cast<uint32_t>(protection), static_cast<uint32_t>(flags),
              alignment ? alignment : kPage, kDirect,
              b < 0 ? -1 : static_cast<int32_t>(blocks[b].memory_type),
              static_cast<uint64_t>(offset));
    if (r == 0) {
        stats.maps.fetch_add(1, std::memory_order_relaxed);
    }
    return r;
}

// The hook is called for the page-rounded range before the lock is taken, and only for an aligned
// address and a nonzero length. The mark and the cut bracket what unmap_locked queues, and this
// path has no flush. The result comes from unmap_locked alone.
int32_t unmap_entry(uint64_t address, uint64_t length) {
    uint64_t aligned;
    if (address % kPage == 0 && length != 0 && align_up_checked(length, kPage, &aligned)) {
        unmap_hook_call(address, aligned);
    }
    exclusive_lock guard;
    const std::size_t mark = pending_mark();
    const int32_t r = unmap_locked(address, length);
    pending_cut(mark);
    return r;
}

} // namespace

// The size is read only after pool() has run under the lock. The release store pairs with the
// acquire load, so later calls can skip the lock.
uint64_t direct_size() {
    static std::atomic<bool> final_size{false};
    if (!final_size.load(std::memory_order_acquire)) {
        exclusive_lock guard;
        pool();
        final_size.store(true, std::memory_order_release);
    }
    return pool_size_bytes();
}

// First fit: records a block at the lowest aligned offset in the search range where length bytes
// overlap no block in use. A full table and a lack of room both give err_again.
int32_t direct_allocate(int64_t search_start, int64_t search_end, uint64_t length,
                        uint64_t alignment, int32_t memory_type, uint64_t* offset) {
    if (alignment == 0) {
        alignment = kPage;
    }
    if (!alignment_ok(alignment) || length == 0 || length % kPage != 0 || search_start < 0 ||
        search_end < 0 || !offset || static_cast<uint32_t>(memory_type) > 10) {
        return err_invalid();
    }
    const char* failure = nullptr;
    uint64_t candidate = 0;
    {
        exclusive_lock guard;
        pool();
        const uint64_t start = static_cast<uint64_t>(search_start);
        // The upper bound is rounded up to a page and then capped, so a search_end beyond the pool
        // is allowed.
        const uint64_t end =
            std::min(align_up(static_cast<uint64_t>(search_end), kPage), pool_size_bytes());
        int entry = -1;
        if (end <= start || end - start < length) {
            failure = "direct allocation (outside the pool)";
        } else {
            for (uint32_t i = 0; i < kBlockCount; ++i) {
                if (!blocks[i].in_use) {
                    entry = static_cast<int>(i);
                    break;
                }
            }
            if (entry < 0) {
                failure = "direct allocation (block table full)";
            }
        }
        if (!failure) {
            // Passes repeat until one finds no overlap, because the table isn't sorted by offset.
            // Say it lists pages 3-4, then 0-1, and 2 pages aligned to 2 are wanted: 0 clears the
            // first entry but moves to 2 at the second, the next pass moves it to 6, and the third
            // pass keeps 6.
            candidate = align_up(start, alignment);
            for (;;) {
                if (candidate > end || length > end - candidate) {
                    failure = "direct allocation (no room)";
                    break;
                }
                // Every move past an overlapping block is forced, so moving
                // past all of them in one pass still ends at the first fit.
                bool moved = false;
                for (uint32_t i = 0; i < kBlockCount; ++i) {
                    const block& b = blocks[i];
                    if (b.in_use && candidate < b.offset + b.size &&
                        b.offset < candidate + length) {
                        candidate = align_up(b.offset + b.size, alignment);
                        moved = true;
                        // moved is already true, so the outer loop comes round once more and its
                        // own test reports that there is no room.
                        if (candidate > end || length > end - candidate) {
                            break;
                        }
                    }
                }
                if (!moved) {
                    break;
                }
            }
        }
        if (!failure) {
            blocks[entry] = {candidate, length, static_cast<uint32_t>(memory_type), 1};
            stats.allocations.fetch_add(1, std::memory_order_relaxed);
            stats.live_bytes.fetch_add(length, std::memory_order_relaxed);
        }
    }
    if (failure) {
        report_failure(failure, length, err_again());
        return err_again();
    }
    *offset = candidate;
    std::printf("Runtime: direct allocation offset=0x%llx, size=%llu bytes, type=%d\n",
                static_cast<unsigned long long>(candidate), static_cast<unsigned long long>(length),
                memory_type);
    return 0;
}

// Checks the request under the shared lock, calls retire_fixed with no lock held, then maps under
// the exclusive lock. The checks run again there, because the blocks may have changed between the
// two locks.
int32_t direct_map(uint64_t* address, uint64_t length, int32_t protection, int32_t flags,
                   int64_t offset, uint64_t alignment) {
    uint64_t requested = address ? *address : 0;
    bool retired = false;
    int32_t refused;
    {
        shared_lock guard;
        refused = direct_map_refused_locked(address, length, protection, offset, alignment);
    }
    if (refused == 0) {
        retired = retire_fixed(requested, length, static_cast<uint32_t>(flags));
    }
    uint64_t before = 0;
    int32_t r;
    {
        exclusive_lock guard;
        pool();
        before = stats.fixed_replaced.load(std::memory_order_relaxed);
        r = direct_map_locked(&requested, length, protection, flags, offset, alignment);
        // retire_fixed has already acted on the old range, so a map that fails afterwards must
        // queue that range again.
        if (r != 0 && retired) {
            requeue_maps(address ? *address : 0, length);
        }
    }
    flush_hooks();
    if (r == 0) {
        *address = requested;
        std::printf("Runtime: mapped direct memory %p, size=%llu, prot=0x%x%s\n",
                    reinterpret_cast<void*>(requested), static_cast<unsigned long long>(length),
                    static_cast<unsigned>(protection),
                    stats.fixed_replaced.load(std::memory_order_relaxed) != before
                        ? " (over a mapping)"
                        : "");
    }
    return r;
}

int32_t direct_map_named(uint64_t* address, uint64_t length, int32_t protection, int32_t flags,
                         int64_t offset, uint64_t alignment, const char*) {
    return direct_map(address, length, protection, flags, offset, alignment);
}

// Frees a range that may cover several blocks or parts of them. Coverage and table room are
// checked first, then guest views are unmapped, blocks cut and bytes zeroed, all under one lock so
// that no allocation can claim the range halfway.
int32_t direct_release(int64_t offset, uint64_t length) {
    if (offset < 0 || offset % kPage != 0 || length % kPage != 0) {
        return err_invalid();
    }
    if (length == 0) {
        return 0;
    }
    const uint64_t first = static_cast<uint64_t>(offset);
    int32_t result = 0;
    {
        exclusive_lock guard;
        pool();
        if (!blocks_cover(first, length)) {
            result = err_invalid();
        } else {
            const uint64_t last = first + length;
            // A block cut in the middle needs a second entry for its tail;
            // without one the release fails before anything changes.
            bool needs_entry = false, has_entry = false;
            for (uint32_t i = 0; i < kBlockCount; ++i) {
                const block& b = blocks[i];
                if (!b.in_use) {
                    has_entry = true;
                } else if (b.offset < first && b.offset + b.size > last) {
                    needs_entry = true;
                }
            }
            if (needs_entry && !has_entry) {
                result = err_no_memory();
            }
        }
        if (result == 0) {
            const uint64_t last = first + length;
            // Unmap every guest view of the released offsets.
            for (;;) {
                // Several views can show the same offsets. unmap_locked changes vmas, so the
                // iteration is left right after each unmap and the search starts again, until a
                // full scan finds no overlap.
                bool found = false;
                for (const vma& v : vmas) {
                    if (v.type != kDirect) {
                        continue;
                    }
                    const uint64_t vend = v.offset + (v.end - v.start);
                    if (v.offset < last && first < vend) {
                        // Turns the shared part of the offsets into addresses. For a view of pool
                        // pages 4-7 and a release of pages 6-11, a is v.start + 2 pages and b is
                        // v.start + 4 pages.
                        const uint64_t a = v.start + (std::max(v.offset, first) - v.offset);
                        const uint64_t b = v.start + (std::min(vend, last) - v.offset);
                        unmap_locked(a, b - a);
                        found = true;
                        break;
                    }
                }
                if (!found) {
                    break;
                }
            }
            for (uint32_t i = 0; i < kBlockCount; ++i) {
                block& b = blocks[i];
                const uint64_t bend = b.offset + b.size;
                if (!b.in_use || bend <= first || b.offset >= last) {
                    continue;
                }
                const uint64_t cut_start = std::max(b.offset, first);
                const uint64_t cut_end = std::min(bend, last);
                stats.live_bytes.fetch_sub(cut_end - cut_start, std::memory_order_relaxed);
                const bool head = b.offset < first;
                const bool tail = bend > last;
                // Releasing pages 2-4 of a block over pages 0-7 leaves it pages 0-1 and writes a
                // new entry for pages 5-7. If the loop reaches that entry later, its offset equals
                // last and it's skipped.
                if (head && tail) {
                    for (uint32_t j = 0; j < kBlockCount; ++j) {
                        if (!blocks[j].in_use) {
                            blocks[j] = {last, bend - last, b.memory_type, 1};
                            break;
                        }
                    }
                    b.size = first - b.offset;
                } else if (head) {
                    b.size = first - b.offset;
                } else if (tail) {
                    b.size = bend - last;
                    b.offset = last;
                } else {
                    b = block{};
                }
            }
            zero_pool(first, length);
        }
    }
    if (result != 0) {
        if (result == err_no_memory()) {
            report_failure("direct release (block table full)", length, result);
        }
        return result;
    }
    flush_hooks();
    return 0;
}

int32_t direct_unmap(uint64_t address, uint64_t length) {
    return unmap_entry(address, length);
}

// POSIX form: returns -1 and puts the low 16 bits of the kernel-style error in the guest's errno.
int32_t posix_munmap(uint64_t address, uint64_t length) {
    const int32_t r = unmap_entry(address, length);
    if (r != 0) {
        *runtime_errno() = r & 0xFFFF;
        return -1;
    }
    return 0;
}

int32_t release_flexible(uint64_t address, uint64_t length) {
    return unmap_entry(address, length);
}

// Works in two steps like direct_map. The limit is checked again under the exclusive lock, because
// another thread may use up flexible memory in between.
int32_t map_flexible(uint64_t* address, uint64_t length, int32_t protection, int32_t flags) {
    bool retired = false;
    bool passes;
    {
        shared_lock guard;
        passes = !flexible_refused(address, length, protection) && !flexible_over_limit(length);
    }
    if (passes) {
        retired = retire_fixed(*address, length, static_cast<uint32_t>(flags));
    }
    uint64_t requested = address ? *address : 0;
    int32_t r;
    {
        exclusive_lock guard;
        pool();
        // A null address is passed on as null, so the locked check refuses it and the write to
        // *address below isn't reached.
        r = map_flexible_locked(address ? &requested : nullptr, length, protection, flags);
        if (r != 0 && retired) {
            requeue_maps(*address, length);
        }
    }
    flush_hooks();
    if (r != 0) {
        std::fprintf(
            stderr, "Runtime: flexible map of %llu bytes failed (0x%x), in use=%llu\n",
            static_cast<unsigned long long>(length), static_cast<unsigned>(r),
            static_cast<unsigned long long>(stats.flexible_bytes.load(std::memory_order_relaxed)));
        return r;
    }
    *address = requested;
    std::printf("Runtime: mapped flexible memory %p, size=%llu, prot=0x%x\n",
                reinterpret_cast<void*>(requested), static_cast<unsigned long long>(length),
                static_cast<unsigned>(protection));
    return 0;
}

int32_t map_flexible_named(uint64_t* address, uint64_t length, int32_t protection, int32_t flags,
                           const char*) {
    return map_flexible(address, length, protection, flags);
}

// Serves only requests with bit 0x1000 set, descriptor -1 and offset 0, all backed by flexible
// memory; others get ENODEV. Failure is the pointer value -1, not null.
void* posix_mmap(void* address, uint64_t length, int32_t protection, int32_t flags,
                 int32_t descriptor, int64_t offset) {
    if (!(flags & 0x1000) || descriptor != -1 || offset != 0) {
        *runtime_errno() = runtime_guest_errno(ENODEV);
        return reinterpret_cast<void*>(-1);
    }
    uint64_t at = reinterpret_cast<uint64_t>(address);
    uint64_t aligned = 0;
    // The length is rounded up because map_flexible refuses partial pages, and no flag but
    // kMapFixed is passed on. Each failure here becomes ENOMEM, whatever the inner code was.
    if (!align_up_checked(length, kPage, &aligned) ||
        map_flexible(&at, aligned, protection, flags & static_cast<int32_t>(kMapFixed)) != 0) {
        *runtime_errno() = runtime_guest_errno(ENOMEM);
        return reinterpret_cast<void*>(-1);
    }
    return reinterpret_cast<void*>(at);
}

int32_t posix_msync(void*, uint64_t, int32_t) {
    return 0;
}

// Claims addresses without backing them: the entry gets protection 0 and no pool offset. *address
// is written only on success.
int32_t reserve_range(uint64_t* address, uint64_t length, int32_t flags, uint64_t alignment) {
    if (alignment == 0) {
        alignment = kPage;
    }
    if (!address || length == 0 || length % kPage != 0 || !alignment_ok(alignment)) {
        return err_invalid();
    }
    uint64_t at = *address;
    int32_t r = 0;
    const char* failure = "virtual range reservation";
    {
        exclusive_lock guard;
        pool();
        // A fixed reservation is refused when any entry, even another reservation, overlaps it.
        // The end is clamped to UINT64_MAX so that it can't wrap.
        if (flags & kMapFixed) {
            const uint64_t end = at + std::min(length, UINT64_MAX - at);
            const std::size_t i = find_vma(at);
            if (i < vmas.size() && vmas[i].start < end) {
                r = err_no_memory();
                failure = "virtual range reservation (fixed, in use)";
            }
        }
        if (r == 0) {
            r = place(&at, length, 0, static_cast<uint32_t>(flags), alignment, kReserved, 0, 0);
        }
    }
    if (r != 0) {
        report_failure(failure, length, r);
        return r;
    }
    *address = at;
    std::printf("Runtime: reserved virtual range %p, size=%llu\n", reinterpret_cast<void*>(at),
                static_cast<unsigned long long>(length));
    return 0;
}

int32_t kernel_mprotect(uint64_t address, uint64_t length, int32_t protection) {
    int32_t r;
    {
        exclusive_lock guard;
        r = protect_locked(address, length, protection, -1);
    }
    flush_hooks();
    return r;
}

// Reports the widest run of touching entries with the same protection, whatever their type. With
// direct pages 0-1 and flexible pages 2-4 at protection 3 and page 5 at 1, a query in page 0 gives
// pages 0-4. Each output may be null.
int32_t query_protection(uint64_t address, uint64_t* start, uint64_t* end, uint32_t* protection) {
    shared_lock guard;
    const std::size_t i = find_vma(address);
    if (i == vmas.size() || vmas[i].start > address || vmas[i].type == kReserved) {
        return err_access();
    }
    const uint32_t prot = vmas[i].protection;
    auto joins = [&](std::size_t a, std::size_t b) {
        return vmas[a].end == vmas[b].start && vmas[a].type != kReserved &&
               vmas[b].type != kReserved && vmas[a].protection == prot &&
               vmas[b].protection == prot;
    };
    std::size_t lo = i, hi = i;
    while (lo > 0 && joins(lo - 1, lo)) {
        --lo;
    }
    while (hi + 1 < vmas.size() && joins(hi, hi + 1)) {
        ++hi;
    }
    stats.queries.fetch_add(1, std::memory_order_relaxed);
    if (start) {
        *start = vmas[lo].start;
    }
    if (end) {
        *end = vmas[hi].end;
    }
    if (protection) {
        *protection = prot;
    }
    return 0;
}

// Describes a single entry without joining neighbours, and unlike query_protection it also reports
// reservations. record_size must match exactly.
int32_t virtual_query(uint64_t address, int32_t flags, query_record* record, uint64_t record_size) {
    if (record_size != sizeof(query_record) || !record) {
        return err_invalid();
    }
    shared_lock guard;
    const std::size_t i = find_vma(address);
    // Bit 0 of flags accepts the next entry above an address that lies in a gap.
    if (i == vmas.size() || (vmas[i].start > address && !(flags & 1))) {
        return err_access();
    }
    const vma& v = vmas[i];
    query_record out{};
    out.start = v.start;
    out.end = v.end;
    out.offset = v.type == kDirect ? v.offset : 0;
    out.protection = v.protection;
    out.memory_type = v.memory_type;
    out.flags = (v.type == kFlexible ? 1u : 0u) | (v.type == kDirect ? 2u : 0u) |
                (v.type != kReserved ? 16u : 0u);
    std::snprintf(out.name, sizeof(out.name), "%s",
                  v.type == kReserved ? "reserved"
                  : v.type == kDirect ? "direct"
                                      : "flexible");
    std::memcpy(record, &out, sizeof(out));
    stats.queries.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// A negative offset gives the same access error as one that no block holds. The bounds are those
// of the block, not of a mapping.
int32_t direct_memory_type(int64_t offset, int32_t* memory_type, uint64_t* block_start,
                           uint64_t* block_end) {
    shared_lock guard;
    const int b = offset < 0 ? -1 : block_at(static_cast<uint64_t>(offset));
    if (b < 0) {
        return err_access();
    }
    if (memory_type) {
        *memory_type = static_cast<int32_t>(blocks[b].memory_type);
    }
    if (block_start) {
        *block_start = blocks[b].offset;
    }
    if (block_end) {
        *block_end = blocks[b].offset + blocks[b].size;
    }
    return 0;
}

int32_t batch_map(batch_entry* entries, int32_t count, int32_t* done) {
    return batch_map2(entries, count, done, static_cast<int32_t>(kMapFixed));
}

// Runs the entries in order, each under its own lock, and stops at the first error without undoing
// earlier ones. If the second of three fails, entry 0 stays applied and *done is 1. The flags
// matter only to the map operations.
int32_t batch_map2(batch_entry* entries, int32_t count, int32_t* done, int32_t flags) {
    if (!entries || count < 0) {
        return err_invalid();
    }
    for (int32_t n = 0; n < count; ++n) {
        batch_entry& e = entries[n];
        const int32_t prot = e.protection;
        bool retired = false;
        if (e.operation == 0 || e.operation == 3) {
            bool passes;
            {
                shared_lock guard;
                passes = e.operation == 0
                             ? direct_map_refused_locked(&e.start, e.length, prot,
                                                         static_cast<int64_t>(e.offset), kPage) == 0
                             : !flexible_refused(&e.start, e.length, prot) &&
                                   !flexible_over_limit(e.length);
            }
            if (passes) {
                retired = retire_fixed(e.start, e.length, static_cast<uint32_t>(flags));
            }
        }
        // Maps work on a copy, so e.start still names the requested range if requeue_maps needs
        // it.
        uint64_t at = e.start;
        int32_t r;
        {
            exclusive_lock guard;
            pool();
            switch (e.operation) {
            case 0:
                r = direct_map_locked(&at, e.length, prot, flags, static_cast<int64_t>(e.offset),
                                      kPage);
                break;
            case 1:
                r = unmap_locked(e.start, e.length);
                break;
            case 2:
                r = protect_locked(e.start, e.length, prot, -1);
                break;
            case 3:
                r = map_flexible_locked(&at, e.length, prot, flags);
                break;
            case 4:
                // The type is an unsigned byte, so it can't be negative and is written to each
                // entry in the range.
                r = protect_locked(e.start, e.length, prot, e.memory_type);
                break;
            default:
                r = err_invalid();
                break;
            }
            if (r != 0 && retired) {
                requeue_maps(e.start, e.length);
            }
        }
        // Notices go out before the next entry starts, so they follow the order of the batch.
        flush_hooks();
        if (r != 0) {
            if (done) {
                *done = n;
            }
            return r;
        }
        if (e.operation == 0 || e.operation == 3) {
            e.start = at;
        }
    }
    if (done) {
        *done = count;
    }
    return 0;
}

} // namespace guest_memory
