// Buffer memory through the renderer's allocator against one vkAllocateMemory
// per buffer, on the machine's Vulkan device: 100,000 buffers of mixed sizes
// (256 B to 4 MiB, log-uniform, fixed seed), 1,024 alive at a time, oldest freed
// first. Rounds of the two ways alternate; medians are compared. Overhead is
// device memory held over bytes asked, averaged over the run.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <random>
#include <vector>

#include "video_core/renderer_vulkan/device/vk_instance.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBuffersPerRound = 10'000;
constexpr int kRounds = 10; // per way: 100,000 buffers each
// Each way briefly holds 1,025 buffers, between adding a new one and freeing the oldest. In the
// per-buffer way each is a separate device allocation, and Vulkan guarantees room for at least
// 4,096 of those.
constexpr std::size_t kAlive = 1024;

std::vector<vk::DeviceSize> Sizes(std::size_t count) {
    // The generator is rebuilt from the same seed on each call, so equal counts give equal lists
    // and every round repeats the same workload.
    std::mt19937_64 random{20261214};
    std::uniform_real_distribution<double> exponent{8.0, 22.0}; // 256 B .. 4 MiB
    std::vector<vk::DeviceSize> sizes(count);
    for (auto& size : sizes) {
        // A uniform exponent makes every doubling equally likely: 256 to 512 bytes comes up as
        // often as 2 to 4 MiB. Exponent 8 gives 256, and the fraction is cut off.
        size = static_cast<vk::DeviceSize>(std::exp2(exponent(random)));
    }
    return sizes;
}

struct Pass {
    double seconds = 0;
    // Mean of memory held over bytes asked, so 1.0 means nothing was wasted.
    double overhead = 0;
};

// Both ways and the probe in main share these flags and usage. Vulkan reports the same memory type
// bits for buffers alike in these, whatever their size, so the type chosen from the 256-byte probe
// fits them all.
vk::BufferCreateInfo Info(vk::DeviceSize size) {
    return {
        {}, size, vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eTransferDst};
}

// Creates the buffers in list order through the allocator and frees them first in, first out. The
// list needs at least kAlive sizes, because samples stays zero until that many buffers are alive
// and it is the divisor at the end.
Pass Ours(Vulkan::MemoryAllocator& allocator, const std::vector<vk::DeviceSize>& sizes) {
    struct Live {
        vk::Buffer buffer;
        Vulkan::Allocation* memory;
        vk::DeviceSize asked;
    };
    std::deque<Live> live;
    vk::DeviceSize asked = 0;
    double ratio_sum = 0;
    int samples = 0;
    const auto start = Clock::now();
    for (const vk::DeviceSize size : sizes) {
        Live l{{}, nullptr, size};
        if (allocator.CreateBuffer(Info(size), {}, l.buffer, l.memory) != vk::Result::eSuccess) {
            std::fprintf(stderr, "allocation of %llu bytes failed\n",
                         static_cast<unsigned long long>(size));
            std::exit(1);
        }
        asked += size;
        live.push_back(l);
        // Trimming follows the push, so the queue reaches 1,025 and drops back to 1,024 in the
        // same step.
        if (live.size() > kAlive) {
            allocator.DestroyBuffer(live.front().buffer, live.front().memory);
            asked -= live.front().asked;
            live.pop_front();
        }
        // Samples only at the full population, so the fill-up phase does not skew the mean. With
        // 10,000 sizes, sampling starts at the 1,024th buffer and gives 8,977 samples.
        if (live.size() == kAlive) {
            ratio_sum += static_cast<double>(allocator.Statistics(0).block_bytes) / asked;
            ++samples;
        }
    }
    // Draining is timed in both ways, so the cost of freeing is counted for every buffer. It also
    // returns this round's memory before the next pass.
    for (const Live& l : live) {
        allocator.DestroyBuffer(l.buffer, l.memory);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {seconds, ratio_sum / samples};
}

Pass PerBuffer(vk::Device device, u32 memory_type, const std::vector<vk::DeviceSize>& sizes) {
    struct Live {
        vk::Buffer buffer;
        vk::DeviceMemory memory;
        vk::DeviceSize asked;
        vk::DeviceSize held;
    };
    std::deque<Live> live;
    vk::DeviceSize asked = 0, held = 0;
    double ratio_sum = 0;
    int samples = 0;
    const auto start = Clock::now();
    for (const vk::DeviceSize size : sizes) {
        Live l{device.createBuffer(Info(size)), {}, size, 0};
        const vk::MemoryRequirements requirements = device.getBufferMemoryRequirements(l.buffer);
        // The driver may require more than the size asked for, so this way has an overhead too.
        // The required size is what gets allocated and what held adds up.
        l.memory = device.allocateMemory({requirements.size, memory_type});
        // The offset is 0 because each buffer has a memory object to itself.
        device.bindBufferMemory(l.buffer, l.memory, 0);
        l.held = requirements.size;
        asked += size;
        held += l.held;
        live.push_back(l);
        if (live.size() > kAlive) {
            // The buffer goes before the memory bound to it, so no live buffer is left without its
            // backing.
            device.destroyBuffer(live.front().buffer);
            device.freeMemory(live.front().memory);
            asked -= live.front().asked;
            held -= live.front().held;
            live.pop_front();
        }
        if (live.size() == kAlive) {
            ratio_sum += static_cast<double>(held) / asked;
            ++samples;
        }
    }
    for (const Live& l : live) {
        device.destroyBuffer(l.buffer);
        device.freeMemory(l.memory);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {seconds, ratio_sum / samples};
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    const Vulkan::Instance instance(-1, false);
    const vk::Device device = instance.GetDevice();
    Vulkan::MemoryAllocator& allocator = instance.GetAllocator();
    const auto probe = device.createBuffer(Info(256));
    const u32 type_bits = device.getBufferMemoryRequirements(probe).memoryTypeBits;
    device.destroyBuffer(probe);
    const u32 memory_type =
        *Vulkan::ChooseMemoryType(instance.GetMemoryProperties(), type_bits,
                                  Vulkan::RequestOf(Vulkan::MemoryUsage::DeviceLocal));

    std::vector<double> ours_s, raw_s, ours_over, raw_over;
    for (int r = 0; r < kRounds; ++r) {
        const auto sizes = Sizes(kBuffersPerRound);
        for (int k = 0; k < 2; ++k) {
            // Even rounds run the allocator first and odd rounds run it second, over the same
            // sizes, so an advantage from running order falls on both ways equally.
            if ((k == 0) == (r % 2 == 0)) {
                const Pass p = Ours(allocator, sizes);
                ours_s.push_back(p.seconds);
                ours_over.push_back(p.overhead);
            } else {
                const Pass p = PerBuffer(device, memory_type, sizes);
                raw_s.push_back(p.seconds);
                raw_over.push_back(p.overhead);
            }
        }
    }
    // Rates are the inverse of time: 10,000 buffers in 0.5 s is 20,000 per second. In the ratio
    // printed below, a value above 1 therefore means the allocator is faster.
    const double ours = kBuffersPerRound / Median(ours_s);
    const double raw = kBuffersPerRound / Median(raw_s);
    std::printf("device: %s; %d buffers per way (256 B..4 MiB), %zu alive, medians of %d "
                "interleaved rounds\n",
                instance.GetProperties().deviceName.data(), kBuffersPerRound * kRounds, kAlive,
                kRounds);
    std::printf("vkAllocateMemory per buffer: %10.0f allocations/s, overhead %.3f\n", raw,
                Median(raw_over));
    std::printf("our allocator:               %10.0f allocations/s, overhead %.3f\n", ours,
                Median(ours_over));
    std::printf("allocator / per buffer: %.2fx allocations/s (aim: at least 1x)\n", ours / raw);
    // This is a difference of ratios, not a quotient: 1.30 against 1.05 prints as +0.250.
    std::printf("overhead, allocator - per buffer: %+.3f (aim: at most +0.25)\n",
                Median(ours_over) - Median(raw_over));
    return 0;
}
