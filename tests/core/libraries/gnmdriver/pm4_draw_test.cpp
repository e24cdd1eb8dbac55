// Draw and dispatch builders against the dwords their description gives.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/pm4_builders.h"
#include "tests/core/libraries/gnmdriver/pm4_test_support.h"

namespace {

using namespace Libraries::GnmDriver;
using namespace Pm4Test;

// One builder call: reserved is both the buffer space in dwords and the size argument the call
// gets.
struct Case {
    std::string name;
    u32 reserved;
    std::function<s32(u32*, u32)> call;
    // The list may stop short of the reservation, as DrawIndex gives 8 words of 10; Padded extends
    // it for the comparison.
    std::vector<u32> expected{}; // empty: refused, nothing written
};

// The sceGnm functions take no mode, so the cases for this one call the Draw functions directly.
// With it the top three flag bits reach the draw's last word: 0xE0000001 gives 0xE0000000, where
// the base mode turns 0xE0000000 into 0.
constexpr ConsoleMode Neo{true, 0};

// A packet header holds the body length less one in bits 16 to 29 and the opcode in bits 8 to 15.
// In DrawIndex, 0xC0042700 announces five body words and 0xC0021000, a NOP, three more, so 6 + 4
// dwords fill the reservation of 10. Bit 0 is the predicate, which flags value 1 sets for
// DrawIndexOffset but not for DrawIndex.
std::vector<Case> Cases() {
    // A nonzero register slot is added to its stage's base, while slot 0 is written as 0: stage 2
    // has base 0x4C, so slots 0 and 3 give 0 and 0x4F. Stage 4 starts at 0xCC and stage 6 at
    // 0x14C. Stage 3 is refused by the indexed multi draw but accepted by the non-indexed one,
    // with base 0.
    return {
        {"DrawIndex",
         10,
         [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 3, 0x12'3456'7800, 1, 9); },
         {0xC0042700, 3, 0x34567800, 0x12, 3, 0, 0xC0021000, 0}},
        {"DrawIndexBaseModeDropsInitiatorBits",
         10,
         [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 3, 0x1000, 0xE0000000, 0); },
         {0xC0042700, 3, 0x1000, 0, 3, 0, 0xC0021000, 0}},
        {"DrawIndexNeo",
         10,
         [](u32* b, u32 s) { return Draw::DrawIndex(Neo, b, s, 3, 0x1000, 0xE0000001); },
         {0xC0042700, 3, 0x1000, 0, 3, 0xE0000000, 0xC0021000, 0}},
        {"DrawIndexSize9", 9, [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 3, 0x1000, 0, 0); }},
        {"DrawIndexSize11", 11,
         [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 3, 0x1000, 0, 0); }},
        {"DrawIndexOddAddress", 10,
         [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 3, 0x1001, 0, 0); }},
        {"DrawIndexNullAddress", 10,
         [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 3, 0, 0, 0); }},
        {"DrawIndexBadFlags", 10,
         [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 3, 0x1000, 2, 0); }},
        {"DrawIndexAuto",
         7,
         [](u32* b, u32 s) { return sceGnmDrawIndexAuto(b, s, 5, 1); },
         {0xC0012D00, 5, 2, 0xC0021000, 0}},
        {"DrawIndexAutoNeo",
         7,
         [](u32* b, u32 s) { return Draw::DrawIndexAuto(Neo, b, s, 5, 0x20000000); },
         {0xC0012D00, 5, 0x20000002, 0xC0021000, 0}},
        {"DrawIndexAutoBadFlags", 7,
         [](u32* b, u32 s) { return sceGnmDrawIndexAuto(b, s, 5, 0x10); }},
        {"DrawIndexOffsetPredicate",
         9,
         [](u32* b, u32 s) { return sceGnmDrawIndexOffset(b, s, 7, 5, 1); },
         {0xC0033501, 5, 7, 5, 0, 0xC0021000, 0}},
        {"DrawIndexIndirectSlots",
         9,
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirect(b, s, 0x40, 2, 0, 3, 0); },
         {0xC0032500, 0x40, 0, 0x4F, 0, 0xC0021000, 0}},
        {"DrawIndexIndirectSlot16", 9,
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirect(b, s, 0x40, 2, 16, 0, 0); }},
        {"DrawIndexIndirectStage7", 9,
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirect(b, s, 0x40, 7, 0, 0, 0); }},
        {"DrawIndirectExportStage",
         9,
         [](u32* b, u32 s) { return sceGnmDrawIndirect(b, s, 0x10, 4, 1, 2, 1); },
         {0xC0032401, 0x10, 0xCD, 0xCE, 2, 0xC0021000, 0}},
        {"DrawIndexIndirectMultiSlots8And7",
         11,
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirectMulti(b, s, 0x20, 4, 6, 8, 7, 0); },
         {0xC0053800, 0x20, 0x154, 0x153, 4, 20, 0, 0xC0021000, 0}},
        {"DrawIndexIndirectMultiStage3", 11,
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirectMulti(b, s, 0x20, 4, 3, 1, 2, 0); }},
        {"DrawIndirectMultiStage3",
         11,
         [](u32* b, u32 s) { return sceGnmDrawIndirectMulti(b, s, 0x20, 4, 3, 1, 2, 0); },
         {0xC0052C00, 0x20, 1, 2, 4, 16, 2, 0xC0021000, 0}},
        {"DrawIndexIndirectCountMulti",
         16,
         [](u32* b, u32 s) {
             // Two three-word NOPs enclose a ten-word packet, 16 in all. The count address is
             // split into 0x40 and 1, and 0x40000000 goes with it; the case without an address has
             // 0 there. The stride is 20 bytes for indexed draws and 16 for the others.
             return sceGnmDrawIndexIndirectCountMulti(b, s, 0x30, 9, 0x1'0000'0040, 2, 1, 0, 1);
         },
         {0xC0011000, 0, K, 0xC0089D01, 0x30, 0x4D, 0, 0x40000000, 9, 0x40, 1, 20, 0, 0xC0011000, 0,
          K}},
        {"DrawIndexIndirectCountMultiStage0", 16,
         [](u32* b, u32 s) {
             return sceGnmDrawIndexIndirectCountMulti(b, s, 0x30, 9, 0, 0, 0, 0, 0);
         }},
        {"DrawIndirectCountMultiNoCountAddress",
         16,
         [](u32* b, u32 s) { return sceGnmDrawIndirectCountMulti(b, s, 0x30, 9, 0, 0, 0, 0, 0); },
         {0xC0011000, 0, K, 0xC0089C00, 0x30, 0, 0, 0, 9, 0, 0, 16, 2, 0xC0011000, 0, K}},
        {"DrawIndexIndirectCountMultiSize15", 15,
         [](u32* b, u32 s) {
             // One dword too few and one too many are both refused, since the packets fill the
             // reservation exactly.
             return sceGnmDrawIndexIndirectCountMulti(b, s, 0x30, 9, 0x1'0000'0040, 2, 1, 0, 0);
         }},
        {"DrawIndexIndirectCountMultiSize17", 17,
         [](u32* b, u32 s) {
             return sceGnmDrawIndexIndirectCountMulti(b, s, 0x30, 9, 0x1'0000'0040, 2, 1, 0, 0);
         }},
        {"DrawIndirectCountMultiSize15", 15,
         [](u32* b, u32 s) { return sceGnmDrawIndirectCountMulti(b, s, 0x30, 9, 0, 0, 0, 0, 0); }},
        {"DrawIndirectCountMultiSize17", 17,
         [](u32* b, u32 s) { return sceGnmDrawIndirectCountMulti(b, s, 0x30, 9, 0, 0, 0, 0, 0); }},
        {"DispatchDirect",
         9,
         [](u32* b, u32 s) { return sceGnmDispatchDirect(b, s, 1, 2, 3, 0x19); },
         {0xC0031503, 1, 2, 3, 0x19, 0xC0021000, 0}},
        {"DispatchDirectBit31", 9,
         [](u32* b, u32 s) { return sceGnmDispatchDirect(b, s, 0x80000000, 1, 1, 0); }},
        {"DispatchIndirect",
         7,
         [](u32* b, u32 s) { return sceGnmDispatchIndirect(b, s, 0x80, 8); },
         {0xC0011602, 0x80, 9, 0xC0021000, 0}},
        {"DispatchIndirectOnMec",
         8,
         [](u32* b, u32 s) { return sceGnmDispatchIndirectOnMec(b, s, 0x12'3456'7890, 0); },
         {0xC0021602, 0x34567890, 0x12, 1, 0xC0021000, 0}},
        {"DispatchIndirectOnMecUnaligned", 8,
         [](u32* b, u32 s) { return sceGnmDispatchIndirectOnMec(b, s, 0x1002, 0); }},
        {"DispatchIndirectOnMecNull", 8,
         [](u32* b, u32 s) { return sceGnmDispatchIndirectOnMec(b, s, 0, 0); }},
    };
}

TEST(Pm4Golden, DrawsAndDispatches) {
    Buffer buf;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const s32 result = buf.Run(c.reserved, c.call);
        if (c.expected.empty()) {
            EXPECT_EQ(result, -1);
            // The return code alone would miss a builder that writes a header before it refuses.
            EXPECT_TRUE(buf.Untouched());
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(buf.Reserved(), Padded(c.expected, c.reserved));
        EXPECT_TRUE(buf.GuardIntact());
        // Following the packet lengths must lead to the end of the reservation; a NOP one word too
        // long would make the command processor swallow the start of the next packet.
        EXPECT_TRUE(EndsExactlyAt(buf.words, c.reserved));
    }
}

// Every builder refuses a null buffer at its own size.
TEST(Pm4Golden, DrawsRefuseNullBuffer) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // The size is the case's own, so where a case is otherwise accepted the null pointer alone
        // causes the refusal.
        EXPECT_EQ(c.call(nullptr, c.reserved), -1);
    }
}

TEST(Pm4Golden, DrawIndexMultiInstancedEndsTheProcess) {
    // The threadsafe style runs the test binary again for the child process instead of going on
    // from a fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(sceGnmDrawIndexMultiInstanced(), ::testing::ExitedWithCode(23),
                "Unreachable code!");
}

} // namespace
