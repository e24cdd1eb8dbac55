// Image objects on the machine's Vulkan device (lavapipe here):
// 1. Image::FindView answering from the remembered view, and from the fourth
//    stored view (a search), against comparing the same view infos in a
//    plain loop over an array (the limit of any lookup by equality).
// 2. A carried 1 -> 4 -> 1 sample switch of a 1920x1080 RGBA8 image (two
//    full-screen blit passes and Finish) against two vkCmdCopyImage of the
//    same image through the runtime's barriers and Finish.
// Rounds alternate; medians are compared.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/slot_vector.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

using Clock = std::chrono::steady_clock;
using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

namespace {

// Measures view lookups in nanoseconds and sample switches of a large image in milliseconds, each
// beside a cheaper reference doing comparable work. One instance, scheduler, runtime and view pool
// serve both halves, and they are built in that order because the later ones take the earlier
// ones. The views are looked up once and both device paths run once before the rounds, so
// first-time costs stay out of the samples. Ratios are printed against their aims and do not
// change the exit status.
constexpr int Rounds = 9;
// One lookup is far shorter than a clock read, so the cost of the two reads is spread over this
// many.
constexpr int Lookups = 2'000'000;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Fields not set here keep their value-initialised state. The size counts 4 bytes per texel:
// 1920x1080 gives 8,294,400.
VideoCore::ImageInfo Info(u32 width, u32 height, u16 levels) {
    VideoCore::ImageInfo info{};
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = width;
    info.height = height;
    info.levels = levels;
    info.guest_address = 0x100000;
    info.guest_size = width * height * 4;
    return info;
}

// Each query alternates with the first view so that the fourth is searched.
template <typename Lookup>
double Time(const std::array<VideoCore::ImageViewInfo, 4>& infos, bool search, Lookup&& lookup) {
    const auto start = Clock::now();
    u64 sink = 0;
    for (int i = 0; i < Lookups; ++i) {
        // The condition groups as (search && odd i). Without search each query is infos[3]; with
        // it, even steps ask for infos[3] and odd ones for infos[0], so no query equals the one
        // before it.
        const auto& info = search && (i & 1) ? infos[0] : infos[3];
        sink += lookup(info);
    }
    // The empty assembly takes the sum as an input, so the compiler has to keep the lookups that
    // produce it.
    asm volatile("" ::"r"(sink));
    // Seconds for the whole loop become nanoseconds per lookup: 0.01 s over 2,000,000 lookups is 5
    // ns.
    return Seconds(start) / Lookups * 1e9;
}

} // namespace

int main() {
    const Vulkan::Instance instance(-1, false);
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::Runtime runtime(instance, scheduler);
    Common::SlotVector<VideoCore::ImageView> views{4};

    VideoCore::Image viewed(instance, runtime, views, Info(64, 64, 4));
    std::array<VideoCore::ImageViewInfo, 4> infos{};
    for (u16 i = 0; i < infos.size(); ++i) {
        // The four infos differ only in base level, 0 to 3, so they compare unequal and infos[3]
        // is the last one asked for.
        infos[i].range.base.level = i;
        viewed.FindView(infos[i]);
    }
    auto find = [&](const VideoCore::ImageViewInfo& info) {
        return reinterpret_cast<std::uintptr_t>(&viewed.FindView(info));
    };
    // The limit: an equality scan over a plain array, with its own last hit.
    std::array<VideoCore::ImageViewInfo, 4> plain = infos;
    // Captured by reference, so the last hit survives from call to call and from round to round.
    std::size_t last = 0;
    // Repeating infos[3] costs one comparison. When alternating, infos[3] costs five (the failed
    // last hit, then indices 0 to 3) and infos[0] costs two.
    auto scan = [&](const VideoCore::ImageViewInfo& info) -> std::uintptr_t {
        if (plain[last] == info) {
            return last;
        }
        for (std::size_t i = 0; i < plain.size(); ++i) {
            if (plain[i] == info) {
                last = i;
                return i;
            }
        }
        // Not reached here, since each query is one of the four infos that were copied into the
        // array.
        return 0;
    };

    VideoCore::Image big(instance, runtime, views, Info(1920, 1080, 1));
    VideoCore::Image copy_target(instance, runtime, views, Info(1920, 1080, 1));
    runtime.Transit(&big, vk::ImageLayout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                    Access::eShaderRead);
    runtime.FlushBarriers();
    // Ends with one sample again, so each round starts from the same state and the copy that
    // follows has a source and target with equal sample counts, as vkCmdCopyImage requires. Finish
    // is inside the timing, so the work itself is counted and not just its recording.
    auto carried = [&] {
        const auto start = Clock::now();
        runtime.SetBackingSamples(&big, 4, true);
        runtime.SetBackingSamples(&big, 1, true);
        scheduler.Finish();
        return Seconds(start);
    };
    const vk::ImageCopy region{{vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                               {},
                               {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                               {},
                               {1920, 1080, 1}};
    auto copied = [&] {
        const auto start = Clock::now();
        // Two copies stand against the two switches, one in each direction.
        for (int i = 0; i < 2; ++i) {
            runtime.Transit(&big, vk::ImageLayout::eTransferSrcOptimal, Stage::eCopy,
                            Access::eTransferRead);
            runtime.Transit(&copy_target, vk::ImageLayout::eTransferDstOptimal, Stage::eCopy,
                            Access::eTransferWrite);
            // Goes before the copy is recorded, because the copy names the layouts that these
            // transitions establish.
            runtime.FlushBarriers();
            scheduler.Record(
                [src = big.Handle(), dst = copy_target.Handle(), region](vk::CommandBuffer cmd) {
                    cmd.copyImage(src, vk::ImageLayout::eTransferSrcOptimal, dst,
                                  vk::ImageLayout::eTransferDstOptimal, region);
                });
        }
        scheduler.Finish();
        return Seconds(start);
    };
    carried(); // warm: the 4-sample backing and the pipelines exist from here on
    copied();

    std::vector<double> remembered, searched, plain_hit, plain_search, switches, copies;
    // Each measurement runs right next to its own reference, so both see the machine in a similar
    // state.
    for (int r = 0; r < Rounds; ++r) {
        remembered.push_back(Time(infos, false, find));
        plain_hit.push_back(Time(infos, false, scan));
        searched.push_back(Time(infos, true, find));
        plain_search.push_back(Time(infos, true, scan));
        switches.push_back(carried());
        copies.push_back(copied());
    }
    scheduler.Finish();

    const double hit = Median(remembered);
    const double hit_limit = Median(plain_hit);
    const double search = Median(searched);
    const double search_limit = Median(plain_search);
    // The device times are in seconds and are scaled to milliseconds here; the lookup times are
    // already in nanoseconds.
    const double sw = Median(switches) * 1e3;
    const double cp = Median(copies) * 1e3;
    std::printf("device: %s; medians of %d interleaved rounds\n",
                instance.GetProperties().deviceName.data(), Rounds);
    std::printf("FindView, remembered view:            %8.2f ns\n", hit);
    std::printf("  plain equality loop (limit):        %8.2f ns\n", hit_limit);
    std::printf("FindView, fourth view (alternating):  %8.2f ns\n", search);
    std::printf("  plain equality loop (limit):        %8.2f ns\n", search_limit);
    std::printf("carried 1->4->1 switch, 1920x1080:    %8.2f ms\n", sw);
    std::printf("  two vkCmdCopyImage (limit):         %8.2f ms\n", cp);
    std::printf("FindView remembered / plain loop (aim <= 1.50): %.2fx\n", hit / hit_limit);
    std::printf("FindView fourth view / plain loop (aim <= 1.50): %.2fx\n", search / search_limit);
    std::printf("carried switch / two image copies (aim <= 4.00): %.2fx\n", sw / cp);
    return 0;
}
