// The GPU interrupt controller: order of persistent and one-shot handlers,
// owners, the unnamed numbers and the fatal checks.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/kernel/irq_controller.h"

namespace {

using Platform::InterruptId;
using Platform::IrqController;

// Checks the interrupt controller on its own, without event queues. Tests register handlers that
// record a name or id, raise interrupts with Signal on the same thread, and compare the record
// with the expected order; one test signals from four threads to look for overlaps. The fixture
// builds a private controller per test, so handlers do not leak between tests, while a separate
// test covers the process-wide instance. The death tests run their statements in a child process,
// started afresh because of the style set here.
class FreshChildren : public testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
[[maybe_unused]] testing::Environment* const kFreshChildren =
    testing::AddGlobalTestEnvironment(new FreshChildren);

// Each test has its own controller; what ran is recorded in order.
struct IrqControllerEdges : testing::Test {
    std::unique_ptr<IrqController> irq = std::make_unique<IrqController>();
    std::vector<std::string> ran;

    // Copies the name, because the caller's string is gone when the handler runs. It also keeps
    // the fixture's address, so a handler may run only while the fixture lives.
    Platform::IrqHandler Record(std::string name) {
        return [this, name](InterruptId) { ran.push_back(name); };
    }
};

TEST_F(IrqControllerEdges, SignalWithoutHandlersIsNotRemembered) {
    irq->Signal(InterruptId::GfxFlip);
    irq->RegisterOneShot(InterruptId::GfxFlip, Record("late"));
    EXPECT_TRUE(ran.empty());
    irq->Signal(InterruptId::GfxFlip);
    EXPECT_EQ(ran, std::vector<std::string>{"late"});
}

TEST_F(IrqControllerEdges, OneShotHandlersRunOnePerSignalInOrder) {
    irq->RegisterOneShot(InterruptId::GfxFlip, Record("first"));
    irq->RegisterOneShot(InterruptId::GfxFlip, Record("second"));
    // Three signals for two handlers: the third finds none waiting and must add nothing.
    for (int i = 0; i < 3; ++i) {
        irq->Signal(InterruptId::GfxFlip);
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

TEST_F(IrqControllerEdges, PersistentRunsBeforeTheOneShot) {
    irq->RegisterOneShot(InterruptId::GfxEop, Record("once"));
    irq->Register(InterruptId::GfxEop, Record("always"), nullptr);
    irq->Signal(InterruptId::GfxEop);
    irq->Signal(InterruptId::GfxEop);
    // The one-shot was registered first and still runs second, so the kind of handler decides and
    // not the time of registration. The second signal shows that it was used up.
    EXPECT_EQ(ran, (std::vector<std::string>{"always", "once", "always"}));
}

TEST_F(IrqControllerEdges, OwnersAreKeysPerSlot) {
    int a = 0, b = 0;
    // Null is an ordinary owner key here: it may be used once per slot, and the same key in
    // another slot does not collide.
    irq->Register(InterruptId::GpuIdle, Record("null"), nullptr);
    irq->Register(InterruptId::GfxEop, Record("null on eop"), nullptr); // another slot
    irq->Register(InterruptId::GpuIdle, Record("a"), &a);
    // A taken key makes TryRegister return false and keep the first handler, so "again" must not
    // show up in the record.
    EXPECT_FALSE(irq->TryRegister(InterruptId::GpuIdle, Record("again"), &a));
    irq->Unregister(InterruptId::GpuIdle, &b); // never registered: no change
    irq->Signal(InterruptId::GpuIdle);
    // Sorted because the test leaves the order among persistent handlers of one slot open.
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "null"}));
    ran.clear();
    irq->Unregister(InterruptId::GpuIdle, &a);
    irq->Signal(InterruptId::GpuIdle);
    EXPECT_EQ(ran, std::vector<std::string>{"null"});
    ran.clear();
    // Clears the owner from more than one slot: both signals that follow must run nothing.
    irq->UnregisterOwner(nullptr);
    irq->Signal(InterruptId::GpuIdle);
    irq->Signal(InterruptId::GfxEop);
    EXPECT_TRUE(ran.empty());
}

// 7 and 10 ... 63 have slots (and no names); handlers receive the id.
TEST_F(IrqControllerEdges, UnnamedNumbersAreAccepted) {
    std::vector<u32> seen;
    for (u32 id = 0; id < IrqController::NumSlots; ++id) {
        const auto irq_id = static_cast<InterruptId>(id);
        irq->Register(
            irq_id, [&](InterruptId got) { seen.push_back(u32(got)); }, nullptr);
        // The added 100 marks the one-shot's entry. Id 3 records 3 and then 103, at positions 6
        // and 7, which is what the loop below reads back.
        irq->RegisterOneShot(irq_id, [&](InterruptId got) { seen.push_back(u32(got) + 100); });
        irq->Signal(irq_id);
        irq->Unregister(irq_id, nullptr);
    }
    ASSERT_EQ(seen.size(), 2 * IrqController::NumSlots);
    for (u32 id = 0; id < IrqController::NumSlots; ++id) {
        EXPECT_EQ(seen[2 * id], id);
        EXPECT_EQ(seen[2 * id + 1], id + 100);
    }
    EXPECT_EQ(Platform::InterruptName(InterruptId{7}), "");
    EXPECT_EQ(Platform::InterruptName(InterruptId{63}), "");
    EXPECT_EQ(Platform::InterruptName(InterruptId::GfxEop), "GfxEop");
    EXPECT_EQ(Platform::InterruptName(InterruptId::Compute6RelMem), "Compute6RelMem");
}

// Handlers of one slot never overlap, whichever threads signal.
TEST_F(IrqControllerEdges, HandlersOfASlotAreSerialised) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    // A plain int on purpose: it relies on the controller to serialise the handlers, and lost
    // increments would leave it below 4 * 2000 = 8000.
    int runs = 0;
    irq->Register(
        InterruptId::GfxEop,
        [&](InterruptId) {
            // fetch_add returns the value from before, so anything but 0 means another thread is
            // inside the handler, and the comparison adds 1.
            overlaps += inside.fetch_add(1) != 0;
            ++runs;
            inside.fetch_sub(1);
        },
        nullptr);
    {
        // The vector's destructor joins the threads at the end of this block, so the checks below
        // read final values.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    irq->Signal(InterruptId::GfxEop);
                }
            });
        }
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(runs, 8000);
}

TEST(IrqControllerSingleton, OneControllerPerProcess) {
    EXPECT_EQ(Common::Singleton<IrqController>::Instance(),
              Common::Singleton<IrqController>::Instance());
}

using IrqControllerDeathTest = IrqControllerEdges;

TEST_F(IrqControllerDeathTest, FatalChecksEndWithCode23) {
    // Both calls have to run in the child: the first fills the null key of the slot and the second
    // meets it. Register ends the process where TryRegister would return false.
    const auto second = [this] {
        irq->Register(InterruptId::GpuIdle, Record("h"), nullptr);
        irq->Register(InterruptId::GpuIdle, Record("h2"), nullptr);
    };
    EXPECT_EXIT(second(), testing::ExitedWithCode(23), "The handler is already registered!");
    // One past 64, the highest id used in these tests. Signal reports it with a message of its
    // own, unlike the registering calls.
    const auto bad = static_cast<InterruptId>(65);
    EXPECT_EXIT(irq->Register(bad, Record("h"), nullptr), testing::ExitedWithCode(23),
                "Invalid IRQ number");
    EXPECT_EXIT(irq->Unregister(bad, nullptr), testing::ExitedWithCode(23), "Invalid IRQ number");
    EXPECT_EXIT(irq->RegisterOneShot(bad, Record("h")), testing::ExitedWithCode(23),
                "Invalid IRQ number");
    EXPECT_EXIT(irq->Signal(bad), testing::ExitedWithCode(23), "Unexpected IRQ signaled");
}

} // namespace
