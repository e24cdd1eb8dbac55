// The scheduler's hot path on the machine's Vulkan device.
// 1. Cost per recorded command: 1,000,000 vkCmdSetLineWidth recorded as
//    closures and replayed on the recorder thread (record + replay until
//    SyncRecording returns, with a non-forced kick every 64 commands), against
//    the same calls made directly on one thread. Rounds of the two ways
//    alternate; medians are compared. The C library is told to keep freed
//    heap memory, so that the driver's per-command allocations cost the same
//    in both ways instead of page faults after each command-buffer reset.
//    Also the recording thread's own cost with no replay running meanwhile.
//    The recording overhead is measured on a no-op command (a counter
//    increment): recorded and replayed with no replay running meanwhile,
//    against the same increment called directly. The replay runs that body
//    too, so the limit cannot be slower than what it limits.
// 2. Submit-to-signal latency: Finish of an empty command buffer (submit,
//    timeline signal, wait) against a bare vkQueueSubmit + vkWaitSemaphores
//    of an empty command buffer.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <vector>

#include "bench/bench_timing.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCommands = 1'000'000;
constexpr int kRounds = 7;
constexpr int kSubmits = 300;
constexpr int kKickEvery = 64;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using Bench::Median;

double record_only_seconds = 0;

void SetLineWidth(vk::CommandBuffer cmdbuf) {
    cmdbuf.setLineWidth(1.0f);
}

volatile u64 noop_count = 0;

void Noop(vk::CommandBuffer) {
    noop_count = noop_count + 1;
}

// The recording thread kicks every kKickEvery commands, as a renderer does
// once per draw; the recorder replays full chunks meanwhile.
template <typename Command>
double Recorded(Vulkan::Scheduler& scheduler, bool kicks, Command command) {
    const auto start = Clock::now();
    for (int i = 0; i < kCommands; ++i) {
        scheduler.Record([command](vk::CommandBuffer cmdbuf) { command(cmdbuf); });
        if (kicks && i % kKickEvery == kKickEvery - 1) {
            scheduler.KickRecording(false);
        }
    }
    record_only_seconds = Seconds(start);
    scheduler.SyncRecording();
    const double seconds = Seconds(start);
    scheduler.Finish();
    return seconds;
}

template <typename Command>
double Direct(Vulkan::Scheduler& scheduler, Command command) {
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const auto start = Clock::now();
    for (int i = 0; i < kCommands; ++i) {
        command(cmdbuf);
    }
    const double seconds = Seconds(start);
    scheduler.Finish();
    return seconds;
}

// An empty command buffer submitted with a timeline signal and waited for.
class BareSubmit {
public:
    explicit BareSubmit(const Vulkan::Instance& instance_) : instance{instance_} {
        const vk::Device device = instance.GetDevice();
        pool = device.createCommandPoolUnique({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                               instance.GetGraphicsQueueFamilyIndex()});
        buffers = device.allocateCommandBuffersUnique({*pool, vk::CommandBufferLevel::ePrimary, 1});
        const vk::StructureChain<vk::SemaphoreCreateInfo, vk::SemaphoreTypeCreateInfo> chain{
            {}, {vk::SemaphoreType::eTimeline, 0}};
        timeline = device.createSemaphoreUnique(chain.get());
    }
    double Once() {
        const auto start = Clock::now();
        const vk::CommandBuffer cmd = *buffers[0];
        cmd.begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        cmd.end();
        ++value;
        const vk::TimelineSemaphoreSubmitInfo values{0, nullptr, 1, &value};
        const vk::SubmitInfo submit{0, nullptr, nullptr, 1, &cmd, 1, &*timeline, &values};
        Vulkan::Check(instance.GetGraphicsQueue().submit(1, &submit, {}));
        const vk::SemaphoreWaitInfo wait{{}, *timeline, value};
        Vulkan::Check(instance.GetDevice().waitSemaphores(&wait, UINT64_MAX));
        return Seconds(start);
    }

private:
    const Vulkan::Instance& instance;
    vk::UniqueCommandPool pool;
    std::vector<vk::UniqueCommandBuffer> buffers;
    vk::UniqueSemaphore timeline;
    u64 value = 0;
};

} // namespace

int main() {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    const Vulkan::Instance instance(-1, false);
    Vulkan::Scheduler scheduler(instance, true);
    if (!scheduler.HasRecorder()) {
        std::printf("the recorder is off (TARVEX_VK_RECORD_THREAD); nothing to measure\n");
        return 1;
    }
    std::vector<double> recorded, direct, record_only, unkicked, noop_recorded, noop_direct;
    // Warm-up: chunks allocated, command buffer grown.
    Recorded(scheduler, true, SetLineWidth);
    Direct(scheduler, SetLineWidth);
    for (int round = 0; round < kRounds; ++round) {
        recorded.push_back(Recorded(scheduler, true, SetLineWidth));
        record_only.push_back(record_only_seconds);
        Recorded(scheduler, false, SetLineWidth);
        unkicked.push_back(record_only_seconds);
        direct.push_back(Direct(scheduler, SetLineWidth));
        noop_recorded.push_back(Recorded(scheduler, false, Noop));
        noop_direct.push_back(Direct(scheduler, Noop));
    }
    BareSubmit bare(instance);
    std::vector<double> finish, raw;
    for (int i = 0; i < kSubmits; ++i) {
        const auto start = Clock::now();
        scheduler.Finish();
        finish.push_back(Seconds(start));
        raw.push_back(bare.Once());
    }
    const double rec_ns = Median(recorded) * 1e9 / kCommands;
    const double dir_ns = Median(direct) * 1e9 / kCommands;
    const double finish_us = Median(finish) * 1e6;
    const double raw_us = Median(raw) * 1e6;
    std::printf("device: %s; %d commands per round, medians of %d interleaved rounds\n",
                instance.GetProperties().deviceName.data(), kCommands, kRounds);
    std::printf("direct vkCmdSetLineWidth:        %8.2f ns/command\n", dir_ns);
    std::printf("recorded + replayed (recorder):  %8.2f ns/command\n", rec_ns);
    std::printf("  of which the recording thread: %8.2f ns/command\n",
                Median(record_only) * 1e9 / kCommands);
    const double alone_ns = Median(unkicked) * 1e9 / kCommands;
    std::printf("  recording alone (no replay meanwhile): %8.2f ns/command\n", alone_ns);
    std::printf("bare submit + timeline wait:     %8.2f us\n", raw_us);
    std::printf("scheduler Finish (empty buffer): %8.2f us (median of %d)\n", finish_us, kSubmits);
    const double noop_rec_ns = Median(noop_recorded) * 1e9 / kCommands;
    const double noop_dir_ns = Median(noop_direct) * 1e9 / kCommands;
    std::printf("no-op command recorded + replayed: %8.2f ns/command\n", noop_rec_ns);
    std::printf("no-op command called directly:     %8.2f ns/command\n", noop_dir_ns);
    std::printf("recorded / direct: %.2fx\n", rec_ns / dir_ns);
    std::printf("Finish / bare submit: %.2fx\n", finish_us / raw_us);
    constexpr double AimNs = 50.0;
    const double overhead_ns = noop_rec_ns - noop_dir_ns;
    std::printf("recording overhead (no-op recorded + replayed - called directly): %.2f ns/command "
                "/ %.0f ns aim = %.2fx (aim: at most 1x)\n",
                overhead_ns, AimNs, overhead_ns / AimNs);
    std::printf("recording alone: %.2f ns/command / %.0f ns aim = %.2fx (aim: at most 1x)\n",
                alone_ns, AimNs, alone_ns / AimNs);
    return 0;
}
