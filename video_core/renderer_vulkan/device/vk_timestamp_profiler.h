#pragma once
// The GPU profiler's timestamp implementation: one query pool of four frame
// slots, each read back when the ring comes round to it again.

#include <array>
#include <chrono>
#include <functional>
#include <vector>

#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"

namespace Vulkan {

class TimestampProfiler final : public GpuProfiler {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr u32 Slots = 4;
    static constexpr u32 SlotQueries = 4096;
    // Report period and length.
    static constexpr std::chrono::nanoseconds ReportEvery{5'000'000'000};
    static constexpr std::size_t ReportedLabels = 30;

    // clock is the report timer's time source (tests inject one).
    TimestampProfiler(const Instance& instance, Scheduler& scheduler,
                      Clock clock = std::chrono::steady_clock::now);
    ~TimestampProfiler() override;

    void WriteTimestamp(u64 label) override;
    void BeginFrame() override;

private:
    struct Total {
        double ms = 0.0;
        u64 count = 0;
    };

    void CloseSlot();
    void Collect(u32 index);
    void Print();
    void RecordTimestamp(u32 query);

    vk::Device device;
    vk::QueryPool query_pool;
    Clock clock;
    float timestamp_period = 1.0f;
    u32 slot = 0;
    std::array<std::vector<u64>, Slots> labels;
    std::array<u32, Slots> counts{};
    std::array<bool, Slots> pending{};
    // The tick whose command buffer holds a slot's end marker.
    std::array<u64, Slots> end_ticks{};
    std::unordered_map<u64, Total> totals;
    u64 frames = 0;
    std::chrono::steady_clock::time_point last_print;
};

} // namespace Vulkan
