// Uploads through ObtainBuffer: 64 MiB of CPU-changed guest pages into
// their arena (the change is marked, no fault is taken) against a memcpy of
// 64 MiB, and 16 KiB stream-ring reads against memcpy of 16 KiB. Medians of
// interleaved rounds; the ratios (throughput of ours over memcpy's) are on
// the last lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_timing.h"
#include "tests/video_core/buffer_cache/no_textures.h"
#include "port/port_copy.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

using namespace VideoCore;

namespace {

constexpr u64 kGuest = 0x10'8000'0000ull;
constexpr u64 kSize = 64ull << 20;
constexpr u32 kSmall = 16384;
constexpr int kSmallReads = 256;
constexpr int Rounds = 15;

struct NoFaults : PageFaultRasterizer {
    bool IsMapped(u64 address, u64 size) override {
        return size != 0 && address >= kGuest && address + size <= kGuest + kSize;
    }
    bool IsGpuSideThread() override { return false; }
    bool OnDrawPreparationWorker() override { return false; }
    bool OnWriteFault(u64, bool) override { return false; }
    bool ReadMemory(u64, u64, bool) override { return false; }
};
NoFaults rasterizer;

using TestSupport::NoTextures;

using Bench::Median;
using Bench::Now;

} // namespace

int main() {
    runtime_memory_reserve();
    u64 offset = 0;
    if (guest_memory::direct_allocate(0, 1ll << 40, kSize, 0, 0, &offset) != 0) {
        std::fprintf(stderr, "allocation failed\n");
        return 1;
    }
    u64 address = kGuest;
    if (guest_memory::direct_map(&address, kSize, 0x33, 0x10, static_cast<s64>(offset), 0) != 0) {
        std::fprintf(stderr, "map failed\n");
        return 1;
    }
    std::memset(reinterpret_cast<void*>(kGuest), 0x5A, kSize);
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::Runtime runtime{instance, scheduler};
    PageManager manager{&rasterizer};
    manager.OnGpuMap(kGuest, kSize);
    NoTextures textures;
    BufferCache cache{instance, scheduler, runtime, nullptr, textures, manager};
    // Arena and residency made once (not timed).
    cache.ObtainBuffer(kGuest, kSize, ObtainBufferFlags::SkipStreamRing);
    PortCopy::WaitAsync();
    scheduler.Finish();

    std::vector<u8> source(kSize, 0x42);
    std::vector<u8> destination(kSize);
    std::vector<double> upload, upload_limit, small, small_limit;
    u64 checksum = 0;
    for (int round = 0; round < Rounds; ++round) {
        cache.InvalidateMemory(kGuest, kSize, false);
        double t0 = Now();
        const auto binding = cache.ObtainBuffer(kGuest, kSize, ObtainBufferFlags::SkipStreamRing);
        PortCopy::FlushBatch();
        PortCopy::WaitAsync();
        scheduler.Finish();
        upload.push_back(Now() - t0);
        checksum += binding.second;

        t0 = Now();
        std::memcpy(destination.data(), source.data(), kSize);
        upload_limit.push_back(Now() - t0);
        checksum += destination[round];

        t0 = Now();
        for (int i = 0; i < kSmallReads; ++i) {
            const auto read =
                cache.ObtainBuffer(kGuest + u64(i) * kSmall, kSmall, ObtainBufferFlags::None);
            checksum += read.second;
        }
        PortCopy::FlushBatch();
        PortCopy::WaitAsync();
        small.push_back(Now() - t0);
        scheduler.Finish();

        t0 = Now();
        for (int i = 0; i < kSmallReads; ++i) {
            std::memcpy(destination.data() + u64(i) * kSmall, source.data() + u64(i) * kSmall,
                        kSmall);
        }
        small_limit.push_back(Now() - t0);
        checksum += destination[kSmall + round];
    }
    const double u = Median(upload);
    const double ul = Median(upload_limit);
    const double s = Median(small);
    const double sl = Median(small_limit);
    const double mib = double(kSize) / (1 << 20);
    std::printf("%-44s %10.1f MiB/s\n", "64 MiB CPU-changed pages via ObtainBuffer", mib / u);
    std::printf("%-44s %10.1f MiB/s\n", "memcpy of 64 MiB", mib / ul);
    std::printf("%-44s %10.0f reads/s\n", "16 KiB stream-ring reads", kSmallReads / s);
    std::printf("%-44s %10.0f copies/s\n", "memcpy of 16 KiB", kSmallReads / sl);
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(checksum));
    std::printf("\nthroughput of this system / memcpy\n");
    std::printf("ratio 64 MiB upload (aim: >= 0.40x): %.2fx\n", ul / u);
    std::printf("ratio 16 KiB stream reads (aim: >= 0.50x): %.2fx\n", sl / s);
    return 0;
}
