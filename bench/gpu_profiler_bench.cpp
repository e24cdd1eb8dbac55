// The cost of the two diagnostics that sit on hot paths, each beside the
// plain work it wraps, on the machine's Vulkan device:
// 1. A profiler timestamp: WriteTimestamp (label bookkeeping, then the
//    timestamp recorded on a scheduler without a recorder thread, so the
//    command is written at once) against vkCmdWriteTimestamp2 written
//    straight into the same scheduler's command buffer. 4095 timestamps a
//    round (one frame slot full). Aim: within 2x.
// 2. IsDisplayBuffer with 16 registered display buffers (hits and misses in
//    turn) against a plain loop over an array of the same 16 words.
//    Aim: within 1.5x.
// Rounds of the two ways alternate; medians are compared on the last lines.

#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench_timing.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_timestamp_profiler.h"

namespace {

constexpr int Rounds = 9;
constexpr u32 Stamps = Vulkan::TimestampProfiler::SlotQueries - 1;
constexpr u32 Lookups = 4'000'000;
constexpr u64 DisplayBase = 0x20'0000'0000ull;
constexpr u64 DisplayStride = 0x80'0000ull;

double Profiled(Vulkan::TimestampProfiler& profiler, Vulkan::Scheduler& scheduler) {
    const double start = Bench::Now();
    for (u32 i = 0; i < Stamps; ++i) {
        profiler.WriteTimestamp(1 + i % 16);
    }
    const double seconds = Bench::Now() - start;
    profiler.BeginFrame();
    scheduler.Flush();
    return seconds;
}

double Direct(vk::Device device, vk::QueryPool pool, Vulkan::Scheduler& scheduler) {
    device.resetQueryPool(pool, 0, Stamps);
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    const double start = Bench::Now();
    for (u32 i = 0; i < Stamps; ++i) {
        cmd.writeTimestamp2(vk::PipelineStageFlagBits2::eAllCommands, pool, i);
    }
    const double seconds = Bench::Now() - start;
    scheduler.Finish();
    return seconds;
}

// Every other address is a display buffer.
u64 Probe(u32 i) {
    return DisplayBase + (i % 32) * (DisplayStride / 2);
}

__attribute__((noinline)) bool PlainLookup(const std::array<u64, 16>& words, u64 address) {
    for (const u64 word : words) {
        if (word == address) {
            return true;
        }
    }
    return false;
}

double Registry() {
    u32 hits = 0;
    const double start = Bench::Now();
    for (u32 i = 0; i < Lookups; ++i) {
        hits += Vulkan::FrameCapture::IsDisplayBuffer(Probe(i));
    }
    const double seconds = Bench::Now() - start;
    if (hits != Lookups / 2) {
        std::printf("registry: %u hits, expected %u\n", hits, Lookups / 2);
    }
    return seconds;
}

double Plain(const std::array<u64, 16>& words) {
    u32 hits = 0;
    const double start = Bench::Now();
    for (u32 i = 0; i < Lookups; ++i) {
        hits += PlainLookup(words, Probe(i));
    }
    const double seconds = Bench::Now() - start;
    if (hits != Lookups / 2) {
        std::printf("plain: %u hits, expected %u\n", hits, Lookups / 2);
    }
    return seconds;
}

} // namespace

int main() {
    const Vulkan::Instance instance(-1, false);
    Vulkan::Scheduler scheduler(instance, false);
    // A clock that stands still: no report in the middle of the figures.
    Vulkan::TimestampProfiler profiler(instance, scheduler,
                                       [] { return std::chrono::steady_clock::time_point{}; });
    const vk::Device device = instance.GetDevice();
    const vk::QueryPoolCreateInfo pool_info{{}, vk::QueryType::eTimestamp, Stamps};
    vk::QueryPool pool;
    Vulkan::Check(device.createQueryPool(&pool_info, nullptr, &pool));

    std::array<u64, 16> words{};
    for (u32 i = 0; i < words.size(); ++i) {
        words[i] = DisplayBase + i * DisplayStride;
        Vulkan::FrameCapture::AddDisplayBuffer(words[i]);
    }

    // Warm-up: command buffers grown, label lists and maps filled.
    Profiled(profiler, scheduler);
    Direct(device, pool, scheduler);
    std::vector<double> profiled, direct, registry, plain;
    for (int round = 0; round < Rounds; ++round) {
        profiled.push_back(Profiled(profiler, scheduler));
        direct.push_back(Direct(device, pool, scheduler));
        registry.push_back(Registry());
        plain.push_back(Plain(words));
    }
    scheduler.Finish();
    device.destroyQueryPool(pool);

    const double profiled_ns = Bench::Median(profiled) * 1e9 / Stamps;
    const double direct_ns = Bench::Median(direct) * 1e9 / Stamps;
    const double registry_ns = Bench::Median(registry) * 1e9 / Lookups;
    const double plain_ns = Bench::Median(plain) * 1e9 / Lookups;
    std::printf("device: %s; medians of %d interleaved rounds\n",
                instance.GetProperties().deviceName.data(), Rounds);
    std::printf("WriteTimestamp through the profiler: %8.2f ns/timestamp (%u a round)\n",
                profiled_ns, Stamps);
    std::printf("vkCmdWriteTimestamp2 directly:       %8.2f ns/timestamp\n", direct_ns);
    std::printf("IsDisplayBuffer, 16 buffers:         %8.2f ns/lookup (%u a round)\n", registry_ns,
                Lookups);
    std::printf("plain loop over 16 words:            %8.2f ns/lookup\n", plain_ns);
    std::printf("WriteTimestamp / vkCmdWriteTimestamp2: %.2fx (aim: at most 2x)\n",
                profiled_ns / direct_ns);
    std::printf("IsDisplayBuffer / plain loop: %.2fx (aim: at most 1.5x)\n",
                registry_ns / plain_ns);
    return 0;
}
