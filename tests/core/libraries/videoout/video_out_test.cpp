// The video output library over its driver, with a test presenter, a
// command-processor queue drained by the test and recording event queues.
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/singleton.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/irq_controller.h"
#include "core/libraries/videoout/kernel_events.h"
#include "gpu/shim/services.h"
#include "gpu/shim/symbols.h"
#include "runtime/loader/nid.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"

#include "tests/core/libraries/videoout/video_out_fixture.h"

namespace VideoOutTest {
namespace {

// Drives the video-out calls as a game would and checks return codes, port status, buffer labels,
// recorded events and presented frames. A submitted flip first waits in cp, and cp.Drain runs its
// preparation. The driver's own threads then flip and present it, and the tests follow that
// through WaitFlipCount and the recording queues. End-of-pipe flips bypass cp. The fixture opens
// port 1 on a new driver for each test, so a test on the normal path registers buffers, submits,
// drains and then waits, in that order. The tests without the fixture check event decoding, import
// names and format names.
class VideoOut : public ::testing::Test {
protected:
    void SetUp() override {
        // A game without the HDR attribute bit.
        const TarvexGpuConfig config{"Test", "TEST00000", nullptr, 0x4508101, 0, 1920, 1080};
        Core::Emulator::FillElfInfo(config);
        RecordingQueues::Reset();
        // The queue access is replaced before the driver exists, so events added through the new
        // port land in RecordingQueues and not in kernel queues.
        SetEventQueueAccess(RecordingQueues::Access());
        CreateDriver(1920, 1080, TestPacing(), &presenter);
        // From here on submitted flips stay in cp until a test drains it. That lets a test look at
        // pending flips, or free a buffer, before preparation runs.
        Driver()->SetCommandPoster(&TestCommandQueue::Post, &cp);
        // Record reads the vblank count through this pointer. It stays set until TearDown clears
        // it.
        RecordingQueues::port = Driver()->GetPort(1);
        handle = sceVideoOutOpen(255, 0, 0, nullptr);
        ASSERT_EQ(handle, 1);
    }
    void TearDown() override {
        // The order matters: leftover commands run while the driver still exists, then the port
        // pointer is cleared before DestroyDriver ends the port it points to. The kernel queue
        // access comes back last, once no driver is left to trigger events.
        cp.Drain();
        RecordingQueues::port = nullptr;
        DestroyDriver();
        SetEventQueueAccess(KernelEventQueues());
    }
    // Registers count buffers from start; addresses are fake (never read).
    s32 Register(s32 start, s32 count, BufferAttribute a = Attribute()) {
        std::vector<const void*> addresses;
        // Slot i gets base + i * 0x1000, so slot 2 is 0x10'0000'2000. Tests recognise a presented
        // buffer by this address.
        for (s32 i = 0; i < count; ++i) {
            addresses.push_back(
                reinterpret_cast<const void*>(0x10'0000'0000ull + (start + i) * 0x1000));
        }
        // Returns the group index on success (0 for the first group, 1 for the next) or a negative
        // error code, so a caller must not compare with 0 unless it expects the first group.
        return sceVideoOutRegisterBuffers(handle, start, addresses.data(), count, &a);
    }
    FlipStatus Status() {
        FlipStatus s{};
        EXPECT_EQ(sceVideoOutGetFlipStatus(handle, &s), 0);
        return s;
    }
    // Waits until n flips are counted and, by the next vblank, finished (the
    // count is raised before the events and the label of the replaced
    // buffer).
    bool WaitFlipCount(u64 n) {
        // The loop sleeps on vblanks instead of spinning. Both the flip count and each vblank wait
        // have a deadline, so a driver that stops flipping ends in a test failure and not in a
        // hang.
        const auto end = Clock::now() + kDeadline;
        while (Status().count < n) {
            if (Clock::now() > end) {
                ADD_FAILURE() << Status().count << " of " << n
                              << " flips counted within the deadline";
                return false;
            }
            if (!WaitVblank()) {
                return false;
            }
        }
        // This extra vblank covers the work that follows the count. Without it a test could read a
        // label or an event list that the last flip has not updated yet.
        return WaitVblank();
    }
    bool WaitVblank() {
        const std::optional<s32> result = WaitVblankWithin(handle);
        EXPECT_TRUE(result.has_value()) << "no vblank within the deadline";
        return result.has_value();
    }
    u64* Labels() {
        u64 address = 0;
        // The call returns the number of labels, 16, one u64 for each buffer slot. The result is
        // therefore indexed by buffer index: labels[2] belongs to slot 2.
        EXPECT_EQ(sceVideoOutGetBufferLabelAddress(handle, &address), 16);
        return reinterpret_cast<u64*>(address);
    }

    TestPresenter presenter;
    TestCommandQueue cp;
    s32 handle = 0;
};

TEST_F(VideoOut, OpenTwiceIsBusyUntilClosed) {
    EXPECT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY);
    EXPECT_EQ(sceVideoOutClose(handle), 0);
    EXPECT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    // The port is open at this point, yet the answer is not RESOURCE_BUSY: arguments are checked
    // before the port's state.
    EXPECT_EQ(sceVideoOutOpen(255, 0, 1, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutOpen(255, 1, 0, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
}

TEST_F(VideoOut, RegistrationErrorsChangeNothing) {
    // Takes slots 0 and 1 as group 0. The attribute cases below use slot 4, which is free, so the
    // attribute alone can cause their refusal.
    ASSERT_EQ(Register(0, 2), 0);
    struct Case {
        const char* what;
        s32 start;
        s32 count;
        BufferAttribute attribute;
        s32 expected;
    };
    BufferAttribute reserved = Attribute();
    reserved.reserved1 = 1;
    BufferAttribute aspect = Attribute();
    aspect.aspect_ratio = 1;
    BufferAttribute pitch = Attribute(1920, 1080);
    pitch.pitch_in_pixel = 1919;
    BufferAttribute tiling = Attribute();
    tiling.tiling_mode = 2;
    // The slot range is checked as a whole: 14 + 3 = 17 passes the end of the 16 slots, and slots
    // 1 to 2 are refused because slot 1 is taken even though slot 2 is free.
    const Case cases[]{
        {"past the last slot", 14, 3, Attribute(), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
        {"negative start", -2, 1, Attribute(), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
        {"slot in use", 1, 2, Attribute(), ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED},
        {"reserved field", 4, 1, reserved, ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
        {"aspect ratio", 4, 1, aspect, ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO},
        {"pitch below width", 4, 1, pitch, ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH},
        {"tiling mode", 4, 1, tiling, ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Register(c.start, c.count, c.attribute), c.expected) << c.what;
    }
    const void* one = reinterpret_cast<const void*>(0x10'0000'0000ull);
    const BufferAttribute a = Attribute();
    EXPECT_EQ(sceVideoOutRegisterBuffers(handle, 4, nullptr, 1, &a),
              ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(sceVideoOutRegisterBuffers(handle, 4, &one, 1, nullptr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(sceVideoOutRegisterBuffers(2, 4, &one, 1, &a), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    // Nothing was taken: the next groups and slots are still free.
    EXPECT_EQ(Register(2, 1), 1);
    // The indexes continue at 1, 2 and 3 after group 0, so none of the refused calls used up a
    // group or a slot.
    EXPECT_EQ(Register(3, 1), 2);
    EXPECT_EQ(Register(4, 1), 3);
    // Slot 5 is free, but groups 0 to 3 are all in use. The limit met here is the four groups, not
    // the sixteen slots.
    EXPECT_EQ(Register(5, 1), ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT);
    // Five surfaces are the two of group 0 plus three single buffers. The refused registrations
    // reached the presenter with none.
    EXPECT_EQ(presenter.surfaces.size(), 5u);
    // A freed group can be used again; a freed group is not freed twice.
    EXPECT_EQ(sceVideoOutUnregisterBuffers(handle, 1), 0);
    // A freed group and an index past the last group give the same error.
    EXPECT_EQ(sceVideoOutUnregisterBuffers(handle, 1), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutUnregisterBuffers(handle, 4), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    // The new registration gets the freed index 1 and can take slot 2 again, so unregistering
    // released both the group and its slot.
    EXPECT_EQ(Register(2, 1), 1);
}

// Registered buffers become display buffers for the renderer (a draw into
// one closes a frame); a refused registration adds none.
TEST_F(VideoOut, RegisteredBuffersAreDisplayBuffers) {
    // IsDisplayBuffer is a static query that takes no port, so these addresses lie outside the
    // range Register uses. Buffers of other tests cannot answer for them.
    const std::array<const void*, 2> kept{reinterpret_cast<const void*>(0x20'0000'0000ull),
                                          reinterpret_cast<const void*>(0x20'0010'0000ull)};
    const void* refused = reinterpret_cast<const void*>(0x20'0020'0000ull);
    BufferAttribute tiling = Attribute();
    tiling.tiling_mode = 2;
    // The refused call goes first and names slot 0, which the accepted call then takes.
    EXPECT_EQ(sceVideoOutRegisterBuffers(handle, 0, &refused, 1, &tiling),
              ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE);
    const BufferAttribute a = Attribute();
    ASSERT_EQ(sceVideoOutRegisterBuffers(handle, 0, kept.data(), 2, &a), 0);
    for (const void* address : kept) {
        EXPECT_TRUE(Vulkan::FrameCapture::IsDisplayBuffer(reinterpret_cast<u64>(address)));
    }
    EXPECT_FALSE(Vulkan::FrameCapture::IsDisplayBuffer(reinterpret_cast<u64>(refused)));
}

// Each flip, blank ones too, tells the frame capture; a requested capture
// is armed by the next one.
TEST_F(VideoOut, FlipsReachTheFrameCapture) {
    ASSERT_EQ(Register(0, 2), 0);
    // The counter is static and may already hold flips of earlier tests, so the test compares the
    // difference.
    const u64 before = Vulkan::FrameCapture::flips.load();
    Vulkan::FrameCapture::Request();
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 1, 1, 0), 0);
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, -1, 1, 0), 0);
    cp.Drain();
    ASSERT_TRUE(WaitFlipCount(2));
    EXPECT_EQ(Vulkan::FrameCapture::flips.load() - before, 2u);
    // Reads the state and clears it in one step, so that no armed capture is left for the tests
    // that follow.
    EXPECT_EQ(Vulkan::FrameCapture::state.exchange(0), 1u) << "the request did not arm a capture";
}

TEST_F(VideoOut, FlipIndexesAreChecked) {
    ASSERT_EQ(Register(0, 2), 0);
    // Three different refusals share one code: 16 is past the last slot, -2 is below the blank
    // index -1, and 5 is a valid slot with no buffer registered.
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 16, 1, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX);
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, -2, 1, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX);
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 5, 1, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX);
    EXPECT_EQ(sceVideoOutSubmitFlip(7, 0, 1, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sceVideoOutIsFlipPending(handle), 0) << "refused flips leave nothing pending";
    // A refused flip must not post a command either, or a later drain would prepare a flip that
    // was never accepted.
    EXPECT_EQ(cp.Size(), 0u);
}

TEST_F(VideoOut, AFullQueueRefusesBufferFlipsButNotBlankOnes) {
    ASSERT_EQ(Register(0, 2), 0);
    // Nothing is drained here, so every accepted flip stays pending: 17 buffer flips fit and the
    // next is refused.
    for (int i = 0; i < 17; ++i) {
        ASSERT_EQ(sceVideoOutSubmitFlip(handle, i % 2, 1, i), 0) << i;
    }
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 0, 1, 99), ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL);
    EXPECT_EQ(sceVideoOutIsFlipPending(handle), 17) << "the refused flip changed nothing";
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, -1, 1, 100), 0);
    EXPECT_EQ(sceVideoOutIsFlipPending(handle), 18);
    // The 18 commands are the 17 buffer flips and the blank one, which shows that blank flips take
    // the same way through the command processor.
    EXPECT_EQ(cp.Drain(), 18u);
    ASSERT_TRUE(WaitFlipCount(18));
    const FlipStatus s = Status();
    EXPECT_EQ(s.flip_pending_num, 0);
    // The blank flip came last, so its argument 100 and its index -1 are what the status keeps.
    EXPECT_EQ(s.flip_arg, 100);
    EXPECT_EQ(s.current_buffer, -1);
}

TEST_F(VideoOut, FlipsUpdateStatusLabelsEventsAndThePresenter) {
    EXPECT_EQ(sceVideoOutAddFlipEvent(150, handle, nullptr), 0);
    // Queue 300 is outside the handles 100 to 199 that RecordingQueues accepts, so its Add returns
    // false and the driver reports the queue as invalid.
    EXPECT_EQ(sceVideoOutAddFlipEvent(300, handle, nullptr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE);
    EXPECT_EQ(sceVideoOutAddFlipEvent(150, 2, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    ASSERT_EQ(Register(0, 4), 0);
    u64* labels = Labels();
    const FlipStatus before = Status();
    EXPECT_EQ(before.flip_arg, -1);
    EXPECT_EQ(before.current_buffer, -1);

    // The test sets the label to 1 as the game's mark for a buffer in use. The driver sets it back
    // to 0 when another buffer replaces this one on screen, which is checked for slot 2 after the
    // flip to slot 3.
    labels[2] = 1;
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 2, 1, 7), 0);
    cp.Drain();
    ASSERT_TRUE(WaitFlipCount(1));
    labels[3] = 1;
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 3, 1, 8), 0);
    cp.Drain();
    ASSERT_TRUE(WaitFlipCount(2));

    const FlipStatus s = Status();
    EXPECT_EQ(s.count, 2u);
    EXPECT_EQ(s.current_buffer, 3);
    EXPECT_EQ(s.flip_arg, 8);
    EXPECT_EQ(s.flip_pending_num, 0);
    EXPECT_EQ(labels[2], 0u) << "the replaced buffer is free again";
    EXPECT_EQ(labels[3], 1u);
    ASSERT_TRUE(RecordingQueues::WaitCount(kFlipEventIdent, 2))
        << "fewer than two flip events within the deadline";
    const auto flips = RecordingQueues::Of(kFlipEventIdent);
    // The flip argument sits above the low 16 bits, which hold 6: argument 7 gives 7 * 65536 + 6 =
    // 458758.
    EXPECT_EQ(flips[0].data, (7u << 16) | 6u);
    EXPECT_EQ(flips[1].data, (8u << 16) | 6u);
    EXPECT_EQ(flips[0].queue, 150);
    ASSERT_TRUE(presenter.WaitFlips(2)) << "fewer than two presents within the deadline";
    const auto shown = presenter.Flips();
    EXPECT_EQ(shown[0].address, 0x10'0000'2000ull);
    EXPECT_EQ(shown[1].address, 0x10'0000'3000ull);
    // TestPacing uses the swap thread unless told otherwise, so presents carry that thread's name.
    EXPECT_EQ(shown[0].thread, "port:Present");

    // Deleting the event stops its triggers; a queue that never added one is fine.
    EXPECT_EQ(sceVideoOutDeleteFlipEvent(150, handle), 0);
    EXPECT_EQ(sceVideoOutDeleteFlipEvent(151, handle), 0);
    EXPECT_EQ(sceVideoOutDeleteFlipEvent(300, handle), ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE);
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 2, 1, 9), 0);
    cp.Drain();
    ASSERT_TRUE(WaitFlipCount(3));
    // Still the two events from before the deletion. WaitFlipCount has let one more vblank pass
    // since the third flip, so a trigger for it would have been recorded by now.
    EXPECT_EQ(RecordingQueues::Of(kFlipEventIdent).size(), 2u);
}

TEST_F(VideoOut, VblankEventsCountAndWaitVblankReturns) {
    EXPECT_EQ(sceVideoOutAddVblankEvent(120, handle, nullptr), 0);
    // Two waits make sure that at least two vblanks begin after the event was added, which the
    // recorded triggers and the status count below rely on.
    for (int i = 0; i < 2; ++i) {
        const std::optional<s32> waited = WaitVblankWithin(handle);
        ASSERT_TRUE(waited.has_value())
            << "sceVideoOutWaitVblank did not return within the deadline";
        EXPECT_EQ(*waited, 0);
    }
    ASSERT_TRUE(RecordingQueues::WaitCount(kVblankEventIdent, 2))
        << "fewer than two vblank events within the deadline";
    const auto v = RecordingQueues::Of(kVblankEventIdent);
    // The vblank count sits above the low 16 bits, which hold 7, and grows by one per event: after
    // (5 << 16) | 7 must come (6 << 16) | 7.
    EXPECT_EQ(v[1].data, ((v[0].data >> 16) + 1) << 16 | 7u);
    SceVideoOutVblankStatus status{};
    EXPECT_EQ(sceVideoOutGetVblankStatus(handle, &status), 0);
    EXPECT_GE(status.count, 2u);
    EXPECT_EQ(sceVideoOutGetVblankStatus(handle, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(sceVideoOutGetVblankStatus(3, &status), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
}

TEST_F(VideoOut, CloseDropsEventsAndBuffers) {
    EXPECT_EQ(sceVideoOutAddFlipEvent(150, handle, nullptr), 0);
    EXPECT_EQ(sceVideoOutAddVblankEvent(151, handle, nullptr), 0);
    ASSERT_EQ(Register(0, 2), 0);
    EXPECT_EQ(sceVideoOutClose(handle), 0);
    {
        // The map is shared with the queue callbacks, so the test reads it under their mutex. An
        // empty list means that Close called Remove for the event.
        std::scoped_lock lock{RecordingQueues::mutex};
        EXPECT_TRUE(RecordingQueues::added[150].empty());
        EXPECT_TRUE(RecordingQueues::added[151].empty());
    }
    // Opening gives handle 1 again, so the fixture's handle stays valid for the calls below.
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    EXPECT_EQ(Register(0, 2), 0) << "slots and groups were freed";
    SceVideoOutResolutionStatus r{};
    EXPECT_EQ(sceVideoOutGetResolutionStatus(handle, &r), 0);
    EXPECT_EQ(r.full_width, 1920u);
    EXPECT_EQ(r.pane_height, 1080u);
    EXPECT_EQ(r.refresh_rate, 3u);
    EXPECT_EQ(r.screen_size_in_inch, 50.0f);
}

TEST_F(VideoOut, ALabelWaiterWakesWhenTheBufferLeavesTheScreen) {
    ASSERT_EQ(Register(0, 2), 0);
    u64* labels = Labels();
    // Buffer 0 is put on screen with its label at 1, so the waiter started below has something to
    // wait for.
    labels[0] = 1;
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 0, 1, 0), 0);
    cp.Drain();
    ASSERT_TRUE(WaitFlipCount(1));
    VideoOutPort* port = Driver()->GetPort(1);
    // Past the deadline the test frees the label itself, so the waiter ends.
    BlockingCall waiter{[port, labels] { port->WaitVoLabel([labels] { return labels[0] == 0; }); },
                        [port, labels] {
                            {
                                // The label changes under the port's mutex and the notification
                                // follows, so a waiter that tests its condition under that mutex
                                // cannot miss the change between its test and its sleep.
                                std::scoped_lock lock{port->vo_mutex};
                                labels[0] = 0;
                            }
                            port->label_cv.notify_all();
                        }};
    labels[1] = 1;
    // Flipping to buffer 1 takes buffer 0 off the screen. This must clear labels[0] and also wake
    // the waiter; a cleared label without a notification would leave it asleep.
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 1, 1, 1), 0);
    cp.Drain();
    EXPECT_TRUE(waiter.Finish()) << "the label waiter was not woken within the deadline";
}

TEST_F(VideoOut, FlipsOutstandingAtCloseNeverMakeCountsNegative) {
    ASSERT_EQ(Register(0, 2), 0);
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 0, 1, 1), 0);
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, -1, 1, 2), 0);
    // Both flips are still in cp when the port closes, so their preparation runs against a closed
    // port with its buffers gone.
    EXPECT_EQ(sceVideoOutClose(handle), 0);
    cp.Drain(); // the buffer flip finds its slot freed; the blank one flips
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    // Just the blank flip is counted. The counters must end at 0 and not at -1, although Close and
    // the late commands both deal with the same two flips.
    ASSERT_TRUE(WaitFlipCount(1));
    EXPECT_EQ(sceVideoOutIsFlipPending(handle), 0);
    EXPECT_EQ(Status().gc_queue_num, 0);
}

TEST_F(VideoOut, AFlipOfABufferFreedBeforePreparationIsDropped) {
    ASSERT_EQ(Register(0, 2), 0);
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 1, 1, 5), 0);
    EXPECT_EQ(sceVideoOutUnregisterBuffers(handle, 0), 0);
    // Preparation happens in this drain, after the slot was freed. The flip leaves the pending
    // count here but is not counted as shown, so there is no flip to wait for.
    cp.Drain();
    EXPECT_EQ(sceVideoOutIsFlipPending(handle), 0);
    EXPECT_EQ(Status().count, 0u);
}

TEST_F(VideoOut, EndOfPipeFlipsWaitForTheLabel) {
    ASSERT_EQ(Register(0, 2), 0);
    VideoOutPort* port = Driver()->GetPort(1);
    u64* labels = Labels();
    labels[0] = 1;
    auto t0 = Clock::now();
    // With the label already at 1 the flip goes ahead without waiting, hence the upper bound of 15
    // ms.
    RunEopFlip(*Driver(), port, 0, 11);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds{15});
    labels[1] = 0;
    t0 = Clock::now();
    // Nothing sets labels[1] after it was cleared, yet the call returns: the wait for a nonzero
    // label is bounded. The 20 ms floor lies above the 15 ms limit of the first case, so one
    // duration cannot pass as both.
    RunEopFlip(*Driver(), port, 1, 12);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds{20});
    EXPECT_EQ(cp.Size(), 0u) << "end-of-pipe flips are prepared at once";
    ASSERT_TRUE(WaitFlipCount(2));
    const FlipStatus s = Status();
    EXPECT_EQ(s.gc_queue_num, 0);
    EXPECT_EQ(s.flip_arg, 12);
}

TEST_F(VideoOut, FlipAndVblankEventsArriveOnAKernelEventQueue) {
    using namespace Libraries::Kernel;
    // Switched before any event is added, so that adding, triggering and removing all go to the
    // same kind of queue.
    SetEventQueueAccess(KernelEventQueues());
    const EqueueHandle queue = CreateEqueue("videoout");
    const s64 q = static_cast<s64>(queue->Handle());
    int udata = 0;
    ASSERT_EQ(sceVideoOutAddFlipEvent(q, handle, &udata), 0);
    ASSERT_EQ(sceVideoOutAddVblankEvent(q, handle, nullptr), 0);
    EXPECT_EQ(sceVideoOutAddFlipEvent(q + 1000, handle, nullptr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE);
    ASSERT_EQ(Register(0, 2), 0);
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 1, 1, 0x1234), 0);
    cp.Drain();
    bool flip_seen = false;
    bool vblank_seen = false;
    const auto end = Clock::now() + kDeadline;
    // Vblank events keep coming and may arrive before or after the flip event, so the loop
    // collects batches of up to four until it has seen both kinds or the deadline passes.
    while (!(flip_seen && vblank_seen) && Clock::now() < end) {
        OrbisKernelEvent events[4]{};
        const int n = queue->WaitForEvents(events, 4, 1'000'000);
        for (int i = 0; i < n; ++i) {
            const auto* e = &events[i];
            EXPECT_EQ(e->filter, Filter::VideoOut);
            EXPECT_EQ(sceVideoOutGetEventCount(e), 0);
            s64 data = 0;
            ASSERT_EQ(sceVideoOutGetEventData(e, &data), 0);
            if (e->ident == kFlipEventIdent) {
                flip_seen = true;
                EXPECT_EQ(sceVideoOutGetEventId(e), 0);
                // The decoded data is the flip argument alone, without the low 16 bits that the
                // raw record carries.
                EXPECT_EQ(data, 0x1234);
                EXPECT_EQ(e->udata, &udata);
            } else {
                vblank_seen = true;
                EXPECT_EQ(sceVideoOutGetEventId(e), 1);
            }
        }
    }
    EXPECT_TRUE(flip_seen);
    EXPECT_TRUE(vblank_seen);
    // Close removes both events from the queue.
    EXPECT_EQ(sceVideoOutClose(handle), 0);
    EXPECT_FALSE(queue->EventExists(kFlipEventIdent, Filter::VideoOut));
    EXPECT_FALSE(queue->EventExists(kVblankEventIdent, Filter::VideoOut));
    // The queue goes after Close has removed its events from it. The recording access is then
    // restored, so the driver does not reach for the deleted queue while TearDown runs.
    DeleteEqueue(queue->Handle());
    SetEventQueueAccess(RecordingQueues::Access());
}

TEST_F(VideoOut, EndOfPipeFlipsRunAtTheFlipInterrupt) {
    ASSERT_EQ(Register(0, 2), 0);
    EXPECT_EQ(sceVideoOutSubmitEopFlip(2, 0, 1, 1, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sceVideoOutSubmitEopFlip(handle, 16, 1, 1, nullptr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX);
    // A label of 1 lets the flip pass without the bounded wait for it.
    Labels()[0] = 1;
    ASSERT_EQ(sceVideoOutSubmitEopFlip(handle, 0, 1, 33, nullptr), 0);
    EXPECT_EQ(Status().count, 0u) << "nothing happens before the interrupt";
    // The interrupt is raised on a second thread, not the one that submitted the flip, and the
    // join ensures that Signal has returned before the test goes on.
    std::thread{[] {
        Common::Singleton<Platform::IrqController>::Instance()->Signal(
            Platform::InterruptId::GfxFlip);
    }}.join();
    ASSERT_TRUE(WaitFlipCount(1));
    const FlipStatus s = Status();
    EXPECT_EQ(s.flip_arg, 33);
    EXPECT_EQ(s.gc_queue_num, 0);
    // The flip was shown without any drain, so it did not pass through the command processor's
    // queue.
    EXPECT_EQ(cp.Size(), 0u);
}

TEST(VideoOutEvents, IdDataAndCountFromTheRecord) {
    // Laid out to match the kernel event it is cast to below; fields must keep their order and
    // widths or the calls would read the wrong bytes.
    struct Record {
        u64 ident;
        s16 filter;
        u16 flags;
        u32 fflags;
        s64 data;
        void* udata;
    };
    struct Case {
        u64 ident;
        s16 filter;
        s32 id;
    };
    // The id follows from the low bits of ident, so 0x10006 counts as 6. A wrong filter is refused
    // even when the ident is known.
    const Case cases[]{
        {6, -13, 0},
        {7, -13, 1},
        {0x63, -13, 1},
        {0x59, -13, 2},
        {0x51, -13, 8},
        {0x58, -13, 12},
        {0x10006, -13, 0},
        {5, -13, ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT},
        {6, -14, ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT},
    };
    for (const Case& c : cases) {
        const Record r{c.ident, c.filter, 0, 0, (42 << 16) | 6, nullptr};
        const auto* e = reinterpret_cast<const Libraries::Kernel::OrbisKernelEvent*>(&r);
        EXPECT_EQ(sceVideoOutGetEventId(e), c.id) << c.ident << " " << c.filter;
        s64 data = 0;
        // Data and count depend on the filter alone: ident 5 has no id, but its data is still
        // returned. From (42 << 16) | 6 the low 16 bits are dropped, which leaves 42.
        const s32 expected = c.filter == -13 ? 0 : ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
        EXPECT_EQ(sceVideoOutGetEventData(e, &data), expected);
        EXPECT_EQ(sceVideoOutGetEventCount(e), expected);
        if (expected == 0) {
            EXPECT_EQ(data, 42);
        }
    }
    EXPECT_EQ(sceVideoOutGetEventId(nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(sceVideoOutGetEventCount(nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
}

TEST_F(VideoOut, GammaModesAndCapabilities) {
    SceVideoOutColorSettings settings{};
    // Both ends of the range 0.1 to 2.0 are accepted. The refused values just outside it must
    // leave the stored gamma at 2.0.
    EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, 0.1f), 0);
    EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, 2.0f), 0);
    EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, 2.01f),
              ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, 0.09f),
              ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(settings.gamma, 2.0f);
    EXPECT_EQ(sceVideoOutAdjustColor(handle, &settings), 0);
    EXPECT_EQ(presenter.gamma.load(), 2.0f);

    // The buffer is longer than the 24 bytes passed as size, so a write past that size shows up in
    // byte 24. The alignment allows the cast to SceVideoOutMode.
    alignas(8) u8 mode[32];
    std::memset(mode, 0, sizeof(mode));
    sceVideoOutModeSetAny_(reinterpret_cast<SceVideoOutMode*>(mode), 24);
    u32 size = 0;
    // The first four bytes receive the size, and the 0xFF fill that stands for any value is
    // checked from byte 6 up to byte 23.
    std::memcpy(&size, mode, 4);
    EXPECT_EQ(size, 24u);
    EXPECT_EQ(mode[6], 0xFF);
    EXPECT_EQ(mode[23], 0xFF);
    EXPECT_EQ(mode[24], 0) << "only size bytes are filled";
    const auto* m = reinterpret_cast<const SceVideoOutMode*>(mode);
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(handle, 0, m, nullptr, 0, 0), 0);
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(handle, 1, m, nullptr, 0, 0),
              ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    mode[6] = 12; // HDR, but the game lacks the attribute bit
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(handle, 0, m, nullptr, 0, 0), 0);
    // The HDR request is answered with success but changes nothing on the port, so a caller cannot
    // tell from the return code that HDR stayed off.
    EXPECT_FALSE(Driver()->GetPort(1)->hdr_requested.load());
    mode[6] = 3;
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(handle, 0, m, nullptr, 0, 0),
              ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);

    // Starts with all bits set, so a result of 0 proves that the call wrote it. The presenter
    // offers HDR here, which leaves the game's attribute bit as the one thing that holds it back.
    SceVideoOutDeviceCapabilityInfo caps{~0ull};
    presenter.hdr_available = true;
    EXPECT_EQ(sceVideoOutGetDeviceCapabilityInfo(handle, &caps), 0);
    EXPECT_EQ(caps.capability, 0u) << "no HDR without the game's attribute bit";
}

TEST_F(VideoOut, FlipRateIsStoredPerPort) {
    EXPECT_EQ(sceVideoOutSetFlipRate(handle, 2), 0);
    EXPECT_EQ(Driver()->GetPort(1)->flip_rate.load(), 2);
    EXPECT_EQ(sceVideoOutSetFlipRate(9, 1), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    // A negative rate flips at every vblank instead of stopping the driver.
    EXPECT_EQ(sceVideoOutSetFlipRate(handle, -1), 0);
    ASSERT_EQ(Register(0, 1), 0);
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 0, 1, 0), 0);
    cp.Drain();
    EXPECT_TRUE(WaitFlipCount(1));
}

// Every video-out import the game names is registered under the NID of that
// name, and the table's 30 entries are exactly those (the resolution, vblank
// status and vblank event entries under two NIDs each).
TEST(VideoOutNames, RegisteredNidsAreTheHashesOfTheImportNames) {
    // The symbol table is shared by the process and may already have entries, so the test looks at
    // what RegisterLib appends after this index.
    const size_t before = Core::Loader::Symbols().size();
    Core::Loader::SymbolsResolver symbols;
    RegisterLib(&symbols);
    const auto& table = Core::Loader::Symbols();
    ASSERT_EQ(table.size() - before, 30u);
    std::ifstream names{TARVEX_IMPORT_NAMES};
    size_t found = 0;
    // Rows hold a library and a name; short rows and other libraries are skipped. If the file
    // cannot be opened the loop does not run, and the check for 27 names below fails.
    for (std::string line; std::getline(names, line);) {
        std::istringstream row{line};
        std::string library;
        std::string name;
        if (!(row >> library >> name) || library != "libSceVideoOut") {
            continue;
        }
        // An NID is 11 characters plus the terminating zero.
        char nid[12];
        runtime_nid(name.c_str(), nid);
        EXPECT_NE(Core::Loader::FindSymbol(nid), 0u) << name << " " << nid;
        ++found;
    }
    // 27 names and three second NIDs make up the 30 entries.
    EXPECT_EQ(found, 27u);
    for (size_t i = before; i < table.size(); ++i) {
        EXPECT_EQ(table[i].library, "libSceVideoOut");
    }
    // Fixed pairs test the hash itself. The loop above could not notice a wrong hash if the table
    // had been built with the same one.
    const std::pair<const char*, const char*> checks[]{
        {"sceVideoOutSubmitFlip", "U46NwOiJpys"},
        {"sceVideoOutOpen", "Up36PTk687E"},
        {"sceVideoOutRegisterBuffers", "w3BY+tAEiQY"},
    };
    for (const auto& [name, expected] : checks) {
        char nid[12];
        runtime_nid(name, nid);
        EXPECT_STREQ(nid, expected);
    }
    // This test has no fixture to clean up after RegisterLib, so it ends the driver itself.
    DestroyDriver();
}

TEST(VideoOutNames, PixelFormats) {
    EXPECT_EQ(GetPixelFormatString(PixelFormat::A8B8G8R8Srgb), "A8B8G8R8Srgb");
    EXPECT_EQ(GetPixelFormatString(PixelFormat::A16R16G16B16Float), "A16R16G16B16Float");
    // A value outside the known formats is printed in hexadecimal, so a log still shows what the
    // game asked for.
    EXPECT_EQ(GetPixelFormatString(PixelFormat{0x1234}), "Unknown(0x1234)");
}

} // namespace
} // namespace VideoOutTest
