#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread.h"
#include "port/port_copy.h"
#include "tests/support/thread_state.h"

namespace {

// The pool is created on first use; these tests expect two workers whatever
// the machine or the caller's environment.
struct TwoWorkers : testing::Environment {
    void SetUp() override { setenv("TARVEX_COPY_THREADS", "2", 1); }
};
[[maybe_unused]] testing::Environment* const two_workers =
    testing::AddGlobalTestEnvironment(new TwoWorkers);

// Tasks a test queued finish before its locals go away, even when the test
// fails early: release() lets blocked tasks go, then the pool drains.
struct DrainOnExit {
    std::function<void()> release;
    ~DrainOnExit() {
        release();
        PortCopy::WaitAsync();
    }
};

using namespace std::chrono_literals;

struct Recorder {
    std::mutex mutex;
    std::vector<u64> ids;
    std::set<std::thread::id> threads;

    void Add(u64 id) {
        std::scoped_lock lock{mutex};
        ids.push_back(id);
        threads.insert(std::this_thread::get_id());
    }
};

void RecordItem(const PortCopy::Item& item) {
    static_cast<Recorder*>(item.context)->Add(item.guest_address);
}

PortCopy::Item MakeItem(Recorder& r, u64 id, u64 size) {
    return PortCopy::Item{&RecordItem, &r, id, nullptr, size, nullptr};
}

bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(PortCopy, ThreadCountRules) {
    struct Case {
        const char* env;
        u32 cpus;
        u32 threads;
    };
    const Case cases[] = {
        {nullptr, 8, 2},
        {nullptr, 2, 1},
        // Every count from 1 up gives at least one copy thread.
        {nullptr, 1, 1},
        {nullptr, 3, 1},
        {nullptr, 4, 1},
        {nullptr, 32, 4},
        {nullptr, 15, 3},
        {nullptr, 16, 4},
        {"40", 8, 16},
        {"-3", 8, 0},
        {"", 8, 2},
        {"0", 64, 0},
        // Text that is no number counts as unset: never 0 threads.
        {"abc", 8, 2},
        {"12abc", 32, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PortCopy::ComputeThreadCount(c.env, c.cpus), c.threads)
            << (c.env ? c.env : "(unset)") << "/" << c.cpus;
    }
    // A value not taken as given is named with the count used.
    testing::internal::CaptureStdout();
    PortCopy::ComputeThreadCount("40", 8);
    PortCopy::ComputeThreadCount("5x", 8);
    PortCopy::ComputeThreadCount("3", 8);
    // Past 64 bits: the nearer bound, never a wrapped count.
    EXPECT_EQ(PortCopy::ComputeThreadCount("99999999999999999999", 8), 16u);
    EXPECT_EQ(PortCopy::ComputeThreadCount("1.5", 8), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: TARVEX_COPY_THREADS=40 is out of range 0..16; using 16\n"
              "Settings: TARVEX_COPY_THREADS=5x is not a number; using the default 2\n"
              "Settings: TARVEX_COPY_THREADS=99999999999999999999 is out of range 0..16; using 16\n"
              "Settings: TARVEX_COPY_THREADS=1.5 is not a whole number; using 1\n");
    EXPECT_EQ(PortCopy::ThreadCount(), 2u);
    EXPECT_TRUE(PortCopy::Enabled());

    std::mutex mutex;
    std::set<std::string> names;
    std::atomic<int> gate{0};
    DrainOnExit drain{[&] { gate = 2; }};
    for (int i = 0; i < 2; ++i) {
        PortCopy::Async([&] {
            {
                std::scoped_lock lock{mutex};
                names.insert(Common::GetCurrentThreadName());
            }
            // Hold both workers so that each takes one task.
            ++gate;
            while (gate < 2) {
                std::this_thread::yield();
            }
        });
    }
    ASSERT_TRUE(WaitFor([&] { return gate == 2; }));
    PortCopy::WaitAsync();
    EXPECT_EQ(names, (std::set<std::string>{"port:Copy0", "port:Copy1"}));
}

TEST(PortCopy, BatchFlushesAtItsItemAndByteLimits) {
    Recorder r;
    for (u64 i = 0; i < 255; ++i) {
        PortCopy::QueueCopy(MakeItem(r, i, 1024));
    }
    EXPECT_EQ(PortCopy::BatchItems(), 255u);
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(r.ids.empty());
    PortCopy::QueueCopy(MakeItem(r, 255, 1024));
    EXPECT_EQ(PortCopy::BatchItems(), 0u);
    PortCopy::WaitAsync();
    ASSERT_EQ(r.ids.size(), 256u);
    for (u64 i = 0; i < 256; ++i) {
        ASSERT_EQ(r.ids[i], i); // one task, in queued sequence
    }

    PortCopy::QueueCopy(MakeItem(r, 1000, 100));
    PortCopy::QueueCopy(MakeItem(r, 1001, 600 * 1024)); // sum passes 512 KiB
    EXPECT_EQ(PortCopy::BatchItems(), 0u);
    PortCopy::QueueCopy(MakeItem(r, 1002, 10));
    EXPECT_EQ(PortCopy::BatchItems(), 1u);
    PortCopy::WaitAsync(); // performs the caller's own batch too
    EXPECT_EQ(r.ids.size(), 259u);
    EXPECT_EQ(PortCopy::BatchItems(), 0u);
}

TEST(PortCopy, CallbacksRunAfterEverythingQueuedBeforeThem) {
    Recorder r;
    std::atomic<bool> release_first{false};
    std::atomic<bool> release_t{false};
    DrainOnExit drain{[&] { release_first = release_t = true; }};
    PortCopy::Async([&] {
        while (!release_first) {
            std::this_thread::yield();
        }
        r.Add(0);
    });
    PortCopy::AfterCopies([&] { r.Add(1); }); // a
    PortCopy::Async([&] {                     // t
        while (!release_t) {
            std::this_thread::yield();
        }
        r.Add(2);
    });
    PortCopy::AfterCopies([&] { r.Add(3); }); // b

    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(r.ids.empty());
    release_first = true;
    ASSERT_TRUE(WaitFor([&] {
        std::scoped_lock lock{r.mutex};
        return r.ids.size() == 2;
    }));
    std::this_thread::sleep_for(10ms);
    {
        std::scoped_lock lock{r.mutex};
        EXPECT_EQ(r.ids, (std::vector<u64>{0, 1})); // b still waits for t
    }
    release_t = true;
    PortCopy::WaitAsync();
    EXPECT_EQ(r.ids, (std::vector<u64>{0, 1, 2, 3}));

    // Nothing pending: the callback runs at once on the caller.
    bool ran = false;
    PortCopy::AfterCopies([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// Runs wait on this thread while another thread watches it; true when this
// thread was found asleep in the kernel, after which release is set.
bool SleptIn(const std::function<void()>& wait, std::atomic<bool>& release) {
    const pid_t waiter = gettid();
    bool asleep = false;
    std::jthread watcher{[&] {
        asleep = TestSupport::WaitUntilAsleep(waiter);
        release = true;
    }};
    wait();
    return asleep;
}

// A caller waiting for the copy threads, in WaitAsync or at the end of a
// ParallelFor, sleeps while they work instead of keeping a processor busy.
TEST(PortCopy, WaitsForTheCopyThreadsSleep) {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    DrainOnExit drain{[&] { release = true; }};
    const auto hold = [&] {
        started = true;
        while (!release) {
            std::this_thread::yield();
        }
    };
    PortCopy::Async(hold);
    ASSERT_TRUE(WaitFor([&] { return started.load(); })) << "a copy thread took the task";
    EXPECT_TRUE(SleptIn([] { PortCopy::WaitAsync(); }, release)) << "WaitAsync kept running";

    started = false;
    release = false;
    const pid_t caller = gettid();
    EXPECT_TRUE(SleptIn(
        [&] {
            PortCopy::ParallelFor(2, [&](u64) {
                if (gettid() != caller) {
                    hold();
                    return;
                }
                // The caller's own index ends once a copy thread holds the
                // other (yielding: a sleep here would look like the wait).
                while (!started) {
                    std::this_thread::yield();
                }
            });
        },
        release))
        << "the end of ParallelFor kept running";
}

TEST(PortCopy, ParallelForRunsEveryIndexOnceAndNestsInline) {
    constexpr u64 count = 2000;
    std::vector<std::atomic<int>> hits(count);
    std::atomic<bool> nested_ok{true};
    PortCopy::ParallelFor(count, [&](u64 i) {
        hits[i]++;
        if (i % 500 == 0) {
            const auto outer = std::this_thread::get_id();
            std::vector<u64> seen;
            PortCopy::ParallelFor(4, [&](u64 j) {
                if (std::this_thread::get_id() != outer) {
                    nested_ok = false;
                }
                seen.push_back(j);
            });
            if (seen != std::vector<u64>{0, 1, 2, 3}) {
                nested_ok = false;
            }
        }
    });
    for (u64 i = 0; i < count; ++i) {
        ASSERT_EQ(hits[i], 1) << i;
    }
    EXPECT_TRUE(nested_ok);

    // Inside a pool task the loop runs inline too.
    std::atomic<bool> task_ok{false};
    PortCopy::Async([&] {
        const auto self = std::this_thread::get_id();
        bool ok = true;
        PortCopy::ParallelFor(8, [&](u64) { ok = ok && std::this_thread::get_id() == self; });
        task_ok = ok;
    });
    PortCopy::WaitAsync();
    EXPECT_TRUE(task_ok);
}

TEST(PortCopy, BatchLeftAtThreadEndIsFlushedNotDropped) {
    Recorder r;
    std::thread([&] {
        for (u64 i = 0; i < 3; ++i) {
            PortCopy::QueueCopy(MakeItem(r, i, 64));
        }
    }).join();
    PortCopy::WaitAsync();
    EXPECT_EQ(r.ids, (std::vector<u64>{0, 1, 2}));
}

// What an exit handler does after the exiting thread's objects are gone: a
// thread-local made before the batch is destroyed after it, and copies and
// waits from its destructor run in place.
struct CopiesAfterTheBatch {
    Recorder* recorder = nullptr;
    ~CopiesAfterTheBatch() {
        if (recorder != nullptr) {
            PortCopy::QueueCopy(MakeItem(*recorder, 7, 64));
            PortCopy::FlushBatch();
            PortCopy::WaitAsync();
        }
    }
};

TEST(PortCopy, CopiesAfterTheThreadsBatchIsGoneRunInPlace) {
    Recorder r;
    std::thread([&] {
        static thread_local CopiesAfterTheBatch late;
        late.recorder = &r;
        PortCopy::QueueCopy(MakeItem(r, 1, 64));
    }).join();
    PortCopy::WaitAsync();
    std::sort(r.ids.begin(), r.ids.end());
    EXPECT_EQ(r.ids, (std::vector<u64>{1, 7}));
}

std::atomic<u64> test_mask{0};

TEST(PortCopy, Bit17MakesLaterCallsInline) {
    PortCopy::SetDisabledOptimizationsReader([] { return test_mask.load(); });
    test_mask = u64{1} << 16;
    EXPECT_TRUE(PortCopy::Enabled());
    test_mask = u64{1} << 17;
    EXPECT_FALSE(PortCopy::Enabled());
    Recorder r;
    PortCopy::Async([&] { r.Add(7); });
    PortCopy::QueueCopy(MakeItem(r, 8, 1));
    EXPECT_EQ(r.ids, (std::vector<u64>{7, 8}));
    EXPECT_EQ(r.threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
    PortCopy::SetDisabledOptimizationsReader(nullptr);
    EXPECT_TRUE(PortCopy::Enabled());
}

TEST(PortCopy, GuestReadsGoThroughTheInjectedReader) {
    const u8 source[4] = {1, 2, 3, 4};
    u8 destination[4] = {};
    PortCopy::ReadGuest(reinterpret_cast<u64>(source), destination, 4);
    EXPECT_EQ(destination[3], 4);
    PortCopy::SetGuestReader([](u64 address, void* out, u64 size) {
        std::memset(out, static_cast<int>(address), size);
    });
    PortCopy::ReadGuest(9, destination, 4);
    EXPECT_EQ(destination[0], 9);
    PortCopy::SetGuestReader(nullptr);
}

// Runs in a fresh process, so the pool is created with the new value.
int InlineModeChild() {
    setenv("TARVEX_COPY_THREADS", "0", 1);
    const auto self = std::this_thread::get_id();
    Recorder r;
    bool ok = PortCopy::ThreadCount() == 0 && !PortCopy::Enabled();
    PortCopy::Async([&] { r.Add(1); });
    PortCopy::QueueCopy(MakeItem(r, 2, 1));
    ok = ok && PortCopy::BatchItems() == 0;
    PortCopy::AfterCopies([&] { r.Add(3); });
    std::vector<u64> order;
    PortCopy::ParallelFor(5, [&](u64 i) {
        ok = ok && std::this_thread::get_id() == self;
        order.push_back(i);
    });
    PortCopy::WaitAsync();
    ok = ok && r.ids == std::vector<u64>{1, 2, 3} && r.threads.size() == 1 &&
         order == std::vector<u64>{0, 1, 2, 3, 4};
    return ok ? 0 : 1;
}

TEST(PortCopy, ZeroThreadsRunsEverythingInline) {
    const std::string saved_style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(InlineModeChild()), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, saved_style);
}

} // namespace
