/*
 * Numbers submissions with a timeline semaphore and caches how far the device has got. Both waits
 * try the cached reached tick first and turn to the driver when it is too low. A successful driver
 * wait returns no counter value, so Refresh reads it afterwards to bring the cache up to date.
 */
#include "video_core/renderer_vulkan/device/vk_semaphore.h"

#include <limits>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Vulkan {

Semaphore::Semaphore(const Instance& instance_) : instance{instance_} {
    // The counter starts at 0 and the first submit tick is 1, so no tick counts as reached before
    // a submission signals.
    const vk::StructureChain<vk::SemaphoreCreateInfo, vk::SemaphoreTypeCreateInfo> chain{
        {}, {vk::SemaphoreType::eTimeline, 0}};
    const vk::Result result = instance.GetDevice().createSemaphore(&chain.get(), nullptr, &handle);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create master semaphore: {}",
               vk::to_string(result));
}

Semaphore::~Semaphore() {
    instance.GetDevice().destroySemaphore(handle);
}

void Semaphore::Refresh() {
    refreshes.fetch_add(1, std::memory_order_relaxed);
    u64 old = reached_tick.load(std::memory_order_acquire);
    for (;;) {
        u64 value = 0;
        const vk::Result result = instance.GetDevice().getSemaphoreCounterValue(handle, &value);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to get master semaphore value: {}",
                   vk::to_string(result));
        if (value < old) {
            return;
        }
        // A failed exchange reloads old, so the device is read again and compared with the newer
        // value; that keeps the cached tick from falling when threads refresh together.
        if (reached_tick.compare_exchange_weak(old, value, std::memory_order_acq_rel)) {
            return;
        }
    }
}

bool Semaphore::BlockFor(u64 tick, u64 timeout_ns) {
    const vk::SemaphoreWaitInfo info{{}, handle, tick};
    const vk::Result result = instance.GetDevice().waitSemaphores(&info, timeout_ns);
    if (result == vk::Result::eTimeout) {
        return false;
    }
    // A failed wait (device loss) would otherwise repeat without end.
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to wait on master semaphore: {}",
               vk::to_string(result));
    return true;
}

void Semaphore::Wait(u64 tick) {
    if (ReachedTick() >= tick) {
        return;
    }
    Refresh();
    if (ReachedTick() >= tick) {
        return;
    }
    while (!BlockFor(tick, std::numeric_limits<u64>::max())) {
    }
    Refresh();
}

bool Semaphore::Wait(u64 tick, std::stop_token stop) {
    // The driver wait cannot see the stop token, so it blocks in slices of 50 ms and the token is
    // checked between them.
    constexpr u64 poll_ns = 50'000'000;
    if (ReachedTick() >= tick) {
        return true;
    }
    Refresh();
    while (ReachedTick() < tick) {
        if (stop.stop_requested()) {
            return false;
        }
        if (BlockFor(tick, poll_ns)) {
            Refresh();
        }
    }
    return true;
}

} // namespace Vulkan
