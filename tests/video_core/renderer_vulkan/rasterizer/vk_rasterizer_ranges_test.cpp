// The rasterizer's mapped-range set, its pending-write list and its
// construction-time decisions, without a device.
#include <thread>

#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_ranges.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_switches.h"

namespace {

using namespace Vulkan;

// Ranges are half open. The two maps touch at 0x2000 and act as one range, 0x1000..0x3000, so a
// query across that seam succeeds.
TEST(MappedRanges, AdjacentRangesJoinAndAHoleSplitsThem) {
    MappedRanges ranges;
    ranges.Map(0x1000, 0x1000);
    ranges.Map(0x2000, 0x1000);
    EXPECT_TRUE(ranges.Contains(0x1800, 0x1000));
    // Cuts 0x1800..0x1900 out of the middle, which must leave both 0x1000..0x1800 and
    // 0x1900..0x3000 mapped.
    ranges.Unmap(0x1800, 0x100);
    EXPECT_FALSE(ranges.Contains(0x1800, 0x1000));
    EXPECT_TRUE(ranges.Contains(0x1000, 0x800));
    EXPECT_TRUE(ranges.Contains(0x1900, 0x1700));
    // 0x1900 + 0x1700 is exactly the end, 0x3000; one byte more must fail.
    EXPECT_FALSE(ranges.Contains(0x1900, 0x1701));
}

TEST(MappedRanges, EmptyAndWrappingRangesAreNeverMapped) {
    MappedRanges ranges;
    // Maps nearly the whole address space, so the refusals below come from the zero size and the
    // wrap, not from a gap.
    ranges.Map(0, ~u64{0});
    EXPECT_FALSE(ranges.Contains(0x1000, 0));
    EXPECT_FALSE(ranges.Contains(~u64{0} - 4, 16));
    ranges.Map(~u64{0} - 4, 16); // wraps: ignored
    EXPECT_TRUE(ranges.Contains(0x1000, 0x1000));
}

TEST(MappedRanges, EveryChangeMovesTheGeneration) {
    MappedRanges ranges;
    const u64 start = ranges.Generation();
    ranges.Map(0x1000, 0x1000);
    ranges.Unmap(0x1000, 0x1000);
    // The set is empty again, yet the generation has moved once per call, so a change and its
    // undoing cannot pass for no change.
    EXPECT_EQ(ranges.Generation(), start + 2);
}

TEST(MappedRanges, AnotherThreadsMapIsSeenOnTheNextCall) {
    for (const bool per_thread : {true, false}) {
        MappedRanges ranges;
        // Asking first lets this thread take a copy of the empty set, which the other thread's map
        // must then make stale.
        EXPECT_FALSE(ranges.Contains(0x4000, 0x100, per_thread));
        std::thread{[&] { ranges.Map(0x4000, 0x1000); }}.join();
        EXPECT_TRUE(ranges.Contains(0x4000, 0x100, per_thread));
        std::thread{[&] { ranges.Unmap(0x4000, 0x1000); }}.join();
        EXPECT_FALSE(ranges.Contains(0x4000, 0x100, per_thread));
    }
}

// A second set never answers from the copy a thread took of the first.
TEST(MappedRanges, ASecondSetDoesNotReuseTheFirstOnesCopy) {
    auto first = std::make_unique<MappedRanges>();
    first->Map(0x1000, 0x1000);
    EXPECT_TRUE(first->Contains(0x1000, 0x10));
    first.reset();
    MappedRanges second;
    second.Map(0x9000, 0x1000); // the same generation the first one had
    EXPECT_FALSE(second.Contains(0x1000, 0x10));
}

TEST(PendingWrites, TouchingNotesMergeAndStayPendingUntilTheirTag) {
    PendingWrites writes;
    writes.Note(0x1000, 4, 10);
    writes.Note(0x1004, 4, 20);
    // The merged entry takes the later tag, 20, so the first note's bytes also stay pending until
    // then.
    ASSERT_EQ(writes.Entries().size(), 1u);
    EXPECT_EQ(writes.Entries()[0].begin, 0x1000u);
    EXPECT_EQ(writes.Entries()[0].end, 0x1008u);
    // A write is pending while the tag asked about is below its own: 19 still overlaps, 20 does
    // not.
    EXPECT_TRUE(writes.Overlaps(0x1006, 4, 19));
    EXPECT_FALSE(writes.Overlaps(0x1006, 4, 20));
    // Tag 0 rules out completion as the reason. Both queries only touch the entry, at its end and
    // at its begin, and share no byte with it.
    EXPECT_FALSE(writes.Overlaps(0x1008, 4, 0));
    EXPECT_FALSE(writes.Overlaps(0xFFC, 4, 0));
    writes.Note(0x3000, 0, 30); // size 0: nothing
    EXPECT_EQ(writes.Entries().size(), 1u);
}

TEST(PendingWrites, EverySixtyFourthCallDropsReachedEntries) {
    PendingWrites writes;
    writes.Note(0x1000, 4, 5);
    writes.Note(0x2000, 4, 50);
    for (int i = 0; i < 64; ++i) {
        // Called for the cleanup, not the answer: at tag 10 the entry tagged 5 is reached and the
        // one tagged 50 is not.
        writes.Overlaps(0x1000, 0x2000, 10);
    }
    ASSERT_EQ(writes.Entries().size(), 1u);
    EXPECT_EQ(writes.Entries()[0].begin, 0x2000u);
    // At tag 0 the dropped entry would still count as pending if it were in the list.
    EXPECT_FALSE(writes.Overlaps(0x1000, 4, 0)); // below the new lowest begin
}

TEST(RasterizerSwitches, DrawPipeDecision) {
    struct Row {
        const char* value;
        u32 processors;
        bool pipe;
    };
    // Unset and empty both leave the choice to the processor count, with 8 as the lowest that
    // turns the pipe on. "1" forces it on even with 2 processors, and the other values turn it off
    // even with 16.
    for (const Row row :
         {Row{nullptr, 2, false}, Row{nullptr, 16, true}, Row{"", 2, false}, Row{"", 16, true},
          Row{"1", 2, true}, Row{"1", 16, true}, Row{"yes", 16, false}, Row{"0", 16, false},
          Row{nullptr, 8, true}, Row{nullptr, 7, false}}) {
        EXPECT_EQ(RasterizerSwitches::DrawPipeWanted(row.value, row.processors), row.pipe)
            << (row.value ? row.value : "(unset)") << " with " << row.processors;
    }
}

TEST(RasterizerSwitches, ProcessorCountOverride) {
    const u32 real = RasterizerSwitches::ProcessorCount();
    EXPECT_GE(real, 1u);
    {
        // The override ends with this block, so the count read after it must be the real one
        // again.
        AmdGpu::Testing::CapabilityOverride<u32> two{RasterizerSwitches::OverrideProcessorCount,
                                                     16};
        EXPECT_EQ(RasterizerSwitches::ProcessorCount(), 16u);
    }
    EXPECT_EQ(RasterizerSwitches::ProcessorCount(), real);
}

TEST(RasterizerSwitches, HelperAndSplitValues) {
    EXPECT_TRUE(RasterizerSwitches::BindHelperWanted("1"));
    EXPECT_FALSE(RasterizerSwitches::BindHelperWanted("y"));
    EXPECT_FALSE(RasterizerSwitches::BindHelperWanted(nullptr));
    EXPECT_EQ(RasterizerSwitches::SplitLimit(nullptr), 65536u);
    // Zero is a limit in its own right and does not fall back to the default of 65536.
    EXPECT_EQ(RasterizerSwitches::SplitLimit("0"), 0u);
    EXPECT_EQ(RasterizerSwitches::SplitLimit("1000"), 1000u);
    // Past 64 bits: the nearer bound, named, never taken without a word.
    testing::internal::CaptureStdout();
    EXPECT_EQ(RasterizerSwitches::SplitLimit("99999999999999999999"), 4294967295u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: TARVEX_SPLIT_COMMANDS=99999999999999999999 is out of range 0..4294967295; "
              "using 4294967295\n");
}

} // namespace
