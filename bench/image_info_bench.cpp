// Image descriptions from T#s per second (an 11-level 2D texture, a full-chain
// BC texture through the table fast path, a 3D texture) beside copying a
// prebuilt description (the limit); heap allocations counted. Median of
// interleaved rounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "bench/allocation_counter.h"
#include "shader_recompiler/info.h"
#include "video_core/texture_cache/image_info.h"

namespace {

// Compares filling a preallocated array with freshly built descriptions against assigning one
// finished description to the same slots, for three image shapes. Each round runs the build and
// then the copy for each workload, so a slow drift of the machine falls on both sides alike.
// Samples gather inside the workload and become medians only after the last round. The aims are
// printed, not enforced: the exit status is 0 whatever the ratios are.
constexpr int ROUNDS = 15;
constexpr std::size_t COUNT = 20000;

using Clock = std::chrono::steady_clock;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::TileMode;

// Sizes and pitch are stored minus one, so a width of 1024 goes in as 1023 and a depth of 1 as 0.
// last_level is an index, not a count: 10 means 11 levels.
AmdGpu::Image Sharp(u32 width, u32 height, u32 depth, DataFormat format, TileMode mode,
                    ImageType type, u32 last_level, bool pow2) {
    AmdGpu::Image image{};
    image.base_address = 0x100000;
    image.data_format = static_cast<u32>(format);
    image.width = width - 1;
    image.height = height - 1;
    image.pitch = width - 1;
    image.depth = depth - 1;
    image.tiling_index = static_cast<u32>(mode);
    image.type = static_cast<u32>(type);
    image.last_level = last_level;
    image.pow2pad = pow2;
    return image;
}

// Takes a copy, so the caller's samples keep their order. The input must not be empty; 15 samples
// give index 7, with seven on either side.
double Median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

template <typename F>
double Seconds(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Workload {
    const char* name;
    AmdGpu::Image sharp;
    std::vector<double> build;
    std::vector<double> copy;
};

} // namespace

int main() {
    const Shader::ImageResource desc{};
    // The order matters: the ratios printed at the end are picked by index 0, 1 and 2.
    Workload workloads[] = {
        {"11-level 2D (1024x1024 RGBA8, Thin2DThin)",
         Sharp(1024, 1024, 1, DataFormat::Format8_8_8_8, TileMode::Thin2DThin, ImageType::Color2D,
               10, false),
         {},
         {}},
        {"BC full chain (1024x1024 BC3, pow2, Thin1DThin)",
         Sharp(1024, 1024, 1, DataFormat::FormatBc3, TileMode::Thin1DThin, ImageType::Color2D, 10,
               true),
         {},
         {}},
        {"3D (128x128x64 RGBA8, Thick1DThick, 8 levels)",
         Sharp(128, 128, 64, DataFormat::Format8_8_8_8, TileMode::Thick1DThick, ImageType::Color3D,
               7, false),
         {},
         {}},
    };
    std::vector<VideoCore::ImageInfo> out(COUNT);
    std::size_t allocations = 0;
    // Values read back from the output are summed and printed, so the timed loops have a result
    // that is used.
    u64 sink = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        for (Workload& w : workloads) {
            const VideoCore::ImageInfo prebuilt(w.sharp, desc);
            const std::size_t before = BenchSupport::HeapAllocations();
            w.build.push_back(Seconds([&] {
                for (std::size_t i = 0; i < COUNT; ++i) {
                    // A new address for each element keeps the input changing, so one result
                    // cannot serve the whole loop.
                    w.sharp.base_address = 0x100000 + i;
                    // Builds in place over the existing element, which leaves an extra temporary
                    // and assignment out of the timing.
                    std::construct_at(&out[i], w.sharp, desc);
                }
            }));
            allocations += BenchSupport::HeapAllocations() - before;
            sink += out[COUNT / 2].guest_size;
            w.copy.push_back(Seconds([&] {
                for (std::size_t i = 0; i < COUNT; ++i) {
                    out[i] = prebuilt;
                    out[i].guest_address = 0x10000000 + i;
                }
            }));
            sink += out[COUNT / 3].guest_size;
        }
    }
    std::printf("image descriptions from T#s (%zu per round, median of %d interleaved rounds):\n",
                COUNT, ROUNDS);
    double ratios[3];
    for (int i = 0; i < 3; ++i) {
        const Workload& w = workloads[i];
        const double build_rate = double(COUNT) / Median(w.build);
        const double copy_rate = double(COUNT) / Median(w.copy);
        // COUNT cancels out, leaving build time over copy time: 2 ms against 1 ms gives 2.00.
        ratios[i] = copy_rate / build_rate;
        std::printf("  %-50s %12.0f /s   copy of a prebuilt one (limit) %12.0f /s\n", w.name,
                    build_rate, copy_rate);
    }
    std::printf("  (checksum %llu)\n", static_cast<unsigned long long>(sink));
    std::printf("ratio 3D build time/copy: %.2f (no aim)\n", ratios[2]);
    std::printf("ratio BC full chain build time/copy: %.2f (aim <= 3)\n", ratios[1]);
    std::printf("ratio 11-level 2D build time/copy: %.2f (aim <= 20)\n", ratios[0]);
    std::printf("ratio heap allocations per description: %.4f (aim 0)\n",
                double(allocations) / double(COUNT * ROUNDS * 3));
    return 0;
}
