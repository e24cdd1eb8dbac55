// Bytes per second that ProcessDownloadImages lands (synchronous mode) for
// a 1920 x 1080 RGBA8 linear render target the GPU wrote, beside the bare
// path for the same bytes: vkCmdCopyImageToBuffer into host-cached memory,
// a wait for the GPU and a memcpy into guest memory. Medians of interleaved
// rounds; the ratio is on the last line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_timing.h"
#include "bench/guest_window.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/runtime.h"
#include "runtime/memory/memory.h"
#include "tests/video_core/buffer_cache/no_textures.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

using namespace VideoCore;

namespace {

// Measures how fast a GPU-written image reaches guest memory through the texture cache, against a
// hand-written copy of the same image. Each round clears the image on the GPU and waits, times the
// cache's download, then times the bare copy of the same contents. Both ways share one scheduler,
// so each timed span has to begin with no GPU work outstanding. The runtime and the guest window
// come first, because the page manager and caches work on that address range.
constexpr u64 Guest = 0x10'A000'0000ull;
constexpr u32 Width = 1920;
constexpr u32 Height = 1080;
constexpr u64 Bytes = u64{Width} * Height * 4;
// The image takes 1920 * 1080 * 4 = 8,294,400 bytes, about 7.9 MiB, so it fits in the 16 MiB
// window.
constexpr u64 WindowSize = 16ull << 20;
constexpr int Rounds = 41;

// Stands in for a rasterizer behind the page manager: it reports every range as mapped and
// declines write faults and memory reads by returning false.
struct NoFaults : PageFaultRasterizer {
    bool IsMapped(u64, u64) override { return true; }
    bool IsGpuSideThread() override { return true; }
    bool OnDrawPreparationWorker() override { return false; }
    bool OnWriteFault(u64, bool) override { return false; }
    bool ReadMemory(u64, u64, bool) override { return false; }
};

using Bench::Median;
using Bench::Now;

} // namespace

int main() {
    // Both variables are settled before any cache is constructed, and the second is cleared in
    // case the calling shell has set it.
    setenv("TARVEX_READBACK_LINEAR", "1", 1);
    unsetenv("TARVEX_DEFERRED_READBACK");
    runtime_memory_reserve();
    runtime_fault_install();
    runtime_set_gpu_enabled(true);
    Bench::GuestWindow window{Guest, WindowSize};
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::Runtime runtime{instance, scheduler};
    NoFaults faults;
    PageManager pages{&faults};
    pages.OnGpuMap(Guest, WindowSize);
    TestSupport::NoTextures no_textures;
    BufferCache buffers{instance, scheduler, runtime, nullptr, no_textures, pages};
    TextureCache cache{instance, scheduler, runtime, nullptr, buffers, pages};

    TextureCache::ImageDesc desc{};
    ImageInfo& info = desc.info;
    info.guest_address = Guest;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = Width;
    info.height = Height;
    info.pitch = Width;
    info.bits_per_element = 32;
    info.guest_size = static_cast<u32>(Bytes);
    // Called once the format, extent and pitch are filled in, since a size can only be derived
    // from them.
    info.UpdateSize();
    desc.view_info.type = AmdGpu::ImageType::Color2D;
    desc.view_info.format = info.pixel_format;
    desc.binding = TextureCache::BindingType::RenderTarget;
    const ImageId id = cache.FindImage(desc);
    Image& image = cache.GetImage(id);
    Buffer bare_staging{instance, 0, Bytes, MemoryType::HostCached, "readback bench"};
    std::vector<u8> landed(Bytes);
    // Guest addresses are used directly as host pointers, so landed bytes can be read without
    // translation.
    u8* const guest = reinterpret_cast<u8*>(Guest);

    std::vector<double> ours;
    std::vector<double> bare;
    u64 checksum = 0;
    for (int round = 0; round < Rounds; ++round) {
        // The GPU writes the target (not timed).
        cache.FindRenderTarget(id, desc);
        vk::ClearValue value{};
        // Red changes from one round to the next, so a round never repeats the previous contents:
        // round 3 clears to 3/7, round 7 wraps to 0.
        value.color.float32 = std::array<float, 4>{float(round % 7) / 7.0f, 0.5f, 0.25f, 1.0f};
        runtime.ClearImage(&image, SubresourceRange{}, value);
        // Waits for the clear, so its cost does not fall into the first timed span.
        scheduler.Finish();

        double t0 = Now();
        const u64 downloads = cache.ProcessDownloadImages();
        ours.push_back(Now() - t0);
        // Reads the first byte of pixel number round from guest memory. The sum is printed but not
        // compared with an expected value.
        checksum += downloads + guest[round * 4];

        t0 = Now();
        // The barrier has to be flushed before the copy is recorded, and its layout must match the
        // one named in the copy.
        runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                        vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
        scheduler.Record(
            [handle = image.Handle(), buffer = bare_staging.Handle()](vk::CommandBuffer cmd) {
                // Zero row length and image height mean tightly packed rows, so the copy fills the
                // staging buffer exactly.
                const vk::BufferImageCopy region{
                    0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {Width, Height, 1}};
                cmd.copyImageToBuffer(handle, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
            });
        scheduler.Finish();
        // Comes after the GPU wait and before the memcpy: cached host memory that is not coherent
        // could otherwise show stale bytes.
        bare_staging.Invalidate(0, Bytes);
        std::memcpy(landed.data(), bare_staging.Mapped().data(), Bytes);
        bare.push_back(Now() - t0);
        checksum += landed[round];
    }
    // Bytes over median seconds, in MiB: a 10 ms round gives about 791 MiB/s.
    const double o = static_cast<double>(Bytes) / Median(ours) / (1 << 20);
    const double b = static_cast<double>(Bytes) / Median(bare) / (1 << 20);
    std::printf("%-48s %10.1f MiB/s\n", "ProcessDownloadImages, 1920x1080 RGBA8", o);
    std::printf("%-48s %10.1f MiB/s\n", "bare copy to buffer + wait + memcpy", b);
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(checksum));
    std::printf("\nthis system / bare path (aim: >= 0.70x)\n");
    // Both rates cover the same bytes, so this equals the bare time divided by the cache's time,
    // and higher is better.
    std::printf("ratio download throughput: %.2fx\n", o / b);
    return 0;
}
