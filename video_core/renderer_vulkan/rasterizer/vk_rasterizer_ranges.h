#pragma once
// The guest ranges mapped for GPU use, and the guest ranges that queued,
// not yet recorded work is going to write.

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "common/shared_first_mutex.h"
#include "common/types.h"

namespace Vulkan {

// Readers answer from a copy of their own thread, refreshed only when the
// generation moved, so the common answer takes no lock.
class MappedRanges {
public:
    // An interval set, defined where it is used: its header is heavy and
    // this one reaches every unit that includes the rasterizer.
    struct Set;

    MappedRanges();
    ~MappedRanges();
    MappedRanges(const MappedRanges&) = delete;
    MappedRanges& operator=(const MappedRanges&) = delete;

    void Map(u64 address, u64 size);
    void Unmap(u64 address, u64 size);
    // The whole range lies inside mapped ranges; empty and wrapping ranges
    // never do. With per_thread_copy off every answer takes the shared lock.
    bool Contains(u64 address, u64 size, bool per_thread_copy = true);
    u64 Generation() const { return generation.load(std::memory_order_acquire); }

private:
    static bool Covers(const Set& set, u64 address, u64 size);

    const u64 identity;
    std::unique_ptr<Set> set;
    Common::SharedFirstMutex mutex;
    std::atomic<u64> generation{0};
};

// Touched on the command-processor thread only. The tag is the draw pipe's
// write position when a range was noted; the write is done once the pipe's
// read position reached it.
class PendingWrites {
public:
    struct PendingWrite {
        u64 begin;
        u64 end; // exclusive
        u64 tag;
    };
    static constexpr u64 NoBegin = ~u64{0};

    void Note(u64 address, u64 size, u64 tag);
    bool Overlaps(u64 address, u64 size, u64 read_position);
    void Clear();
    const std::vector<PendingWrite>& Entries() const { return entries; }

private:
    void Compact(u64 read_position);

    std::vector<PendingWrite> entries;
    u64 lowest_begin = NoBegin;
    u64 highest_end = 0;
    u32 calls = 0;
};

} // namespace Vulkan
