/*
 * Runs submitted tasks on a fixed set of worker threads fed by a priority and a normal queue.
 * Submit and Prioritize fill a queue and wake a worker; WorkerLoop waits in WaitForWork, picks an
 * entry with TakeEntry and runs it unlocked. One mutex guards the queues, the stop flag, the
 * running count and the budget state. When memory is short or the machine is busy, normal entries
 * are held back briefly.
 */
#include "video_core/renderer_vulkan/pipeline/vk_async_compiler.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "common/log.h"
#include "host/switch_rules.h"

namespace Vulkan {

thread_local u32 AsyncCompiler::worker_index = 0;
thread_local bool AsyncCompiler::on_worker = false;

namespace {

// At most this many priority entries run in a row while normal work waits.
constexpr u32 kFairStreak = 8;
// A memory and load sample is reused for this long (250 ms).
constexpr s64 kSampleIntervalNs = 250'000'000;
constexpr auto kBudgetWait = std::chrono::milliseconds{4};
// Below this much free memory only half the workers take normal work; less
// than 1 MiB is taken as a bogus report.
constexpr u64 kLowMemoryBytes = 0x60000000;
constexpr u64 kMinPlausibleMemory = 1ull << 20;
constexpr u64 kBusyPercent = 90;

bool SwitchOnUnlessZero(const char* name) {
    return Host::SwitchOn(std::getenv(name), Host::SwitchRule::OffOnZero);
}

bool FairQueueSwitch() {
    // The environment is read once per process; a value set in the inputs overrides it for one
    // compiler.
    static const bool on = SwitchOnUnlessZero("TARVEX_FAIR_QUEUE");
    return on;
}

bool CompileBudgetSwitch() {
    static const bool on = SwitchOnUnlessZero("TARVEX_COMPILE_BUDGET");
    return on;
}

// A task that throws must not end its worker (and with it the process).
void RunTask(const AsyncCompiler::Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        LOG_ERROR("Render.Vulkan", "Compile task failed: {}", e.what());
    } catch (...) {
        LOG_ERROR("Render.Vulkan", "Compile task failed");
    }
}

} // namespace

s64 CompileBudgetInputs::SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Both switches are initialised from the inputs member, since the parameter has been moved from;
// inputs must therefore be declared before them.
AsyncCompiler::AsyncCompiler(u32 workers_, u64 capacity_, std::function<void(u32)> on_start,
                             CompileBudgetInputs inputs_)
    : capacity{capacity_}, workers{workers_}, allowed{workers_}, inputs{std::move(inputs_)},
      fair_queue{inputs.fair_queue.value_or(FairQueueSwitch())},
      compile_budget{inputs.compile_budget.value_or(CompileBudgetSwitch())} {
    threads.reserve(workers);
    for (u32 i = 0; i < workers; ++i) {
        threads.emplace_back([this, i, on_start] {
            worker_index = i;
            on_worker = true;
            if (on_start) {
                on_start(i);
            }
            WorkerLoop();
        });
    }
}

AsyncCompiler::~AsyncCompiler() {
    Stop();
    normal_queue.clear();
    priority_queue.clear();
}

// New tasks are refused from here on, but the workers drain both queues before they exit, so the
// joins last until queued work is done. Must not be called from a worker, which would join itself.
void AsyncCompiler::Stop() {
    {
        std::scoped_lock lock{mutex};
        stop = true;
    }
    cv.notify_all();
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads.clear();
}

bool AsyncCompiler::Stopping() {
    std::scoped_lock lock{mutex};
    return stop;
}

u64 AsyncCompiler::QueueLength() {
    std::scoped_lock lock{mutex};
    return normal_queue.size() + priority_queue.size();
}

// The capacity covers both queues together, not the tasks already running. On false the task is
// dropped without having run.
bool AsyncCompiler::Submit(Task task, bool priority, const void* tag) {
    {
        std::scoped_lock lock{mutex};
        if (stop || normal_queue.size() + priority_queue.size() >= capacity) {
            return false;
        }
        (priority ? priority_queue : normal_queue)
            .push_back(Entry{std::move(task), inputs.now_ns(), tag});
    }
    cv.notify_one();
    return true;
}

// Moves the first normal entry with this tag to the back of the priority queue; false when no
// normal entry carries it, for instance because it was already taken.
bool AsyncCompiler::Prioritize(const void* tag) {
    if (tag == nullptr) {
        return false;
    }
    {
        std::scoped_lock lock{mutex};
        const auto it = std::find_if(normal_queue.begin(), normal_queue.end(),
                                     [tag](const Entry& entry) { return entry.tag == tag; });
        if (it == normal_queue.end()) {
            return false;
        }
        priority_queue.push_back(std::move(*it));
        normal_queue.erase(it);
        ++promotions;
    }
    cv.notify_one();
    return true;
}

u32 AsyncCompiler::SampleAllowedWorkers() {
    std::scoped_lock lock{mutex};
    return SampleAllowedWorkersLocked();
}

// The caller holds the mutex. The budget starts at all workers and the lowest limit wins: with 8
// workers, low memory gives 4 and a busy machine 6, so both together give 4. A reader that is
// absent or fails sets no limit.
u32 AsyncCompiler::SampleAllowedWorkersLocked() {
    if (workers < 3 || !compile_budget) {
        return workers;
    }
    const s64 now = inputs.now_ns();
    if (last_sample_ns != 0 && now - last_sample_ns < kSampleIntervalNs) {
        return allowed;
    }
    last_sample_ns = now;
    u32 budget = workers;

    Host::MemoryStatus memory;
    if (inputs.read_memory && inputs.read_memory(memory) &&
        memory.available_physical >= kMinPlausibleMemory &&
        memory.available_physical < kLowMemoryBytes) {
        budget = std::max(1u, workers / 2);
    }

    // The load needs two readings; the first only records the times.
    Host::SystemTimes times;
    if (inputs.read_times && inputs.read_times(times)) {
        const u64 total = times.kernel + times.user;
        if (last_total_time != 0 && total > last_total_time) {
            const u64 total_delta = total - last_total_time;
            // An idle counter that went backwards counts as no idle time instead of wrapping
            // around.
            const u64 idle_delta = times.idle > last_idle_time ? times.idle - last_idle_time : 0;
            // Kernel time is taken to include idle time: if the total rose by 1000 and idle by 80,
            // the load is 92 percent, which counts as busy.
            if (total_delta > idle_delta &&
                (total_delta - idle_delta) * 100 / total_delta >= kBusyPercent) {
                // Three quarters of the workers, but no fewer than 2: 8 give 6, 4 give 3, and 3
                // give 2.
                const u32 busy_cap = 3 * workers >= 12 ? 3 * workers / 4 : 2;
                budget = std::min(budget, busy_cap);
            }
        }
        last_idle_time = times.idle;
        last_total_time = total;
    }
    allowed = budget;
    return budget;
}

// Returns with the lock held: true when an entry is queued, false only when stopping with both
// queues empty. Once stop is set the waits are skipped, so the remaining entries go out without
// any budget delay.
bool AsyncCompiler::WaitForWork(std::unique_lock<std::mutex>& lock) {
    const auto has_work = [this] { return !normal_queue.empty() || !priority_queue.empty(); };
    for (;;) {
        if (!stop) {
            cv.wait(lock, [&] { return stop || has_work(); });
            if (!stop && priority_queue.empty() && workers >= 3) {
                allowed = SampleAllowedWorkersLocked();
                if (running >= allowed) {
                    // Held back: re-check after a short wait, then take the
                    // entry anyway so that normal work never stalls.
                    budget_waits.fetch_add(1);
                    cv.wait_until(lock, std::chrono::steady_clock::now() + kBudgetWait, [&] {
                        return stop || !priority_queue.empty() || running < allowed;
                    });
                }
            }
        }
        // The waits release the lock, so another worker may have emptied the queues meanwhile;
        // then the loop waits again.
        if (has_work()) {
            return true;
        }
        if (stop) {
            return false;
        }
    }
}

AsyncCompiler::Entry AsyncCompiler::TakeEntry() {
    bool take_normal = priority_queue.empty();
    if (fair_queue && !take_normal) {
        // After 8 priority entries in a row a waiting normal one goes next, unless promotions are
        // outstanding. With a streak of 8 and one promotion, a priority entry still goes first,
        // which uses up the promotion, and the normal entry follows.
        take_normal = !normal_queue.empty() && promotions == 0 && priority_streak >= kFairStreak;
    }
    std::deque<Entry>& queue = take_normal ? normal_queue : priority_queue;
    if (take_normal) {
        priority_streak = 0;
    } else {
        ++priority_streak;
        if (promotions > 0) {
            --promotions;
        }
    }
    Entry entry = std::move(queue.front());
    queue.pop_front();
    const s64 waited = inputs.now_ns() - entry.enqueued_ns;
    queue_wait_ns.fetch_add(waited > 0 ? static_cast<u64>(waited) : 0);
    // Raised under the same lock as the take, so that the next worker's budget check already
    // counts this task.
    ++running;
    return entry;
}

void AsyncCompiler::WorkerLoop() {
    std::unique_lock lock{mutex};
    while (WaitForWork(lock)) {
        {
            // The task and what it holds go before the lock is taken again.
            const Entry entry = TakeEntry();
            lock.unlock();
            RunTask(entry.task);
        }
        lock.lock();
        --running;
        lock.unlock();
        // Wakes a worker held back by the budget, which may now find running below allowed, before
        // its 4 ms are over.
        cv.notify_one();
        lock.lock();
    }
}

} // namespace Vulkan
