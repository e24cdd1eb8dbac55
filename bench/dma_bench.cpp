// DMA_DATA copies of 64 KiB between plain guest pages through the command
// processor and the rasterizer (the host path; no draw pipe) against memcpy
// of the same bytes between the same pages. Medians of interleaved rounds;
// the ratio (time of ours over memcpy's) is on the last line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bench/bench_timing.h"
#include "bench/guest_window.h"
#include "bench/rasterizer_stack.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "gpu/shim/memory_manager.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace {

// Measures how fast memory copies go through the command processor, with plain memcpy as the
// limit. CopyStream builds one command stream that main feeds to the command processor again in
// each round, then the same ranges are copied directly. The guest window is split in two halves,
// sources first and destinations after. Both sides copy identical bytes, so the rounds do not
// depend on each other's results.
constexpr u64 Guest = 0x10'8000'0000ull;
constexpr u32 CopyBytes = 64 * 1024;
constexpr u32 Copies = 64;
// 64 copies of 64 KiB make 4 MiB, doubled for the two halves: 8 MiB.
constexpr u64 GuestSize = u64{CopyBytes} * Copies * 2;
constexpr int Rounds = 21;

using Bench::Median;
using Bench::Now;

// DMA_DATA, memory to memory: copy i goes from the first half to the second.
std::vector<u32> CopyStream() {
    std::vector<u32> words;
    for (u32 i = 0; i < Copies; ++i) {
        const u64 src = Guest + u64{i} * CopyBytes;
        const u64 dst = src + GuestSize / 2;
        // Seven dwords per copy, 448 in the whole stream, with each address split into its low and
        // high half. For copy 1 the source is 0x1080010000, written as 0x80010000 and 0x10, and
        // the destination lies 4 MiB above it.
        words.insert(words.end(), {0xC0055000u, 0u, u32(src), u32(src >> 32), u32(dst),
                                   u32(dst >> 32), CopyBytes});
    }
    return words;
}

} // namespace

int main() {
    // Comes before the window, which is mapped at a fixed guest address.
    runtime_memory_reserve();
    const Bench::GuestWindow window{Guest, GuestSize};
    if (!window.Mapped()) {
        return 1;
    }
    // Touches each page of both halves, so the first-touch page faults fall outside the timed
    // rounds.
    std::memset(reinterpret_cast<void*>(Guest), 0x5A, GuestSize);
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char folder[] = "/tmp/dma_bench.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return 1;
    }
    Common::Singleton<Common::ElfInfo>::Instance()->Fill("", "dma bench", 0, 0);
    // Set before the stack is built, so that cache files go to the temporary folder, which is
    // removed at the end.
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, folder);
    u64 checksum = 0;
    {
        Bench::RasterizerStack stack{false};
        auto& [readable, instance, scheduler, runtime, liverpool, checks_set, rasterizer] = stack;
        const std::vector<u32> stream = CopyStream();

        std::vector<double> ours, limit;
        for (int round = 0; round < Rounds; ++round) {
            double t0 = Now();
            AmdGpu::Liverpool::Task task = liverpool.ProcessGraphics(stream, {}, -1);
            // The task runs on this thread, one step at a time, until Step reports that it is
            // done. The stream must outlive it, which is why it is built once outside the loop.
            while (!task.Step()) {
            }
            ours.push_back(Now() - t0);
            // Gives the copied bytes a use. Every byte is 0x5A, or 90, and there are two reads in
            // each of 21 rounds, so the printed sum should be 3780.
            checksum += reinterpret_cast<const u8*>(Guest + GuestSize / 2)[round];

            t0 = Now();
            for (u32 i = 0; i < Copies; ++i) {
                const u64 src = Guest + u64{i} * CopyBytes;
                std::memcpy(reinterpret_cast<void*>(src + GuestSize / 2),
                            reinterpret_cast<const void*>(src), CopyBytes);
            }
            limit.push_back(Now() - t0);
            checksum += reinterpret_cast<const u8*>(Guest + GuestSize - 1)[0];
        }
        // Outside the timed spans: it completes whatever the rasterizer still holds before the
        // check is cleared and the stack is destroyed.
        rasterizer.Finish();
        AmdGpu::SetFenceRangeCheck(nullptr);
        const double o = Median(ours);
        const double l = Median(limit);
        // 65536 bytes times 64, over 1048576, is 4 MiB per round; a median of 1 ms would print as
        // 4000 MiB/s.
        const double mib = double(CopyBytes) * Copies / (1 << 20);
        std::printf("%-48s %10.1f MiB/s\n", "64 KiB DMA_DATA copies (command processor)", mib / o);
        std::printf("%-48s %10.1f MiB/s\n", "memcpy of the same 64 KiB ranges", mib / l);
        std::printf("(checksum %llu)\n", static_cast<unsigned long long>(checksum));
        std::printf("\ntime of this system / memcpy\n");
        std::printf("ratio 64 KiB DMA copies (aim: <= 1.50x): %.2fx\n", o / l);
    }
    // The stack's scope has closed by now, so nothing in it still uses the folder.
    std::filesystem::remove_all(folder);
    return 0;
}
