// Object motion per draw on the machine's Vulkan device: PrepareDraw over a
// recorded frame of 8192 draws (2048 distinct draws, each drawn four times,
// so occurrence numbers count; from the second frame on every draw matches
// its counterpart of the previous frame), against the same keys counted,
// looked up and inserted in std::unordered_map maps rotated the same way
// (the limit). Rounds of the two alternate; medians are compared.
// Aim: at most 0.5x the limit's time, and no heap allocation in the steady
// state (operator new counted around the measured frames).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/bench_timing.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/scaling/vk_object_motion.h"

namespace {

using Clock = std::chrono::steady_clock;
using Vulkan::Motion::Draw;
using Vulkan::Motion::History;

constexpr u32 FrameDraws = Vulkan::ObjectMotion::RecordsPerFrame;
constexpr u32 Repeats = 4;
constexpr int Rounds = 101;
constexpr int WarmFrames = 8;

std::vector<Draw> RecordedFrame() {
    std::vector<Draw> frame;
    frame.reserve(FrameDraws);
    for (u32 i = 0; i < FrameDraws / Repeats; ++i) {
        Draw draw{};
        draw.vs_hash = 0x9E3779B97F4A7C15ull * (i % 509 + 1);
        draw.vertex_buffers_hash = 0xC2B2AE3D27D4EB4Full * (i + 1);
        draw.index_address = 0x10'0000'0000ull + u64(i) * 0x400;
        draw.index_hash = 0x165667B19E3779F9ull ^ i;
        draw.index_count = 36 + (i % 64) * 6;
        draw.instance_count = 1;
        draw.vertex_count = 24 + (i % 64) * 4;
        for (u32 r = 0; r < Repeats; ++r) {
            frame.push_back(draw);
        }
    }
    return frame;
}

// The same bookkeeping over the standard map: per draw its occurrence
// counted, its previous slots looked up and its own inserted.
struct StandardHistory {
    struct KeyHash {
        std::size_t operator()(const History::Key& key) const { return History::KeyHash{}(key); }
    };
    using Map = std::unordered_map<History::Key, u32, KeyHash>;

    void NextFrame() {
        previous.swap(current);
        current.clear();
        occurrences.clear();
        used = 0;
        ++frame;
    }
    u32 Prepare(const Draw& draw) {
        const History::Key key{draw, occurrences[History::Key{draw, 0}]++};
        const auto found = previous.find(key);
        const u32 previous_base = found != previous.end() ? found->second : 0;
        const u32 base = used + 1 + ((frame & 1) != 0 ? History::DefaultCapacity : 0);
        used += draw.vertex_count * draw.instance_count;
        current.emplace(key, base);
        records[written++ % records.size()] = {base, previous_base};
        return base;
    }
    Map previous;
    Map current;
    Map occurrences;
    std::vector<std::array<u32, 2>> records = std::vector<std::array<u32, 2>>(FrameDraws);
    u64 written = 0;
    u32 used = 0;
    u64 frame = 0;
};

template <typename F>
double Seconds(F&& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main() {
    const Vulkan::Instance instance(-1, false);
    Vulkan::Scheduler scheduler(instance, false);
    Vulkan::ObjectMotion motion(instance, scheduler);
    if (!motion.enabled) {
        std::fprintf(stderr, "object motion is off on this device\n");
        return 1;
    }
    const std::vector<Draw> frame = RecordedFrame();
    StandardHistory standard;
    u64 sink = 0;
    const auto ours = [&] {
        motion.OnFrameStart();
        return Seconds([&] {
            for (const Draw& draw : frame) {
                sink += motion.PrepareDraw(draw);
            }
        });
    };
    const auto limit = [&] {
        standard.NextFrame();
        return Seconds([&] {
            for (const Draw& draw : frame) {
                sink += standard.Prepare(draw);
            }
        });
    };
    for (int i = 0; i < WarmFrames; ++i) {
        ours();
        limit();
    }
    std::vector<double> ours_times;
    std::vector<double> limit_times;
    u64 steady_allocations = 0;
    for (int round = 0; round < Rounds; ++round) {
        motion.OnFrameStart();
        const u64 before = BenchSupport::HeapAllocations();
        const double prepared = Seconds([&] {
            for (const Draw& draw : frame) {
                sink += motion.PrepareDraw(draw);
            }
        });
        steady_allocations += BenchSupport::HeapAllocations() - before;
        ours_times.push_back(prepared);
        limit_times.push_back(limit());
    }
    scheduler.Finish();
    const double ours_median = Bench::Median(ours_times);
    const double limit_median = Bench::Median(limit_times);
    const u64 matched = motion.history.with_history;
    std::printf("object motion per draw (median of %d interleaved rounds of %u draws, "
                "%llu matched in all):\n",
                Rounds, FrameDraws, static_cast<unsigned long long>(matched));
    std::printf("  (checksum %llu)\n", static_cast<unsigned long long>(sink));
    std::printf("  heap allocations in %d steady frames: %llu (aim 0)\n", Rounds,
                static_cast<unsigned long long>(steady_allocations));
    std::printf("  PrepareDraw                    %8.1f ns/draw\n", ours_median * 1e9 / FrameDraws);
    std::printf("  std::unordered_map (limit)     %8.1f ns/draw\n",
                limit_median * 1e9 / FrameDraws);
    std::printf("ratio PrepareDraw time/unordered_map time: %.2f (aim <= 0.5)\n",
                ours_median / limit_median);
    return 0;
}
