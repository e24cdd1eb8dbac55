// Sorted range containers against a byte-map oracle: each byte of a small
// space records which range owns it, so every insertion can be checked
// against what a plain per-byte model says.
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/interval_list.h"
#include "video_core/buffer_cache/range_set.h"

namespace {

using VideoCore::Backing;
using VideoCore::Interval;
using VideoCore::IntervalList;
using VideoCore::RangeSet;

// Copies the list into a vector, so that one EXPECT_EQ compares the number, order and content of
// the ranges at once.
template <typename R>
std::vector<R> Items(const IntervalList<R>& list) {
    return {list.begin(), list.end()};
}

struct IntervalCase {
    const char* name;
    // The adds run in the order given, because later ranges may merge with or replace earlier
    // ones; the expected ranges are in ascending order.
    std::vector<Interval> adds;
    std::vector<Interval> expected;
};

TEST(RangeContainersTest, IntervalInsertions) {
    // Ranges are half-open, so {10, 20} and {20, 30} share no byte but touch, and become {10, 30}.
    // {0, 10} and {11, 20} leave byte 10 uncovered and stay apart. An empty {15, 15} or reversed
    // {30, 20} must leave the list as it was.
    const std::vector<IntervalCase> cases{
        {"disjoint stay apart", {{10, 20}, {30, 40}}, {{10, 20}, {30, 40}}},
        {"out of order sorted", {{30, 40}, {10, 20}}, {{10, 20}, {30, 40}}},
        {"touching merge", {{10, 20}, {20, 30}}, {{10, 30}}},
        {"touching before merges", {{20, 30}, {10, 20}}, {{10, 30}}},
        {"bridge joins three", {{0, 5}, {10, 15}, {20, 25}, {5, 20}}, {{0, 25}}},
        {"inside is absorbed", {{0, 100}, {40, 50}}, {{0, 100}}},
        {"cover swallows", {{10, 20}, {30, 40}, {0, 50}}, {{0, 50}}},
        {"empty ignored", {{10, 20}, {15, 15}, {30, 20}}, {{10, 20}}},
        {"gap of one stays", {{0, 10}, {11, 20}}, {{0, 10}, {11, 20}}},
    };
    for (const auto& c : cases) {
        IntervalList<Interval> list;
        for (const auto& r : c.adds) {
            list.Add(r);
        }
        EXPECT_EQ(Items(list), c.expected) << c.name;
    }
}

// Made-up handle values that are only compared, not passed to Vulkan, so these tests need no
// device.
const VkDeviceMemory MemA = reinterpret_cast<VkDeviceMemory>(0xA000);
const VkDeviceMemory MemB = reinterpret_cast<VkDeviceMemory>(0xB000);

struct BackingCase {
    const char* name;
    // The fields are begin, end, memory and the memory offset of the byte at begin; byte i of a
    // range therefore lies at offset + (i - begin).
    std::vector<Backing> adds;
    std::vector<Backing> expected;
};

TEST(RangeContainersTest, BackingInsertions) {
    // A later range wins where it overlaps, and a remaining tail needs its offset moved by the
    // bytes cut off before it. Cutting [0, 10) at offset 100 with [3, 5) leaves a tail at 5 with
    // offset 100 + 5 = 105. In the last case [6, 10) at offset 20 loses two bytes and keeps [8,
    // 10) at 22.
    const std::vector<BackingCase> cases{
        {"contiguous memory merges", {{0, 4, MemA, 0}, {4, 8, MemA, 4}}, {{0, 8, MemA, 0}}},
        {"offset gap keeps apart",
         {{0, 4, MemA, 0}, {4, 8, MemA, 5}},
         {{0, 4, MemA, 0}, {4, 8, MemA, 5}}},
        {"other memory keeps apart",
         {{0, 4, MemA, 0}, {4, 8, MemB, 4}},
         {{0, 4, MemA, 0}, {4, 8, MemB, 4}}},
        {"override in the middle raises the tail offset",
         {{0, 10, MemA, 100}, {3, 5, MemB, 0}},
         {{0, 3, MemA, 100}, {3, 5, MemB, 0}, {5, 10, MemA, 105}}},
        {"override of a head",
         {{0, 10, MemA, 100}, {0, 4, MemB, 7}},
         {{0, 4, MemB, 7}, {4, 10, MemA, 104}}},
        {"override with the same bytes merges back",
         {{0, 10, MemA, 100}, {3, 5, MemA, 103}},
         {{0, 10, MemA, 100}}},
        {"override spanning two",
         {{0, 4, MemA, 0}, {6, 10, MemB, 20}, {2, 8, MemA, 50}},
         {{0, 2, MemA, 0}, {2, 8, MemA, 50}, {8, 10, MemB, 22}}},
    };
    for (const auto& c : cases) {
        IntervalList<Backing> list;
        for (const auto& r : c.adds) {
            list.Add(r);
        }
        EXPECT_EQ(Items(list), c.expected) << c.name;
    }
}

// Random insertions checked byte by byte: owner memory and offset of each
// block must be what the last range covering it said.
TEST(RangeContainersTest, BackingMatchesByteModel) {
    constexpr u64 Space = 64;
    // The null handle marks a byte with no owner. The model and the rebuilt copy both start this
    // way, so gaps are compared as well as covered bytes.
    std::vector<std::pair<VkDeviceMemory, u64>> model(Space, {VK_NULL_HANDLE, 0});
    IntervalList<Backing> list;
    // A fixed seed makes each run repeat the same steps, so a failing step number can be
    // reproduced.
    u64 seed = 12345;
    const auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return seed >> 33;
    };
    for (int step = 0; step < 400; ++step) {
        const u64 a = next() % Space;
        // The end lies between a + 1 and Space, so no range here is empty: with a = 63 the
        // remainder is 0 and b is 64.
        const u64 b = a + 1 + next() % (Space - a);
        const VkDeviceMemory mem = (next() & 1) ? MemA : MemB;
        // About one step in eight uses its own begin as the offset, so byte i maps to offset i.
        // Two such neighbours in the same memory are contiguous and have to merge, which random
        // offsets would seldom bring about.
        const u64 offset = next() % 8 == 0 ? a : next() % 128;
        list.Add({a, b, mem, offset});
        for (u64 i = a; i < b; ++i) {
            model[i] = {mem, offset + (i - a)};
        }
        std::vector<std::pair<VkDeviceMemory, u64>> seen(Space, {VK_NULL_HANDLE, 0});
        u64 last_end = 0;
        for (std::size_t k = 0; k < list.Size(); ++k) {
            const Backing& r = list[k];
            ASSERT_LT(r.begin, r.end);
            // Equality is allowed, since touching ranges with different memory or a jump in offset
            // stay separate entries.
            ASSERT_GE(r.begin, last_end) << "sorted and disjoint";
            if (k > 0) {
                ASSERT_FALSE(list[k - 1].MergesWith(r)) << "mergeable neighbours left";
            }
            last_end = r.end;
            for (u64 i = r.begin; i < r.end; ++i) {
                seen[i] = {r.memory, r.offset + (i - r.begin)};
            }
        }
        // Compared after each insertion, so a failure names the step that broke the list, not a
        // later one that merely shows it.
        ASSERT_EQ(seen, model) << "step " << step;
    }
}

TEST(RangeContainersTest, RangeSetAgainstByteModel) {
    constexpr u64 Space = 96;
    std::vector<bool> model(Space, false);
    RangeSet set;
    u64 seed = 99;
    const auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return seed >> 33;
    };
    for (int step = 0; step < 600; ++step) {
        const u64 a = next() % Space;
        // Unlike the backing test, b may equal a, so empty additions and subtractions are
        // exercised too and must change nothing.
        const u64 b = a + next() % (Space - a + 1);
        const bool add = next() % 3 != 0;
        add ? set.Add(a, b) : set.Subtract(a, b);
        for (u64 i = a; i < b; ++i) {
            model[i] = add;
        }
        std::vector<bool> seen(Space, false);
        u64 last_end = 0;
        bool first = true;
        set.ForEach([&](u64 lo, u64 hi) {
            EXPECT_LT(lo, hi);
            // The comparison is strict because ranges here have no owner to keep touching ones
            // apart. The first flag is needed since a range may begin at 0, which is also the
            // initial last_end.
            EXPECT_TRUE(first || lo > last_end) << "touching ranges are merged";
            first = false;
            last_end = hi;
            for (u64 i = lo; i < hi; ++i) {
                seen[i] = true;
            }
        });
        ASSERT_EQ(seen, model) << "step " << step;
        const u64 qa = next() % Space;
        const u64 qb = qa + next() % (Space - qa + 1);
        // For an empty query the loop does not run and the expected answer stays false.
        bool any = false;
        for (u64 i = qa; i < qb; ++i) {
            any = any || model[i];
        }
        ASSERT_EQ(set.Overlaps(qa, qb), any) << "query [" << qa << "," << qb << ")";
    }
}

TEST(RangeContainersTest, RangeSetSubtractAndVisit) {
    RangeSet set;
    set.Add(0x1000, 0x2000);
    set.Add(0x2000, 0x2800); // touches: merges
    set.Add(0x4000, 0x5000);
    EXPECT_EQ(set.Size(), 2u);
    set.Subtract(0x1800, 0x4800); // cuts both
    std::vector<std::pair<u64, u64>> seen;
    set.ForEachInRange(0x0, 0x10000, [&](u64 lo, u64 hi) { seen.emplace_back(lo, hi); });
    EXPECT_EQ(seen, (std::vector<std::pair<u64, u64>>{{0x1000, 0x1800}, {0x4800, 0x5000}}));
    EXPECT_FALSE(set.Overlaps(0x1800, 0x4800));
    EXPECT_TRUE(set.Overlaps(0x17FF, 0x1800));
    EXPECT_FALSE(set.Overlaps(0x1800, 0x1800)) << "an empty query overlaps nothing";
    seen.clear();
    // The query reaches one byte into the second range, yet the visitor gets all of [0x4800,
    // 0x5000): ranges are passed whole, not clipped to the query. The first range ends at 0x1800,
    // where the query begins, and is not visited.
    set.ForEachInRange(0x1800, 0x4801, [&](u64 lo, u64 hi) { seen.emplace_back(lo, hi); });
    EXPECT_EQ(seen, (std::vector<std::pair<u64, u64>>{{0x4800, 0x5000}}));
    set.Clear();
    EXPECT_TRUE(set.Empty());
}

} // namespace
