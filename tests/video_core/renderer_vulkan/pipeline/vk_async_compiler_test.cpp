/*
 * Exercises the asynchronous compile pool: queue order, capacity, shutdown, worker identity, the
 * budget on busy workers, one-shot job results and the reuse of compiler pools. To make queue
 * order predictable, tests park a worker on a gate, fill the queue behind it, then open the gate
 * and compare the labels the tasks recorded. Budget tests replace memory, processor times and
 * clock with values they set, so the limits follow from numbers and not from the host. Objects
 * that tasks or input callbacks refer to have to stay alive while the pool can still use them.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"
#include "video_core/renderer_vulkan/pipeline/vk_async_compiler.h"

namespace {

using Vulkan::AsyncCompiler;
using Vulkan::AsyncJob;
using Vulkan::CompileBudgetInputs;

// Upper bound for each timed wait, so that a lost task fails the test instead of hanging it.
constexpr auto kDeadline = std::chrono::seconds{60};

// Labels in the order the tasks ran.
class Recorder {
public:
    // Called from worker threads. The lock is dropped before the notify so that the woken thread
    // does not block on it at once.
    void Record(std::string label) {
        {
            std::scoped_lock lock{mutex};
            labels.push_back(std::move(label));
        }
        cv.notify_all();
    }
    // Returns false if fewer than count labels arrive before the deadline. More than count also
    // satisfies it.
    bool WaitFor(std::size_t count) {
        std::unique_lock lock{mutex};
        return cv.wait_for(lock, kDeadline, [&] { return labels.size() >= count; });
    }
    // Returns a copy, so the caller can compare it without holding the lock.
    std::vector<std::string> Labels() {
        std::scoped_lock lock{mutex};
        return labels;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> labels;
};

// Two-way handshake under one mutex: the task sets held once it runs, and the test sets open to
// let it finish. Both flags only go from false to true, so a notify sent before the other side
// waits is not lost.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false;
    bool open = false;

    void Open() {
        {
            std::scoped_lock lock{mutex};
            open = true;
        }
        cv.notify_all();
    }
};

// Occupies one worker until Release (or the end of the scope, which must
// come before the pool's).
class HeldWorker {
public:
    // Returns once the task is running, so entries submitted afterwards queue up behind it in a
    // one-worker pool. The task holds its own reference to the gate, which therefore outlives this
    // object if the worker is still leaving the wait. EXPECT is used because gtest's ASSERT macros
    // cannot be used in a constructor.
    HeldWorker(AsyncCompiler& pool, bool priority) : gate{std::make_shared<Gate>()} {
        EXPECT_TRUE(pool.Submit(
            [gate = gate] {
                std::unique_lock lock{gate->mutex};
                gate->held = true;
                gate->cv.notify_all();
                // Has no timeout: the worker stays here until Release, which is why the destructor
                // calls it too.
                gate->cv.wait(lock, [&] { return gate->open; });
            },
            priority));
        std::unique_lock lock{gate->mutex};
        held = gate->cv.wait_for(lock, kDeadline, [&] { return gate->held; });
    }
    ~HeldWorker() { Release(); }
    void Release() { gate->Open(); }

    // False if the task did not start before the deadline. Tests check it first, since their
    // ordering means nothing without a parked worker.
    bool held = false;

private:
    std::shared_ptr<Gate> gate;
};

CompileBudgetInputs FixedSwitches(bool fair, bool budget) {
    CompileBudgetInputs inputs;
    inputs.fair_queue = fair;
    inputs.compile_budget = budget;
    return inputs;
}

std::vector<std::string> Labels(std::initializer_list<const char*> names) {
    return {names.begin(), names.end()};
}

// With the fair rule, eight priority entries in a row let one normal entry through, so N lands
// between P7 and P8. Without it, N waits for all ten. The holder is itself a normal entry, so the
// priority streak starts at zero.
TEST(AsyncCompilerTest, FairnessEightPriorityThenNormal) {
    for (const bool fair : {true, false}) {
        AsyncCompiler pool{1, 256, {}, FixedSwitches(fair, false)};
        Recorder order;
        HeldWorker hold{pool, false};
        ASSERT_TRUE(hold.held);
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(pool.Submit([&order, i] { order.Record("P" + std::to_string(i)); }, true));
        }
        ASSERT_TRUE(pool.Submit([&order] { order.Record("N"); }, false));
        hold.Release();
        ASSERT_TRUE(order.WaitFor(11));
        if (fair) {
            EXPECT_EQ(order.Labels(),
                      Labels({"P0", "P1", "P2", "P3", "P4", "P5", "P6", "P7", "N", "P8", "P9"}));
        } else {
            EXPECT_EQ(order.Labels(),
                      Labels({"P0", "P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9", "N"}));
        }
    }
}

TEST(AsyncCompilerTest, PrioritizeCreditSuspendsTheRule) {
    AsyncCompiler pool{1, 256, {}, FixedSwitches(true, false)};
    Recorder order;
    HeldWorker first{pool, false};
    ASSERT_TRUE(first.held);
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(pool.Submit([&order, i] { order.Record("P" + std::to_string(i)); }, true));
    }
    // The eighth priority entry holds the worker with the streak at 8.
    first.Release();
    HeldWorker streak_held{pool, true};
    ASSERT_TRUE(streak_held.held);
    ASSERT_TRUE(order.WaitFor(7));

    // With the streak at 8, the fair rule alone would pick N1 next. The successful Prioritize call
    // below lets P8 go first; N1 then still runs ahead of the promoted N2.
    ASSERT_TRUE(pool.Submit([&order] { order.Record("P8"); }, true));
    int tag_a = 0;
    ASSERT_TRUE(pool.Submit([&order] { order.Record("N1"); }, false, &tag_a));
    AsyncJob<bool> promoted;
    ASSERT_TRUE(promoted.Start(
        pool,
        [&order] {
            order.Record("N2");
            return true;
        },
        false));
    EXPECT_FALSE(pool.Prioritize(nullptr));
    // The address of a local that was never submitted as a tag, so the lookup finds nothing.
    int unknown = 0;
    EXPECT_FALSE(pool.Prioritize(&unknown));
    EXPECT_TRUE(pool.Prioritize(promoted.task));
    EXPECT_FALSE(pool.Prioritize(promoted.task)); // no longer in the normal queue
    streak_held.Release();
    ASSERT_TRUE(order.WaitFor(10));
    const std::vector<std::string> labels = order.Labels();
    // Skips P0 to P6, which ran before the second hold. The held tasks record no label.
    EXPECT_EQ(std::vector<std::string>(labels.begin() + 7, labels.end()),
              Labels({"P8", "N1", "N2"}));
}

TEST(AsyncCompilerTest, CapacityAndStopRunsEverythingAccepted) {
    std::atomic<int> ran{0};
    {
        // Capacity counts waiting entries across both queues and not the running one: with the
        // worker held, three submissions fit and the fourth is refused at either priority.
        AsyncCompiler pool{1, 3, {}, FixedSwitches(true, false)};
        HeldWorker hold{pool, false};
        ASSERT_TRUE(hold.held);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(pool.Submit([&ran] { ran += 1; }, i == 1));
        }
        EXPECT_FALSE(pool.Submit([&ran] { ran += 100; }, true));
        EXPECT_FALSE(pool.Submit([&ran] { ran += 100; }, false));
        hold.Release();
    }
    // Leaving the scope destroyed the pool, which ran what it had accepted. A refused task that
    // ran anyway would show up as an extra 100.
    EXPECT_EQ(ran.load(), 3);
}

TEST(AsyncCompilerTest, WorkersKnowTheirIndexAndThrowingTasksDoNotEndThem) {
    // These sit outside the pool's scope because the start callback and the tasks use them until
    // the pool is gone.
    std::mutex mutex;
    std::vector<unsigned> started;
    Recorder seen;
    {
        AsyncCompiler pool{3, 16, [&](unsigned index) {
                               std::scoped_lock lock{mutex};
                               started.push_back(index);
                           }};
        EXPECT_FALSE(AsyncCompiler::on_worker);
        // One exception derived from std::exception and one plain int, queued ahead of the six
        // recording tasks, which must all still run.
        ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("broken task"); }, false));
        ASSERT_TRUE(pool.Submit([] { throw 1; }, true));
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(pool.Submit(
                [&seen] {
                    seen.Record(AsyncCompiler::on_worker && AsyncCompiler::worker_index < 3
                                    ? "worker"
                                    : "elsewhere");
                },
                i % 2 == 0));
        }
        ASSERT_TRUE(seen.WaitFor(6));
    }
    EXPECT_EQ(seen.Labels(), std::vector<std::string>(6, "worker"));
    // Workers may start in any order, so the indices are sorted; each must appear exactly once.
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<unsigned>{0, 1, 2}));
}

// A machine whose memory, processor times and clock the test sets.
struct FakeMachine {
    // Atomic, like the other inputs, because pool threads may read them while the test changes
    // them.
    std::atomic<s64> now{5'000'000'000};
    std::atomic<u64> available{16ull << 30};
    std::atomic<u64> idle{1000};
    std::atomic<u64> kernel{3000};
    std::atomic<u64> user{1000};
    std::atomic<int> reads{0};

    // The callbacks capture this, so the machine must be declared before the pool and outlive it.
    CompileBudgetInputs Inputs() {
        CompileBudgetInputs inputs = FixedSwitches(true, true);
        inputs.read_memory = [this](Host::MemoryStatus& status) {
            reads += 1;
            status.available_physical = available;
            return true;
        };
        inputs.read_times = [this](Host::SystemTimes& times) {
            reads += 1;
            times = {idle, kernel, user};
            return true;
        };
        inputs.now_ns = [this] { return now.load(); };
        return inputs;
    }

    // The next 1000 units of processor time, busy_percent of them busy.
    void Run(u64 busy_percent) {
        // Kernel time includes idle time, so idle_part is added to both. For 90 percent busy, idle
        // and kernel grow by 100 and user by 900: 1000 units in total, 100 of them idle. The clock
        // moves 250 ms so that the next sample is due.
        const u64 idle_part = (100 - busy_percent) * 10;
        idle += idle_part;
        kernel += idle_part;
        user += busy_percent * 10;
        now += 250'000'000;
    }
};

// Expected limits: low memory halves the workers (8 to 4), and a load of 90 percent or more leaves
// three quarters rounded down (3 to 2, 8 to 6). When both apply the lower limit wins, as in 16
// workers to 8. Pools of one or two are never cut.
TEST(AsyncCompilerTest, BudgetTable) {
    constexpr u64 GiB = 1ull << 30;
    constexpr int kFirstSampleOnly = -1;
    const struct {
        u32 workers;
        u64 available;
        int busy_percent; // between the first and the second sample
        u32 allowed;
    } cases[] = {
        {8, 16 * GiB, 90, 6},
        {8, 1 * GiB, kFirstSampleOnly, 4},
        {3, 16 * GiB, 100, 2},
        {8, 16 * GiB, kFirstSampleOnly, 8}, // the first sample only tests memory
        {8, 1 * GiB, 95, 4},
        {16, 1 * GiB, 95, 8},
        {4, 16 * GiB, 95, 3},
        {8, 16 * GiB, 89, 8},
        {8, 0x60000000, 100, 6}, // 1.5 GiB is not low
        {8, 0x5FFFFFFF, 0, 4},
        {8, 512 << 10, 0, 8}, // below 1 MiB the report is not believed
        {2, 1 * GiB, 100, 2},
        {1, 1 * GiB, 100, 1},
    };
    for (const auto& c : cases) {
        FakeMachine machine;
        machine.available = c.available;
        AsyncCompiler pool{c.workers, 16, {}, machine.Inputs()};
        // Sets the baseline for processor times. A busy share needs the difference between two
        // samples.
        u32 allowed = pool.SampleAllowedWorkers();
        if (c.busy_percent != kFirstSampleOnly) {
            machine.Run(static_cast<u64>(c.busy_percent));
            allowed = pool.SampleAllowedWorkers();
        }
        EXPECT_EQ(allowed, c.allowed)
            << c.workers << " workers, " << c.available << " bytes, " << c.busy_percent << "% busy";
        // Pools this small do not even query the machine.
        if (c.workers < 3) {
            EXPECT_EQ(machine.reads.load(), 0);
        }
    }
}

TEST(AsyncCompilerTest, BudgetIsSampledAtMostEvery250Ms) {
    FakeMachine machine;
    AsyncCompiler pool{8, 16, {}, machine.Inputs()};
    EXPECT_EQ(pool.SampleAllowedWorkers(), 8u);
    machine.available = 1ull << 30;
    // One nanosecond short of the interval, so the earlier answer of 8 stands although memory is
    // now low.
    machine.now += 249'999'999;
    EXPECT_EQ(pool.SampleAllowedWorkers(), 8u);
    machine.now += 1;
    EXPECT_EQ(pool.SampleAllowedWorkers(), 4u);

    // Idle time that went backwards counts as fully busy.
    machine.available = 16ull << 30;
    // Memory is plentiful again, so the drop from 8 to 6 can come only from the processor load.
    machine.idle = 0;
    machine.user += 1000;
    machine.now += 250'000'000;
    EXPECT_EQ(pool.SampleAllowedWorkers(), 6u);

    CompileBudgetInputs off = machine.Inputs();
    off.compile_budget = false;
    machine.available = 1ull << 30;
    AsyncCompiler unbudgeted{8, 16, {}, off};
    EXPECT_EQ(unbudgeted.SampleAllowedWorkers(), 8u);
}

TEST(AsyncCompilerTest, HeldBackWorkerStillTakesNormalWork) {
    FakeMachine machine;
    machine.available = 1ull << 30; // three workers are allowed one
    AsyncCompiler pool{3, 16, {}, machine.Inputs()};
    HeldWorker hold{pool, false};
    ASSERT_TRUE(hold.held);
    Recorder done;
    ASSERT_TRUE(pool.Submit([&done] { done.Record("normal"); }, false));
    // It runs beside the held one once the short budget wait is over.
    ASSERT_TRUE(done.WaitFor(1));
    // Shows that the second worker was held back by the budget at least once before it took the
    // task.
    EXPECT_GE(pool.BudgetWaits(), 1u);
    hold.Release();
}

TEST(AsyncCompilerTest, PollOnceAndFailureText) {
    AsyncCompiler pool{2, 16};
    // Polls until a value arrives, the job fails or the deadline passes; the last two return an
    // empty result. The value must be returned from the same Poll that yielded it, because a
    // second call gives nothing.
    const auto wait_ready = [](auto& job) {
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < until) {
            if (auto result = job.Poll()) {
                return result;
            }
            if (job.failed) {
                break;
            }
            std::this_thread::yield();
        }
        return decltype(job.Poll()){};
    };

    AsyncJob<int> unstarted;
    EXPECT_FALSE(unstarted.Poll());
    EXPECT_FALSE(unstarted.failed);

    AsyncJob<int> ok;
    ASSERT_TRUE(ok.Start(
        pool, [] { return 42; }, false));
    EXPECT_TRUE(ok.started);
    EXPECT_NE(ok.task, nullptr);
    // A started job refuses another Start, so the 42 below comes from the first task.
    EXPECT_FALSE(ok.Start(
        pool, [] { return 1; }, true));
    EXPECT_EQ(wait_ready(ok), 42);
    EXPECT_FALSE(ok.Poll()); // handed out once
    EXPECT_FALSE(ok.failed);

    const struct {
        std::function<int()> work;
        const char* error;
    } failures[] = {
        {[]() -> int { throw std::runtime_error("bad shader"); }, "bad shader"},
        {[]() -> int { throw 7; }, "Unknown compiler error"},
    };
    for (const auto& f : failures) {
        AsyncJob<int> job;
        ASSERT_TRUE(job.Start(pool, f.work, true));
        EXPECT_FALSE(wait_ready(job));
        EXPECT_TRUE(job.failed);
        EXPECT_EQ(job.error, f.error);
        EXPECT_FALSE(job.Poll());
    }

    // Capacity 0 refuses every submission, and a refused job must not count as started.
    AsyncCompiler full{1, 0};
    AsyncJob<int> refused;
    EXPECT_FALSE(refused.Start(
        full, [] { return 1; }, false));
    EXPECT_FALSE(refused.started);
}

TEST(AsyncCompilerTest, CompilerPoolReusesUpToItsLimit) {
    Vulkan::CompilerPool<Shader::Pools> pools{8};
    auto [first, first_reused] = pools.Acquire();
    EXPECT_FALSE(first_reused);
    auto* block = first->block_pool.Create(first->inst_pool);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(first->block_pool.LiveObjects(), 1u);
    // Kept to prove reuse by address after ownership moves back to the pool.
    Shader::Pools* kept = first.get();
    pools.Recycle(std::move(first));
    auto [again, again_reused] = pools.Acquire();
    EXPECT_TRUE(again_reused);
    EXPECT_EQ(again.get(), kept);
    // The same object comes back, but the block created above is gone.
    EXPECT_EQ(again->block_pool.LiveObjects(), 0u);

    std::vector<std::unique_ptr<Shader::Pools>> many;
    many.push_back(std::move(again));
    // Nine more plus the one already held make ten. Recycling all ten keeps eight, the limit given
    // to the constructor.
    for (int i = 0; i < 9; ++i) {
        many.push_back(pools.Acquire().first);
    }
    for (auto& p : many) {
        pools.Recycle(std::move(p));
    }
    EXPECT_EQ(pools.RetainedCount(), 8u);
}

} // namespace
