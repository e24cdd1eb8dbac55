// Schedulers on the shared lavapipe instance, with the disabled-optimisations
// mask under the test's control (cleared again after every test).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "port/port_copy.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace SchedulerTesting {

inline std::atomic<u64> test_mask{0};
inline u64 ReadTestMask() {
    return test_mask.load();
}

class SchedulerTest : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        test_mask = 0;
        PortCopy::SetDisabledOptimizationsReader(&ReadTestMask);
        unsetenv("TARVEX_VK_RECORD_THREAD");
    }
    void TearDown() override {
        test_mask = 0;
        PortCopy::SetDisabledOptimizationsReader(nullptr);
        unsetenv("TARVEX_VK_RECORD_THREAD");
        VulkanInstanceTest::TearDown();
    }

    std::unique_ptr<Vulkan::Scheduler> Make(bool recorder) {
        return std::make_unique<Vulkan::Scheduler>(Shared(), recorder);
    }
    vk::Device Device() { return Shared().GetDevice(); }
};

// Polls cond until it holds or a generous deadline passes.
template <typename Cond>
bool WaitFor(Cond&& cond, std::chrono::seconds limit = std::chrono::seconds{30}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

} // namespace SchedulerTesting
