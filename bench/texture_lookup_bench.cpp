// Texture cache lookups on the machine's Vulkan device (lavapipe here):
// TextureCache::FindImage answered from its memo, over 64 cached 16x16
// images, against std::unordered_map<u64, u32>::find over the same 64
// guest addresses (the limit of any lookup by key). Rounds alternate;
// medians are compared.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "tests/video_core/buffer_cache/no_textures.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

using Clock = std::chrono::steady_clock;
using namespace VideoCore;

namespace {

// An odd count gives Median a true middle sample: with 9 rounds it returns the element at index 4
// of the sorted times.
constexpr int Rounds = 9;
constexpr int Lookups = 2'000'000;
constexpr u32 Images = 64;
constexpr u64 Base = 0x10'0000'0000ull;

// Minimal fault handler for PageManager. It reports every range as mapped and the calling thread
// as a GPU-side one, and it declines every write fault and memory read, because the benchmark
// never touches the guest addresses it names.
struct NoFaults : PageFaultRasterizer {
    bool IsMapped(u64, u64) override { return true; }
    bool IsGpuSideThread() override { return true; }
    bool OnDrawPreparationWorker() override { return false; }
    bool OnWriteFault(u64, bool) override { return false; }
    bool ReadMemory(u64, u64, bool) override { return false; }
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

TextureCache::ImageDesc Request(u32 index) {
    TextureCache::ImageDesc desc{};
    ImageInfo& info = desc.info;
    // Images start 0x40000 bytes apart but hold only 16 * 16 * 4 = 1024 bytes, so no two guest
    // ranges overlap. Index 1 gives Base + 0x40000.
    info.guest_address = Base + u64{index} * 0x40000;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = 16;
    info.height = 16;
    info.pitch = 16;
    info.bits_per_element = 32;
    info.guest_size = 16 * 16 * 4;
    desc.view_info.format = info.pixel_format;
    return desc;
}

template <typename Lookup>
double NsPerLookup(u32 count, Lookup&& lookup) {
    // The lookup is a template parameter, so the lambda can be inlined and the loop adds little
    // cost of its own to either side.
    const auto start = Clock::now();
    u64 sink = 0;
    for (int i = 0; i < Lookups; ++i) {
        // Cycles through the entries in order, and count is the divisor, so it must be above zero.
        // Summing the results makes each lookup's value matter.
        sink += lookup(static_cast<u32>(i) % count);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Reading sink after the clock has stopped keeps the compiler from discarding the lookups as
    // unused work. The constant is arbitrary, and a match merely prints an empty line.
    if (sink == 0x5EED) {
        std::printf("\n");
    }
    return seconds * 1e9 / Lookups;
}

} // namespace

int main() {
    const Vulkan::Instance instance(-1, false);
    // Each object below holds on to ones built before it, so the order of declaration matters:
    // destruction runs in reverse and takes the cache down first.
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::Runtime runtime{instance, scheduler};
    NoFaults rasterizer;
    PageManager pages{&rasterizer};
    TestSupport::NoTextures no_textures;
    BufferCache buffers{instance, scheduler, runtime, nullptr, no_textures, pages};
    TextureCache cache{instance, scheduler, runtime, nullptr, buffers, pages};

    // Requests whose memo slots collide would scan again: only those that
    // the memo answers alone are timed.
    std::vector<TextureCache::ImageDesc> requests;
    std::unordered_map<u64, u32> map;
    for (u32 i = 0; i < Images; ++i) {
        TextureCache::ImageDesc desc = Request(i);
        // The first pass puts all 64 images in the cache. The memo can only be tested afterwards,
        // since a later image may take an earlier one's slot.
        cache.FindImage(desc);
        requests.push_back(desc);
    }
    std::vector<TextureCache::ImageDesc> hits;
    for (TextureCache::ImageDesc& desc : requests) {
        // A scan count that stays the same across the call shows that FindImage answered without
        // an overlap scan. Only such requests enter hits and the map.
        const u64 scans = cache.OverlapScans();
        const ImageId id = cache.FindImage(desc);
        if (cache.OverlapScans() == scans) {
            hits.push_back(desc);
            map.emplace(desc.info.guest_address, id);
        }
    }
    const u32 count = static_cast<u32>(hits.size());
    std::vector<u64> keys;
    for (const auto& desc : hits) {
        // Keys keep the order of hits, so index i names the same image in both timed loops.
        keys.push_back(desc.info.guest_address);
    }

    std::vector<double> ours;
    std::vector<double> limit;
    const u64 scans_before = cache.OverlapScans();
    for (int round = 0; round < Rounds; ++round) {
        ours.push_back(NsPerLookup(count, [&](u32 i) { return cache.FindImage(hits[i]); }));
        limit.push_back(NsPerLookup(count, [&](u32 i) { return map.find(keys[i])->second; }));
    }
    // Counts the scans made during the timed rounds. It is printed beside the result, so a figure
    // above zero shows that some timed calls left the memo path.
    const u64 rescans = cache.OverlapScans() - scans_before;
    const double hit = Median(ours);
    const double find = Median(limit);
    std::printf("device: %s; %u memo-answered requests; medians of %d interleaved rounds\n",
                instance.GetProperties().deviceName.data(), count, Rounds);
    // Nanoseconds per lookup turn into millions per second as 1e3 / ns: 5 ns is 200 M/s.
    std::printf("FindImage, memo hit:                    %8.2f ns (%.1f M/s; scans %llu)\n", hit,
                1e3 / hit, static_cast<unsigned long long>(rescans));
    std::printf("  unordered_map<u64, u32>::find (limit): %8.2f ns (%.1f M/s)\n", find, 1e3 / find);
    std::printf("FindImage memo hit / unordered_map find (aim <= 3.00): %.2fx\n", hit / find);
    return 0;
}
