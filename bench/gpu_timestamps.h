/*
 * Brackets recorded commands with two timestamp queries and turns their difference into
 * milliseconds. Begin resets both queries and must be recorded outside a render pass; End writes
 * the second. The command buffer has to be submitted before Milliseconds is called, since that
 * call blocks until both results exist. One object holds one measurement, which the next Begin
 * overwrites.
 */
#pragma once
// GPU time of the commands recorded between Begin and End, from timestamp
// queries (the benchmarks' GPU-time figures).
#include <array>

#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Bench {

class Timestamps {
public:
    explicit Timestamps(const Vulkan::Instance& gpu) : device{gpu.GetDevice()} {
        pool = device.createQueryPoolUnique({{}, vk::QueryType::eTimestamp, 2});
        period_ns = gpu.GetLimits().timestampPeriod;
    }
    void Begin(vk::CommandBuffer cmd) {
        cmd.resetQueryPool(*pool, 0, 2);
        cmd.writeTimestamp(vk::PipelineStageFlagBits::eTopOfPipe, *pool, 0);
    }
    void End(vk::CommandBuffer cmd) {
        cmd.writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, *pool, 1);
    }
    double Milliseconds() {
        std::array<u64, 2> t{};
        (void)device.getQueryPoolResults(*pool, 0, 2, sizeof(t), t.data(), sizeof(u64),
                                         vk::QueryResultFlagBits::e64 |
                                             vk::QueryResultFlagBits::eWait);
        // The period is nanoseconds per tick: 500,000 ticks at a period of 2.0 give 1.0 ms.
        return static_cast<double>(t[1] - t[0]) * period_ns * 1e-6;
    }

private:
    vk::Device device;
    vk::UniqueQueryPool pool;
    double period_ns = 1.0;
};

} // namespace Bench
