/*
 * Answers two questions about guest address ranges: whether a range is mapped, and whether a
 * queued write still touches it. The mapped set changes only under the exclusive lock, and each
 * change raises a generation; a reader whose copy has another owner or generation copies the whole
 * set again. Queued writes are merged as they are noted, and a pair of outer bounds rejects
 * queries that cannot hit before the list is walked.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_ranges.h"

#include <algorithm>
#include <mutex>

#include <boost/icl/interval_set.hpp>

#include "common/recursive_lock.h"

namespace Vulkan {

struct MappedRanges::Set {
    boost::icl::interval_set<u64> intervals;
};

namespace {

using Interval = boost::icl::interval<u64>;

// The thread's copy, whose set it copies (by a number no later set reuses,
// unlike its address) and the generation it was taken at.
struct ThreadCopy {
    u64 owner = 0;
    u64 generation = ~u64{0};
    MappedRanges::Set ranges;
};
thread_local ThreadCopy thread_copy;
// Starts at 1, so the owner 0 of a fresh thread copy matches no set.
std::atomic<u64> next_identity{1};

} // namespace

MappedRanges::MappedRanges() : identity{next_identity.fetch_add(1)}, set{std::make_unique<Set>()} {
}

// Defaulted here, where Set is complete, because the unique_ptr has to delete it.
MappedRanges::~MappedRanges() = default;

void MappedRanges::Map(u64 address, u64 size) {
    if (address + size <= address) {
        return;
    }
    std::scoped_lock lock{mutex};
    set->intervals += Interval::right_open(address, address + size);
    generation.fetch_add(1, std::memory_order_acq_rel);
}

void MappedRanges::Unmap(u64 address, u64 size) {
    if (address + size <= address) {
        return;
    }
    std::scoped_lock lock{mutex};
    set->intervals -= Interval::right_open(address, address + size);
    generation.fetch_add(1, std::memory_order_acq_rel);
}

bool MappedRanges::Covers(const Set& set, u64 address, u64 size) {
    // The set joins touching intervals, so 0x1000-0x2000 and 0x2000-0x3000 mapped separately are
    // found as one, and a query across 0x2000 succeeds.
    const auto found = set.intervals.find(address);
    return found != set.intervals.end() && found->upper() >= address + size;
}

bool MappedRanges::Contains(u64 address, u64 size, bool per_thread_copy) {
    if (address + size <= address) {
        return false;
    }
    if (!per_thread_copy) {
        Common::RecursiveSharedLock lock{mutex};
        return Covers(*set, address, size);
    }
    ThreadCopy& copy = thread_copy;
    if (copy.owner != identity || copy.generation != generation.load(std::memory_order_acquire)) {
        Common::RecursiveSharedLock lock{mutex};
        copy.ranges = *set;
        // Read under the lock, which keeps Map and Unmap out, so the number belongs to the set
        // just copied.
        copy.generation = generation.load(std::memory_order_acquire);
        copy.owner = identity;
    }
    return Covers(copy.ranges, address, size);
}

void PendingWrites::Note(u64 address, u64 size, u64 tag) {
    if (size == 0) {
        return;
    }
    const u64 end = address + size;
    const auto touching = std::find_if(entries.begin(), entries.end(), [&](const PendingWrite& e) {
        return e.end >= address && end >= e.begin;
    });
    // Touching ends count: 0x200-0x280 noted after 0x100-0x200 gives 0x100-0x280. The whole entry
    // takes the new tag and so stays pending until the later write is done.
    if (touching != entries.end()) {
        touching->begin = std::min(touching->begin, address);
        touching->end = std::max(touching->end, end);
        touching->tag = tag;
    } else {
        entries.push_back({address, end, tag});
    }
    lowest_begin = std::min(lowest_begin, address);
    highest_end = std::max(highest_end, end);
}

void PendingWrites::Compact(u64 read_position) {
    std::erase_if(entries, [&](const PendingWrite& e) { return read_position >= e.tag; });
    lowest_begin = NoBegin;
    highest_end = 0;
    for (const PendingWrite& e : entries) {
        lowest_begin = std::min(lowest_begin, e.begin);
        highest_end = std::max(highest_end, e.end);
    }
}

bool PendingWrites::Overlaps(u64 address, u64 size, u64 read_position) {
    if (entries.empty() || address >= highest_end || lowest_begin >= address + size) {
        return false;
    }
    // Finished entries may linger between compactions, so the search below tests the tag as well.
    if (++calls % 64 == 0) {
        Compact(read_position);
    }
    return std::any_of(entries.begin(), entries.end(), [&](const PendingWrite& e) {
        return e.begin < address + size && e.end > address && read_position < e.tag;
    });
}

void PendingWrites::Clear() {
    entries.clear();
    lowest_begin = NoBegin;
    highest_end = 0;
}

} // namespace Vulkan
