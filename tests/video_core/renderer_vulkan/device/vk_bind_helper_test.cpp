// The texture-binding helper's handshake, also built under
// ThreadSanitizer: a task's plain writes are seen after the join, a helper
// that went to sleep wakes for the next task, a join on a long task sleeps,
// a join on the helper itself or without a task returns at once, and
// destruction ends a sleeping helper without running a task.
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/thread_state.h"
#include "video_core/renderer_vulkan/device/vk_bind_helper.h"

namespace {

using Vulkan::BindHelper;

struct Work {
    std::array<u64, 64> values{};
    u64 round = 0;
    bool ran_on_helper = false;
};

void Fill(void* arg) {
    Work& work = *static_cast<Work*>(arg);
    for (u64& value : work.values) {
        value = work.round;
    }
    work.ran_on_helper = BindHelper::on_helper;
}

// Waits for a condition with a generous deadline.
template <typename Condition>
bool WaitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

std::atomic<bool> task_held{false};
std::atomic<bool> task_release{false};

void Hold(void*) {
    task_held = true;
    while (!task_release) {
        std::this_thread::yield();
    }
}

// A join on a task that takes long sleeps instead of keeping the recording
// thread's processor busy.
TEST(BindHelper, AJoinOnALongTaskSleeps) {
    BindHelper helper{true};
    task_held = false;
    task_release = false;
    helper.Post(&Hold, nullptr);
    ASSERT_TRUE(WaitFor([] { return task_held.load(); }));
    const pid_t joiner = gettid();
    bool asleep = false;
    std::jthread watcher{[&] {
        asleep = TestSupport::WaitUntilAsleep(joiner);
        task_release = true;
    }};
    helper.Join();
    watcher.join();
    EXPECT_TRUE(asleep) << "the join kept running";
    EXPECT_FALSE(helper.busy);
}

TEST(BindHelper, TaskWritesAreSeenAfterTheJoin) {
    BindHelper helper{true};
    ASSERT_TRUE(helper.active);
    Work work;
    for (u64 round = 1; round <= 2000; ++round) {
        work.round = round;
        helper.Post(&Fill, &work);
        helper.Join();
        EXPECT_FALSE(helper.busy);
        for (const u64 value : work.values) {
            ASSERT_EQ(value, round);
        }
        // The poster touches the data again only after the join.
        work.values[round % 64] = 0;
    }
    EXPECT_TRUE(work.ran_on_helper);
    EXPECT_EQ(helper.tasks_run.load(), 2000u);
    EXPECT_EQ(helper.done.load(), helper.posted.load());
}

TEST(BindHelper, ASleepingHelperWakesForTheNextTask) {
    BindHelper helper{true};
    ASSERT_TRUE(WaitFor([&] { return helper.sleeping.load(); }));
    Work work;
    work.round = 7;
    helper.Post(&Fill, &work);
    helper.Join();
    EXPECT_EQ(work.values[63], 7u);
    ASSERT_TRUE(WaitFor([&] { return helper.sleeping.load(); }));
}

TEST(BindHelper, JoinsWithoutATaskOrOnTheHelperReturnAtOnce) {
    BindHelper off;
    EXPECT_FALSE(off.active);
    off.Join();
    BindHelper helper{true};
    helper.Join();
    EXPECT_EQ(helper.wait_cycles, 0u);
    // A join from inside the task (as the runtime's pre-barrier hook would
    // call it on the helper) must not wait for itself.
    struct Nested {
        BindHelper* helper;
        bool returned = false;
    } nested{&helper};
    helper.Post(
        [](void* arg) {
            auto& n = *static_cast<Nested*>(arg);
            n.helper->Join();
            n.returned = true;
        },
        &nested);
    helper.Join();
    EXPECT_TRUE(nested.returned);
}

TEST(BindHelper, DestroyingASleepingHelperRunsNoTask) {
    u64 runs = 0;
    {
        BindHelper helper{true};
        ASSERT_TRUE(WaitFor([&] { return helper.sleeping.load(); }));
        runs = helper.tasks_run.load();
    }
    EXPECT_EQ(runs, 0u);
}

} // namespace
