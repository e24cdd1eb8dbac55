/*
 * Stores ranges in an ordered map from begin to end, kept disjoint and non-touching by Add. Each
 * operation therefore needs to check just one range before the position it looks up, then walks
 * forward. Empty or reversed input changes nothing and overlaps nothing.
 */
#pragma once
// A set of disjoint half-open 64-bit byte ranges: touching and overlapping
// ranges merge on insertion; subtraction cuts them.

#include <algorithm>
#include <map>

#include "common/types.h"

namespace VideoCore {

class RangeSet {
public:
    void Add(u64 begin, u64 end) {
        if (begin >= end) {
            return;
        }
        auto it = ranges.upper_bound(begin);
        // Equality counts, so touching ranges join: adding [4, 8) to [0, 4) and [8, 12) leaves [0,
        // 12).
        if (it != ranges.begin() && std::prev(it)->second >= begin) {
            --it;
            begin = it->first;
        }
        while (it != ranges.end() && it->first <= end) {
            end = std::max(end, it->second);
            it = ranges.erase(it);
        }
        ranges.emplace_hint(it, begin, end);
    }

    void Subtract(u64 begin, u64 end) {
        if (begin >= end) {
            return;
        }
        auto it = ranges.upper_bound(begin);
        // Strict here, since a range ending exactly at begin loses nothing.
        if (it != ranges.begin() && std::prev(it)->second > begin) {
            --it;
        }
        while (it != ranges.end() && it->first < end) {
            const u64 lo = it->first;
            const u64 hi = it->second;
            // Erased first because emplace would not replace an entry with the same key. Removing
            // [3, 5) from [0, 10) leaves [0, 3) and [5, 10).
            it = ranges.erase(it);
            if (lo < begin) {
                ranges.emplace(lo, begin);
            }
            if (hi > end) {
                ranges.emplace(end, hi);
                break;
            }
        }
    }

    bool Overlaps(u64 begin, u64 end) const {
        if (begin >= end) {
            return false;
        }
        // The last range starting before end also has the greatest end among those, so testing it
        // alone suffices.
        const auto it = ranges.lower_bound(end);
        return it != ranges.begin() && std::prev(it)->second > begin;
    }

    // Calls f(lo, hi) for every stored range that overlaps [begin, end),
    // lowest first, unclipped.
    template <typename F>
    void ForEachInRange(u64 begin, u64 end, F&& f) const {
        auto it = ranges.upper_bound(begin);
        if (it != ranges.begin() && std::prev(it)->second > begin) {
            --it;
        }
        // The callback must not modify the set, as erasing the current range would invalidate the
        // iterator.
        for (; it != ranges.end() && it->first < end; ++it) {
            f(it->first, it->second);
        }
    }

    template <typename F>
    void ForEach(F&& f) const {
        for (const auto& [lo, hi] : ranges) {
            f(lo, hi);
        }
    }

    void Clear() { ranges.clear(); }
    bool Empty() const { return ranges.empty(); }
    std::size_t Size() const { return ranges.size(); }

private:
    std::map<u64, u64> ranges; // begin -> end
};

} // namespace VideoCore
