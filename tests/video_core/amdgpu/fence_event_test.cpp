// The road of a fence to the guest: a graphics submission ending in an
// end-of-pipe event and a compute ring ending in a release, both run by the
// command processor's worker; a thread waiting on a kernel event queue
// attached to the interrupts sees each event with the value already in
// memory.

#include <memory>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnm_eq_events.h"
#include "core/libraries/kernel/equeue_entries.h"
#include "core/libraries/kernel/irq_controller.h"
#include "video_core/amdgpu/liverpool_fences.h"

#include "tests/video_core/amdgpu/liverpool_fixture.h"

namespace AmdGpu::Testing {
namespace {

using namespace Libraries::Kernel;

class FenceEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(arena.ok) << "guest arena address taken";
        SetFenceRangeCheck(GuestArena::Contains);
        // What the graphics driver installs: interrupts go to the controller.
        Liverpool::SetInterruptSink([](InterruptId id) {
            Common::Singleton<Platform::IrqController>::Instance()->Signal(
                Platform::InterruptId(u32(id)));
        });
        lp = std::make_unique<Liverpool>();
        lp->guest_memory_check = GuestArena::Contains;
        ASSERT_EQ(sceKernelCreateEqueue(&queue, "fence"), 0);
    }
    void TearDown() override {
        lp.reset();
        sceKernelDeleteEqueue(queue);
        Liverpool::SetInterruptSink({});
        SetFenceRangeCheck(nullptr);
    }
    // One event, waiting up to a generous deadline.
    OrbisKernelEvent WaitOne() {
        OrbisKernelEvent event{};
        s32 count = 0;
        const u32 timeout_us = 30'000'000;
        EXPECT_EQ(sceKernelWaitEqueue(queue, &event, 1, &count, &timeout_us), 0);
        EXPECT_EQ(count, 1);
        return event;
    }

    GuestArena arena;
    std::unique_ptr<Liverpool> lp;
    SceKernelEqueue queue = 0;
    int tag = 0;
};

TEST_F(FenceEventTest, EndOfPipeValueIsThereWhenTheEventArrives) {
    ASSERT_EQ(Libraries::GnmDriver::sceGnmAddEqEvent(queue, 64, &tag), 0);
    const u64 label = GuestArena::Base + 0x1000;
    const u64 fence = GuestArena::Base + 0x2000;
    Pm4 dcb;
    dcb.WriteData(label, {0x1AB});
    dcb.Eop(fence, 2, 2, 0x0000CAFE0000F00Dull);
    lp->SubmitGfx(dcb.Place(0x8000), {});
    const OrbisKernelEvent event = WaitOne();
    EXPECT_EQ(event.ident, 64u);
    EXPECT_EQ(event.udata, &tag);
    EXPECT_EQ(*GuestArena::At<u64>(0x2000), 0x0000CAFE0000F00Dull);
    EXPECT_EQ(*GuestArena::At(0x1000), 0x1ABu);
}

TEST_F(FenceEventTest, ComputeReleaseRaisesItsPipe) {
    ASSERT_EQ(Libraries::GnmDriver::sceGnmAddEqEvent(queue, 3, &tag), 0);
    const u32 vqid = lp->MapAscQueue(GuestArena::Base + 0x10000, GuestArena::Base + 0x200, 64, 3);
    const u64 fence = GuestArena::Base + 0x3000;
    lp->SubmitAsc(vqid, Pm4{}.ReleaseMem(fence, 1, 2, 0x5EED).Place(0x10000));
    const OrbisKernelEvent event = WaitOne();
    EXPECT_EQ(event.ident, 3u);
    EXPECT_EQ(*GuestArena::At(0x3000), 0x5EEDu);
    // The read offset moves once the packet is complete, after its interrupt.
    EXPECT_TRUE(WaitFor([] { return std::atomic_ref<u32>(*GuestArena::At(0x200)).load() == 7; }));
}

} // namespace
} // namespace AmdGpu::Testing
