// End-of-pipe and end-of-shader fences, the pending-fence book, the GPU
// clock counter, DMA selection and the report of memory waits.

#include <cstdlib>
#include <memory>
#include <thread>

#include "port/port_copy.h"
#include "video_core/amdgpu/liverpool_fences.h"

#include "tests/video_core/amdgpu/liverpool_fixture.h"

namespace AmdGpu::Testing {
namespace {

// Kept at namespace scope because ReadMask captures nothing. Tests change it between two runs of a
// stream, and SetUp zeroes it so that a bit set by one test does not reach the next.
u64 mask_for_test = 0;
u64 ReadMask() {
    return mask_for_test;
}

class FenceTest : public ::testing::Test {
protected:
    // The arena member is mapped before this runs. The assertion has to come first because the
    // tests dereference fixed arena addresses without checking them again.
    void SetUp() override {
        ASSERT_TRUE(arena.ok) << "guest arena address taken";
        lp = std::make_unique<Liverpool>();
        lp->guest_memory_check = GuestArena::Contains;
        SetFenceRangeCheck(GuestArena::Contains);
        mask_for_test = 0;
        SetDisabledOptimizationsReader(ReadMask);
    }
    // The processor is destroyed while its hooks are still installed. The hooks set through free
    // functions outlive the fixture, so they are cleared here, including the clock source that a
    // single test replaces.
    void TearDown() override {
        lp.reset();
        SetFenceRangeCheck(nullptr);
        SetDisabledOptimizationsReader(nullptr);
        SetTscSource(nullptr, nullptr);
    }
    u64 Read64(u64 address) const { return *GuestArena::At<u64>(address - GuestArena::Base); }
    // Each call overwrites the previous stream at 0x8000, which lies clear of the destination at
    // 0x1000. Queued packets survive this because RecordingRasterizer copies their bytes. False
    // means the stream was still waiting after 1000 steps.
    bool Run(const Pm4& dcb) { return RunGraphics(*lp, dcb.Place(0x8000)); }

    GuestArena arena;
    InterruptCounter irqs;
    RecordingRasterizer raster;
    std::unique_ptr<Liverpool> lp;
    const u64 dest = GuestArena::Base + 0x1000;
};

u64 FixedTsc() {
    return 3'000'000'000; // 1.5 s at 2 GHz
}
u64 TwoGhz() {
    return 2'000'000'000;
}

// Without a renderer the fence is signalled while the packet is parsed.
TEST_F(FenceTest, EndOfPipeSelectionsWithoutRenderer) {
    SetTscSource(FixedTsc, TwoGhz);
    struct Case {
        u32 data_sel, int_sel;
        u64 expected; // the 8 bytes at the destination afterwards
        u32 interrupts;
    };
    // The two halves differ so that the width of the store shows: selection 1 must leave 7 with a
    // zero upper dword, selection 2 must store both.
    const u64 data = 0x0000000500000007ull;
    const Case cases[] = {
        {0, 0, 0, 0},    {0, 1, 0, 1},
        {0, 2, 0, 1},    {1, 0, 7, 0},
        {1, 2, 7, 1},    {2, 0, data, 0},
        {2, 2, data, 1}, {4, 2, 1'200'000'000, 1}, // 1.5 s of 800 MHz
    };
    for (const Case& c : cases) {
        *GuestArena::At<u64>(0x1000) = 0;
        // The counter runs on across the cases, so each one is judged by the difference.
        const u32 before = irqs[InterruptId::GfxEop];
        ASSERT_TRUE(Run(Pm4{}.Eop(dest, c.data_sel, c.int_sel, data)));
        EXPECT_EQ(Read64(dest), c.expected) << c.data_sel << "/" << c.int_sel;
        EXPECT_EQ(irqs[InterruptId::GfxEop] - before, c.interrupts)
            << c.data_sel << "/" << c.int_sel;
    }
    // Selection 3 stores the host clock, which has no fixed value to compare with. Readings taken
    // before and after the run bracket it instead.
    const u64 t0 = HostClockNs();
    ASSERT_TRUE(Run(Pm4{}.Eop(dest, 3, 0)));
    EXPECT_GE(Read64(dest), t0);
    EXPECT_LE(Read64(dest), HostClockNs());
    // A destination outside guest memory is skipped; the interrupt still comes.
    const u32 before = irqs[InterruptId::GfxEop];
    ASSERT_TRUE(Run(Pm4{}.Eop(0x30'0000'0000ull, 1, 2, 7)));
    EXPECT_EQ(irqs[InterruptId::GfxEop] - before, 1u);
}

TEST_F(FenceTest, EndOfShaderWithoutRendererWritesNothing) {
    *GuestArena::At<u64>(0x1000) = 0;
    // Command 2 would store 0x1234. The stream still finishes, but without a renderer the
    // destination keeps its zero.
    ASSERT_TRUE(Run(Pm4{}.Eos(dest, 2, 0x1234)));
    EXPECT_EQ(Read64(dest), 0u);
}

using FenceDeathTest = FenceTest;

TEST_F(FenceDeathTest, UndefinedSelectionsStop) {
    // The threadsafe style runs the test binary again for each death statement, so the child goes
    // through SetUp and maps its own arena.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Interrupt selection 1 is accepted with data selection 0, as the table of the earlier test
    // shows, but stops when data is to be written as well.
    EXPECT_EXIT(Run(Pm4{}.Eop(dest, 1, 1)), ::testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(Run(Pm4{}.Eop(dest, 5, 0)), ::testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT(Run(Pm4{}.Eop(dest, 0, 3)), ::testing::ExitedWithCode(23), "Unreachable code!");
    // The pipe flag stays off, so a handler passed to RunInOrder runs at once and a stop inside it
    // still falls within the tested statement.
    lp->rasterizer = &raster;
    EXPECT_EXIT(Run(Pm4{}.Eos(dest, 3, 0)), ::testing::ExitedWithCode(23), "Unknown command 3");
    // The upper half of the data word is 2 here. The GDS copy that EndOfShaderThroughThePipe
    // accepts has 1 there.
    EXPECT_EXIT(Run(Pm4{}.Eos(dest, 1, 2u << 16)), ::testing::ExitedWithCode(23),
                "Assertion Failed!");
}

// The book tells what queued fences will store before they run.
TEST_F(FenceTest, PendingBookAnswersBeforeTheWrite) {
    lp->rasterizer = &raster;
    // From here on in-order packets are held in the raster's queue, so the fence is parsed and
    // booked but not yet carried out.
    raster.pipe = true;
    *GuestArena::At<u64>(0x1000) = 0;
    ASSERT_TRUE(Run(Pm4{}.Eop(dest, 2, 2, 0x0000000500000007ull)));
    u32 value = 0;
    // The booked bytes are 07 00 00 00 05 00 00 00 in little-endian order. Offset 2 reads 00 00 05
    // 00, which is 0x50000. At offset 6 just two of the four bytes are covered, so the lookup
    // fails and leaves the value alone.
    const struct {
        u64 offset;
        bool found;
        u32 value;
    } lookups[] = {{0, true, 7}, {4, true, 5}, {2, true, 0x50000}, {6, false, 0}};
    for (const auto& l : lookups) {
        value = 0;
        EXPECT_EQ(lp->PendingFenceValue(dest + l.offset, value), l.found) << l.offset;
        EXPECT_EQ(value, l.value) << l.offset;
    }
    EXPECT_EQ(Read64(dest), 0u) << "written before its turn";
    EXPECT_EQ(irqs[InterruptId::GfxEop], 0u);

    // This 32-bit fence overlaps the low half of the 64-bit one still in the queue, so two records
    // now cover the same address.
    ASSERT_TRUE(Run(Pm4{}.Eop(dest, 1, 0, 9)));
    EXPECT_TRUE(lp->PendingFenceValue(dest, value));
    EXPECT_EQ(value, 9u) << "the newer record wins";

    raster.RunQueued();
    EXPECT_FALSE(lp->PendingFenceValue(dest, value));
    // The queue runs in order: the first fence stores 5 and 7, then the second replaces the low
    // dword with 9 and leaves the 5 above it.
    EXPECT_EQ(Read64(dest), 9u | 5ull << 32);
    EXPECT_EQ(irqs[InterruptId::GfxEop], 1u);
    // On the command-processor thread the fence waits for host copies in place.
    const std::vector<std::string> order = {"OnFence", "WaitHostCopies"};
    // The second fence adds entries of its own to the log, so only the first two are compared.
    EXPECT_EQ(std::vector<std::string>(raster.log.begin(), raster.log.begin() + 2), order);
}

TEST_F(FenceTest, RecordThreadHandsTheWriteToTheScheduler) {
    lp->rasterizer = &raster;
    // The recorder's SignalAfterHostCopies calls the signal immediately, which is why the value
    // can be read right after Run.
    raster.record_thread = true;
    ASSERT_TRUE(Run(Pm4{}.Eop(dest, 1, 2, 4)));
    EXPECT_EQ(raster.log, (std::vector<std::string>{"OnFence", "SignalAfterHostCopies"}));
    EXPECT_EQ(Read64(dest), 4u);
    // With this bit set, the same fence on the record thread goes back to waiting for host copies
    // in place. The log is cleared so that index 1 belongs to this run.
    mask_for_test = DisabledBit::EopOnRecordThread;
    raster.log.clear();
    ASSERT_TRUE(Run(Pm4{}.Eop(dest, 1, 2, 5)));
    EXPECT_EQ(raster.log[1], "WaitHostCopies");
    EXPECT_EQ(Read64(dest), 5u);
}

TEST_F(FenceTest, WaitOnPendingFenceValueDoesNotDrain) {
    lp->rasterizer = &raster;
    raster.pipe = true;
    *GuestArena::At(0x1000) = 0;
    // The stream finishes although memory still holds 0, so the wait must have been met by the
    // booked value 3 and not by a read.
    ASSERT_TRUE(Run(Pm4{}.Eop(dest, 1, 0, 3).WaitMemEqual(dest, 3)));
    EXPECT_EQ(raster.drains, 0u);
    EXPECT_EQ(*GuestArena::At(0x1000), 0u);
    raster.RunQueued();

    // The first fence was run just above, so the queue is empty again. With the shortcut disabled
    // the wait has to drain the pipe once, and that drain is what stores the 3.
    mask_for_test = DisabledBit::FenceShortcut;
    *GuestArena::At(0x1000) = 0;
    ASSERT_TRUE(Run(Pm4{}.Eop(dest, 1, 0, 3).WaitMemEqual(dest, 3)));
    EXPECT_EQ(raster.drains, 1u);
    EXPECT_EQ(*GuestArena::At(0x1000), 3u);
}

TEST_F(FenceTest, EndOfShaderThroughThePipe) {
    lp->rasterizer = &raster;
    raster.pipe = true;
    raster.gds_value = 0xFEED;
    // The second packet asks for one dword from GDS offset 0x40. Its value is not known until the
    // handler reads it, so unlike the stored 0x1234 it cannot be looked up in advance.
    ASSERT_TRUE(Run(Pm4{}.Eos(dest, 2, 0x1234).Eos(dest + 8, 1, 1u << 16 | 0x40)));
    u32 value = 0;
    EXPECT_TRUE(lp->PendingFenceValue(dest, value));
    EXPECT_EQ(value, 0x1234u);
    EXPECT_FALSE(lp->PendingFenceValue(dest + 8, value)) << "GDS copies are not booked";
    raster.RunQueued();
    EXPECT_EQ(*GuestArena::At(0x1000), 0x1234u);
    EXPECT_EQ(*GuestArena::At(0x1008), 0xFEEDu);
    // These two checks ask that both calls were made; they do not compare their order.
    EXPECT_NE(std::find(raster.log.begin(), raster.log.end(), "Finish"), raster.log.end());
    EXPECT_NE(std::find(raster.log.begin(), raster.log.end(), "ReadDataFromGds 0x40"),
              raster.log.end());
}

// Label writes retire completed records, so the book stays short.
TEST_F(FenceTest, LabelWritesAreBookedAndRetired) {
    lp->rasterizer = &raster;
    raster.pipe = true;
    for (u32 i = 0; i < 100; ++i) {
        ASSERT_TRUE(Run(Pm4{}.WriteData(dest, {i})));
        u32 value = 0;
        ASSERT_TRUE(lp->PendingFenceValue(dest, value));
        EXPECT_EQ(value, i);
        raster.RunQueued();
        EXPECT_EQ(*GuestArena::At(0x1000), i);
    }
    // Nothing is written after the last RunQueued, so the final record may still be in the book.
    // Without retirement there would be 100.
    EXPECT_LE(lp->pending_fences.size(), 1u);
}

TEST(GpuClockTest, CountsAt800MHz) {
    EXPECT_EQ(ScaleCounter(1'000'000'000, 1'000'000'000, GpuCoreClockHz), 800'000'000u);
    const u64 frequencies[] = {1'000'000'000, 1'600'000'000, 2'994'000'123, 3};
    // The larger counts times 800 million exceed 64 bits, so a plain u64 multiplication would fail
    // here.
    const u64 counts[] = {0, 1, 999, 0x7FFF'FFFF'FFFF, 0xFFFF'FFFF'FFFF'FFFFull / 1000};
    for (const u64 f : frequencies) {
        for (const u64 t : counts) {
            const unsigned __int128 expected = (unsigned __int128)t * GpuCoreClockHz / f;
            // Results round down: 999 ticks at 1 GHz give 799. At a frequency of 3 the large
            // counts give quotients beyond 64 bits, and the cast makes the expected value wrap
            // modulo 2^64.
            EXPECT_EQ(ScaleCounter(t, f, GpuCoreClockHz), u64(expected)) << t << " at " << f;
        }
    }
}

TEST(AsyncFencesSwitch, OnlyALeadingOneTurnsItOn) {
    const std::pair<const char*, bool> cases[] = {
        {"10", true}, {"1", true}, {"0", false}, {"true", false}, {nullptr, false}};
    for (const auto& [raw, on] : cases) {
        EXPECT_EQ(AsyncFencesFrom(raw), on) << (raw ? raw : "unset");
    }
}

// The switch is read once per process: the case runs in a child.
TEST_F(FenceDeathTest, AsyncFenceWaitsForEarlierCopies) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells which step failed: 2 for a stream that did not finish, 3 for a fence
    // that came too early, 4 for one that never came or stored the wrong value.
    const auto child = [&] {
        setenv("TARVEX_ASYNC_FENCES", "1", 1);
        setenv("TARVEX_COPY_THREADS", "2", 1);
        lp->rasterizer = &raster;
        raster.pipe = true;
        std::atomic<bool> release{false};
        // Stands for an unfinished host copy: it blocks until release becomes true. The flag is
        // captured by reference, and it stays alive because the child leaves through std::exit
        // without unwinding.
        PortCopy::Async([&] { release.wait(false); });
        if (!Run(Pm4{}.Eop(dest, 1, 2, 0x77))) {
            std::exit(2);
        }
        raster.RunQueued();
        if (*GuestArena::At(0x1000) != 0 || irqs[InterruptId::GfxEop] != 0) {
            std::exit(3); // the fence overtook the copy
        }
        // The store has to come before the notification, since a woken waiter checks the value
        // again and would go back to sleep on false.
        release = true;
        release.notify_all();
        // The signal may come from another thread, so the count is polled. Memory is read after
        // the interrupt was seen, which checks that the data is in place by then.
        const bool seen = WaitFor([&] { return irqs[InterruptId::GfxEop] == 1; });
        std::exit(seen && *GuestArena::At(0x1000) == 0x77 ? 0 : 4);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// TARVEX_FRAME_STATS is read once per process: the case runs in a child.
TEST_F(FenceDeathTest, MeasuredWaitsAndComputeWritesAreNoted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [&] {
        setenv("TARVEX_FRAME_STATS", "0", 1); // present is what counts
        ResetWaitNotes();
        lp->rasterizer = &raster;
        raster.pipe = true;
        // Otherwise the wait could be answered from the book, and there would be no drain to note.
        mask_for_test = DisabledBit::FenceShortcut;
        *GuestArena::At(0x1000) = 0;
        if (!Run(Pm4{}.WriteData(dest, {1}).WaitMemEqual(dest, 1))) {
            std::exit(2);
        }
        const WaitNote& n = WaitNotes()[dest];
        // The single queued write counts both as a fence hit and as a GPU write hit, and draining
        // it meets the wait.
        if (n.waits != 1 || n.fence_hits != 1 || n.gpu_write_hits != 1 || n.drain_met != 1 ||
            n.drain_not_met != 0) {
            std::exit(3);
        }
        lp->rasterizer = nullptr;
        const u32 vqid = lp->MapAscQueue(GuestArena::Base + 0x10000, 0, 64, 0);
        // Both packets store to the same address, hence the expected count of 2. The id from
        // MapAscQueue is one higher than the index ProcessCompute takes.
        Liverpool::Task ring = lp->ProcessCompute<false>(
            Pm4{}.WriteData(dest, {2}).ReleaseMem(dest, 1, 0, 3).Place(0x10000), vqid - 1);
        std::exit(ring.Step() && ComputeWrites()[dest] == 2 ? 0 : 4);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(FenceTest, DmaSelectionsReachTheRenderer) {
    lp->rasterizer = &raster;
    const u64 src = GuestArena::Base + 0x2000;
    // An empty call string means that nothing may reach the renderer. The trailing booleans in the
    // others mark GDS: the destination for a fill, destination then source for a copy.
    const struct {
        u32 src_sel, dst_sel;
        u64 src, dst;
        std::string call;
    } cases[] = {
        {2, 1, 0xABCD, 0x40, "FillBuffer 0x40 16 0xabcd true"},
        {0, 1, src, 0x40, fmt::format("CopyBuffer 0x40 {:#x} 16 true false", src)},
        {1, 0, 0x20, dest, fmt::format("CopyBuffer {:#x} 0x20 16 false true", dest)},
        {2, 3, 0x55, dest, fmt::format("FillBuffer {:#x} 16 0x55 false", dest)},
        {3, 0, src, dest, fmt::format("CopyBuffer {:#x} {:#x} 16 false false", dest, src)},
        {0, 3, src, 0x3022C, ""},
        {2, 0, 0x55, 0x30'0000'0000ull, ""}, // outside guest memory: refused
        {0, 1, 0x30'0000'0000ull, 0x40, ""},
    };
    for (const auto& c : cases) {
        raster.log.clear();
        ASSERT_TRUE(Run(Pm4{}.DmaData(c.src_sel, c.dst_sel, c.src, c.dst, 16)));
        EXPECT_EQ(raster.log,
                  c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
            << c.src_sel << "/" << c.dst_sel;
    }
    // The masks are not cleared in the loop, so this is the mask of the last packet that was
    // handed over in order.
    EXPECT_EQ(raster.in_order_masks.back(), DisabledBit::WritesInPlace);
}

TEST_F(FenceDeathTest, DmaBetweenTwoGdsRangesStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    lp->rasterizer = &raster;
    EXPECT_EXIT(Run(Pm4{}.DmaData(1, 1, 0, 0x40, 16)), ::testing::ExitedWithCode(23),
                "src_sel = 1, dst_sel = 1");
}

// The notes are shared by the whole process, so they are emptied on both sides of each test.
class WaitNotesTest : public ::testing::Test {
protected:
    void SetUp() override { ResetWaitNotes(); }
    void TearDown() override { ResetWaitNotes(); }
    std::string Print(Clock::time_point at) {
        testing::internal::CaptureStdout();
        PrintWaitNotes(at);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(WaitNotesTest, ReportsTheSlowestSixEveryFiveSeconds) {
    // Time is passed in as an argument, so the five-second window is tested without waiting. The
    // first call prints nothing and starts the window.
    const Clock::time_point t0{};
    EXPECT_EQ(Print(t0), "");
    for (u64 i = 0; i < 8; ++i) {
        WaitNote& n = WaitNotes()[0x1000 + i * 0x100];
        n.waits = 10;
        // Totals rise from 10 ms at 0x1000 to 80 ms at 0x1700, which fixes the expected order.
        n.total_ms = 10.0 * double(i + 1);
    }
    WaitNote& top = WaitNotes()[0x1700];
    top.fence_hits = 5;
    top.gpu_write_hits = 15;
    top.drain_met = 20;
    top.drain_not_met = 25;
    top.after_drain_ms = 2.5;
    ComputeWrites()[0x1700] = 50;
    EXPECT_EQ(Print(t0 + std::chrono::seconds(1)), "");
    EXPECT_EQ(WaitNotes().size(), 8u);

    const std::string line = Print(t0 + std::chrono::seconds(5));
    // Every figure is the sum divided by the five seconds: 10 waits give 2, 80 ms give 16.0, 2.5
    // ms give 0.5 and 50 compute writes give 10.
    const std::string first = "GFX memory waits by time, per second: 0x1700: 2 waits 16.0 ms "
                              "(fence 1, GPU write 3; drain met 4, not 5, then 0.5 ms; compute "
                              "wrote 10);";
    EXPECT_EQ(line.substr(0, first.size()), first);
    EXPECT_EQ(line.back(), '\n');
    // Each entry has two semicolons inside its parentheses and one after them, so six entries make
    // 18.
    EXPECT_EQ(std::count(line.begin(), line.end(), ';'), 18) << line; // 6 entries
    EXPECT_EQ(line.find("0x1100:"), std::string::npos) << "one of the two fastest shown";
    EXPECT_TRUE(WaitNotes().empty());
    EXPECT_TRUE(ComputeWrites().empty());
    // The window restarted at the report.
    WaitNotes()[0x2000].waits = 1;
    // Nine seconds is past the first window but only four after the report, so a window still
    // counted from t0 would print here.
    EXPECT_EQ(Print(t0 + std::chrono::seconds(9)), "");
}

} // namespace
} // namespace AmdGpu::Testing
