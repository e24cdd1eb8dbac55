// The inline-first vector: growth rule, copies, moves and assignment.

#include <gtest/gtest.h>

#include "common/small_vector.h"

namespace Common {
namespace {

using Vec = SmallVector<u32, 4>;

// Each value is three times its index, so a lost or shifted element shows; more than 4 elements
// leave the inline storage.
Vec Filled(u32 n) {
    Vec v;
    for (u32 i = 0; i < n; ++i) {
        v.push_back(i * 3);
    }
    return v;
}

TEST(SmallVector, GrowthKeepsElements) {
    Vec v = Filled(4);
    EXPECT_TRUE(v.is_inline());
    EXPECT_EQ(v.capacity(), 4u);
    v.push_back(12); // 4 + 2 + 1
    EXPECT_FALSE(v.is_inline());
    EXPECT_EQ(v.capacity(), 7u);
    for (u32 i = 5; i < 8; ++i) {
        v.push_back(i * 3);
    }
    // Growth adds half the old capacity, rounded down, plus one.
    EXPECT_EQ(v.capacity(), 11u); // 7 + 3 + 1
    ASSERT_EQ(v.size(), 8u);
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(v[i], i * 3);
    }
}

TEST(SmallVector, CopyMoveAssign) {
    const Vec big = Filled(9);
    Vec copy = big;
    // A copy allocates just its size: the source grew 4, 7, 11, the copy holds 9.
    EXPECT_EQ(copy.capacity(), 9u);
    EXPECT_EQ(copy, big);

    Vec moved = std::move(copy);
    EXPECT_EQ(moved, big);
    // The source gives up its block and falls back to its inline storage.
    EXPECT_TRUE(copy.empty() && copy.is_inline() && copy.capacity() == 4u);

    Vec small = Filled(2);
    Vec moved_small = std::move(small);
    EXPECT_EQ(moved_small, Filled(2));
    // Inline elements have no block to hand over, so the result is inline too.
    EXPECT_TRUE(moved_small.is_inline());
    EXPECT_TRUE(small.empty());

    Vec target = Filled(9);
    const u32* block = target.data();
    const Vec six = Filled(6);
    target = six; // copy assignment reuses the larger block
    EXPECT_EQ(target.data(), block);
    EXPECT_EQ(target, Filled(6));
    Vec grows = Filled(1);
    grows = big;
    // Assignment also allocates the exact size, not a growth step.
    EXPECT_EQ(grows.capacity(), 9u);
    EXPECT_EQ(grows, big);
    EXPECT_FALSE(Filled(3) == Filled(2));
}

} // namespace
} // namespace Common
