#pragma once
// The texture-binding helper: one extra thread that runs a posted task (the
// texture binding of a draw's stages) while the recording thread binds the
// same draw's buffers. The handshake is a posted-generation counter; the
// join spins for a moment and then sleeps. Neither side takes a lock.

#include <atomic>
#include <stop_token>
#include <thread>

#include "common/types.h"
#include "common/wait_point.h"

namespace Vulkan {

class BindHelper {
public:
    using TaskFn = void (*)(void*);
    // After this long without a new task the helper sleeps on `posted`.
    static constexpr u64 SpinMicroseconds = 100;

    static inline thread_local bool on_helper = false;

    // Starts the thread when enabled.
    explicit BindHelper(bool enabled = false);
    ~BindHelper();
    BindHelper(const BindHelper&) = delete;
    BindHelper& operator=(const BindHelper&) = delete;

    // Starts the thread if it is not running yet.
    void Start();
    // Hands the helper its next task; the caller joins before it posts again.
    void Post(TaskFn fn, void* arg);
    // Waits until the posted task finished. Nothing on the
    // helper itself or when nothing was posted.
    void Join() {
        if (!on_helper) {
            JoinOnRecorder();
        }
    }
    // Join for a caller known to run on the recording thread: no
    // thread-local read.
    void JoinOnRecorder() {
        if (busy) {
            WaitForTask();
        }
    }

    bool active = false;
    u64 wait_cycles = 0;
    std::atomic<u64> task_cycles{0};
    TaskFn task_fn = nullptr;
    void* task_arg = nullptr;
    bool busy = false;
    alignas(64) std::atomic<u64> posted{0};
    alignas(64) std::atomic<u64> done{0};
    Common::WaitPoint done_point;
    alignas(64) std::atomic<bool> sleeping{false};
    // Tasks run; read by tests.
    std::atomic<u64> tasks_run{0};

private:
    void WaitForTask();
    void Run(std::stop_token stop, u64 seen);

    std::jthread thread;
};

} // namespace Vulkan
