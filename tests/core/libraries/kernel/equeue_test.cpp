// Kernel event queues through the guest-facing functions: handles and names,
// user, timer and high-resolution timer events, video-out data, posix_kevent,
// registration, and the bad inputs a game can pass.
#include <sys/mman.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/equeue_entries.h"
#include "gpu/shim/kernel_service.h"
#include "gpu/shim/kernel_shims.h"
#include "gpu/shim/symbols.h"
#include "runtime/loader/nid.h"

namespace {

using namespace Libraries::Kernel;
using Clock = std::chrono::steady_clock;

// Expected results are 0x80020000 plus an error number, negative once cast to s32. The
// posix_kevent tests below compare the bare number instead: 2, 9, 14 or 22.
constexpr s32 kNoEntry = static_cast<s32>(0x80020002);
constexpr s32 kBadHandle = static_cast<s32>(0x80020009);
constexpr s32 kFault = static_cast<s32>(0x8002000E);
constexpr s32 kInvalid = static_cast<s32>(0x80020016);
constexpr s32 kTimedOut = static_cast<s32>(0x8002003C);
constexpr s32 kNameTooLong = static_cast<s32>(0x8002003F);
// Generous: a loaded 2-core machine may stall a thread for a long time.
constexpr u32 kLongWaitUs = 20'000'000;

// Runs once before the first test. The "threadsafe" style makes a death test start the test
// program afresh for its child instead of only forking, so the child passes through this set-up
// too and has its own kernel service and handle count.
class KernelService : public testing::Environment {
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        StartKernelService();
    }
};
// The initialiser runs before main, which registers the environment in time. googletest takes
// ownership of the object, so it must not be deleted here.
[[maybe_unused]] testing::Environment* const kService =
    testing::AddGlobalTestEnvironment(new KernelService);

// A queue made for one test and deleted after it.
struct Queue {
    // Stays 0 if creation fails, and 0 is a handle that the functions refuse.
    SceKernelEqueue handle = 0;
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    Queue() { EXPECT_EQ(sceKernelCreateEqueue(&handle, "test"), 0); }
    ~Queue() { sceKernelDeleteEqueue(handle); }
    // Gives access to the queue object itself, for calls that have no guest-facing form. The
    // handle is looked up on each use and the reference lasts until the end of the expression.
    EqueueHandle operator->() const { return GetEqueue(handle); }

    // Waits for one record at most kLongWaitUs; false on time-out.
    bool WaitOne(OrbisKernelEvent& event, u32 timeout_us = kLongWaitUs) const {
        // Starts at -1 so that a call which succeeds without storing a count is not taken for a
        // delivery.
        s32 count = -1;
        const s32 result = sceKernelWaitEqueue(handle, &event, 1, &count, &timeout_us);
        return result == 0 && count == 1;
    }
    // Collects what is pending without waiting. Returns the number of records, 0 when the wait
    // timed out with a count of 0, and -1 for every other outcome, so a test expecting 0 does not
    // pass on an error.
    s32 Poll(OrbisKernelEvent* events, s32 capacity) const {
        s32 count = -1;
        const u32 zero = 0;
        const s32 result = sceKernelWaitEqueue(handle, events, capacity, &count, &zero);
        return result == 0 ? count : (result == kTimedOut && count == 0 ? 0 : -1);
    }
};

// Handles count from 0x40000 across both creation functions; a fresh process
// shows the first values.
TEST(EqueueDeathTest, HandlesStartAt0x40000AndCountOverBothFunctions) {
    // The child reports through its exit code, since a failed EXPECT inside it would not reach the
    // parent. The handles must be the first two of the process: 0x40000 is 262144, and
    // posix_kqueue takes the next number and puts it in the queue's name.
    EXPECT_EXIT(
        {
            SceKernelEqueue first = 0;
            const bool ok_first = sceKernelCreateEqueue(&first, "first") == 0;
            const s32 second = posix_kqueue();
            const EqueueHandle queue = GetEqueue(second);
            const bool ok = ok_first && first == 262144 && second == 262145 && queue &&
                            queue->Name() == "kqueue262145";
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A name may have 32 characters but not 33. The refused calls must leave the handle at 0, and
// deleting the same handle twice fails the second time.
TEST(Equeue, CreateChecksInOrder) {
    SceKernelEqueue handle = 0;
    const std::string name32(32, 'n');
    const std::string name33(33, 'n');
    EXPECT_EQ(sceKernelCreateEqueue(nullptr, nullptr), kInvalid);
    EXPECT_EQ(sceKernelCreateEqueue(&handle, nullptr), kInvalid);
    EXPECT_EQ(sceKernelCreateEqueue(&handle, name33.c_str()), kNameTooLong);
    EXPECT_EQ(handle, 0u);
    ASSERT_EQ(sceKernelCreateEqueue(&handle, name32.c_str()), 0);
    EXPECT_EQ(GetEqueue(handle)->Name(), name32);
    EXPECT_EQ(sceKernelDeleteEqueue(handle), 0);
    EXPECT_EQ(sceKernelDeleteEqueue(handle), kBadHandle);
}

TEST(Equeue, UnknownAndDeletedHandlesAreRefused) {
    SceKernelEqueue deleted = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&deleted, "gone"), 0);
    ASSERT_EQ(sceKernelDeleteEqueue(deleted), 0);
    OrbisKernelEvent event{};
    s32 count = 0;
    const OrbisKernelTimespec span{0, 5'000'000};
    // The last value has all of its low 32 bits clear, so it also covers a handle that does not
    // fit in 32 bits. For posix_kevent the cast turns it into 0, which is refused as well.
    for (const SceKernelEqueue handle : {deleted, SceKernelEqueue{0}, SceKernelEqueue{1} << 40}) {
        EXPECT_EQ(sceKernelWaitEqueue(handle, &event, 1, &count, nullptr), kBadHandle);
        EXPECT_EQ(sceKernelAddUserEvent(handle, 1), kBadHandle);
        EXPECT_EQ(sceKernelAddUserEventEdge(handle, 1), kBadHandle);
        EXPECT_EQ(sceKernelTriggerUserEvent(handle, 1, nullptr), kBadHandle);
        EXPECT_EQ(sceKernelDeleteUserEvent(handle, 1), kBadHandle);
        EXPECT_EQ(sceKernelAddTimerEvent(handle, 1, 1000, nullptr), kBadHandle);
        EXPECT_EQ(sceKernelDeleteTimerEvent(handle, 1), kBadHandle);
        EXPECT_EQ(sceKernelAddHRTimerEvent(handle, 1, &span, nullptr), kBadHandle);
        EXPECT_EQ(sceKernelDeleteHRTimerEvent(handle, 1), kBadHandle);
        EXPECT_EQ(sceKernelDeleteEqueue(handle), kBadHandle);
        *__Error() = 0;
        // The POSIX form returns -1 and leaves the reason in __Error, which is zeroed first so
        // that the 9 must come from this call.
        EXPECT_EQ(posix_kevent(static_cast<s32>(handle), nullptr, 0, &event, 1, nullptr), -1);
        EXPECT_EQ(*__Error(), 9);
    }
}

TEST(Equeue, WaitArgumentsAreChecked) {
    Queue q;
    OrbisKernelEvent event{};
    s32 count = -1;
    const u32 zero = 0;
    EXPECT_EQ(sceKernelWaitEqueue(q.handle, nullptr, 1, &count, &zero), kFault);
    EXPECT_EQ(sceKernelWaitEqueue(q.handle, &event, 1, nullptr, &zero), kFault);
    // A capacity of zero or less is refused, but the count is still set to 0. Resetting it to -1
    // between calls shows that each call stores it.
    EXPECT_EQ(sceKernelWaitEqueue(q.handle, &event, 0, &count, &zero), kInvalid);
    EXPECT_EQ(count, 0);
    count = -1;
    EXPECT_EQ(sceKernelWaitEqueue(q.handle, &event, -3, &count, &zero), kInvalid);
    EXPECT_EQ(count, 0);
    count = -1;
    // Only a lower bound is checked: the 20 ms wait may run long on a busy machine but must not
    // end early.
    const auto start = Clock::now();
    EXPECT_EQ(sceKernelWaitEqueue(q.handle, &event, 1, &count, &zero), kTimedOut);
    EXPECT_EQ(count, 0);
    const u32 short_wait = 20'000;
    EXPECT_EQ(sceKernelWaitEqueue(q.handle, &event, 1, &count, &short_wait), kTimedOut);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds{20});
}

// Level events are delivered by every wait until deleted; edge events once.
TEST(Equeue, LevelAndEdgeUserEvents) {
    Queue q;
    ASSERT_EQ(sceKernelAddUserEvent(q.handle, 1), 0);
    ASSERT_EQ(sceKernelAddUserEventEdge(q.handle, 2), 0);
    // Triggering needs an event that was added before; number 3 never was.
    EXPECT_EQ(sceKernelTriggerUserEvent(q.handle, 3, nullptr), kNoEntry);
    int a = 0, b = 0;
    ASSERT_EQ(sceKernelTriggerUserEvent(q.handle, 1, &a), 0);
    ASSERT_EQ(sceKernelTriggerUserEvent(q.handle, 2, &b), 0);
    OrbisKernelEvent events[4]{};
    // Both events arrive in one wait, in the order they were added. The flags tell them apart: 0
    // for the level event, EV_CLEAR for the edge event.
    ASSERT_EQ(q.Poll(events, 4), 2);
    EXPECT_EQ(events[0].ident, 1u);
    EXPECT_EQ(events[0].filter, Filter::User);
    EXPECT_EQ(events[0].flags, 0);
    EXPECT_EQ(sceKernelGetEventUserData(&events[0]), &a);
    EXPECT_EQ(events[1].ident, 2u);
    EXPECT_EQ(events[1].flags, EV_CLEAR);
    EXPECT_EQ(sceKernelGetEventUserData(&events[1]), &b);
    EXPECT_EQ(sceKernelGetEventId(&events[1]), 2u);
    // The accessor returns the filter as a plain number; -11 is the user filter.
    EXPECT_EQ(sceKernelGetEventFilter(&events[1]), -11);
    EXPECT_EQ(sceKernelGetEventData(&events[1]), 0u);
    // Event 2 was used up by the first poll, while event 1 comes back in each round without a new
    // trigger.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(q.Poll(events, 4), 1);
        EXPECT_EQ(events[0].ident, 1u);
    }
    EXPECT_EQ(sceKernelDeleteUserEvent(q.handle, 1), 0);
    EXPECT_EQ(sceKernelDeleteUserEvent(q.handle, 1), kNoEntry);
    EXPECT_EQ(q.Poll(events, 4), 0);
}

TEST(Equeue, AddingTwiceRefreshesOnlyUdata) {
    Queue q;
    int first = 0, second = 0;
    // The 10 second period keeps the timer from expiring during the test, so the only expiration
    // is the one triggered by hand below.
    ASSERT_EQ(sceKernelAddTimerEvent(q.handle, 5, 10'000'000, &first), 0);
    ASSERT_EQ(sceKernelAddTimerEvent(q.handle, 5, 10'000'000, &second), 0);
    q->TriggerEvent(5, Filter::Timer, 0);
    OrbisKernelEvent events[2]{};
    // A single record shows that the second add did not create another entry, and its udata is the
    // newer pointer.
    ASSERT_EQ(q.Poll(events, 2), 1);
    EXPECT_EQ(events[0].udata, &second);
    EXPECT_EQ(events[0].flags, EV_CLEAR);
    EXPECT_EQ(events[0].data, 1u);
    EXPECT_EQ(sceKernelDeleteTimerEvent(q.handle, 5), 0);
    EXPECT_EQ(sceKernelDeleteTimerEvent(q.handle, 5), kNoEntry);
}

// A 16,667 us timer runs every 16 ms and keeps its phase: the counts of all
// deliveries add up to the periods elapsed.
TEST(Equeue, TimerCountsExpirationsAndKeepsItsPhase) {
    Queue q;
    int tag = 0;
    const auto start = Clock::now();
    ASSERT_EQ(sceKernelAddTimerEvent(q.handle, 7, 16'667, &tag), 0);
    u64 expirations = 0;
    OrbisKernelEvent event{};
    // 160 ms covers ten periods of 16 ms. A late waiter gets one record whose data holds several
    // expirations, so the loop adds up data rather than counting records.
    while (Clock::now() - start < std::chrono::milliseconds{160}) {
        ASSERT_TRUE(q.WaitOne(event));
        EXPECT_EQ(event.ident, 7u);
        EXPECT_EQ(event.filter, Filter::Timer);
        EXPECT_EQ(event.udata, &tag);
        EXPECT_GE(event.data, 1u);
        expirations += event.data;
    }
    // Taken after the last delivery, so each counted expiration lies inside the measured time and
    // the upper bound below holds.
    const auto elapsed = Clock::now() - start;
    ASSERT_EQ(sceKernelDeleteTimerEvent(q.handle, 7), 0);
    const auto periods = elapsed / std::chrono::milliseconds{16};
    // With 163 ms elapsed there are 10 whole periods, so 5 to 10 expirations pass. The lower bound
    // is loose because the last expirations may not have been delivered when the loop ends.
    EXPECT_LE(expirations, u64(periods));
    EXPECT_GE(expirations, u64(periods) / 2);
}

// A period under 1 ms rounds to 0 ms in the record but still runs at its
// microsecond period rather than at once forever.
TEST(Equeue, SubMillisecondTimerKeepsItsMicrosecondPeriod) {
    Queue q;
    const auto start = Clock::now();
    ASSERT_EQ(sceKernelAddTimerEvent(q.handle, 8, 500, nullptr), 0);
    u64 expirations = 0;
    OrbisKernelEvent event{};
    // Twenty expirations at 500 us need about 10 ms. With a period of 0 the loop would end almost
    // at once and the count would exceed the limit below.
    while (expirations < 20) {
        ASSERT_TRUE(q.WaitOne(event));
        expirations += event.data;
    }
    const auto elapsed = Clock::now() - start;
    // After 10.2 ms the limit is 20 + 1; the extra one leaves room at the edge of a period.
    EXPECT_LE(expirations, u64(elapsed / std::chrono::microseconds{500}) + 1);
}

// 1,199,999 ns is polled by the waiter; 1,200,000 ns uses a host timer.
TEST(Equeue, HighResolutionTimersSmallAndHosted) {
    Queue q;
    int tag = 0;
    const OrbisKernelTimespec small{0, 1'199'999};
    const OrbisKernelTimespec hosted{0, 1'200'000};
    // A small timer is kept apart from the ordinary events: HasSmallTimers sees it but EventExists
    // does not.
    ASSERT_EQ(sceKernelAddHRTimerEvent(q.handle, 1, &small, &tag), 0);
    EXPECT_TRUE(q->HasSmallTimers());
    EXPECT_FALSE(q->EventExists(1, Filter::HrTimer));
    OrbisKernelEvent event{};
    ASSERT_TRUE(q.WaitOne(event));
    EXPECT_EQ(event.ident, 1u);
    EXPECT_EQ(event.filter, Filter::HrTimer);
    // The flags differ between the two kinds: EV_ADD with EV_ONESHOT here, EV_ONESHOT with
    // EV_CLEAR for the hosted timer below.
    EXPECT_EQ(event.flags, EV_ADD | EV_ONESHOT);
    EXPECT_EQ(event.data, 1u);
    EXPECT_EQ(event.udata, &tag);
    EXPECT_FALSE(q->HasSmallTimers());

    // One nanosecond more puts the timer among the ordinary events, where EventExists finds it.
    ASSERT_EQ(sceKernelAddHRTimerEvent(q.handle, 2, &hosted, &tag), 0);
    EXPECT_FALSE(q->HasSmallTimers());
    EXPECT_TRUE(q->EventExists(2, Filter::HrTimer));
    ASSERT_TRUE(q.WaitOne(event));
    EXPECT_EQ(event.ident, 2u);
    EXPECT_EQ(event.flags, EV_ONESHOT | EV_CLEAR);
    EXPECT_EQ(event.data, 1u);
    EXPECT_FALSE(q->EventExists(2, Filter::HrTimer)); // one-shot: gone once delivered

    // Delivery already removed the one-shot timer, so there is nothing left to delete. Timer 3,
    // due in 1000 seconds, is still pending and can be deleted.
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(q.handle, 2), kNoEntry);
    const OrbisKernelTimespec later{1000, 0};
    ASSERT_EQ(sceKernelAddHRTimerEvent(q.handle, 3, &later, nullptr), 0);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(q.handle, 3), 0);
    EXPECT_EQ(sceKernelAddHRTimerEvent(q.handle, 4, nullptr, nullptr), kInvalid);
}

TEST(Equeue, HrTimerSpanConvertsTheBinaryFraction) {
    // Each span is whole seconds and a fraction in units of 2^-64 second. One nanosecond is about
    // 18,446,744,073.7 units; the cases use the whole part, so the product falls just short and
    // 1,200,000 ns converts to 1,199,999. The last case, INT64_MAX / 1000 seconds, is far too long
    // for 64-bit nanoseconds.
    const struct {
        HrTimerSpan span;
        s64 ns;
    } cases[] = {
        {{0, 0}, 0},
        {{2, 0}, 2'000'000'000},
        {{0, 1'200'000 * 18'446'744'073ull}, 1'199'999}, // the fraction truncates
        {{0, 500'000'000 * 18'446'744'073ull}, 499'999'999},
        {{INT64_MAX / 1000, 0}, INT64_MAX}, // clamped, not wrapped
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HrTimerIntervalNs(c.span), c.ns) << c.span.seconds;
    }
}

// The video-out counter in bits 12-15 goes 1, 2, ... 15 and stays there; a
// trigger whose low byte is not the ident leaves data alone.
TEST(Equeue, VideoOutDataCounterSaturates) {
    Queue q;
    // Added on the queue object directly, with ident 6 to match against the low byte of the
    // trigger value.
    const OrbisKernelEvent flip{.ident = 6, .filter = Filter::VideoOut, .flags = EV_ADD};
    ASSERT_TRUE(q->AddEvent(flip));
    // The low byte is 7, not 6. The trigger still succeeds and the event is delivered, but its
    // data stays 0.
    ASSERT_TRUE(q->TriggerEvent(6, Filter::VideoOut, 0x1234'0000'0007));
    OrbisKernelEvent event{};
    ASSERT_EQ(q.Poll(&event, 1), 1);
    EXPECT_EQ(event.data, 0u);
    // EV_CLEAR resets data on delivery, so the counter runs between reads.
    for (int i = 0; i < 17; ++i) {
        // Seventeen matching triggers go two past the largest value that four bits can hold.
        ASSERT_TRUE(q->TriggerEvent(6, Filter::VideoOut, 0x1234'0000'0006));
    }
    ASSERT_EQ(q.Poll(&event, 1), 1);
    // The bits above the low 16 come from the trigger value, here 0x1234'0000'0000.
    EXPECT_EQ(event.data & ~u64{0xFFFF}, 0x1234'0000'0000u);
    EXPECT_EQ((event.data >> 12) & 0xF, 15u);
    // The previous delivery reset the data, so three triggers count to 3 rather than staying at
    // 15. The trigger value 0x6 has no upper bits, and none are left over from before.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(q->TriggerEvent(6, Filter::VideoOut, 0x6));
    }
    ASSERT_EQ(q.Poll(&event, 1), 1);
    EXPECT_EQ((event.data >> 12) & 0xF, 3u);
    EXPECT_EQ(event.data & ~u64{0xFFFF}, 0u);
    // Ident 254 is an exception: 0xFE in the low byte does match, yet data stays 0 although the
    // event is delivered.
    const OrbisKernelEvent reserved{.ident = 254, .filter = Filter::VideoOut, .flags = EV_ADD};
    ASSERT_TRUE(q->AddEvent(reserved));
    ASSERT_TRUE(q->TriggerEvent(254, Filter::VideoOut, 0xABCD'00FE));
    ASSERT_EQ(q.Poll(&event, 1), 1);
    EXPECT_EQ(event.data, 0u);
}

TEST(Equeue, PosixKeventAppliesChangesAndWaits) {
    const s32 kq = posix_kqueue();
    int tag = 0;
    const OrbisKernelEvent changes[] = {
        {.ident = 1, .filter = Filter::Read, .flags = EV_ADD}, // logged and skipped
        {.ident = 2, .filter = Filter::User, .flags = EV_ADD | EV_CLEAR},
        {.ident = 2, .filter = Filter::User, .fflags = NOTE_TRIGGER, .udata = &tag},
    };
    OrbisKernelEvent events[2]{};
    const OrbisKernelTimespec zero{0, 0};
    // The changes are applied in order before the wait: the second adds event 2, the third
    // triggers it and supplies the udata. The skipped first change neither fails the call nor
    // yields a record.
    ASSERT_EQ(posix_kevent(kq, changes, 3, events, 2, &zero), 1);
    EXPECT_EQ(events[0].ident, 2u);
    EXPECT_EQ(events[0].udata, &tag);
    // EV_CLEAR makes the event deliver once. An expired timeout is a result of 0 here, not an
    // error as in sceKernelWaitEqueue.
    EXPECT_EQ(posix_kevent(kq, nullptr, 0, events, 2, &zero), 0);

    const OrbisKernelEvent missing[] = {{.ident = 9, .filter = Filter::User, .flags = EV_DELETE}};
    const OrbisKernelEvent untriggerable[] = {
        {.ident = 9, .filter = Filter::User, .fflags = NOTE_TRIGGER}};
    // A high-resolution timer whose span the guest points at unreadable memory.
    void* const guard = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The page is mapped but cannot be read, so the address looks valid and only the attempt to
    // read it fails.
    ASSERT_NE(guard, MAP_FAILED);
    // For this filter, data carries the guest address of the span. A low address and the protected
    // page must both end in error 14 rather than a crash.
    const OrbisKernelEvent unreadable_span[] = {
        {.ident = 3, .filter = Filter::HrTimer, .flags = EV_ADD, .data = 0x10},
        {.ident = 4, .filter = Filter::HrTimer, .flags = EV_ADD, .data = u64(guard)}};
    // Expected errors are 2 for an event that does not exist, 14 for a null or unreadable pointer
    // and 22 for a negative count or capacity.
    const struct {
        const OrbisKernelEvent* changes;
        s32 change_count;
        OrbisKernelEvent* events;
        s32 capacity;
        int error;
    } failures[] = {
        {missing, 1, events, 0, 2},          {untriggerable, 1, events, 0, 2},
        {nullptr, 1, events, 1, 14},         {changes, 1, nullptr, 1, 14},
        {changes, -1, events, 1, 22},        {changes, 0, events, -1, 22},
        {unreadable_span, 1, events, 0, 14}, {unreadable_span + 1, 1, events, 0, 14},
    };
    // All failures run on the same queue. __Error is cleared before each call so that no case can
    // pass on the previous one's error.
    for (const auto& f : failures) {
        *__Error() = 0;
        EXPECT_EQ(posix_kevent(kq, f.changes, f.change_count, f.events, f.capacity, &zero), -1);
        EXPECT_EQ(*__Error(), f.error);
    }
    munmap(guard, 4096);
    // A long timeout is kept whole rather than cut to its low 32 bits.
    const OrbisKernelEvent trigger[] = {
        {.ident = 2, .filter = Filter::User, .fflags = NOTE_TRIGGER, .udata = nullptr}};
    const OrbisKernelTimespec long_wait{5000, 0};
    // Event 2 is still registered from the first call. The change triggers it before the wait
    // begins, so the call returns without spending the 5000 seconds.
    ASSERT_EQ(posix_kevent(kq, trigger, 1, events, 1, &long_wait), 1);
    EXPECT_EQ(sceKernelDeleteEqueue(kq), 0);
}

// A timeout too long for the clock waits (as good as) for ever rather than
// wrapping into the past and returning at once.
TEST(Equeue, HugeTimeoutsStillWait) {
    Queue q;
    ASSERT_EQ(sceKernelAddUserEventEdge(q.handle, 4), 0);
    // The second value is the smallest number of microseconds that no longer fits in signed 64-bit
    // nanoseconds: INT64_MAX / 1000 + 1 times 1000 is just above INT64_MAX.
    for (const u64 timeout : {UINT64_MAX, u64{INT64_MAX} / 1000 + 1}) {
        // The jthread joins at the end of each round, and the edge event is used up by its
        // delivery, so the next round starts with nothing pending.
        std::jthread trigger{[&] {
            // Late on purpose; an early trigger only makes the check weaker.
            std::this_thread::sleep_for(std::chrono::milliseconds{30});
            sceKernelTriggerUserEvent(q.handle, 4, nullptr);
        }};
        OrbisKernelEvent event{};
        // A deadline wrapped into the past would end the wait before the trigger arrives and
        // return 0.
        EXPECT_EQ(q->WaitForEvents(&event, 1, timeout), 1) << timeout;
    }
    const OrbisKernelEvent trigger[] = {
        {.ident = 4, .filter = Filter::User, .fflags = NOTE_TRIGGER}};
    const OrbisKernelTimespec forever{INT64_MAX, 999'999'999};
    OrbisKernelEvent event{};
    // The same through the POSIX call, whose seconds must be converted without overflow. The
    // change triggers event 4 itself, so no second thread is needed.
    EXPECT_EQ(posix_kevent(static_cast<s32>(q.handle), trigger, 1, &event, 1, &forever), 1);
}

TEST(Equeue, TriggerFromAnotherThreadWakesTheWaiter) {
    Queue q;
    ASSERT_EQ(sceKernelAddUserEventEdge(q.handle, 3), 0);
    // Declared after the queue, so it is joined before the queue is deleted. The address of q
    // serves only as a recognisable udata pointer.
    std::jthread trigger{[&] { sceKernelTriggerUserEvent(q.handle, 3, &q); }};
    OrbisKernelEvent event{};
    s32 count = 0;
    // A null timeout waits without limit. If the trigger comes first, the event stays pending and
    // the wait returns at once, so either order passes.
    ASSERT_EQ(sceKernelWaitEqueue(q.handle, &event, 1, &count, nullptr), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(event.udata, &q);
}

// Deleting a queue wakes a thread waiting in it without limit; the waiter
// keeps the queue alive until it has left, and a pending timer is cancelled.
TEST(Equeue, DeletingAQueueWakesItsWaiter) {
    // A bare handle rather than Queue, because the test deletes it itself while another thread is
    // using it.
    SceKernelEqueue handle = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&handle, "deleted while waited on"), 0);
    // 3,600,000,000 us is one hour, so the timer is sure to be pending at the deletion. The value
    // fits in u32 but not in s32.
    ASSERT_EQ(sceKernelAddTimerEvent(handle, 1, 3'600'000'000u, nullptr), 0);
    std::atomic<int> entered{0};
    s32 result = 0;
    s32 count = -1;
    std::jthread waiter{[&] {
        OrbisKernelEvent event{};
        // Set just before the call, so it shows that the thread is running but not that it is
        // already waiting.
        entered = 1;
        result = sceKernelWaitEqueue(handle, &event, 1, &count, nullptr);
    }};
    while (entered.load() == 0) {
        std::this_thread::yield();
    }
    // Must be taken before the deletion, since the handle can no longer be looked up afterwards.
    const EqueueHandle held = GetEqueue(handle);
    // Whether it is already inside the wait or not, the waiter must return.
    ASSERT_EQ(sceKernelDeleteEqueue(handle), 0);
    // result and count are plain variables written by the waiter; they may be read only after the
    // join.
    waiter.join();
    EXPECT_EQ(result, kBadHandle);
    // Depending on how far the waiter had got, the count is 0 or still the initial -1; it must
    // never report a record.
    EXPECT_LE(count, 0);
    // A reference taken before the deletion still works and waits no more.
    EXPECT_FALSE(held->EventExists(1, Filter::Timer));
    OrbisKernelEvent event{};
    // No timeout is given, yet the wait on a deleted queue returns 0 at once, and new events are
    // refused.
    EXPECT_EQ(held->WaitForEvents(&event, 1, std::nullopt), 0);
    EXPECT_FALSE(held->AddEvent({.ident = 2, .filter = Filter::User, .flags = EV_ADD}));
}

TEST(Equeue, RegistersTheSeventeenFunctionsUnderTheirNames) {
    // The order matters: entry i is compared with the i-th symbol that RegisterEventQueue appends.
    const struct {
        const char* name;
        const char* library;
        const void* function;
    } entries[] = {
        {"kqueue", "libScePosix", reinterpret_cast<const void*>(&posix_kqueue)},
        {"kevent", "libScePosix", reinterpret_cast<const void*>(&posix_kevent)},
        {"sceKernelCreateEqueue", "libkernel",
         reinterpret_cast<const void*>(&sceKernelCreateEqueue)},
        {"sceKernelDeleteEqueue", "libkernel",
         reinterpret_cast<const void*>(&sceKernelDeleteEqueue)},
        {"sceKernelWaitEqueue", "libkernel", reinterpret_cast<const void*>(&sceKernelWaitEqueue)},
        {"sceKernelGetEventUserData", "libkernel",
         reinterpret_cast<const void*>(&sceKernelGetEventUserData)},
        {"sceKernelAddUserEvent", "libkernel",
         reinterpret_cast<const void*>(&sceKernelAddUserEvent)},
        {"sceKernelAddUserEventEdge", "libkernel",
         reinterpret_cast<const void*>(&sceKernelAddUserEventEdge)},
        {"sceKernelAddHRTimerEvent", "libkernel",
         reinterpret_cast<const void*>(&sceKernelAddHRTimerEvent)},
        {"sceKernelDeleteHRTimerEvent", "libkernel",
         reinterpret_cast<const void*>(&sceKernelDeleteHRTimerEvent)},
        {"sceKernelAddTimerEvent", "libkernel",
         reinterpret_cast<const void*>(&sceKernelAddTimerEvent)},
        {"sceKernelDeleteTimerEvent", "libkernel",
         reinterpret_cast<const void*>(&sceKernelDeleteTimerEvent)},
        {"sceKernelTriggerUserEvent", "libkernel",
         reinterpret_cast<const void*>(&sceKernelTriggerUserEvent)},
        {"sceKernelDeleteUserEvent", "libkernel",
         reinterpret_cast<const void*>(&sceKernelDeleteUserEvent)},
        {"sceKernelGetEventId", "libkernel", reinterpret_cast<const void*>(&sceKernelGetEventId)},
        {"sceKernelGetEventFilter", "libkernel",
         reinterpret_cast<const void*>(&sceKernelGetEventFilter)},
        {"sceKernelGetEventData", "libkernel",
         reinterpret_cast<const void*>(&sceKernelGetEventData)},
    };
    // The table may already hold other symbols, so the new ones are found from its size before the
    // call.
    const std::size_t before = Core::Loader::Symbols().size();
    RegisterEventQueue();
    ASSERT_EQ(Core::Loader::Symbols().size(), before + 17);
    for (std::size_t i = 0; i < 17; ++i) {
        char nid[12];
        runtime_nid(entries[i].name, nid);
        const Core::Loader::Symbol& added = Core::Loader::Symbols()[before + i];
        EXPECT_EQ(added.nid, nid) << entries[i].name;
        EXPECT_EQ(added.library, entries[i].library) << entries[i].name;
        // The module is libkernel even for the two functions whose library is libScePosix.
        EXPECT_EQ(added.module, "libkernel");
        // Looking up the NID must lead to the address of the function itself, not just to an entry
        // with the right name.
        EXPECT_EQ(Core::Loader::FindSymbol(nid), reinterpret_cast<u64>(entries[i].function))
            << entries[i].name;
    }
}

// Queues that the game never deleted, with timers pending, outlive the exit
// handlers instead of touching the kernel service's destroyed context.
[[noreturn]] void ExitWithTimersPending() {
    for (int i = 0; i < 4; ++i) {
        SceKernelEqueue handle = 0;
        sceKernelCreateEqueue(&handle, "left open");
        sceKernelAddTimerEvent(handle, 1, 1'000'000, nullptr);
        // Five seconds is far above the small-timer limit, so this one uses a host timer like the
        // 1 second timer above, and both are pending at exit.
        const OrbisKernelTimespec span{5, 0};
        sceKernelAddHRTimerEvent(handle, 2, &span, nullptr);
    }
    // std::exit runs the exit handlers and static destructors, which is the part under test;
    // returning or calling _exit would not do the same here.
    std::exit(0);
}

TEST(EqueueDeathTest, ExitWithPendingTimersIsOrderly) {
    // A crash in an exit handler would end the child by a signal rather than with code 0, and the
    // test would fail.
    EXPECT_EXIT(ExitWithTimersPending(), testing::ExitedWithCode(0), "");
}

// Nothing is added to the queue, so the wait lasts its full 20 ms and times out. The exit code
// confirms that, while the trace line goes to stderr for the parent to match.
[[noreturn]] void WaitAndExit() {
    SceKernelEqueue handle = 0;
    sceKernelCreateEqueue(&handle, "slow queue");
    OrbisKernelEvent event{};
    s32 count = -1;
    const u32 timeout = 20'000;
    const s32 result = sceKernelWaitEqueue(handle, &event, 1, &count, &timeout);
    std::exit(result == kTimedOut ? 0 : 1);
}

// The waits take part in the runtime's slow-wait tracing (read at start, so
// the child made here sees the switch).
TEST(EqueueDeathTest, SlowWaitsAreTraced) {
    // Must come before EXPECT_EXIT, because the child inherits the environment when it is started.
    // It is removed afterwards so that children of later tests do not trace.
    setenv("TARVEX_SLOW_WAITS", "1", 1);
    EXPECT_EXIT(WaitAndExit(), testing::ExitedWithCode(0),
                "Slow wait: equeue wait [0-9.]+ ms, thread 'host' slow queue 0");
    unsetenv("TARVEX_SLOW_WAITS");
}

TEST(EqueueDeathTest, NullRecordStopsTheProcess) {
    // The getter stops the process with exit code 23 and an assertion message instead of returning
    // an error, so it can only be tested in a child.
    EXPECT_EXIT(sceKernelGetEventUserData(nullptr), testing::ExitedWithCode(23),
                "Assertion Failed!");
}

} // namespace
