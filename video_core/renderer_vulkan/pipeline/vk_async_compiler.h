#pragma once
// Worker pools for background shader and pipeline compilation: a bounded
// priority queue and a bounded normal queue, a fairness rule between them,
// and a worker budget that holds normal work back under memory or processor
// pressure. Jobs hand their result back through AsyncJob::Poll.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/types.h"
#include "common/unique_function.h"
#include "host/memstatus.h"

namespace Vulkan {

// Where the worker budget reads the machine's state; tests replace them.
struct CompileBudgetInputs {
    std::function<bool(Host::MemoryStatus&)> read_memory = Host::ReadMemoryStatus;
    std::function<bool(Host::SystemTimes&)> read_times = Host::ReadSystemTimes;
    std::function<s64()> now_ns = SteadyNowNs;
    // Unset: the process-wide switches TARVEX_FAIR_QUEUE and
    // TARVEX_COMPILE_BUDGET (on unless they begin with '0').
    std::optional<bool> fair_queue;
    std::optional<bool> compile_budget;

    static s64 SteadyNowNs();
};

class AsyncCompiler {
public:
    using Task = Common::UniqueFunction<void>;

    AsyncCompiler(u32 workers, u64 capacity, std::function<void(u32)> on_start = {},
                  CompileBudgetInputs inputs = {});
    ~AsyncCompiler();

    AsyncCompiler(const AsyncCompiler&) = delete;
    AsyncCompiler& operator=(const AsyncCompiler&) = delete;

    // False when the pool is stopping or both queues together are full; the
    // task is then discarded.
    bool Submit(Task task, bool priority, const void* tag = nullptr);
    // Moves the first queued normal entry with this tag to the priority
    // queue; while its credit lasts the fairness rule is suspended.
    bool Prioritize(const void* tag);
    // The worker budget, sampled at most every 250 ms.
    u32 SampleAllowedWorkers();

    // Lets the workers run every queued entry, then joins them; later
    // submissions are refused.
    void Stop();
    bool Stopping();
    // Entries queued (priority plus normal).
    u64 QueueLength();

    u32 Workers() const { return workers; }
    u64 Capacity() const { return capacity; }
    u64 BudgetWaits() const { return budget_waits.load(); }
    // Nanoseconds entries spent queued since the last call.
    u64 TakeQueueWaitNs() { return queue_wait_ns.exchange(0); }

    static thread_local u32 worker_index;
    static thread_local bool on_worker;

private:
    struct Entry {
        Task task;
        s64 enqueued_ns = 0;
        const void* tag = nullptr;
    };

    void WorkerLoop();
    // Waits until an entry may be taken; false when the worker should leave.
    bool WaitForWork(std::unique_lock<std::mutex>& lock);
    Entry TakeEntry();
    u32 SampleAllowedWorkersLocked();

    const u64 capacity;
    const u32 workers;
    u32 running = 0;
    u32 allowed;
    u32 priority_streak = 0;
    u64 promotions = 0;
    s64 last_sample_ns = 0;
    u64 last_idle_time = 0;
    u64 last_total_time = 0;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Entry> normal_queue;
    std::deque<Entry> priority_queue;
    std::atomic<u64> queue_wait_ns{0};
    std::atomic<u64> budget_waits{0};
    bool stop = false;
    const CompileBudgetInputs inputs;
    const bool fair_queue;
    const bool compile_budget;
    std::vector<std::thread> threads;
};

// One background job whose result is collected by polling.
template <typename T>
struct AsyncJob {
    std::future<T> future;
    const void* task = nullptr;
    std::weak_ptr<void> task_owner;
    bool started = false;
    bool failed = false;
    std::string error;

    template <typename Work>
    bool Start(AsyncCompiler& pool, Work&& work, bool priority) {
        if (started) {
            return false;
        }
        auto packaged = std::make_shared<std::packaged_task<T()>>(std::forward<Work>(work));
        std::future<T> result = packaged->get_future();
        const void* tag = packaged.get();
        if (!pool.Submit([packaged] { (*packaged)(); }, priority, tag)) {
            return false;
        }
        task = tag;
        task_owner = packaged;
        future = std::move(result);
        started = true;
        return true;
    }

    // Never blocks. The result is handed out once; a failure is kept in
    // failed and error.
    std::optional<T> Poll() {
        if (!future.valid() ||
            future.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
            return std::nullopt;
        }
        std::future<T> ready = std::move(future);
        try {
            return ready.get();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "Unknown compiler error";
        }
        failed = true;
        return std::nullopt;
    }
};

// Object pools kept between translations so that each one does not
// allocate fresh chunks. T is Shader::Pools (or a type with the same
// ReleaseContents).
template <typename T>
class CompilerPool {
public:
    explicit CompilerPool(std::size_t max_retained_ = 8) : max_retained{max_retained_} {}

    // The pools and whether they were retained from an earlier translation.
    std::pair<std::unique_ptr<T>, bool> Acquire() {
        {
            std::scoped_lock lock{mutex};
            if (!retained.empty()) {
                std::unique_ptr<T> pools = std::move(retained.back());
                retained.pop_back();
                return {std::move(pools), true};
            }
        }
        return {std::make_unique<T>(), false};
    }

    // Empties the pools and keeps them while fewer than max_retained are
    // kept; otherwise (or when emptying fails) they are freed.
    void Recycle(std::unique_ptr<T> pools) {
        if (!pools) {
            return;
        }
        try {
            pools->ReleaseContents();
            std::scoped_lock lock{mutex};
            if (retained.size() < max_retained) {
                retained.push_back(std::move(pools));
            }
        } catch (...) {
        }
    }

    std::size_t RetainedCount() {
        std::scoped_lock lock{mutex};
        return retained.size();
    }

private:
    const std::size_t max_retained;
    std::mutex mutex;
    std::vector<std::unique_ptr<T>> retained;
};

} // namespace Vulkan
