// The device budget that optional features share: what is left follows the
// allocator's figure, the memory features allocate themselves and what they
// took but have not allocated yet; a refusal is said once per feature with
// its figures, and giving way asks every registered user once.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_memory_budget.h"

namespace Vulkan {
namespace {

using Common::MiB;
using Source = MemoryBudget::Source;

struct Budget {
    u64 used = 0;
    MemoryBudget budget{1792 * MiB, [this] { return used; }};
};

TEST(MemoryBudget, CapsOnlyDownwards) {
    struct Case {
        u64 budget;
        u64 cap_mib;
        u64 expected;
    };
    const Case cases[] = {
        {1792 * MiB, 0, 1792 * MiB},
        {1792 * MiB, 768, 768 * MiB},
        {512 * MiB, 768, 512 * MiB},
        {1792 * MiB, ~u64{0}, 1792 * MiB},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CappedBudget(c.budget, c.cap_mib), c.expected) << c.cap_mib;
    }
}

TEST(MemoryBudget, RefusalLineNamesTheFeatureAndTheFigures) {
    // 1 MiB of records and 128 MiB of positions, 16 and 32 bytes over.
    EXPECT_EQ(RefusalLine("Object motion", {129 * MiB + 48, 55 * MiB + 7, 768 * MiB}),
              "Object motion: off (needs 129 MiB, 55 MiB left of a 768 MiB budget)");
    EXPECT_EQ(RefusalLine("FG", {1000, 0, 1792 * MiB}),
              "FG: off (needs 1 MiB, 0 MiB left of a 1792 MiB budget)");
}

TEST(MemoryBudget, WhatIsLeftFollowsTheAllocatorAndOwnMemory) {
    Budget b;
    b.used = 1000 * MiB;
    EXPECT_EQ(b.budget.Left(), 792 * MiB);
    // Allocator memory is reserved when taken and counted through the
    // allocator once it is made.
    EXPECT_TRUE(b.budget.Take("Object motion", 129 * MiB));
    EXPECT_EQ(b.budget.Left(), 663 * MiB);
    b.used += 129 * MiB;
    b.budget.Settle("Object motion", 129 * MiB);
    EXPECT_EQ(b.budget.Left(), 663 * MiB);
    // A feature's own memory only through what it holds.
    EXPECT_TRUE(b.budget.Take("FG", 100 * MiB, Source::Own));
    EXPECT_EQ(b.budget.Left(), 563 * MiB);
    EXPECT_EQ(b.budget.Held(), 229 * MiB);
    EXPECT_EQ(b.budget.HeldBy("FG"), 100 * MiB);
    b.budget.Give("FG", 100 * MiB, Source::Own);
    EXPECT_EQ(b.budget.Left(), 663 * MiB);
    EXPECT_EQ(b.budget.HeldBy("FG"), 0u);
    // Past the budget nothing is left.
    b.used = 2000 * MiB;
    EXPECT_EQ(b.budget.Left(), 0u);
}

// Two takes before either allocation share what is left: the second is
// refused when both would not fit, and a reservation given back (its
// allocation failed) frees its room again.
TEST(MemoryBudget, TakesReserveUntilTheirAllocationIsMade) {
    Budget b;
    b.used = 1600 * MiB;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(b.budget.Take("Object motion", 129 * MiB));
    EXPECT_FALSE(b.budget.Take("FG", 100 * MiB));
    EXPECT_TRUE(b.budget.Take("Scene resolution", 63 * MiB));
    EXPECT_EQ(b.budget.Left(), 0u);
    b.budget.Give("Scene resolution", 63 * MiB);
    EXPECT_EQ(b.budget.Left(), 63 * MiB);
    // Made: counted once, by the allocator.
    b.used += 129 * MiB;
    b.budget.Settle("Object motion", 129 * MiB);
    EXPECT_EQ(b.budget.Left(), 63 * MiB);
    EXPECT_EQ(b.budget.HeldBy("Object motion"), 129 * MiB);
    // Given back after it was freed: nothing more to end.
    b.used -= 129 * MiB;
    b.budget.Give("Object motion", 129 * MiB);
    EXPECT_EQ(b.budget.Left(), 192 * MiB);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FG: off (needs 100 MiB, 63 MiB left of a 1792 MiB budget)\n");
}

TEST(MemoryBudget, EachRefusalIsSaidOnce) {
    Budget b;
    b.used = 1737 * MiB;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(b.budget.Take("Object motion", 129 * MiB));
    EXPECT_FALSE(b.budget.Take("Object motion", 129 * MiB));
    EXPECT_FALSE(b.budget.Take("FG", 60 * MiB));
    EXPECT_TRUE(b.budget.Take("Overlay", 55 * MiB));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Object motion: off (needs 129 MiB, 55 MiB left of a 1792 MiB budget)\n"
              "FG: off (needs 60 MiB, 55 MiB left of a 1792 MiB budget)\n");
    EXPECT_TRUE(b.budget.Refused("Object motion"));
    EXPECT_FALSE(b.budget.Refused("Overlay"));
    EXPECT_EQ(b.budget.HeldBy("Object motion"), 0u);
    EXPECT_EQ(b.budget.Held(), 55 * MiB);
}

TEST(MemoryBudget, GivingWayAsksEveryRegisteredUserOnce) {
    Budget b;
    int motion_asked = 0;
    int fg_asked = 0;
    b.budget.Register("Object motion", [&] {
        ++motion_asked;
        return 129 * MiB;
    });
    const u32 fg = b.budget.Register("FG", [&] {
        ++fg_asked;
        return 40 * MiB;
    });
    b.budget.Register("Overlay", [] { return 2 * MiB; });
    // Holding nothing, it has nothing to say.
    b.budget.Register("Scene resolution", [] { return u64{0}; });
    b.budget.Unregister(fg);
    testing::internal::CaptureStdout();
    EXPECT_EQ(b.budget.GiveWay(), 131 * MiB);
    EXPECT_EQ(b.budget.GiveWay(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Object motion: off (gave its 129 MiB back for the frame images)\n"
              "Overlay: off (gave its 2 MiB back for the frame images)\n");
    EXPECT_EQ(motion_asked, 1);
    EXPECT_EQ(fg_asked, 0);
}

// A releaser may unregister itself or give its bytes back while it runs.
TEST(MemoryBudget, ReleasersMayCallBackIntoTheBudget) {
    Budget b;
    ASSERT_TRUE(b.budget.Take("Object motion", 129 * MiB));
    u32 id = 0;
    id = b.budget.Register("Object motion", [&] {
        b.budget.Unregister(id);
        b.budget.Give("Object motion", 128 * MiB);
        return 128 * MiB;
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(b.budget.GiveWay(), 128 * MiB);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(b.budget.HeldBy("Object motion"), 1 * MiB);
}

TEST(MemoryBudget, AHoldGivesItsBytesBackWhenItGoes) {
    Budget b;
    ASSERT_TRUE(b.budget.Take("Scene resolution", 3 * MiB));
    ASSERT_TRUE(b.budget.Take("Scene resolution", 2 * MiB));
    {
        BudgetHold first{b.budget, "Scene resolution", 3 * MiB};
        BudgetHold second{b.budget, "Scene resolution", 2 * MiB};
        BudgetHold moved{std::move(first)};
        second = std::move(moved); // second's own bytes go back now
        EXPECT_EQ(b.budget.HeldBy("Scene resolution"), 3 * MiB);
    }
    EXPECT_EQ(b.budget.HeldBy("Scene resolution"), 0u);
}

} // namespace
} // namespace Vulkan
