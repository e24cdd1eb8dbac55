// One read fault on a GPU-written page served end to end: the fault, the
// download of its 512 KiB window posted to the command processor, and the
// retried read. Against the limit: an empty submission waited for with
// Finish plus a memcpy of 512 KiB. Medians of interleaved rounds; the ratio
// is on the last line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_timing.h"
#include "tests/video_core/buffer_cache/no_textures.h"
#include "host/fault.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/runtime.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

using namespace VideoCore;

namespace {

constexpr u64 kGuest = 0x10'8000'0000ull;
constexpr u64 kWindow = 512 * 1024;
constexpr u64 kSize = 4 * kWindow;
// Enough rounds that the first ones, which commit memory, do not count.
constexpr int Rounds = 201;

struct CacheRasterizer : PageFaultRasterizer {
    BufferCache* cache = nullptr;
    bool IsMapped(u64 address, u64 size) override {
        return size != 0 && address >= kGuest && address + size <= kGuest + kSize;
    }
    bool IsGpuSideThread() override { return false; }
    bool OnDrawPreparationWorker() override { return false; }
    bool OnWriteFault(u64, bool) override { return false; }
    bool ReadMemory(u64 address, u64 size, bool on_gpu_side) override {
        if (!IsMapped(address, size)) {
            return false;
        }
        cache->ReadMemory(address, size, false, on_gpu_side);
        return true;
    }
};
CacheRasterizer rasterizer;

using TestSupport::NoTextures;

using Bench::Median;
using Bench::Now;

} // namespace

int main() {
    // Every GPU-modified page is read-protected.
    setenv("TARVEX_READBACKS", "2", 1);
    runtime_memory_reserve();
    runtime_fault_install();
    runtime_set_gpu_enabled(true);
    Host::EnsureAltStack();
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
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::Runtime runtime{instance, scheduler};
    PageManager manager{&rasterizer};
    manager.OnGpuMap(kGuest, kSize);
    AmdGpu::Liverpool liverpool;
    NoTextures textures;
    BufferCache cache{instance, scheduler, runtime, &liverpool, textures, manager};
    rasterizer.cache = &cache;
    cache.GetMemoryTracker().ForEachUploadRange(kGuest, kSize, [](u64, u64) {});
    const u32 bits = cache.BlockBits();
    const Buffer* arena = cache.GetArena(kGuest >> bits, (kGuest + kSize - 1) >> bits);
    cache.EnsureResident(arena, kGuest >> bits, (kGuest + kSize - 1) >> bits);
    scheduler.Finish();

    std::vector<u8> source(kWindow, 0x42);
    std::vector<u8> destination(kWindow);
    std::vector<double> ours;
    std::vector<double> limit;
    u64 checksum = 0;
    for (int round = 0; round < Rounds; ++round) {
        const u64 window = kGuest + (round % 4) * kWindow;
        // The GPU writes the whole window (not timed).
        runtime.FillBuffer(arena, window - arena->CpuAddr(), kWindow, 0x01010101u * (round + 1));
        cache.NoteGpuWrite(window, kWindow);
        cache.GetMemoryTracker().MarkRegionAsGpuModified(window, kWindow);
        scheduler.Finish();

        double t0 = Now();
        checksum += *reinterpret_cast<volatile u8*>(window + 100);
        ours.push_back(Now() - t0);

        t0 = Now();
        scheduler.Finish();
        std::memcpy(destination.data(), source.data(), kWindow);
        checksum += destination[round];
        limit.push_back(Now() - t0);
    }
    const double o = Median(ours);
    const double l = Median(limit);
    std::printf("%-36s %10.1f us\n", "read fault, 512 KiB window download", o * 1e6);
    std::printf("%-36s %10.1f us\n", "empty Finish + 512 KiB memcpy", l * 1e6);
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(checksum));
    std::printf("\nthis system / plain form (aim: <= 2.00x)\n");
    std::printf("ratio read fault download: %.2fx\n", o / l);
    rasterizer.cache = nullptr;
    return 0;
}
