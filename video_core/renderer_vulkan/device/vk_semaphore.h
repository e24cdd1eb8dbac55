#pragma once
// The timeline semaphore that numbers one scheduler's submissions. The
// submit tick is the tick of the command buffer being recorded; the reached
// tick is the highest counter value read back from the device.

#include <atomic>
#include <stop_token>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;

class Semaphore {
public:
    explicit Semaphore(const Instance& instance);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    vk::Semaphore Handle() const { return handle; }
    u64 SubmitTick() const { return submit_tick.load(std::memory_order_acquire); }
    u64 ReachedTick() const { return reached_tick.load(std::memory_order_acquire); }
    // The owning scheduler's submission takes the tick it signals.
    u64 NextTick() { return submit_tick.fetch_add(1, std::memory_order_acq_rel); }

    // Raises the reached tick to the device's counter; never lowers it.
    void Refresh();
    // Returns once the device has reached tick.
    void Wait(u64 tick);
    // The same, but gives up (false) once stop is requested.
    bool Wait(u64 tick, std::stop_token stop);

    // Device counter reads so far (lets callers check the cached fast path).
    u64 RefreshCount() const { return refreshes.load(std::memory_order_relaxed); }

private:
    // Blocks for at most timeout_ns; true once tick is reached.
    bool BlockFor(u64 tick, u64 timeout_ns);

    const Instance& instance;
    vk::Semaphore handle;
    std::atomic<u64> reached_tick{0};
    std::atomic<u64> submit_tick{1};
    std::atomic<u64> refreshes{0};
};

} // namespace Vulkan
