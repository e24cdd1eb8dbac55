#pragma once
// A sorted list of disjoint half-open ranges. A new range wins over the
// ranges it overlaps; neighbours merge by the element type's rule.

#include <algorithm>
#include <array>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "common/types.h"

namespace VideoCore {

class Buffer;

struct Interval {
    u64 begin = 0;
    u64 end = 0;

    bool operator==(const Interval&) const = default;

    // The part [begin, end) of this range, cut from its left by a new range.
    Interval Cut(u64 new_begin, u64 new_end) const { return {new_begin, new_end}; }
    bool MergesWith(const Interval& next) const { return end == next.begin; }
    void Extend(const Interval& next) { end = next.end; }
};

// Resident blocks [start, end) backed by memory from block offset on, made
// resident in one arena buffer. Runs of two arenas never merge, even over
// consecutive pieces of one memory (the reserve's): each run is used as a
// range of one arena.
struct Backing {
    u64 begin = 0;
    u64 end = 0;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    u64 offset = 0;
    const Buffer* arena = nullptr;

    bool operator==(const Backing&) const = default;

    // A cut keeps its bytes where they were: the offset follows the start.
    Backing Cut(u64 new_begin, u64 new_end) const {
        return {new_begin, new_end, memory, offset + (new_begin - begin), arena};
    }
    bool MergesWith(const Backing& next) const {
        return end == next.begin && memory == next.memory &&
               offset + (end - begin) == next.offset && arena == next.arena;
    }
    void Extend(const Backing& next) { end = next.end; }
};

template <typename Range>
class IntervalList {
public:
    using Container = std::vector<Range>;

    void Add(const Range& r) {
        if (r.begin >= r.end) {
            return;
        }
        const auto p = std::partition_point(ranges.begin(), ranges.end(),
                                            [&](const Range& x) { return x.end <= r.begin; });
        const auto q =
            std::partition_point(p, ranges.end(), [&](const Range& x) { return x.begin <= r.end; });
        const std::size_t first = static_cast<std::size_t>(p - ranges.begin());
        std::array<Range, 3> pieces{};
        std::size_t count = 0;
        if (p != q && p->begin < r.begin) {
            pieces[count++] = p->Cut(p->begin, r.begin);
        }
        pieces[count++] = r;
        if (p != q && (q - 1)->end > r.end) {
            pieces[count++] = (q - 1)->Cut(r.end, (q - 1)->end);
        }
        const auto at = ranges.erase(p, q);
        ranges.insert(at, pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(count));
        MergeAround(first, first + count - 1);
    }

    void Clear() { ranges.clear(); }
    bool Empty() const { return ranges.empty(); }
    std::size_t Size() const { return ranges.size(); }
    const Range& operator[](std::size_t i) const { return ranges[i]; }
    typename Container::const_iterator begin() const { return ranges.begin(); }
    typename Container::const_iterator end() const { return ranges.end(); }

private:
    // Merges neighbours from the element before the new ones [first, last]
    // to the element after them.
    void MergeAround(std::size_t first, std::size_t last) {
        std::size_t i = first > 0 ? first - 1 : 0;
        std::size_t stop = std::min(last + 1, ranges.size() - 1);
        while (i < stop) {
            if (ranges[i].MergesWith(ranges[i + 1])) {
                ranges[i].Extend(ranges[i + 1]);
                ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i + 1));
                --stop;
            } else {
                ++i;
            }
        }
    }

    Container ranges;
};

} // namespace VideoCore
