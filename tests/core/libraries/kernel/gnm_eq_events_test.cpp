// End-of-pipe events: GPU interrupts signalled on the controller trigger the
// GraphicsCore events of the attached kernel event queues.
#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnm_eq_events.h"
#include "core/libraries/kernel/equeue_entries.h"
#include "core/libraries/kernel/irq_controller.h"
#include "gpu/shim/symbols.h"
#include "runtime/loader/nid.h"

namespace {

using namespace Libraries::Kernel;
using Libraries::GnmDriver::sceGnmAddEqEvent;
using Libraries::GnmDriver::sceGnmDeleteEqEvent;
using Libraries::GnmDriver::sceGnmGetEqEventType;
using Platform::InterruptId;

// Drives the GraphicsCore event functions as a guest would and the interrupt controller as the GPU
// would, then checks what a wait on the kernel queue returns. A fixture test attaches an event id
// to the queue made in SetUp, raises an interrupt through Signal and collects deliveries with Poll
// or a timed wait. The controller is the process-wide one, so an attachment left behind would
// reach later tests; tests delete their events or leave that to the deletion of the queue. The
// closing tests cover the symbol table entries and the id check that ends the process.
constexpr s32 kBadHandle = static_cast<s32>(0x80020009);
constexpr s32 kTimedOut = static_cast<s32>(0x8002003C);

// The threadsafe style starts the binary again for each death test child, so the child builds its
// own queue in SetUp instead of going on from a fork of a process that may have threads.
class FreshChildren : public testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
// The initialiser runs before main, early enough for RUN_ALL_TESTS to see the environment.
// GoogleTest takes ownership, so the object must not be deleted here.
[[maybe_unused]] testing::Environment* const kFreshChildren =
    testing::AddGlobalTestEnvironment(new FreshChildren);

void Signal(InterruptId id) {
    Common::Singleton<Platform::IrqController>::Instance()->Signal(id);
}

struct GnmEop : testing::Test {
    SceKernelEqueue q = 0;
    int tag = 0;
    void SetUp() override { ASSERT_EQ(sceKernelCreateEqueue(&q, "eop"), 0); }
    void TearDown() override { sceKernelDeleteEqueue(q); }

    // A wait that does not block: the count, or -1 on an error.
    s32 Poll(OrbisKernelEvent* events, s32 capacity) const {
        // Starts at -1 so that a successful wait that leaves the count unwritten does not pass for
        // an empty poll.
        s32 count = -1;
        const u32 zero = 0;
        const s32 result = sceKernelWaitEqueue(q, events, capacity, &count, &zero);
        // With a zero limit an empty queue reports a timeout, which counts as 0 events; other
        // errors become -1 and fail a comparison with 0 or 1.
        return result == 0 ? count : (result == kTimedOut ? 0 : -1);
    }
};

TEST_F(GnmEop, EndOfPipeDeliversOneClearedEvent) {
    ASSERT_EQ(sceGnmAddEqEvent(q, 64, &tag), 0);
    Signal(InterruptId::GfxEop);
    OrbisKernelEvent event{};
    s32 count = 0;
    // A ceiling, not a delay: the signal was raised before the wait, and the Poll calls below
    // depend on the event being pending once Signal returns.
    const u32 wait = 20'000'000;
    ASSERT_EQ(sceKernelWaitEqueue(q, &event, 1, &count, &wait), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(event.ident, 64u);
    EXPECT_EQ(event.filter, Filter::GraphicsCore);
    EXPECT_EQ(event.flags, EV_CLEAR);
    EXPECT_EQ(event.data, 64u);
    EXPECT_EQ(event.udata, &tag);
    EXPECT_EQ(sceGnmGetEqEventType(&event), 64u);
    // No signal came since the last wait, so a timeout here proves that the delivery cleared the
    // event.
    const u32 brief = 10'000;
    EXPECT_EQ(sceKernelWaitEqueue(q, &event, 1, &count, &brief), kTimedOut);
    // Two interrupts before the wait make one delivery.
    Signal(InterruptId::GfxEop);
    Signal(InterruptId::GfxEop);
    OrbisKernelEvent events[2]{};
    // With room for two, a count of 1 shows that the signals were merged, not that the array was
    // full.
    ASSERT_EQ(Poll(events, 2), 1);
    EXPECT_EQ(events[0].data, 64u);
    EXPECT_EQ(sceGnmDeleteEqEvent(q, 64), 0);
    Signal(InterruptId::GfxEop);
    EXPECT_EQ(Poll(events, 2), 0);
}

TEST_F(GnmEop, ComputeReleasesTriggerAndFlipsDoNot) {
    ASSERT_EQ(sceGnmAddEqEvent(q, 3, &tag), 0);
    ASSERT_EQ(sceGnmAddEqEvent(q, 8, &tag), 0);
    Signal(InterruptId::GfxFlip);
    OrbisKernelEvent events[2]{};
    // Both ids are attached by now, so an empty poll shows that the flip interrupt triggers
    // neither of them.
    EXPECT_EQ(Poll(events, 2), 0);
    Signal(InterruptId::Compute3RelMem);
    ASSERT_EQ(Poll(events, 2), 1);
    EXPECT_EQ(events[0].ident, 3u);
    EXPECT_EQ(sceGnmGetEqEventType(&events[0]), 3u);
    EXPECT_EQ(sceGnmDeleteEqEvent(q, 3), 0);
    EXPECT_EQ(sceGnmDeleteEqEvent(q, 8), 0);
}

TEST_F(GnmEop, UnknownQueuesAndDetachedDeletes) {
    EXPECT_EQ(sceGnmAddEqEvent(0x7FFF'FFFF, 64, nullptr), kBadHandle);
    EXPECT_EQ(sceGnmDeleteEqEvent(0x7FFF'FFFF, 64), kBadHandle);
    EXPECT_EQ(sceGnmDeleteEqEvent(q, 64), 0); // never attached
}

// Attaching twice refreshes udata instead of ending the process; two queues
// can attach to the same interrupt.
TEST_F(GnmEop, ReattachRefreshesAndQueuesShareAnId) {
    SceKernelEqueue other = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&other, "other"), 0);
    int second = 0;
    ASSERT_EQ(sceGnmAddEqEvent(q, 64, &tag), 0);
    ASSERT_EQ(sceGnmAddEqEvent(q, 64, &second), 0);
    ASSERT_EQ(sceGnmAddEqEvent(other, 64, &tag), 0);
    Signal(InterruptId::GfxEop);
    OrbisKernelEvent events[2]{};
    // A second attachment kept beside the first would make this 2; one event with the newer udata
    // shows replacement.
    ASSERT_EQ(Poll(events, 2), 1);
    EXPECT_EQ(events[0].udata, &second);
    s32 count = 0;
    const u32 zero = 0;
    ASSERT_EQ(sceKernelWaitEqueue(other, events, 2, &count, &zero), 0);
    EXPECT_EQ(count, 1);
    // Deleted while still attached: the queue's deletion has to take its handler off the shared
    // controller.
    EXPECT_EQ(sceKernelDeleteEqueue(other), 0);
    EXPECT_EQ(sceGnmDeleteEqEvent(q, 64), 0);
}

// A queue deleted while attached is detached: a later signal reaches nothing,
// and new queues attach to the same interrupt freely.
TEST_F(GnmEop, DeletedQueueIsDetached) {
    auto& irq = *Common::Singleton<Platform::IrqController>::Instance();
    // The held reference ends with each round, so a later queue may get the same address and must
    // still be able to attach.
    for (int round = 0; round < 3; ++round) {
        SceKernelEqueue doomed = 0;
        ASSERT_EQ(sceKernelCreateEqueue(&doomed, "doomed"), 0);
        ASSERT_EQ(sceGnmAddEqEvent(doomed, 64, &tag), 0);
        const EqueueHandle held = GetEqueue(doomed); // keeps its address unique
        // The empty handler is a probe. Its refusal shows that attaching registered a handler with
        // the queue's address as the owner key.
        ASSERT_FALSE(irq.TryRegister(
            InterruptId::GfxEop, [](InterruptId) {}, held.get()));
        ASSERT_EQ(sceKernelDeleteEqueue(doomed), 0);
        // The slot holds nothing for it any more.
        EXPECT_TRUE(irq.TryRegister(
            InterruptId::GfxEop, [](InterruptId) {}, held.get()));
        // Takes the probe away, or it would stay on the shared controller and block the key for a
        // later queue at this address.
        irq.Unregister(InterruptId::GfxEop, held.get());
        Signal(InterruptId::GfxEop);
        OrbisKernelEvent event{};
        EXPECT_EQ(held->WaitForEvents(&event, 1, 0), 0);
    }
}

TEST(GnmEopRegistration, ThreeFunctionsUnderTheirNames) {
    const struct {
        const char* name;
        const void* function;
    } entries[] = {
        {"sceGnmAddEqEvent", reinterpret_cast<const void*>(&sceGnmAddEqEvent)},
        {"sceGnmDeleteEqEvent", reinterpret_cast<const void*>(&sceGnmDeleteEqEvent)},
        {"sceGnmGetEqEventType", reinterpret_cast<const void*>(&sceGnmGetEqEventType)},
    };
    // The table is shared by the process and may already hold entries, so the new ones are found
    // by their offset from this size.
    const std::size_t before = Core::Loader::Symbols().size();
    Libraries::GnmDriver::RegisterEqEventFunctions();
    ASSERT_EQ(Core::Loader::Symbols().size(), before + 3);
    for (std::size_t i = 0; i < 3; ++i) {
        char nid[12];
        runtime_nid(entries[i].name, nid);
        const Core::Loader::Symbol& added = Core::Loader::Symbols()[before + i];
        // Compares by position, so the entries above must stand in the order in which the
        // functions are registered.
        EXPECT_EQ(added.nid, nid) << entries[i].name;
        EXPECT_EQ(added.library, "libSceGnmDriver");
        EXPECT_EQ(added.module, "libSceGnmDriver");
        EXPECT_EQ(Core::Loader::FindSymbol(nid), reinterpret_cast<u64>(entries[i].function));
    }
}

using GnmEopDeathTest = GnmEop;

TEST_F(GnmEopDeathTest, IdPastTheLastSlotEndsTheProcess) {
    EXPECT_EXIT(sceGnmAddEqEvent(q, 65, nullptr), testing::ExitedWithCode(23),
                "Invalid IRQ number");
    // The low 32 bits of this id are 64, a valid slot. The exit shows that the range check sees
    // the full 64-bit value before any narrowing.
    EXPECT_EXIT(sceGnmDeleteEqEvent(q, (u64{1} << 32) + 64), testing::ExitedWithCode(23),
                "Invalid IRQ number");
}

} // namespace
