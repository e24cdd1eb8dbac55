// The mapped-range answers while other threads map and unmap, built with
// ThreadSanitizer: readers answer from their own copies or under the shared
// lock, and a range that is never unmapped is always seen.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_ranges.h"

namespace {

using Vulkan::MappedRanges;

constexpr u64 Stable = 0x10'0000'0000ull;
constexpr u64 Churn = 0x20'0000'0000ull;

TEST(MappedRangesTsan, ReadersDuringConcurrentMapAndUnmap) {
    MappedRanges ranges;
    ranges.Map(Stable, 0x10000);
    std::atomic<bool> stop{false};
    std::atomic<u64> wrong{0};
    std::atomic<u64> reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (u64 i = 0; i < 4000; ++i) {
                const u64 page = Churn + ((i * 2 + w) % 64) * 0x1000;
                ranges.Map(page, 0x1000);
                ranges.Unmap(page, 0x1000);
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            const bool per_thread = r == 0;
            do {
                if (!ranges.Contains(Stable + 0x100, 0x1000, per_thread)) {
                    ++wrong;
                }
                (void)ranges.Contains(Churn, 0x1000, per_thread);
                ++reads;
            } while (!stop.load());
        });
    }
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    threads[3].join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_FALSE(ranges.Contains(Churn, 0x1000));
}

} // namespace
