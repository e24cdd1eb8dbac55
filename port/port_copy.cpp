/*
 * Small copies gather in a batch of their own thread, which becomes one pool task when it is full
 * or flushed. Workers take tasks first and otherwise help with the current parallel loop. A task
 * counts in the epoch that is newest when it is queued; AfterCopies puts its callback there and
 * opens the next epoch, so the callback waits for that epoch and the older ones to drain. One
 * mutex guards this state and is released while tasks, callbacks and loop bodies run. Copies still
 * in another thread's batch are unknown to the pool, so nothing here waits for them.
 */
#include "port/port_copy.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/switch_rules.h"
#include "common/thread.h"
#include "common/wait_point.h"
#include "host/cpu_count.h"

namespace PortCopy {
namespace {

// Whichever limit comes first ends a batch: eight copies of 64 KiB reach 512 KiB, while 256 copies
// of 1 KiB go by count at only 256 KiB.
constexpr u64 batch_byte_limit = 512 * 1024;
constexpr u64 batch_item_limit = 256;
constexpr u64 inline_bit = u64{1} << 17;

void PlainGuestRead(u64 guest_address, void* destination, u64 size) {
    std::memcpy(destination, reinterpret_cast<const void*>(guest_address), size);
}

std::atomic<GuestReader> guest_reader{&PlainGuestRead};

bool InlineBitSet() {
    return (DisabledOptimizations() & inline_bit) != 0;
}

thread_local bool in_pool_task = false;

void PerformItems(const std::vector<Item>& items) {
    for (const Item& item : items) {
        item.function(item);
    }
}

struct Batch {
    std::vector<Item> items;
    u64 bytes = 0;

    Batch() { items.reserve(batch_item_limit); }
    // Copies still waiting when the thread ends are flushed, never dropped.
    ~Batch();
};
thread_local Batch batch;
// Set once this thread's batch is destroyed: at thread end, or at exit for
// the exiting thread, whose later copies (exit handlers) then run in place.
thread_local bool batch_ended = false;

// fn belongs to the caller of Parallel and need not outlive that call. A worker that comes late
// still holds the job, but draws an index at or past count and so never touches fn.
struct Job {
    const std::function<void(u64)>* fn;
    u64 count;
    std::atomic<u64> next{0};
    Common::WaitableCount done;
};

void WorkOn(Job& job) {
    for (;;) {
        const u64 i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.count) {
            return;
        }
        (*job.fn)(i);
        // Counted after the call, so WaitFor(count) means finished, not just claimed.
        job.done.Add();
    }
}

struct Task {
    std::function<void()> fn;
    u64 epoch;
};

struct Epoch {
    u64 pending = 0;
    std::vector<std::function<void()>> callbacks;
};

class Pool {
public:
    Pool() {
        const u32 n =
            ComputeThreadCount(std::getenv("TARVEX_COPY_THREADS"), Host::AffinityCpuCount());
        epochs.emplace_back();
        workers.reserve(n);
        for (u32 i = 0; i < n; ++i) {
            workers.emplace_back([this, i] { WorkerLoop(i); });
        }
    }

    ~Pool() {
        {
            std::scoped_lock lock{mutex};
            stop = true;
        }
        cv.notify_all();
        for (std::thread& t : workers) {
            t.join();
        }
    }

    bool HasThreads() const { return !workers.empty(); }
    u32 Threads() const { return static_cast<u32>(workers.size()); }

    void Async(std::function<void()>&& fn) {
        {
            std::unique_lock lock{mutex};
            if (!stop) {
                ++epochs.back().pending;
                ++queued_or_running;
                // Epochs have absolute numbers, which stay right while older ones are popped: with
                // oldest_epoch 5 and three open, the task gets 7, and RunAsync finds it at index 7
                // - oldest_epoch.
                tasks.push_back({std::move(fn), oldest_epoch + epochs.size() - 1});
                lock.unlock();
                cv.notify_one();
                return;
            }
        }
        // Shutting down: nobody would run it later.
        fn();
    }

    void AfterCopies(std::function<void()>&& fn) {
        std::unique_lock lock{mutex};
        // With nothing outstanding the callback runs here at once. While another thread retires,
        // one of its callbacks may still be running, so this one is queued and that thread picks
        // it up at its next check.
        if (epochs.size() == 1 && epochs.front().pending == 0 && !retiring) {
            lock.unlock();
            fn();
            return;
        }
        epochs.back().callbacks.push_back(std::move(fn));
        epochs.emplace_back();
    }

    // Runs queued tasks here while there are any, then sleeps until the
    // copy threads have finished theirs and retired every epoch.
    void WaitIdle() {
        std::unique_lock lock{mutex};
        // Must not be reached from a pool task or callback: that work counts in what Idle waits
        // for, so it would wait for itself.
        while (!Idle()) {
            if (tasks.empty()) {
                idle_cv.wait(lock);
                continue;
            }
            Task task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            RunAsync(task);
            lock.lock();
        }
    }

    void Parallel(u64 count, const std::function<void(u64)>& fn) {
        auto job = std::make_shared<Job>();
        job->fn = &fn;
        job->count = count;
        {
            std::scoped_lock lock{mutex};
            // A loop from another thread may replace this one before it ends; this one then gets
            // no new helpers, but its caller works through the remaining indices itself.
            current_job = job;
            ++job_generation;
        }
        cv.notify_all();
        const bool was_in_task = in_pool_task;
        in_pool_task = true;
        WorkOn(*job);
        in_pool_task = was_in_task;
        job->done.WaitFor(count);
        std::scoped_lock lock{mutex};
        if (current_job == job) {
            current_job.reset();
        }
    }

private:
    void RunAsync(Task& task) {
        const bool was_in_task = in_pool_task;
        in_pool_task = true;
        task.fn();
        in_pool_task = was_in_task;

        std::unique_lock lock{mutex};
        --epochs[task.epoch - oldest_epoch].pending;
        --queued_or_running;
        if (retiring) {
            // The retiring thread wakes the idle waiters when it is done.
            return;
        }
        // One thread retires epochs at a time, oldest first, so callbacks
        // of different epochs never overlap.
        retiring = true;
        while (epochs.size() > 1 && epochs.front().pending == 0) {
            // Moved out before the pop, since the callbacks run unlocked and may themselves call
            // Async or AfterCopies.
            std::vector<std::function<void()>> callbacks = std::move(epochs.front().callbacks);
            epochs.pop_front();
            ++oldest_epoch;
            if (!callbacks.empty()) {
                lock.unlock();
                for (auto& callback : callbacks) {
                    callback();
                }
                lock.lock();
            }
        }
        retiring = false;
        if (Idle()) {
            idle_cv.notify_all();
        }
    }

    // An epoch is popped before its callbacks run, so without the retiring test a waiter could
    // return while the last callback is still at work.
    bool Idle() const { return queued_or_running == 0 && epochs.size() == 1 && !retiring; }

    void WorkerLoop(u32 index) {
        Common::SetCurrentThreadName(("port:Copy" + std::to_string(index)).c_str());
        u64 joined_generation = 0;
        std::unique_lock lock{mutex};
        while (!stop) {
            if (!tasks.empty()) {
                Task task = std::move(tasks.front());
                tasks.pop_front();
                lock.unlock();
                RunAsync(task);
                lock.lock();
                continue;
            }
            // A loop with no index left can stay in current_job for a moment; the generation keeps
            // a worker from joining it again and again instead of sleeping.
            if (current_job && job_generation != joined_generation) {
                std::shared_ptr<Job> job = current_job;
                // Taken before unlocking: a loop started meanwhile raises job_generation, and
                // reading it afterwards would make this worker skip that loop.
                const u64 generation = job_generation;
                lock.unlock();
                in_pool_task = true;
                WorkOn(*job);
                in_pool_task = false;
                lock.lock();
                joined_generation = generation;
                continue;
            }
            cv.wait(lock);
        }
    }

    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable cv;
    // Notified under mutex when the pool turns idle.
    std::condition_variable idle_cv;
    std::shared_ptr<Job> current_job;
    u64 job_generation = 0;
    bool stop = false;
    std::deque<Task> tasks;
    std::deque<Epoch> epochs;
    u64 oldest_epoch = 0;
    u64 queued_or_running = 0;
    bool retiring = false;
};

Pool& GetPool() {
    static Pool pool;
    return pool;
}

bool RunsInline() {
    return !GetPool().HasThreads() || InlineBitSet();
}

Batch::~Batch() {
    if (!items.empty()) {
        if (RunsInline()) {
            PerformItems(items);
        } else {
            FlushBatch();
        }
    }
    // Last, because FlushBatch does nothing once this is set.
    batch_ended = true;
}

} // namespace

u32 ComputeThreadCount(const char* env_value, u32 cpu_count) {
    // One thread up to 7 processors, 2 from 8, 3 from 12 and 4 from 16 on.
    const u32 by_cpus = cpu_count <= 3 ? 1 : (cpu_count < 16 ? cpu_count / 4 : 4);
    return static_cast<u32>(Host::NumberSwitchOr("TARVEX_COPY_THREADS", env_value, by_cpus));
}

bool Enabled() {
    return !RunsInline();
}

u32 ThreadCount() {
    return GetPool().Threads();
}

u64 BatchItems() {
    return batch_ended ? 0 : batch.items.size();
}

void Async(std::function<void()> fn) {
    if (RunsInline()) {
        fn();
        return;
    }
    GetPool().Async(std::move(fn));
}

void QueueCopy(const Item& item) {
    if (RunsInline() || batch_ended) {
        item.function(item);
        return;
    }
    batch.items.push_back(item);
    batch.bytes += item.size;
    if (batch.bytes >= batch_byte_limit || batch.items.size() >= batch_item_limit) {
        FlushBatch();
    }
}

void FlushBatch() {
    if (batch_ended || batch.items.empty()) {
        return;
    }
    auto items = std::make_shared<std::vector<Item>>(std::move(batch.items));
    // Emptied before the task is handed on, as Async may run it in place and a copy function may
    // queue again.
    batch.items = {};
    batch.items.reserve(batch_item_limit);
    batch.bytes = 0;
    Async([items] { PerformItems(*items); });
}

void AfterCopies(std::function<void()> fn) {
    // Brings the caller's own batched copies into the epoch that the callback closes.
    FlushBatch();
    GetPool().AfterCopies(std::move(fn));
}

void WaitAsync() {
    if (!batch_ended) {
        std::vector<Item> items = std::move(batch.items);
        batch.items = {};
        batch.items.reserve(batch_item_limit);
        batch.bytes = 0;
        PerformItems(items);
    }
    GetPool().WaitIdle();
}

void ParallelFor(u64 count, const std::function<void(u64)>& fn) {
    if (count == 0) {
        return;
    }
    // Inside a pool task the loop stays on this thread, so a nested loop does not push the outer
    // one out of current_job.
    if (count == 1 || in_pool_task || RunsInline()) {
        for (u64 i = 0; i < count; ++i) {
            fn(i);
        }
        return;
    }
    GetPool().Parallel(count, fn);
}

void SetDisabledOptimizationsReader(MaskReader reader) {
    Detail::mask_reader.store(reader ? reader : &Detail::ZeroMask);
}

u64 Detail::ZeroMask() {
    return 0;
}

void SetGuestReader(GuestReader reader) {
    guest_reader.store(reader ? reader : &PlainGuestRead);
}

void ReadGuest(u64 guest_address, void* destination, u64 size) {
    guest_reader.load(std::memory_order_relaxed)(guest_address, destination, size);
}

} // namespace PortCopy
