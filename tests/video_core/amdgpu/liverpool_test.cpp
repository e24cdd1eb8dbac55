// The command processor's worker and graphics queue on guest memory.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/port_stats.h"
#include "common/thread.h"

#include "tests/video_core/amdgpu/liverpool_fixture.h"

namespace AmdGpu::Testing {
namespace {

class LiverpoolGfxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(arena.ok) << "guest arena address taken";
        lp = std::make_unique<Liverpool>();
        lp->guest_memory_check = GuestArena::Contains;
    }
    void TearDown() override { lp.reset(); }

    GuestArena arena;
    InterruptCounter irqs;
    std::unique_ptr<Liverpool> lp;
};

// The main road without a renderer: memory writes, conditional skips, a
// semaphore, waits on memory set by another thread (one inside a nested
// buffer), and a flip; compute work runs while the graphics task waits.
TEST_F(LiverpoolGfxTest, SubmissionRunsInStreamOrderAndReportsIdle) {
    const u64 data = GuestArena::Base + 0x1000;
    const u64 flag = GuestArena::Base + 0x2000; // 0: skip
    const u64 sema = GuestArena::Base + 0x3000;
    const u64 wait_word = GuestArena::Base + 0x4000;
    const u64 child_wait = GuestArena::Base + 0x5000;
    *GuestArena::At<u64>(sema - GuestArena::Base) = 2;

    Pm4 child;
    child.WaitMemEqual(child_wait, 7).WriteData(data + 16, {0xC1});
    const auto child_span = child.Place(0x9000);

    Pm4 dcb;
    dcb.WriteData(data, {0x11111111, 0x22222222});
    dcb.Op(0x22, {Pm4::Lo(flag), Pm4::Hi(flag), 5}); // COND_EXEC, skip the next 5 words
    dcb.WriteData(data + 8, {0xBAD, 0xBAD});         // 6 words: 5 skipped + 1 left
    dcb.words.pop_back();
    dcb.Op(0x39, {Pm4::Lo(sema), Pm4::Hi(sema) & 0xFF}); // semaphore wait
    dcb.WaitMemEqual(wait_word, 1);
    dcb.IndirectBuffer(u64(child_span.data()), u32(child_span.size()));
    dcb.Flip();
    const auto dcb_span = dcb.Place(0x8000);

    lp->SubmitGfx(dcb_span, {});
    // The graphics task is held on the memory wait; compute work still runs.
    Pm4 ring;
    ring.Op(0x10, {0});
    lp->SubmitAsc(1, ring.Place(0xA000));
    ASSERT_TRUE(WaitFor([&] { return lp->pending_submissions.load() == 1; }));
    EXPECT_EQ(irqs[InterruptId::GfxFlip], 0u);
    EXPECT_EQ(*GuestArena::At(data - GuestArena::Base), 0x11111111u);
    EXPECT_EQ(*GuestArena::At(data + 4 - GuestArena::Base), 0x22222222u);
    EXPECT_EQ(*GuestArena::At(data + 8 - GuestArena::Base), 0u) << "COND_EXEC did not skip";
    EXPECT_EQ(*GuestArena::At<u64>(sema - GuestArena::Base), 1u);

    std::atomic_ref<u32>(*GuestArena::At(wait_word - GuestArena::Base)).store(1);
    // The child's wait holds the parent: no flip yet.
    ASSERT_TRUE(WaitFor([&] { return lp->pending_submissions.load() == 1; }));
    EXPECT_EQ(irqs[InterruptId::GfxFlip], 0u);
    EXPECT_EQ(*GuestArena::At(data + 16 - GuestArena::Base), 0u);

    std::atomic_ref<u32>(*GuestArena::At(child_wait - GuestArena::Base)).store(7);
    ASSERT_TRUE(WaitFor([&] { return irqs[InterruptId::GpuIdle] >= 1 && lp->gpu_idle.load(); }));
    EXPECT_EQ(*GuestArena::At(data + 16 - GuestArena::Base), 0xC1u);
    EXPECT_EQ(irqs[InterruptId::GfxFlip], 1u);
    EXPECT_EQ(lp->idle_submission_counter, lp->submission_counter.load());
    EXPECT_EQ(lp->submission_counter.load(), 2u);
}

TEST_F(LiverpoolGfxTest, HostCommandsRunOnTheWorkerAndWaitingFormReturnsAfter) {
    std::thread::id ran_on;
    std::string name;
    u32 tid = 0;
    lp->SendCommand<true>([&] {
        ran_on = std::this_thread::get_id();
        name = Common::GetCurrentThreadName();
        tid = u32(gettid());
    });
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_EQ(name, std::string("Corvane:GpuCommandProcessor").substr(0, name.size()));
    EXPECT_GE(name.size(), 15u);
    EXPECT_EQ(lp->gpu_thread_ids[0], tid);
    // Posted from the worker itself, the waiting form runs inline.
    bool inner = false;
    lp->SendCommand<true>([&] { lp->SendCommand<true>([&] { inner = true; }); });
    EXPECT_TRUE(inner);
}

TEST_F(LiverpoolGfxTest, SubmitDoneAloneReportsIdle) {
    lp->SubmitDone();
    ASSERT_TRUE(WaitFor([&] { return irqs[InterruptId::GpuIdle] >= 1; }));
    EXPECT_FALSE(lp->submit_done.load());
}

TEST_F(LiverpoolGfxTest, HighestComputeQueueWidensTheRotation) {
    Pm4 ring;
    ring.Op(0x10, {0});
    lp->SubmitAsc(56, ring.Place(0));
    EXPECT_EQ(lp->served_queue_count.load(), 57u);
    ASSERT_TRUE(WaitFor([&] { return lp->gpu_idle.load(); }));
}

TEST_F(LiverpoolGfxTest, SemaphoreSignalAndWaitOnCounterOfTwo) {
    const u64 sema = GuestArena::Base + 0x3000;
    *GuestArena::At<u64>(0x3000) = 2;
    Pm4 dcb;
    dcb.Op(0x39, {Pm4::Lo(sema), Pm4::Hi(sema)});                       // wait: 2 -> 1
    dcb.Op(0x39, {Pm4::Lo(sema), Pm4::Hi(sema) | 6u << 29});            // add 1: 1 -> 2
    dcb.Op(0x39, {Pm4::Lo(sema), Pm4::Hi(sema) | 6u << 29 | 1u << 20}); // store 1
    EXPECT_TRUE(RunGraphics(*lp, dcb.Place(0x8000), 1));
    EXPECT_EQ(*GuestArena::At<u64>(0x3000), 1u);
}

TEST_F(LiverpoolGfxTest, RegisterWaitSuspendsUntilTheRegisterMatches) {
    Pm4 dcb;
    dcb.Op(0x3C, {3, 0xC040, 0, 5, ~0u, 10}); // register 0xC040 == 5
    Liverpool::Task task = lp->ProcessGraphics(dcb.Place(0x8000), {}, -1);
    EXPECT_FALSE(task.Step());
    EXPECT_FALSE(task.Step());
    lp->regs.reg_array[0xC040] = 5;
    EXPECT_TRUE(task.Step());
}

// The report of a long wait comes once, after two seconds.
TEST_F(LiverpoolGfxTest, UnmetWaitIsReportedOnce) {
    Pm4 dcb;
    dcb.Op(0x3C, {3, 0xC041, 0, 5, 0xFF, 10}); // register 0xC041 == 5, never
    Liverpool::Task task = lp->ProcessGraphics(dcb.Place(0x8000), {}, -1);
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds{2100}) {
        ASSERT_FALSE(task.Step());
        std::this_thread::yield();
    }
    for (int i = 0; i < 100; ++i) {
        ASSERT_FALSE(task.Step());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "Liverpool: GFX WaitRegMem unmet for 2 s: register 0xc041, function "
                             "3, ref 0x5, mask 0xff, value 0\n";
    EXPECT_EQ(out, line);
}

// A renderer that notes when the worker polls a memory wait that does not
// hold (it asks whether the draw pipe could answer it).
class PollingRasterizer : public RecordingRasterizer {
public:
    bool DrawPipeBusy() const override {
        polled = true;
        return false;
    }
    mutable std::atomic<bool> polled{false};
};

// The program's end stops the worker while its graphics work waits on a
// word no one will write (a guest that gave up on its frame and exits):
// the work is left, and the worker ends.
TEST_F(LiverpoolGfxTest, TheEndStopsTheWorkerInAWaitThatNeverHolds) {
    PollingRasterizer raster;
    lp->rasterizer = &raster;
    Pm4 dcb;
    dcb.WaitMemEqual(GuestArena::Base + 0x2000, 1);
    lp->SubmitGfx(dcb.Place(0x8000), {});
    const bool waiting = WaitFor([&] { return raster.polled.load(); });
    std::atomic<bool> ended{false};
    std::thread end{[&] {
        lp.reset();
        ended = true;
    }};
    if (!WaitFor([&] { return ended.load(); })) {
        // The worker never stops: nothing can end the test cleanly.
        std::fprintf(stderr, "the worker did not stop in 30 s\n");
        std::_Exit(1);
    }
    end.join();
    EXPECT_TRUE(waiting) << "the worker never polled the wait";
}

// A renderer that notes the frame calls and can submit from inside the
// worker's final drain.
class FrameRasterizer : public RecordingRasterizer {
public:
    void DrainDrawPipe(u32 reason, u32 site, const char* caller) override {
        RecordingRasterizer::DrainDrawPipe(reason, site, caller);
        if (site == 193 && on_final_drain) {
            std::exchange(on_final_drain, {})();
        }
    }
    void OnSubmit() override { frame.push_back("OnSubmit"); }
    void Flush() override { frame.push_back("Flush"); }
    void Draw(bool indexed, u32 offset, const PreparedDraw* prepared) override {
        if (throw_on_draw) {
            throw std::runtime_error("draw failed");
        }
        RecordingRasterizer::Draw(indexed, offset, prepared);
    }

    std::function<void()> on_final_drain;
    std::vector<std::string> frame;
    bool throw_on_draw = false;
};

TEST_F(LiverpoolGfxTest, WorkArrivingInTheFinalDrainKeepsTheBusyPeriod) {
    FrameRasterizer raster;
    lp->rasterizer = &raster;
    Pm4 dcb;
    dcb.Op(0x2D, {3, 2});
    const auto span = dcb.Place(0x8000);
    raster.on_final_drain = [&] { lp->SubmitGfx(span, {}); };
    lp->SubmitGfx(span, {});
    ASSERT_TRUE(WaitFor([&] { return irqs[InterruptId::GpuIdle] >= 1; }));
    EXPECT_EQ(irqs[InterruptId::GpuIdle], 1u);
    EXPECT_EQ(raster.calls.size(), 2u);
    EXPECT_EQ(lp->idle_submission_counter, 2u);
}

TEST_F(LiverpoolGfxTest, SubmitDoneEndsTheFrameOnTheRenderer) {
    FrameRasterizer raster;
    lp->rasterizer = &raster;
    lp->SubmitDone();
    ASSERT_TRUE(WaitFor([&] { return irqs[InterruptId::GpuIdle] >= 1; }));
    EXPECT_EQ(raster.frame, (std::vector<std::string>{"OnSubmit", "Flush"}));
}

// A frame that ends while the worker flushes the one before is flushed too,
// in each of 500 rounds.
TEST_F(LiverpoolGfxTest, SubmitDoneDuringAFlushIsNotLost) {
    constexpr u32 Rounds = 500;
    class NestedFrameRasterizer : public RecordingRasterizer {
    public:
        explicit NestedFrameRasterizer(Liverpool& lp_) : lp{lp_} {}
        void Flush() override {
            if (flushes.fetch_add(1) % 2 == 0) {
                lp.SubmitDone(); // the next frame ends during this flush
            }
        }
        Liverpool& lp;
        std::atomic<u32> flushes{0};
    };
    NestedFrameRasterizer raster{*lp};
    // The worker stops before the renderer goes, whatever the outcome.
    const struct StopWorker {
        std::unique_ptr<Liverpool>& lp;
        ~StopWorker() { lp.reset(); }
    } stop{lp};
    lp->rasterizer = &raster;
    for (u32 round = 1; round <= Rounds; ++round) {
        lp->SubmitDone();
        ASSERT_TRUE(WaitFor([&] { return raster.flushes.load() == 2 * round; }))
            << "round " << round << ": " << raster.flushes.load() << " flushes";
    }
}

TEST_F(LiverpoolGfxTest, SubmissionsGetPreparationSequenceNumbers) {
    struct Preparation : DrawPreparationInterface {
        std::shared_ptr<PreparedSubmission> Build(std::span<const u32>) override { return {}; }
        void Enqueue(u64 sequence, std::shared_ptr<PreparedSubmission>) override {
            enqueued.push_back(sequence);
        }
        void BeginSubmission(u64 sequence, const Regs&, u64) override { begun.push_back(sequence); }
        const PreparedDraw* NextDraw() override { return nullptr; }
        void EndSubmission() override {}
        std::vector<u64> enqueued, begun;
    };
    struct Preparing : FrameRasterizer {
        DrawPreparationInterface* DrawPreparation() override { return &prep; }
        Preparation prep;
    } raster;
    lp->rasterizer = &raster;
    Pm4 dcb;
    dcb.Op(0x2D, {3, 2});
    const auto span = dcb.Place(0x8000);
    lp->SubmitGfx(span, {});
    lp->SubmitGfx(span, {});
    ASSERT_TRUE(WaitFor([&] { return lp->gpu_idle.load() && irqs[InterruptId::GpuIdle] >= 1; }));
    ASSERT_TRUE(WaitFor([&] { return lp->pending_submissions.load() == 0; }));
    EXPECT_EQ(raster.prep.enqueued, (std::vector<u64>{0, 1}));
    EXPECT_EQ(raster.prep.begun, (std::vector<u64>{0, 1}));
}

// Every graphics submission is counted once, statistics on or off, as
// draws are (the frame report prints both), with or without a renderer:
// the buffers it calls are not submissions of their own.
TEST_F(LiverpoolGfxTest, EachSubmissionIsCountedOnce) {
    Pm4 child;
    child.Op(0x10, {0});
    const auto child_span = child.Place(0x9000);
    Pm4 dcb;
    dcb.IndirectBuffer(u64(child_span.data()), u32(child_span.size()));
    const auto span = dcb.Place(0x8000);
    const u64 before = PortStats::submissions.load();
    lp->SubmitGfx(span, {});
    lp->SubmitGfx(span, {});
    ASSERT_TRUE(
        WaitFor([&] { return lp->gpu_idle.load() && lp->pending_submissions.load() == 0; }));
    EXPECT_EQ(PortStats::submissions.load(), before + 2);
}

// Bounds of values taken from the stream.
TEST_F(LiverpoolGfxTest, StreamValuesNeverLeaveTheirBounds) {
    struct Case {
        const char* what;
        Pm4 dcb;
    };
    const u64 outside = GuestArena::Base + GuestArena::Size; // guard page
    std::vector<Case> cases;
    cases.push_back({"register wait past the file", Pm4{}.Op(0x3C, {3, 0xFFFF, 0, 5, ~0u, 0})});
    cases.push_back({"memory wait outside", Pm4{}.WaitMemEqual(outside, 1)});
    cases.push_back({"write outside", Pm4{}.WriteData(outside - 4, {1, 2})});
    cases.push_back(
        {"cond exec skip past the end",
         Pm4{}.Op(0x22, {Pm4::Lo(GuestArena::Base), Pm4::Hi(GuestArena::Base), 0x3FFF})});
    cases.push_back({"indirect buffer outside", Pm4{}.IndirectBuffer(outside, 16)});
    cases.push_back({"indirect buffer at zero", Pm4{}.IndirectBuffer(0, 16)});
    cases.push_back({"semaphore outside", Pm4{}.Op(0x39, {Pm4::Lo(outside), Pm4::Hi(outside)})});
    cases.push_back({"packet longer than the buffer", Pm4{}.Raw({Pm4::Header(0x69, 100), 1})});
    cases.push_back({"draw too short", Pm4{}.Op(0x27, {1})});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(RunGraphics(*lp, c.dcb.Place(0x8000), 4));
    }
}

// A buffer that calls itself stops at the nesting bound.
TEST_F(LiverpoolGfxTest, SelfNestingBufferEndsAtTheBound) {
    const u64 at = GuestArena::Base + 0x8000;
    Pm4 dcb;
    dcb.IndirectBuffer(at, 8).IndirectBuffer(at, 8); // each level starts two copies
    EXPECT_TRUE(RunGraphics(*lp, dcb.Place(0x8000), 1));
    // Two children per level, down to the deepest level allowed.
    EXPECT_EQ(lp->nested_started, (1u << Liverpool::MaxIndirectDepth) - 2);
}

using LiverpoolDeathTest = LiverpoolGfxTest;

TEST_F(LiverpoolDeathTest, InvalidComputeQueueStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(lp->SubmitAsc(0, {}), ::testing::ExitedWithCode(23),
                "Invalid virtual ASC queue index");
    EXPECT_EXIT(lp->SubmitAsc(57, {}), ::testing::ExitedWithCode(23),
                "Invalid virtual ASC queue index");
}

TEST_F(LiverpoolDeathTest, UnknownOpcodeStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Pm4 dcb;
    dcb.Op(0x1D, {0, 0});
    EXPECT_EXIT(RunGraphics(*lp, dcb.Place(0x8000)), ::testing::ExitedWithCode(23),
                "Unknown PM4 type 3 opcode 0x1d with count 2");
}

TEST_F(LiverpoolDeathTest, ExceptionInATaskStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FrameRasterizer raster;
    raster.throw_on_draw = true;
    lp->rasterizer = &raster;
    Pm4 dcb;
    dcb.Op(0x2D, {3, 2});
    EXPECT_EXIT(RunGraphics(*lp, dcb.Place(0x8000)), ::testing::ExitedWithCode(23),
                "Unreachable code!\nUnhandled exception: draw failed");
}

// The switch is read once per process, so both cases run in a child.
TEST_F(LiverpoolDeathTest, CopiedSubmissionsRunFromTheCopy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const u64 data = GuestArena::Base + 0x1000;
    Pm4 dcb;
    dcb.WriteData(data, {0x600D});
    const auto span = dcb.Place(0x8000);
    EXPECT_EXIT(
        {
            setenv("TARVEX_COPY_GPU_BUFFERS", "1", 1);
            lp->SubmitGfx(span, {});
        },
        ::testing::ExitedWithCode(23), "dcb copy buffer out of reserved space");
    const auto copied_run = [&] {
        setenv("TARVEX_COPY_GPU_BUFFERS", "1", 1);
        lp->ReserveCopyBufferSpace();
        lp->SendCommand<true>([&] {
            lp->SubmitGfx(span, {});
            // Changing the guest's buffer after submission changes nothing.
            GuestArena::At(0x8000)[4] = 0xBAD;
        });
        const bool idle = WaitFor([&] { return lp->gpu_idle.load(); });
        std::exit(idle && *GuestArena::At(0x1000) == 0x600D ? 0 : 1);
    };
    EXPECT_EXIT(copied_run(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LiverpoolDeathTest, CopyBuffersWithoutReserveStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const u32 words[4] = {};
    EXPECT_EXIT(lp->CopyCmdBuffers(words, {}), ::testing::ExitedWithCode(23),
                "dcb copy buffer out of reserved space");
    lp->ReserveCopyBufferSpace();
    auto [dcb, ccb] = lp->CopyCmdBuffers(words, words);
    EXPECT_EQ(dcb.size(), 4u);
    EXPECT_EQ(lp->gpu_queues[0].dcb_copy_offset.load(), 4u);
    EXPECT_EQ(lp->gpu_queues[0].ccb_copy_offset.load(), 4u);
}

} // namespace
} // namespace AmdGpu::Testing
