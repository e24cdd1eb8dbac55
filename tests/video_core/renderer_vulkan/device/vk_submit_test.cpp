// Submission against the timeline, waits, deferred and priority operations,
// real GPU work read back, and host copies ordered before signals.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/thread_state.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "tests/video_core/renderer_vulkan/scheduler_fixture.h"
#include "video_core/renderer_vulkan/device/vk_timestamp_profiler.h"

namespace {

using SchedulerTesting::ColorImage;
using SchedulerTesting::MappedBuffer;
using SchedulerTesting::SchedulerTest;
using SchedulerTesting::WaitFor;
using Vulkan::RenderState;
using Vulkan::Scheduler;

// Runs a real scheduler, with or without a recorder thread, and checks what its timeline,
// callbacks and GPU work leave behind. A test records or defers work, forces a submission with
// Finish, Flush or Wait, and only then reads tick counters, mapped memory or captured flags.
// Callbacks may run on other threads and capture locals by reference, so a wait has to come before
// the result is read and before those locals die. Both fixtures add nothing to the shared one and
// only split submission tests from host copy ordering tests.
class SubmitTest : public SchedulerTest {};

// Current and reached ticks go from 1 and 0 to 2 and 1 with Finish. Wait(1) leaves them alone, and
// Wait(2) has to submit tick 2 itself, which moves the current tick to 3.
TEST_F(SubmitTest, FinishOnAnEmptySchedulerAdvancesOneTick) {
    for (const bool recorder : {true, false}) {
        auto scheduler = Make(recorder);
        scheduler->WaitSubmitted(); // nothing submitted yet: returns at once
        EXPECT_EQ(scheduler->CurrentTick(), 1u);
        EXPECT_EQ(scheduler->ReachedTick(), 0u);
        scheduler->Finish();
        EXPECT_EQ(scheduler->CurrentTick(), 2u);
        EXPECT_EQ(scheduler->ReachedTick(), 1u);
        // An already reached tick neither submits nor blocks.
        scheduler->Wait(1);
        EXPECT_EQ(scheduler->CurrentTick(), 2u);
        // The tick being recorded is submitted first.
        scheduler->Wait(2);
        EXPECT_EQ(scheduler->CurrentTick(), 3u);
        EXPECT_GE(scheduler->ReachedTick(), 2u);
    }
}

// On a fresh scheduler this asks for tick 2 while tick 1 is being recorded. Submitting the open
// tick would signal only 1, so a plain wait could block for good; the scheduler must end the
// process instead.
void WaitPastTheNextTick(Scheduler& scheduler) {
    scheduler.Wait(scheduler.CurrentTick() + 1);
}

TEST_F(SubmitTest, WaitForATickNoSubmissionSignalsStops) {
    // The threadsafe style starts the test binary again for the child instead of continuing from a
    // bare fork, which would carry over only the calling thread. The scheduler here uses a
    // recorder thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Make(true) sits inside the statement, so the scheduler is built in the child, and the
    // temporary lives until the call is over.
    EXPECT_EXIT(WaitPastTheNextTick(*Make(true)), testing::ExitedWithCode(23),
                "which no submission will signal");
}

// Three caller semaphores take slots 0 to 2 with values 5, 6 and 7. Flush then appends the
// scheduler's own semaphore at slot 3 with tick 1, writing into the caller's info, which is why
// the test can inspect it afterwards.
TEST_F(SubmitTest, CallerSemaphoresComeFirstAndTheOwnOneLast) {
    auto scheduler = Make(true);
    std::array<vk::UniqueSemaphore, 3> timelines;
    Vulkan::SubmitInfo info{};
    for (u32 i = 0; i < 3; ++i) {
        // Each timeline starts at 0, below any value signalled here, so reading 5 or more later
        // proves that the submission signalled it.
        const vk::StructureChain<vk::SemaphoreCreateInfo, vk::SemaphoreTypeCreateInfo> chain{
            {}, {vk::SemaphoreType::eTimeline, 0}};
        timelines[i] = Device().createSemaphoreUnique(chain.get());
        info.signal_semaphores[i] = *timelines[i];
        info.signal_ticks[i] = 5 + i;
    }
    info.num_signal = 3;
    scheduler->Flush(info);
    // Fatal on purpose: the next two lines read slot 3, which means something only if the count
    // really became 4.
    ASSERT_EQ(info.num_signal, 4u);
    EXPECT_EQ(info.signal_semaphores[3], scheduler->GetMasterSemaphore().Handle());
    EXPECT_EQ(info.signal_ticks[3], 1u);
    // The counters are read without any further wait, and the semaphores are destroyed at the end
    // of the test, so the submission has to be complete when this returns.
    scheduler->WaitSubmitted();
    for (u32 i = 0; i < 3; ++i) {
        u64 value = 0;
        ASSERT_EQ(Device().getSemaphoreCounterValue(*timelines[i], &value), vk::Result::eSuccess);
        EXPECT_EQ(value, 5u + i);
    }
}

// Callbacks 1 and 2 belong to tick 1. Callback 3 is deferred while 1 runs, when the current tick
// is already 2, so it needs a second Finish: the order grows from empty to {1, 2} to {1, 2, 3}.
TEST_F(SubmitTest, DeferredWorkRunsOnlyAfterItsTick) {
    auto scheduler = Make(true);
    std::vector<int> order;
    scheduler->DeferOperation([&] {
        order.push_back(1);
        // Deferred from a callback: the current tick is not reached yet.
        scheduler->DeferOperation([&] { order.push_back(3); });
    });
    scheduler->DeferOperation([&] { order.push_back(2); });
    // Atomic because the priority operation runs on another thread, while the order vector is
    // touched only by callbacks popped on this one.
    std::atomic<bool> priority_ran{false};
    scheduler->DeferPriorityOperation([&] { priority_ran = true; });
    // Many pops give a callback that ignores its tick plenty of chances to run too early.
    for (int i = 0; i < 64; ++i) {
        scheduler->PopPendingOperations();
    }
    EXPECT_TRUE(order.empty()) << "tick 1 was never submitted";
    EXPECT_FALSE(priority_ran.load());
    scheduler->Finish();
    scheduler->PopPendingOperations();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // Popping does not drive the priority operation. Its thread gets to it in its own time, so the
    // flag is polled rather than checked once.
    EXPECT_TRUE(WaitFor([&] { return priority_ran.load(); }));
    scheduler->Finish();
    scheduler->PopPendingOperations();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(SubmitTest, ShutdownDropsWorkThatNeverRan) {
    // Lives outside the scheduler's scope because both callbacks refer to it, and is read only
    // after the scheduler has been destroyed.
    int ran = 0;
    {
        auto scheduler = Make(true);
        scheduler->DeferOperation([&] { ++ran; });
        // Its tick is never submitted: the priority thread must still leave.
        scheduler->DeferPriorityOperation([&] { ++ran; });
        // Gives the priority thread a chance to pick up its operation and start waiting, so that
        // destruction meets a waiting thread.
        std::this_thread::yield();
    }
    EXPECT_EQ(ran, 0);
}

TEST_F(SubmitTest, FillRecordedThroughTheRecorderReachesMemory) {
    auto scheduler = Make(true);
    MappedBuffer buffer{Shared(), 4096};
    // The handle is copied into a local so the command can capture it by value; the recorder may
    // run the command later than this line.
    const vk::Buffer handle = *buffer.buffer;
    scheduler->Record([handle](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(handle, 0, 4096, 0xC0FFEE11u);
        // Reaching the tick does not by itself make a transfer write visible to the host. The
        // barrier does, and the mapped read below depends on it.
        SchedulerTesting::HostBarrier(cmdbuf);
    });
    scheduler->Finish();
    const auto* words = static_cast<const u32*>(buffer.mapped);
    EXPECT_TRUE(std::all_of(words, words + 1024, [](u32 w) { return w == 0xC0FFEE11u; }));
}

TEST_F(SubmitTest, ClearOnLoadOfARenderingScope) {
    for (const bool recorder : {true, false}) {
        auto scheduler = Make(recorder);
        ColorImage image{Shared(), 64, 64};
        MappedBuffer readback{Shared(), 64 * 64 * 4};
        const vk::Image handle = *image.image;
        // Recorded before the scope opens, since the image must already be in the layout that
        // color_layout names and a layout transition is not allowed inside a rendering scope.
        scheduler->Record([handle](vk::CommandBuffer cmdbuf) {
            SchedulerTesting::Transition(cmdbuf, handle, vk::ImageLayout::eUndefined,
                                         vk::ImageLayout::eColorAttachmentOptimal);
        });
        RenderState state{};
        state.num_color = 1;
        state.color_attachments[0].color_view = *image.view;
        state.color_attachments[0].color_layout = vk::ImageLayout::eColorAttachmentOptimal;
        state.color_attachments[0].clear_value = vk::ClearColorValue{0.25f, 0.5f, 0.75f, 1.0f};
        state.color_attachments[0].clear_on_load = 1;
        state.area_width = 64;
        state.area_height = 64;
        state.layer_count = 1;

        const u64 before = scheduler->RecordedCommands();
        scheduler->BeginRendering(state);
        scheduler->BeginRendering(state); // same state: the scope is reused
        // With a recorder, opening the scope counts as one command and closing it as another,
        // giving 1 and then 2. Without one, opening adds nothing and closing adds one, giving 0
        // and then 1. The repeated begin and end add nothing in either mode.
        EXPECT_EQ(scheduler->RecordedCommands() - before, recorder ? 1u : 0u);
        EXPECT_TRUE(scheduler->IsRendering());
        scheduler->EndRendering();
        scheduler->EndRendering(); // nothing open: nothing recorded
        EXPECT_EQ(scheduler->RecordedCommands() - before, recorder ? 2u : 1u);

        const vk::Buffer target = *readback.buffer;
        // Image copies are not allowed inside a rendering scope, so this has to follow
        // EndRendering.
        scheduler->Record([handle, target](vk::CommandBuffer cmdbuf) {
            SchedulerTesting::Transition(cmdbuf, handle, vk::ImageLayout::eColorAttachmentOptimal,
                                         vk::ImageLayout::eTransferSrcOptimal);
            const vk::BufferImageCopy region{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {0, 0, 0}, {64, 64, 1}};
            cmdbuf.copyImageToBuffer(handle, vk::ImageLayout::eTransferSrcOptimal, target, region);
            SchedulerTesting::HostBarrier(cmdbuf);
        });
        scheduler->Finish();
        const auto* texels = static_cast<const u8*>(readback.mapped);
        for (u32 i = 0; i < 64 * 64; ++i) {
            // The clear colour scaled to 8 bits: 0.25 * 255 = 63.75 gives 64, 127.5 gives 128,
            // 191.25 gives 191, and 1.0 gives 255.
            ASSERT_EQ(texels[i * 4 + 0], 64) << i;
            ASSERT_EQ(texels[i * 4 + 1], 128) << i;
            ASSERT_EQ(texels[i * 4 + 2], 191) << i;
            ASSERT_EQ(texels[i * 4 + 3], 255) << i;
        }
    }
}

TEST_F(SubmitTest, ASubmissionClosesTheScope) {
    auto scheduler = Make(true);
    ColorImage image{Shared(), 16, 16};
    const vk::Image handle = *image.image;
    scheduler->Record([handle](vk::CommandBuffer cmdbuf) {
        SchedulerTesting::Transition(cmdbuf, handle, vk::ImageLayout::eUndefined,
                                     vk::ImageLayout::eColorAttachmentOptimal);
    });
    RenderState state{};
    state.num_color = 1;
    state.color_attachments[0].color_view = *image.view;
    state.color_attachments[0].color_layout = vk::ImageLayout::eColorAttachmentOptimal;
    state.area_width = 16;
    state.area_height = 16;
    state.layer_count = 1;
    // The scope is left open on purpose, so that Finish has to end it before it submits.
    scheduler->BeginRendering(state);
    int hook_calls = 0;
    scheduler->SetPreSubmitHook([&](Vulkan::SubmitInfo&) { ++hook_calls; });
    scheduler->Finish();
    EXPECT_EQ(hook_calls, 1);
    EXPECT_FALSE(scheduler->IsRendering());
    // Only the end of the scope was recorded after the reset.
    EXPECT_EQ(scheduler->RecordedCommands(), 1u);
}

// With the profiler on a scheduler, each of its submissions writes one
// timestamp labelled as the idle time between submissions; another
// scheduler's submissions write none.
TEST_F(SubmitTest, TheProfiledSchedulerMarksEachSubmission) {
    auto profiled = Make(true);
    auto other = Make(true);
    Vulkan::TimestampProfiler profiler{Shared(), *profiled};
    // Installed for both submissions, so the counts of 1 and 0 below come only from which
    // scheduler the profiler was built for.
    Vulkan::GpuProfiler::instance_ptr = &profiler;
    profiled->Finish();
    other->Finish();
    // The global pointer refers to a local object and must be cleared before that object goes out
    // of scope.
    Vulkan::GpuProfiler::instance_ptr = nullptr;
    EXPECT_EQ(profiled->RecordedCommands(), 1u);
    EXPECT_EQ(other->RecordedCommands(), 0u);
    EXPECT_EQ(profiler.current_label, Scheduler::SubmissionLabel);
    EXPECT_EQ(profiler.label_names.at(Scheduler::SubmissionLabel),
              "(between submissions: GPU idle)");
}

class HostCopyOrderingTest : public SchedulerTest {};

TEST_F(HostCopyOrderingTest, SignalSeesEveryEarlierCopy) {
    auto scheduler = Make(true);
    constexpr u32 Count = 1000;
    std::vector<u32> source(Count), target(Count, 0);
    for (u32 i = 0; i < Count; ++i) {
        // No source value is 0, so an element of the zeroed target that was never copied makes the
        // comparison fail.
        source[i] = i + 1;
    }
    for (u32 i = 0; i < Count; ++i) {
        // The index is captured by value because the loop moves on before the recorder gets to the
        // copy; the vectors are captured by reference and must outlive it.
        scheduler->RecordHostCopy([&, i] { std::memcpy(&target[i], &source[i], sizeof(u32)); });
    }
    std::atomic<bool> complete{false};
    std::atomic<bool> called{false};
    // The comparison happens inside the callback, so it judges the target at the moment of the
    // signal and not after the later waits.
    scheduler->SignalAfterHostCopies([&] {
        complete = target == source;
        called = true;
    });
    scheduler->WaitDeferredSignals();
    EXPECT_TRUE(called.load());
    EXPECT_TRUE(complete.load());
    scheduler->WaitHostCopies();
}

TEST_F(HostCopyOrderingTest, WaitDeferredSignalsHonoursTheSwitch) {
    auto scheduler = Make(true);
    std::atomic<bool> release{false};
    // Holds the recorder on this command until release is set, which keeps the signal queued
    // behind it outstanding.
    scheduler->Record([&](vk::CommandBuffer) {
        while (!release.load()) {
            std::this_thread::yield();
        }
    });
    std::atomic<bool> called{false};
    scheduler->SignalAfterHostCopies([&] { called = true; });
    // With this bit set, WaitDeferredSignals returns without waiting. Release must still be false
    // here, otherwise the callback could already have run and the next check would prove nothing.
    SchedulerTesting::test_mask = Vulkan::SchedulerBits::NoDeferredSignalWait;
    scheduler->WaitDeferredSignals();
    EXPECT_FALSE(called.load()) << "returned at once with the callback outstanding";
    // The mask is shared by all tests in the binary, and the last wait below has to be a real one.
    SchedulerTesting::test_mask = 0;
    release = true;
    scheduler->WaitDeferredSignals();
    EXPECT_TRUE(called.load());
}

// The command processor's waits for host copies and for deferred signals
// sleep while the recorder thread is still on the copy, instead of keeping
// a processor busy.
TEST_F(HostCopyOrderingTest, WaitsSleepUntilTheCopiesRan) {
    struct Case {
        const char* name;
        void (Scheduler::*wait)();
    };
    const Case cases[] = {{"WaitHostCopies", &Scheduler::WaitHostCopies},
                          {"WaitDeferredSignals", &Scheduler::WaitDeferredSignals}};
    for (const Case& c : cases) {
        auto scheduler = Make(true);
        std::atomic<bool> release{false};
        std::atomic<bool> copied{false};
        scheduler->RecordHostCopy([&] {
            while (!release.load()) {
                std::this_thread::yield();
            }
            copied = true;
        });
        std::atomic<bool> called{false};
        scheduler->SignalAfterHostCopies([&] { called = true; });
        // Taken on the test thread before the releaser starts, because inside its lambda gettid
        // would name the releaser itself.
        const pid_t waiter = gettid();
        bool asleep = false;
        std::jthread releaser{[&] {
            asleep = TestSupport::WaitUntilAsleep(waiter);
            // Set whatever the answer was, so a wait that spins ends in a failed check instead of
            // a copy that never finishes.
            release = true;
        }};
        (scheduler.get()->*c.wait)();
        // The flag asleep is a plain bool written by the releaser; joining makes it readable here.
        releaser.join();
        EXPECT_TRUE(asleep) << c.name << " kept running";
        EXPECT_TRUE(copied.load()) << c.name;
        // After the WaitHostCopies case the signal callback may still be pending, and it refers to
        // a local of this loop pass.
        scheduler->WaitDeferredSignals();
        EXPECT_TRUE(called.load()) << c.name;
    }
}

// The checks follow each call with no wait and use plain variables, because without a recorder the
// callbacks run on the calling thread before the call returns.
TEST_F(HostCopyOrderingTest, WithoutRecorderEverythingRunsAtOnce) {
    auto scheduler = Make(false);
    int copies = 0;
    scheduler->RecordHostCopy([&] { ++copies; });
    EXPECT_EQ(copies, 1);
    bool called = false;
    scheduler->SignalAfterHostCopies([&] { called = true; });
    EXPECT_TRUE(called);
}

} // namespace
