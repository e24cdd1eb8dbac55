/*
 * Checks how DcbStats walks PM4 command buffers and turns them into totals, a histogram and
 * printed rates. Buffers are built by hand from zero-filled packets and passed to Classify, whose
 * second argument picks the set: 0 adds to Submitted(), the 1 and 2 used here add to Indirect().
 * Totals grow from call to call until PrintIfDue prints and clears both sets. Time comes in as an
 * argument, so the tests move the clock without sleeping.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/dcb_stats.h"

namespace {

using AmdGpu::DcbStats;
using namespace std::chrono_literals;

// Packs a header as type in bits 30-31, count from bit 16 and opcode from bit 8: Type3(0x2D, 1)
// gives 0xC0012D00. Nothing is masked, so arguments must fit their fields.
u32 Type3(u32 opcode, u32 count) {
    return 3u << 30 | count << 16 | opcode << 8;
}

// Appends a type-3 packet with `body` words after the header.
void Add(std::vector<u32>& dcb, u32 opcode, u32 body) {
    // The header holds one less than the number of body words, so `body` must be at least 1; 0
    // would wrap around.
    dcb.push_back(Type3(opcode, body - 1));
    dcb.insert(dcb.end(), body, 0);
}

TEST(DcbStatsTest, ClassifiesOneBuffer) {
    const auto start = DcbStats::Clock::time_point{};
    DcbStats stats(start);

    std::vector<u32> dcb;
    Add(dcb, 0x12, 1);         // ClearState before the first draw
    Add(dcb, 0x69, 4);         // 3 context values
    dcb.push_back(0x80000000); // type-2 filler
    Add(dcb, 0x76, 3);         // 2 SH values
    Add(dcb, 0x2D, 2);         // draw
    Add(dcb, 0x69, 9);         // after the first draw: not counted
    Add(dcb, 0x27, 5);         // draw
    Add(dcb, 0x15, 3);         // dispatch
    Add(dcb, 0x3F, 3);         // indirect buffer
    Add(dcb, 0x9C, 4);         // not counted as a draw
    Add(dcb, 0x9D, 4);         // draw
    stats.Classify(dcb, 0);

    const auto& s = stats.Submitted();
    // Words cover the whole buffer, headers and filler included: 49 here.
    EXPECT_EQ(s.words, dcb.size());
    EXPECT_EQ(s.buffers, 1u);
    EXPECT_EQ(s.buffers_with_draws, 1u);
    EXPECT_EQ(s.draws, 3u);
    EXPECT_EQ(s.dispatches, 1u);
    EXPECT_EQ(s.indirect_buffers, 1u);
    EXPECT_EQ(s.max_draws, 3u);
    EXPECT_EQ(s.clear_state_buffers, 1u);
    // Only the first 0x69 packet counts: four body words less the register offset. The later one
    // would have added 8 more.
    EXPECT_EQ(s.ctx_regs_before_draw, 3u);
    EXPECT_EQ(s.sh_regs_before_draw, 2u);
    EXPECT_EQ(s.histogram[1], 1u);
    EXPECT_EQ(stats.Indirect().buffers, 0u);
}

TEST(DcbStatsTest, BuffersWithoutDrawsAndNestedOnes) {
    DcbStats stats(DcbStats::Clock::time_point{});
    std::vector<u32> no_draws;
    Add(no_draws, 0x12, 1);
    Add(no_draws, 0x69, 5);
    stats.Classify(no_draws, 0);
    stats.Classify({}, 0); // empty buffer
    // A type-0 header ends the walk: the draw after it is not seen.
    std::vector<u32> cut = {0x00000000};
    Add(cut, 0x2D, 2);
    stats.Classify(cut, 2);

    const auto& s = stats.Submitted();
    EXPECT_EQ(s.buffers, 2u);
    EXPECT_EQ(s.histogram[0], 2u);
    EXPECT_EQ(s.buffers_with_draws, 0u);
    // The buffer did hold a ClearState and four context values, but these figures are kept only
    // for buffers that draw.
    EXPECT_EQ(s.clear_state_buffers, 0u);
    EXPECT_EQ(s.ctx_regs_before_draw, 0u);
    EXPECT_EQ(stats.Indirect().buffers, 1u);
    EXPECT_EQ(stats.Indirect().draws, 0u);
    // The size is taken in full, one type-0 word plus a three-word draw, even though the walk
    // stopped at the first word.
    EXPECT_EQ(stats.Indirect().words, 4u);
}

TEST(DcbStatsTest, HistogramBuckets) {
    DcbStats stats(DcbStats::Clock::time_point{});
    // Both edges of the buckets: 9 is the last count in 1-9, 10 and 99 share the next one, and so
    // on up to 2000, which opens the last.
    for (const u32 draws : {9u, 10u, 99u, 100u, 499u, 500u, 1999u, 2000u}) {
        std::vector<u32> dcb;
        for (u32 i = 0; i < draws; ++i) {
            Add(dcb, 0x2D, 2);
        }
        stats.Classify(dcb, 0);
    }
    const std::array<u64, 6> expected = {0, 1, 2, 2, 2, 1};
    EXPECT_EQ(stats.Submitted().histogram, expected);
    EXPECT_EQ(stats.Submitted().max_draws, 2000u);
}

TEST(DcbStatsTest, PrintsEveryFiveSecondsWithTheExactLines) {
    const auto start = DcbStats::Clock::time_point{};
    DcbStats stats(start);
    std::vector<u32> dcb;
    Add(dcb, 0x12, 1);
    Add(dcb, 0x69, 4);
    Add(dcb, 0x2D, 2);
    for (int i = 0; i < 10; ++i) {
        stats.Classify(dcb, 0); // 10 buffers of 9 words, 1 draw each
    }
    stats.Classify(dcb, 1);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(stats.PrintIfDue(start + 4999ms));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    EXPECT_TRUE(stats.PrintIfDue(start + 5s));
    // Ten submitted buffers over five seconds give 2/s. The single nested one gives 0.2/s and
    // prints as 0, while its maximum and histogram, which are not rates, still show 1.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "DCB stats submitted: 2 buffers/s (2 with draws), 2 draws/s, 0 dispatches/s, max 1 "
              "draws in one buffer, 0 IBs/s, 0 kdw/s; draw buffers: 100% start with ClearState, 3 "
              "ctx + 0 sh reg writes before first draw; draws/buffer hist 0:0 1-9:10 10-99:0 "
              "100-499:0 500-1999:0 2000+:0\n"
              "DCB stats indirect: 0 buffers/s (0 with draws), 0 draws/s, 0 dispatches/s, max 1 "
              "draws in one buffer, 0 IBs/s, 0 kdw/s; draw buffers: 100% start with ClearState, 3 "
              "ctx + 0 sh reg writes before first draw; draws/buffer hist 0:0 1-9:1 10-99:0 "
              "100-499:0 500-1999:0 2000+:0\n");

    // Both sets start again; the next period is measured from this print.
    EXPECT_EQ(stats.Submitted().buffers, 0u);
    // Only four seconds after the last print. A refused call must not move the mark either, or the
    // one at 10s would be refused as well.
    EXPECT_FALSE(stats.PrintIfDue(start + 9s));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(stats.PrintIfDue(start + 10s));
    const std::string second = testing::internal::GetCapturedStdout();
    EXPECT_NE(second.find("submitted: 0 buffers/s (0 with draws)"), std::string::npos);
    // With no draw buffers in the period, the share and the averages must print as 0 rather than
    // come from a division by zero.
    EXPECT_NE(second.find("0% start with ClearState, 0 ctx + 0 sh"), std::string::npos);
}

} // namespace
