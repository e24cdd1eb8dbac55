// The metrics sampler's life: it stops, and is waited for, before what its
// queries read goes away, and starts again over the next renderer (also
// built under AddressSanitizer, where a sampler left running reads freed
// memory).
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "port/port_perf_stats.h"

namespace {

// What a renderer's instance answers the sampler.
struct FakeDevice {
    std::string name;
    std::atomic<u32> reads{0};
};

template <typename Condition>
bool WaitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(PerfSampler, StopsBeforeItsDeviceGoesAndStartsOverTheNextOne) {
    PortPerfStats::Stop(); // none running yet: nothing to do
    for (const char* name : {"first device", "second device"}) {
        auto device = std::make_unique<FakeDevice>();
        device->name = name;
        FakeDevice* answers = device.get();
        PortPerfStats::GpuQueries queries;
        queries.device_name = name;
        queries.allocation_bytes = [answers] {
            answers->reads.fetch_add(1);
            return u64{1} << 30;
        };
        PortPerfStats::Start(std::move(queries));
        // Two cycles of this device's sampler: one left over from the last
        // round has had its turn to read the freed device meanwhile.
        ASSERT_TRUE(WaitFor([&] { return answers->reads.load() >= 2; })) << name;
        ASSERT_TRUE(WaitFor([&] { return PortPerfStats::Latest().gpu_name == name; })) << name;
        const PortPerfStats::Sample sample = PortPerfStats::Latest();
        EXPECT_DOUBLE_EQ(sample.vulkan_allocations, 1.0);
        EXPECT_LT(sample.adapter_usage, 0.0) << "no budget queries: unavailable";
        EXPECT_LT(sample.adapter_budget, 0.0);
        PortPerfStats::Stop();
        const u32 reads = answers->reads.load();
        device.reset();
        EXPECT_GE(reads, 2u);
    }
    PortPerfStats::Stop();
}

// Between two samples of a ten-minute period the sampler stops as soon as
// it is asked: its wait is woken, not slept out (the deadline is a tenth of
// the period, generous for a loaded machine).
TEST(PerfSampler, StopWakesItBetweenSamples) {
    PortPerfStats::Stop();
    PortPerfStats::GpuQueries queries;
    queries.device_name = "long period";
    PortPerfStats::Start(std::move(queries), 600'000);
    ASSERT_TRUE(WaitFor([] { return PortPerfStats::Latest().gpu_name == "long period"; }));
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    std::thread stopper{[stopped] {
        PortPerfStats::Stop();
        stopped->set_value();
    }};
    const bool woke = done.wait_for(std::chrono::seconds{60}) == std::future_status::ready;
    EXPECT_TRUE(woke) << "Stop waited for the period to end";
    if (woke) {
        stopper.join();
    } else {
        stopper.detach();
    }
}

} // namespace
