// The tile manager on the machine's Vulkan device (lavapipe here): DetileImage
// and TileImage of a 1920x1088 32-bit Display2DThin image and a 2048x2048 BC3
// mip chain, each recorded and run to Finish, beside a plain memcpy of the
// same bytes (the limit on a software driver) and Runtime::CopyBuffer of
// them on the same device. Rounds alternate; medians are compared.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/slot_vector.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/tile_manager.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int Rounds = 7;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the vector by value because sorting reorders it, which leaves the caller's samples in
// round order.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

VideoCore::ImageInfo Describe(vk::Format format, AmdGpu::TileMode mode, u32 size_w, u32 size_h,
                              u16 levels, u32 bits, bool bc) {
    VideoCore::ImageInfo info{};
    info.pixel_format = format;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = size_w;
    info.height = size_h;
    info.pitch = size_w;
    info.levels = levels;
    info.bits_per_element = bits;
    info.properties =
        VideoCore::ImageInfo::Tiled | (bc ? VideoCore::ImageInfo::BlockCompressed : 0u);
    info.tile_mode = mode;
    info.array_mode = AmdGpu::ArrayModeForTileMode(mode);
    info.guest_address = 0x100000;
    // Must come after the fields above are set. Measure later reads guest_size and Copies reads
    // mips_layout, and neither is filled in by hand here.
    info.UpdateSize();
    return info;
}

std::vector<vk::BufferImageCopy> Copies(const VideoCore::ImageInfo& info) {
    const VideoCore::TilingInfo params = VideoCore::MakeTilingInfo(info, info.levels);
    // Vulkan wants buffer row length and image height in texels, while the tiling parameters of a
    // block-compressed image count 4x4 blocks. A pitch of 512 blocks therefore becomes 2048
    // texels.
    const u32 block = info.IsBlockCompressed() ? 4 : 1;
    std::vector<vk::BufferImageCopy> copies;
    u64 offset = 0;
    for (u32 m = 0; m < info.levels; ++m) {
        // One region per mip level. pitch_height packs the pitch in its low 16 bits and the height
        // in its high 16 bits. The extent halves with each level and is held at 1, so level 11 of
        // a 2048-texel image is 2048 >> 11 = 1 texel wide.
        copies.push_back({offset,
                          (params.mips[m].pitch_height & 0xFFFF) * block,
                          (params.mips[m].pitch_height >> 16) * block,
                          {vk::ImageAspectFlagBits::eColor, m, 0, 1},
                          {},
                          {std::max(info.width >> m, 1u), std::max(info.height >> m, 1u), 1}});
        // Levels lie back to back in the buffer, each starting where the size of the one before it
        // ends.
        offset += info.mips_layout[m].size;
    }
    return copies;
}

struct Figures {
    double detile, tile, memcpy_, copy;
};

// Times four operations per round over the same number of bytes. The three device operations are
// each followed by Finish before the clock is read, so their times include execution on the device
// and not just recording.
Figures Measure(const char* name, const Vulkan::Instance& instance, Vulkan::Runtime& runtime,
                VideoCore::TileManager& tiles, Common::SlotVector<VideoCore::ImageView>& views,
                const VideoCore::ImageInfo& info) {
    Vulkan::Scheduler& scheduler = runtime.GetScheduler();
    const u64 bytes = info.guest_size;
    const VideoCore::Buffer guest(instance, 0, bytes, VideoCore::MemoryType::DeviceLocal);
    const VideoCore::Buffer other(instance, 0, bytes, VideoCore::MemoryType::DeviceLocal);
    VideoCore::Image image(instance, runtime, views, info);
    std::vector<u8> source(bytes), target(bytes);
    for (u64 i = 0; i < bytes; ++i) {
        // Writing the source here also touches its pages, and the vector constructor has already
        // zeroed the target, so first-touch page faults stay out of the timed memcpy.
        source[i] = static_cast<u8>(i * 131);
    }
    const auto copies = Copies(info);
    std::vector<double> detile, tile, plain, copy;
    for (int round = -1; round < Rounds; ++round) { // round -1 warms pipelines and staging
        auto start = Clock::now();
        const auto result = tiles.DetileImage(&guest, 0, info);
        scheduler.Finish();
        const double d = Seconds(start);
        // Checked only after the time is taken. A missing result ends the program, as the figures
        // would otherwise describe work that was not done.
        if (!result.linear) {
            std::fprintf(stderr, "tiling_bench: %s was not detiled\n", name);
            std::exit(1);
        }
        // Each round hands TileImage its own list, so nothing done to it can carry over to the
        // next round. The copy is made before the clock starts.
        auto round_copies = copies;
        start = Clock::now();
        if (!tiles.TileImage(image, round_copies, &guest, 0)) {
            std::fprintf(stderr, "tiling_bench: %s was not tiled\n", name);
            std::exit(1);
        }
        scheduler.Finish();
        const double t = Seconds(start);
        start = Clock::now();
        std::memcpy(target.data(), source.data(), bytes);
        // Tells the compiler that the target's memory may be read here. Without it the memcpy
        // could be removed, since nothing else uses the copied bytes.
        asm volatile("" ::"r"(target.data()) : "memory");
        const double m = Seconds(start);
        start = Clock::now();
        const vk::BufferCopy region{0, 0, bytes};
        runtime.CopyBuffer(&guest, &other, {&region, 1});
        scheduler.Finish();
        const double c = Seconds(start);
        // Runs outside all four timed spans, so per-frame upkeep is charged to none of the
        // operations.
        runtime.TickFrame();
        // The loop makes eight passes and keeps seven: round -1 does the same work but its times
        // are dropped.
        if (round >= 0) {
            detile.push_back(d);
            tile.push_back(t);
            plain.push_back(m);
            copy.push_back(c);
        }
    }
    const Figures f{Median(detile), Median(tile), Median(plain), Median(copy)};
    const double mib = double(bytes) / (1 << 20);
    std::printf("%s (%.1f MiB):\n", name, mib);
    // Throughput is size over median time: 8 MiB in 0.004 s prints as 2000 MiB/s.
    std::printf("  DetileImage to Finish:      %9.1f MiB/s\n", mib / f.detile);
    std::printf("  TileImage to Finish:        %9.1f MiB/s\n", mib / f.tile);
    std::printf("  memcpy (limit):             %9.1f MiB/s\n", mib / f.memcpy_);
    std::printf("  Runtime::CopyBuffer:        %9.1f MiB/s\n", mib / f.copy);
    return f;
}

} // namespace

int main() {
    const Vulkan::Instance instance(-1, false);
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::Runtime runtime(instance, scheduler);
    VideoCore::StreamBuffer stream(instance, scheduler, VideoCore::MemoryType::Stream, 8u << 20);
    Common::SlotVector<VideoCore::ImageView> views(4);
    VideoCore::TileManager tiles(instance, scheduler, runtime, stream);

    const auto display = Describe(vk::Format::eR8G8B8A8Unorm, AmdGpu::TileMode::Display2DThin, 1920,
                                  1088, 1, 32, false);
    // A 2048-texel side needs 12 levels to get down to 1 texel (2048 = 2^11, plus the base level).
    // For BC3 the element is a 4x4 block of 16 bytes, hence 128 bits.
    const auto bc3 = Describe(vk::Format::eBc3UnormBlock, AmdGpu::TileMode::Thin2DThin, 2048, 2048,
                              12, 128, true);
    std::printf("device: %s; medians of %d interleaved rounds\n",
                instance.GetProperties().deviceName.data(), Rounds);
    const Figures a =
        Measure("1920x1088 32-bit Display2DThin", instance, runtime, tiles, views, display);
    const Figures b = Measure("2048x2048 BC3 mip chain", instance, runtime, tiles, views, bc3);
    scheduler.Finish();
    // Both times cover the same bytes, so this is how many times longer the device takes than
    // memcpy. Lower is better.
    std::printf("Display2DThin DetileImage / memcpy (aim <= 4.00): %.2fx\n", a.detile / a.memcpy_);
    std::printf("Display2DThin TileImage / memcpy (aim <= 4.00): %.2fx\n", a.tile / a.memcpy_);
    std::printf("BC3 chain DetileImage / memcpy (aim <= 4.00): %.2fx\n", b.detile / b.memcpy_);
    std::printf("BC3 chain TileImage / memcpy (aim <= 4.00): %.2fx\n", b.tile / b.memcpy_);
    return 0;
}
