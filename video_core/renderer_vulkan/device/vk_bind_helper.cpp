// The texture-binding helper thread and its handshake.

#include "video_core/renderer_vulkan/device/vk_bind_helper.h"

#include <chrono>

#include <x86intrin.h>

#include "common/thread.h"

namespace Vulkan {

BindHelper::BindHelper(bool enabled) {
    if (enabled) {
        Start();
    }
}

BindHelper::~BindHelper() {
    if (!thread.joinable()) {
        return;
    }
    // The stop is requested before the counter moves, so a helper that sees the new count also
    // sees the stop and leaves without calling task_fn. The count must still change, because both
    // the spin and the sleep watch only posted.
    thread.request_stop();
    posted.fetch_add(1);
    posted.notify_one();
    thread.join();
}

void BindHelper::Start() {
    if (active) {
        return;
    }
    // Tasks posted before the thread runs are still seen as new.
    const u64 seen = posted.load();
    thread = std::jthread([this, seen](std::stop_token stop) { Run(stop, seen); });
    active = true;
}

void BindHelper::Post(TaskFn fn, void* arg) {
    // The task is stored before the increment, which publishes it to the helper.
    task_fn = fn;
    task_arg = arg;
    busy = true;
    posted.fetch_add(1);
    // The helper sets sleeping before it waits. If this load still reads false, the increment came
    // first, so posted.wait(seen) finds a changed value and returns at once.
    if (sleeping.load()) {
        posted.notify_one();
    }
}

void BindHelper::WaitForTask() {
    const u64 start = __rdtsc();
    const u64 target = posted.load();
    done_point.Wait([&] { return done.load() == target; });
    wait_cycles += __rdtsc() - start;
    busy = false;
}

void BindHelper::Run(std::stop_token stop, u64 seen) {
    Common::SetCurrentThreadName("port:TexBind");
    on_helper = true;
    while (!stop.stop_requested()) {
        auto idle_since = std::chrono::steady_clock::now();
        u32 spins = 0;
        u64 now_posted = posted.load();
        while (now_posted == seen) {
            _mm_pause();
            // The clock is read once per 256 pauses, to keep the spin cheap.
            if (++spins % 256 == 0 && std::chrono::steady_clock::now() - idle_since >=
                                          std::chrono::microseconds(SpinMicroseconds)) {
                sleeping.store(true);
                posted.wait(seen);
                sleeping.store(false);
                idle_since = std::chrono::steady_clock::now();
            }
            now_posted = posted.load();
        }
        seen = now_posted;
        if (stop.stop_requested()) {
            break;
        }
        const u64 start = __rdtsc();
        task_fn(task_arg);
        task_cycles.fetch_add(__rdtsc() - start);
        tasks_run.fetch_add(1, std::memory_order_relaxed);
        // Stored after the counters, so a finished join also sees this task's cycles and count.
        done.store(seen);
        done_point.Wake();
    }
}

} // namespace Vulkan
