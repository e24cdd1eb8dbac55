// The constant engine: constant RAM writes and dumps, the counter handshake
// with the draw engine, and packets that would leave the constant RAM.

#include <memory>

#include "tests/video_core/amdgpu/liverpool_fixture.h"

namespace AmdGpu::Testing {
namespace {

constexpr u32 WriteConstRam = 0x81;
constexpr u32 DumpConstRam = 0x83;
constexpr u32 IncrementCe = 0x84;
constexpr u32 IncrementDe = 0x85;
constexpr u32 WaitOnCe = 0x86;
constexpr u32 WaitOnDeDiff = 0x88;

class ConstantEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(arena.ok) << "guest arena address taken";
        lp = std::make_unique<Liverpool>();
        lp->guest_memory_check = GuestArena::Contains;
        // The constant RAM is static and outlives each Liverpool, so without this a test would
        // start with bytes left by an earlier one.
        Liverpool::ConstantEngine::constants_heap.fill(0);
    }
    void TearDown() override { lp.reset(); }
    // Runs the constant buffer until it finishes or has been stepped `steps` times; true means it
    // finished. The task stays in the member so that StepTask can resume it after a suspend.
    bool RunCe(const Pm4& ccb, u32 steps = 1) {
        task = lp->ProcessCeUpdate(ccb.Place(0x9000));
        return StepTask(steps);
    }
    bool StepTask(u32 steps = 1) {
        for (u32 i = 0; i < steps; ++i) {
            if (task.Step()) {
                return true;
            }
        }
        return false;
    }
    static Pm4& Dump(Pm4& p, u32 offset, u32 dwords, u64 dest) {
        return p.Op(DumpConstRam, {offset, dwords, Pm4::Lo(dest), Pm4::Hi(dest)});
    }

    GuestArena arena;
    std::unique_ptr<Liverpool> lp;
    Liverpool::Task task;
    const u64 dest = GuestArena::Base + 0x1000;
};

TEST_F(ConstantEngineTest, DumpCopiesExactlyTheWrittenBytes) {
    // Six guard words, with the dump aimed at the second: the first and last must still read 0xEE,
    // so one word too many or a wrong start shows up.
    std::memset(GuestArena::At<u8>(0x1000), 0xEE, 24);
    Pm4 ccb;
    ccb.Op(WriteConstRam, {0x100, 1, 2, 3, 4});
    Dump(ccb, 0x100, 4, dest + 4);
    ASSERT_TRUE(RunCe(ccb));
    const u32 expected[] = {0xEEEEEEEE, 1, 2, 3, 4, 0xEEEEEEEE};
    EXPECT_EQ(std::memcmp(GuestArena::At(0x1000), expected, sizeof(expected)), 0);
}

TEST_F(ConstantEngineTest, RamOutlivesTheSubmission) {
    ASSERT_TRUE(RunCe(Pm4{}.Op(WriteConstRam, {0x40, 0xCAFE})));
    Pm4 later;
    // A second task on the same Liverpool reads what the first one left. Dump takes a non-const
    // reference, hence the named packet.
    ASSERT_TRUE(RunCe(Dump(later, 0x40, 1, dest)));
    EXPECT_EQ(*GuestArena::At(0x1000), 0xCAFEu);
}

TEST_F(ConstantEngineTest, CounterHandshake) {
    // Each row runs with the constant counter at 2 after two increments. The wait holds while the
    // lead over the draw engine is at least `diff`: 2 - 0 is not below 2, so row one suspends,
    // while 2 is below 3. In row three the draw engine is ahead; an unsigned 2 - 5 would wrap to a
    // huge lead and wait for nothing.
    struct Case {
        u32 diff;
        u32 de;
        bool waits; // suspends until the draw engine reaches 1
    } cases[] = {{2, 0, true}, {3, 0, false}, {0, 5, false}};
    for (const Case& c : cases) {
        lp->ce_counter = 0;
        lp->de_counter = c.de;
        *GuestArena::At(0x1000) = 0;
        Pm4 ccb;
        ccb.Op(WriteConstRam, {0, 0x51}).Op(IncrementCe, {0}).Op(IncrementCe, {0});
        ccb.Op(WaitOnDeDiff, {c.diff});
        Dump(ccb, 0, 1, dest);
        // Three steps, so that a task which slips past the wait merely by being resumed is caught
        // too.
        EXPECT_EQ(RunCe(ccb, 3), !c.waits) << c.diff;
        if (c.waits) {
            EXPECT_EQ(*GuestArena::At(0x1000), 0u);
            // The lead falls to 2 - 1 = 1, below the 2 asked for, and the dump behind the wait can
            // run.
            lp->de_counter = 1;
            EXPECT_TRUE(StepTask());
        }
        EXPECT_EQ(*GuestArena::At(0x1000), 0x51u) << c.diff;
    }
}

// The graphics task starts the constant engine, advances the draw-engine
// counter and lets the constant engine finish before it ends.
TEST_F(ConstantEngineTest, GraphicsTaskDrivesTheConstantEngine) {
    Pm4 ccb;
    ccb.Op(WriteConstRam, {0, 0x99}).Op(IncrementCe, {0}).Op(IncrementCe, {0});
    // With a lead of 2 this wait cannot be met until the draw buffer's single increment.
    ccb.Op(WaitOnDeDiff, {2});
    Dump(ccb, 0, 1, dest);
    Pm4 dcb;
    dcb.Op(IncrementDe, {0}).Op(WaitOnCe, {0});
    Liverpool::Task gfx = lp->ProcessGraphics(dcb.Place(0x8000), ccb.Place(0x9000), -1);
    bool done = false;
    // The step limit turns a handshake that never completes into a failure instead of a hang.
    for (int i = 0; i < 10 && !done; ++i) {
        done = gfx.Step();
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(*GuestArena::At(0x1000), 0x99u);
    EXPECT_EQ(lp->ce_counter, 2u);
    EXPECT_EQ(lp->de_counter, 1u);
}

// Packets that would reach past the 48 KiB are refused whole; under
// AddressSanitizer a byte outside the array fails the run.
TEST_F(ConstantEngineTest, PacketsLeavingTheRamAreRefused) {
    auto& heap = Liverpool::ConstantEngine::constants_heap;
    Pm4 write;
    // 0xBFF0 is 16 bytes short of the end at 0xC000, so eight values would overrun by 16 bytes.
    // The first four would fit, which is why the whole heap is checked for a partial write.
    write.Op(WriteConstRam, {0xBFF0, 1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(RunCe(write));
    EXPECT_TRUE(std::all_of(heap.begin(), heap.end(), [](u8 b) { return b == 0; }));
    ASSERT_TRUE(RunCe(Pm4{}.Op(WriteConstRam, {0xBFF0, 1, 2, 3, 4})));
    EXPECT_EQ(heap[0xBFFC], 4u) << "the last four bytes are inside";
    *GuestArena::At(0x1000) = 0x1234;
    Pm4 dump;
    // Five words are one too many. The RAM holds 1 at 0xBFF0 by now, so a dump cut short at the
    // end would replace the 0x1234 marker.
    ASSERT_TRUE(RunCe(Dump(dump, 0xBFF0, 5, dest)));
    EXPECT_EQ(*GuestArena::At(0x1000), 0x1234u);
    Pm4 huge;
    ASSERT_TRUE(RunCe(Dump(huge, 0, 0x7FFF, dest)));
    EXPECT_EQ(*GuestArena::At(0x1000), 0x1234u);
}

using ConstantEngineDeathTest = ConstantEngineTest;

TEST_F(ConstantEngineDeathTest, FillersAndUnknownPacketsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunCe(Pm4{}.Raw({0x80000000})), ::testing::ExitedWithCode(23),
                "Invalid PM4 type 2");
    EXPECT_EXIT(RunCe(Pm4{}.Op(0x37, {0, 0, 0})), ::testing::ExitedWithCode(23),
                "Unknown PM4 type 3 opcode 0x37 with count 3");
}

} // namespace
} // namespace AmdGpu::Testing
